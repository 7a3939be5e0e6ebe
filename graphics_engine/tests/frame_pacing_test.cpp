// A started compositor at 60 frames a second on llvmpipe while a 50-megapixel PNG and a
// 12-megapixel JPEG are synced: reading and decoding them never runs in the message step, so
// frames go on while they decode (decoded inline, they would arrive at the end of one step);
// the pictures then appear on the main canvas. How late steps run is measured under bench/.

#include "fixture.hpp"
#include "image_files.hpp"
#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/events.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
using Clock = std::chrono::steady_clock;

struct Picture {
  std::string id;
  std::string url;
  std::uint32_t width, height;
  Rgba8 colour;
  bool png;
};

// The message steps the loop ran: when each began and how long it took.
struct StepLog {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::duration>> steps;
};

boost::asio::awaitable<void> timed_step(GraphicsEngineState& state, MessageHandlerContext context,
                                        std::shared_ptr<StepLog> log) {
  const auto begun = Clock::now();
  co_await message_handler(state, context);
  const auto took = Clock::now() - begun;
  std::lock_guard lock(log->mutex);
  log->steps.emplace_back(begun, took);
}

class FramePacing : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    dir_ = std::filesystem::temp_directory_path() / ("frame_pacing_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto assets = std::make_shared<assets::AssetContext>();
    assets->assets_dir = dir_ / "cache";
    assets->blocking_pool = &runtime_.blocking_pool();
    assets->service_host = "127.0.0.1:9";  // nothing listens: the pictures come from the cache
    assets_ = assets;
  }
  void TearDown() override {
    end_loop(runtime_, loop_, device_);
    runtime_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The picture's file in the cache, where a sync of its URL looks first.
  void cache(const Picture& p) {
    auto path = runtime_.block_on(
        assets::asset_path(runtime_.blocking_pool(), p.url, assets_->assets_dir, assets::AssetKind::Image));
    ASSERT_TRUE(path);
    if (p.png) {
      write_png(*path, p.width, p.height, {std::uint8_t(p.colour[0]), std::uint8_t(p.colour[1]),
                                           std::uint8_t(p.colour[2]), 255});
    } else {
      write_jpeg(*path, p.width, p.height,
                 {std::uint8_t(p.colour[0]), std::uint8_t(p.colour[1]), std::uint8_t(p.colour[2])});
    }
  }

  platform::runtime::Runtime runtime_{{2, 2, "frame-pacing"}};
  std::filesystem::path dir_;
  std::shared_ptr<assets::AssetContext> assets_;
  gpu::Device device_;  // the engine's, while `loop_` runs it
  std::unique_ptr<EngineLoop> loop_;
};

TEST_F(FramePacing, LargePicturesDecodeOffTheFrameAndAppearOnceDecoded) {
  const std::vector<Picture> pictures{{"poster", "https://images.invalid/poster.png", 8192, 6144, {200, 40, 30, 255}, true},
                                      {"photo", "https://images.invalid/photo.jpg", 4000, 3000, {30, 90, 220, 255}, false}};
  for (const auto& p : pictures) {
    cache(p);
    if (HasFatalFailure()) return;
  }

  StartUpConfig config;
  config.surface_size = {320, 180};
  config.output_size = {320, 180};
  config.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  std::vector<studio::Source> sources;
  for (const auto& p : pictures) {
    studio::ImageSource image;
    image.id = p.id;
    image.url = p.url;
    image.width = p.width;
    image.height = p.height;
    sources.emplace_back(image);
    (**config.studio->try_write()).graph.sources.emplace(p.id, sources.back());
  }
  auto [sender, receiver] = graphics_channel();
  config.message_receiver = receiver;
  config.assets = assets_;
  auto started = runtime_.block_on(GraphicsEngine::create(std::move(config)));
  ASSERT_TRUE(started) << started.error().to_string();
  device_ = started->executor.device();

  // The compositor's loop with its message step timed.
  const auto period = *shared_lib::application_loop::frame_period(60.0);
  auto log = std::make_shared<StepLog>();
  shared_lib::application_loop::LoopOptions options;
  options.executor = boost::asio::any_io_executor(started->executor);
  options.pacing_thread = true;
  EngineLoop::Step step = [context = started->handler_context, log](GraphicsEngineState& state) {
    return timed_step(state, context, log);
  };
  loop_ = std::make_unique<EngineLoop>("main", period, started->state, std::move(step), std::move(options));
  runtime_.block_on(loop_->register_tickable(started->engine));
  ASSERT_TRUE(runtime_.block_on(loop_->start(false)));

  message::SyncResources sync;
  sync.changed_sources = std::make_shared<const std::vector<studio::Source>>(sources);
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  sync.reply = std::move(tx);
  const auto sent = Clock::now();
  ASSERT_FALSE(sender.try_send({std::move(sync)}));
  auto synced = runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(rx)));
  ASSERT_TRUE(synced) << synced.error().to_string();

  // Both pictures on the main canvas at their own size.
  auto shown = [&] {
    auto state = runtime_.block_on(started->state->read());
    const CanvasState* main = nullptr;
    for (const auto& [key, canvas] : state->canvases) {
      if (key.canvas_id == kMainCanvas) main = &canvas;
    }
    if (!main) return false;
    return std::all_of(pictures.begin(), pictures.end(), [&](const Picture& p) {
      auto it = main->resources.find(p.id);
      return it != main->resources.end() && it->second.width == p.width && it->second.height == p.height;
    });
  };
  const auto end = sent + std::chrono::seconds(120);
  bool appeared = false;
  while (!appeared && Clock::now() < end) {
    appeared = shown();
    if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(appeared) << "the pictures never reached the canvas";
  const auto arrived = Clock::now();

  std::vector<std::pair<Clock::time_point, Clock::duration>> steps;
  {
    std::lock_guard lock(log->mutex);
    steps = log->steps;
  }
  // Frames went on while the pictures were read, decoded and uploaded.
  const auto during = std::count_if(steps.begin(), steps.end(), [&](const auto& s) {
    return s.first >= sent && s.first + s.second <= arrived;
  });
  EXPECT_GE(during, 5) << "message steps while the pictures loaded";

  // The textures hold the pictures (a JPEG's solid colour comes back within a few steps).
  gpu::Texture photo;
  {
    auto state = runtime_.block_on(started->state->read());
    for (const auto& [key, canvas] : state->canvases) {
      if (key.canvas_id == kMainCanvas) photo = canvas.resources.at("photo").texture;
    }
  }
  const auto texels = gpu::testing::read_texture(started->engine->device, photo);
  ASSERT_EQ(texels.size(), std::size_t(4000) * 3000 * 4);
  for (std::size_t at : {std::size_t(0), texels.size() / 2, texels.size() - 4}) {
    const Rgba8 texel{std::to_integer<int>(texels[at]), std::to_integer<int>(texels[at + 1]),
                      std::to_integer<int>(texels[at + 2]), std::to_integer<int>(texels[at + 3])};
    EXPECT_TRUE(near(texel, pictures[1].colour, 4)) << at;
  }
}

}  // namespace
}  // namespace graphics_engine::testing
