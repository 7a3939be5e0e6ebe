/*
 * Most helpers here either prepare input for the compositor or turn its output into values a test
 * can compare. Colours are R, G, B, A integers on the test's side, while textures and window
 * frames mostly store B, G, R, A, so the helpers swap channels at that border. Window frames
 * arrive through a sink on another thread and are collected in a mutex-guarded list that the
 * waiting functions look through. The remaining helpers build small studio records and drive or
 * stop an engine by blocking on the runtime.
 */
#include "fixture.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/testing/wait.hpp"

#include <cstdlib>
#include <cstring>

namespace graphics_engine::testing {

using platform::runtime::testing::wait_until;

// Expects four bytes per texel in rows without padding, as Image::at finds a texel by y * width +
// x. Any format other than bgra8unorm is taken to be in R, G, B, A order.
Image read_image(const gpu::Device& device, const gpu::Texture& texture) {
  const auto bytes = gpu::testing::read_texture(device, texture);
  Image image{texture.width(), texture.height(), {}};
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    const auto b = [&](std::size_t k) { return std::to_integer<int>(bytes[i + k]); };
    if (texture.format() == gpu::TextureFormat::bgra8unorm) {
      image.texels.push_back({b(2), b(1), b(0), b(3)});
    } else {
      image.texels.push_back({b(0), b(1), b(2), b(3)});
    }
  }
  return image;
}

::testing::AssertionResult near(const Rgba8& actual, const Rgba8& expected, int tolerance) {
  for (int i = 0; i < 4; ++i) {
    // Channels are signed ints, so the difference can't wrap. With tolerance 1, 199 against 200
    // passes and 198 fails. The first channel out of range ends the comparison, and the message
    // shows both whole colours.
    if (std::abs(actual[i] - expected[i]) > tolerance) {
      return ::testing::AssertionFailure() << "got (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
                                           << actual[3] << "), expected (" << expected[0] << ", " << expected[1]
                                           << ", " << expected[2] << ", " << expected[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- a device of the test's own ----

void GpuTest::SetUp() {
  auto adapter = instance_.request_adapter();
  // A failed assertion returns from SetUp at once, and GoogleTest then skips the test body, so
  // tests can rely on a valid device and queue.
  ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
  adapter_ = *adapter;
  device_ = adapter_.request_device({"test device", gpu::Feature::none, gpu::RenderThread::dedicated});
  ASSERT_TRUE(device_.is_valid());
  queue_ = device_.queue();
}

gpu::Texture GpuTest::make_texture(std::uint32_t width, std::uint32_t height,
                                   const std::function<Rgba8(std::uint32_t, std::uint32_t)>& pixel,
                                   gpu::TextureUsage extra) {
  gpu::Texture texture = device_.create_texture(
      {"test texture", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
       gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src | extra});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba8 p = pixel(x, y);
      // The bytes go in as B, G, R, A: red {255, 0, 0, 255} is stored as 0, 0, 255, 255. The casts
      // keep only the low eight bits, so `pixel` must return channels from 0 to 255.
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p[1]),
                                 static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[3])});
    }
  }
  // The rows are packed without gaps, so the stride is 4 * width: 12 bytes for a width of 3.
  queue_.write_texture({texture, 0, {}}, std::as_bytes(std::span(bytes)), {0, 4 * width, height}, {width, height, 1});
  return texture;
}

gpu::Texture GpuTest::make_target(std::uint32_t width, std::uint32_t height) {
  return device_.create_texture({"test target", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                 gpu::TextureUsage::render_attachment | gpu::TextureUsage::texture_binding |
                                     gpu::TextureUsage::copy_src});
}

// Reads each texel as one 32-bit float, so the texture must have such a format; 16 bytes give 4
// values. Copying with memcpy avoids reading bytes through a float pointer.
std::vector<float> GpuTest::read_depth(const gpu::Texture& texture) {
  const auto bytes = gpu::testing::read_texture(device_, texture);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// ---- the window frames ----

FrameSink PresentedFrames::sink() const {
  // The sink shares ownership of the list, so it stays usable even if the engine keeps it longer
  // than this object lives.
  return [kept = kept_](PresentedFrame frame) {
    std::lock_guard lock(kept->mutex);
    kept->frames.push_back(std::move(frame));
  };
}

PresentedFrame PresentedFrames::wait(const gpu::Device& device, std::size_t count) const {
  PresentedFrame frame;
  const bool came = wait_until(
      [&] {
        // Polling comes before the lock is taken: the sink needs the same mutex to store a frame,
        // so holding it while waiting for the GPU could block the very frame awaited.
        device.poll(true);
        std::lock_guard lock(kept_->mutex);
        if (kept_->frames.size() < count) return false;
        // `count` is one-based and must be at least 1: a count of 2 copies frames[1], even if
        // later frames have already come.
        frame = kept_->frames[count - 1];
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
  if (!came) ADD_FAILURE() << "no window frame " << count;
  return frame;
}

std::size_t PresentedFrames::count() const {
  std::lock_guard lock(kept_->mutex);
  return kept_->frames.size();
}

std::optional<PresentedFrame> PresentedFrames::wait_sized(std::uint32_t width, std::uint32_t height) const {
  std::optional<PresentedFrame> frame;
  const bool came = wait_until(
      [&] {
        std::lock_guard lock(kept_->mutex);
        // Only the newest frame counts, so a matching one already followed by another size is not
        // accepted. Unlike wait, a timeout records no failure here; the caller has to check the
        // result.
        if (kept_->frames.empty() || kept_->frames.back().width != width || kept_->frames.back().height != height) {
          return false;
        }
        frame = kept_->frames.back();
        return true;
      },
      std::chrono::seconds(20));
  return came ? frame : std::nullopt;
}

Rgba8 pixel(const PresentedFrame& frame, std::uint32_t x, std::uint32_t y) {
  // Pixel (2, 1) of a frame 320 wide starts at byte (1 * 320 + 2) * 4 = 1288. Nothing is checked:
  // the frame must hold pixels and the position must lie inside it.
  const auto* p = frame.pixels->data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
  return {p[2], p[1], p[0], p[3]};
}

// ---- the compositor as start-up makes it ----

StartUpConfig StartedEngineTest::engine_config(std::pair<std::uint32_t, std::uint32_t> surface_size) {
  StartUpConfig config;
  config.surface_size = surface_size;
  config.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  auto [sender, receiver] = graphics_channel();
  // The sending half stays in the fixture so that tests can post messages to the engine. A second
  // call replaces it with the sender of a new channel.
  sender_.emplace(std::move(sender));
  config.message_receiver = receiver;
  config.frame_sink = frames_.sink();
  return config;
}

std::optional<StartedEngine> StartedEngineTest::start(StartUpConfig config) {
  auto started = runtime_.block_on(GraphicsEngine::create(std::move(config)));
  if (!started) {
    ADD_FAILURE() << started.error().to_string();
    return std::nullopt;
  }
  return std::move(*started);
}

// ---- what the tests draw ----

void end_loop(platform::runtime::Runtime& runtime, std::unique_ptr<EngineLoop>& loop, gpu::Device& device) {
  // An empty loop or an invalid device is skipped, so a teardown can call this even when the test
  // ended before creating them.
  if (loop) runtime.block_on(loop->stop());
  loop.reset();
  if (device.is_valid()) device.poll(true);
  device = {};
}

studio::Source shape(const std::string& id, std::uint32_t width, std::uint32_t height, studio::Rgba color) {
  studio::ShapeSource s;
  s.id = id;
  s.color = color;
  s.width = width;
  s.height = height;
  return studio::Source{s};
}

studio::Source image(const std::string& id, std::uint32_t width, std::uint32_t height) {
  studio::ImageSource s;
  s.id = id;
  s.width = width;
  s.height = height;
  return studio::Source{s};
}

studio::Source scene(const std::string& id) {
  studio::SceneSource s;
  s.id = id;
  s.width = 1920;
  s.height = 1080;
  return studio::Source{s};
}

studio::Node graphics_node(const std::string& id, const std::string& source, const std::string& parent,
                           std::uint32_t sort_order, float x, float y) {
  studio::Node node;
  node.id = id;
  node.source_id = source;
  node.parent_source_id = parent;
  node.sort_order = sort_order;
  // The graphics data must exist before x and y are set through it.
  node.graphics = studio::GraphicsNodeData{};
  node.graphics->x = x;
  node.graphics->y = y;
  return node;
}

bool run_prepared_until(platform::runtime::Runtime& runtime, GraphicsEngineState& state,
                        const std::function<bool()>& done) {
  return platform::runtime::testing::wait_until(
      [&] {
        // The prepared work runs before `done` is asked, so the condition sees the state as that
        // run left it.
        runtime.block_on(PreparedWork::run(state.prepared, state));
        return done();
      },
      std::chrono::seconds(20));
}

void add_main_canvas(GraphicsEngineState& state) {
  CanvasState main;
  main.key = CanvasKey{std::string(kMainCanvas), std::nullopt, std::nullopt};
  main.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  state.canvases.emplace(main.key, std::move(main));
}

void show_red_quarter(CanvasState& main, const gpu::Device& device, const BindGroupLayouts& layouts) {
  {
    // The lock is taken without waiting and the result is used unchecked, so nobody else may hold
    // this studio's lock. The block releases it before the GPU resources are made.
    auto doc = main.studio->try_write();
    (*doc)->settings.active_scene_id = "A";
    (*doc)->graph.sources.emplace("A", scene("A"));
    (*doc)->graph.sources.emplace("S", shape("S", 960, 540));
    (*doc)->graph.nodes.emplace("n", graphics_node("n", "S", "A", 1));
  }
  // The red comes from this quad; the shape record above keeps its default colour. 960 x 540 is
  // half of the 1920 x 1080 scene on each side, hence a quarter of its area.
  main.resources["S"] = gpu_pipeline::create_image_quad("S", device, device.queue(), layouts.texture, 960, 540, {1, 0, 0});
  canvas_state::insert_uniform(main, "n", "/n",
                               canvas_state::create_uniform_entry("uniform_buffer_/n", {}, device, layouts));
}

}  // namespace graphics_engine::testing
