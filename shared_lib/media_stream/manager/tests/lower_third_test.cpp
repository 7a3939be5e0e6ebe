// The lower-thirds page for real: the manager builds it in quorvinta-helper from the page beside
// this program, hands it the studio's overlay state, shows later states in the same page and
// gives the page up when nothing is left to show. The test thread is the GPU's render thread; a
// thread of its own plays the program's main thread, which the manager's pump serves.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <thread>

#include "manager_support.hpp"
#include "platform/gpu/gpu.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/media_stream/stream_key.hpp"

namespace shared_lib::media_stream::testing {
namespace {

namespace asio = boost::asio;
namespace gpu = platform::gpu;
namespace ie = events::internal_events;

class MainThread {
 public:
  MainThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~MainThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  browser::engine::MainThreadRunner runner() {
    return [this](browser::engine::Closure fn) {
      asio::post(io_, std::move(fn));
      return true;
    };
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Engine {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "engine"}};
  MainThread main;
};
Engine* engine = nullptr;

// The page host may read the page where this program finds it.
class PageEnvironment : public gst::testing::MediaEnvironment {
 public:
  void SetUp() override {
    gst::testing::MediaEnvironment::SetUp();
    const std::string runtime = (gst::testing::temp_dir() / "run").string();
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    engine = new Engine;
    engine->runtime.start();
    const std::filesystem::path page = state::lower_third_page_path(
        std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_TRUE(std::filesystem::is_regular_file(page)) << page;
    browser::engine::StartOptions options{.helper_path = QUORVINTA_HELPER_PATH,
                                          .cache_dir = (gst::testing::temp_dir() / "Browser").string(),
                                          .assets_dir = page.parent_path().string() + "/",
                                          .main_thread = engine->main.runner()};
    auto started = engine->runtime.block_on(
        browser::engine::initialize_engine(engine->runtime.executor(), options));
    ASSERT_TRUE(started) << started.error().to_string();
  }
  void TearDown() override {
    browser::engine::testing::reset_engine();
    if (engine != nullptr) {
      engine->runtime.stop();
      delete engine;
      engine = nullptr;
    }
    gst::testing::MediaEnvironment::TearDown();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PageEnvironment);

struct Bgra {
  int b, g, r;
};
bool near(const Bgra& a, const Bgra& b) {
  return std::abs(a.b - b.b) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.r - b.r) <= 3;
}

std::optional<Bgra> pixel(const gpu_interop::FramePtr& frame, std::uint32_t x, std::uint32_t y) {
  if (!frame || x >= frame->width || y >= frame->height) return std::nullopt;
  GstMapInfo map;
  if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ)) return std::nullopt;
  const std::size_t at = frame->offset + std::size_t(y) * frame->stride + std::size_t(x) * 4;
  std::optional<Bgra> out;
  if (at + 4 <= map.size) out = Bgra{map.data[at], map.data[at + 1], map.data[at + 2]};
  gst_buffer_unmap(frame->buffer, &map);
  return out;
}

// Where the page draws its parts on its 1920x1080 surface.
constexpr std::uint32_t kBannerY = 1020;  // the banner: the bottom 120 rows
constexpr std::uint32_t kTickerY = 36;    // the ticker: the top 72 rows
constexpr std::uint32_t kX = 1900;        // right of any text

constexpr Bgra kRed{0x20, 0x10, 0xc8};   // rgb(200, 16, 32)
constexpr Bgra kBlue{0xe0, 0x30, 0x10};  // rgb(16, 48, 224)

struct LowerThird : ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    auto adapter = instance.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
    device = adapter->request_device({"pages", gpu::Feature::none, gpu::RenderThread::current});
    ASSERT_TRUE(device.is_valid());
    start();
  }

  Result<void> show(std::optional<studio::BannerOverlay> banner, std::optional<studio::TickerOverlay> ticker = {}) {
    auto overlay = std::make_shared<studio::OverlayState>();
    overlay->banner = std::move(banner);
    overlay->ticker = std::move(ticker);
    return sync_with(std::move(overlay));
  }
  Result<void> sync_with(std::shared_ptr<const studio::OverlayState> overlay) {
    auto [slot, reply] = events::reply_slot<void>();
    return runtime.block_on(mse::send_media_stream_command(
        *manager->media_stream_sender, mse::SyncMediaStreams{std::move(overlay), studio_of({}), std::move(slot)},
        std::move(reply)));
  }

  // The page's picture as the compositor would take it.
  std::shared_ptr<gst::video::bridge::ExternalTextureSource> page_source() {
    return with_state([](MediaStreamManagerState& s) -> std::shared_ptr<gst::video::bridge::ExternalTextureSource> {
      const VideoTrack* track = state::video_track_of_source(s, state::lower_third_source());
      if (!track) return nullptr;
      return std::dynamic_pointer_cast<gst::video::bridge::ExternalTextureSource>(track->source);
    });
  }

  // Waits until a frame of the page has `colour` at each of `points` (and not at `not_points`).
  bool shows(const std::vector<std::pair<std::uint32_t, Bgra>>& rows,
             const std::vector<std::pair<std::uint32_t, Bgra>>& not_rows = {}) {
    auto source = page_source();
    if (!source) return false;
    seen.clear();
    return poll_until(
        [&] {
          auto frame = source->slot()->latest();
          if (frame) {
            seen = "frame " + std::to_string(frame->generation) + " " + std::to_string(frame->width) + "x" +
                   std::to_string(frame->height);
            for (std::uint32_t y : {kTickerY, 540u, kBannerY}) {
              if (auto p = pixel(frame, kX, y)) {
                seen += " y" + std::to_string(y) + "=(" + std::to_string(p->r) + "," + std::to_string(p->g) + "," +
                        std::to_string(p->b) + ")";
              }
            }
          }
          if (!frame) {
            (void)runtime.block_on(source->create_texture(media_types::VideoTextureKey{{"main", {}, {}}, "lower-third", 0},
                                                          device, device.queue()));
            return false;
          }
          for (const auto& [y, colour] : rows) {
            auto p = pixel(frame, kX, y);
            if (!p || !near(*p, colour)) return false;
          }
          for (const auto& [y, colour] : not_rows) {
            auto p = pixel(frame, kX, y);
            if (!p || near(*p, colour)) return false;
          }
          return true;
        },
        std::chrono::seconds(30));
  }

  bool page_exists() {
    return with_state([](MediaStreamManagerState& s) {
      const MediaStream* stream = state::media_stream_of_source(s, state::lower_third_source());
      return stream != nullptr && stream->browser_controller != nullptr;
    });
  }

  gpu::Instance instance;
  gpu::Device device;
  std::string seen;  // the last frame looked at, for the failure message
};

TEST_F(LowerThird, TheStateReachesThePageAndFollowsEachChange) {
  // Text that would break a script spliced together from it.
  ASSERT_TRUE(show(studio::BannerOverlay{"'); </script><b>\"x\"\n", "rgb(200, 16, 32)", "rgb(255, 255, 255)",
                                         "Inter"}));
  ASSERT_TRUE(page_exists());
  EXPECT_EQ(uses()["video:lower-third"], (std::set<std::string>{"lower-third"}));
  EXPECT_TRUE(shows({{kBannerY, kRed}}, {{kTickerY, kBlue}})) << "the banner of the first state; seen " << seen;

  // The page stays; the next state replaces the whole picture.
  auto before = page_source();
  ASSERT_TRUE(show(std::nullopt, studio::TickerOverlay{"news", "rgb(16, 48, 224)", "rgb(255, 255, 255)", "Inter",
                                                       false}));
  EXPECT_EQ(page_source(), before) << "the same page";
  EXPECT_TRUE(shows({{kTickerY, kBlue}}, {{kBannerY, kRed}})) << "the ticker, the banner gone; seen " << seen;

  ASSERT_TRUE(show(studio::BannerOverlay{"b", "rgb(200, 16, 32)", "rgb(0, 0, 0)", "Inter"},
                   studio::TickerOverlay{"t", "rgb(16, 48, 224)", "rgb(0, 0, 0)", "Inter", true}));
  EXPECT_TRUE(shows({{kTickerY, kBlue}, {kBannerY, kRed}})) << "both; seen " << seen;
}

TEST_F(LowerThird, NothingToShowGivesThePageUp) {
  ASSERT_TRUE(show(studio::BannerOverlay{"b", "rgb(200, 16, 32)", "rgb(0, 0, 0)", "Inter"}));
  ASSERT_TRUE(page_exists());
  ASSERT_TRUE(shows({{kBannerY, kRed}})) << seen;

  // An empty state and no state at all both release the page; twice in a row is fine.
  ASSERT_TRUE(sync_with(std::make_shared<studio::OverlayState>()));
  EXPECT_FALSE(page_exists());
  EXPECT_EQ(stream_count(), 0u);
  EXPECT_FALSE(uses().contains("video:lower-third"));
  ASSERT_TRUE(sync_with(nullptr));
  EXPECT_EQ(stream_count(), 0u);

  // Something to show again: a new page, the state in it from the start.
  ASSERT_TRUE(show(std::nullopt, studio::TickerOverlay{"t", "rgb(16, 48, 224)", "rgb(0, 0, 0)", "Inter", false}));
  ASSERT_TRUE(page_exists());
  EXPECT_TRUE(shows({{kTickerY, kBlue}}, {{kBannerY, kRed}})) << seen;
}

}  // namespace
}  // namespace shared_lib::media_stream::testing
