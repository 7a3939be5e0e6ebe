// Shared set-up of the compositor's GPU tests on surfaceless llvmpipe: a device of the test's
// own, or the compositor as start-up makes it; the window frames it presents; textures made
// from pixel functions and readback as RGBA; and the studio records the tests draw.
#pragma once

#include "graphics_engine/engine.hpp"
#include "graphics_engine/gpu_pipeline/types.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace graphics_engine::testing {

namespace gpu = platform::gpu;
namespace studio = shared_lib::studio;

using Rgba8 = std::array<int, 4>;

// One texture read back as R, G, B, A per texel, row 0 first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba8> texels;
  Rgba8 at(std::uint32_t x, std::uint32_t y) const { return texels[static_cast<std::size_t>(y) * width + x]; }
};

// A bgra8unorm or rgba8unorm texture of `device` read back (waiting for the GPU).
Image read_image(const gpu::Device& device, const gpu::Texture& texture);

// |a − b| ≤ tolerance in every channel.
::testing::AssertionResult near(const Rgba8& actual, const Rgba8& expected, int tolerance = 1);

// ---- a device of the test's own ----

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A bgra8unorm texture whose texel (x, y) is `pixel(x, y)` as R, G, B, A.
  gpu::Texture make_texture(std::uint32_t width, std::uint32_t height, const std::function<Rgba8(std::uint32_t, std::uint32_t)>& pixel,
                            gpu::TextureUsage extra = gpu::TextureUsage::none);
  gpu::Texture make_target(std::uint32_t width, std::uint32_t height);
  Image read(const gpu::Texture& texture) { return read_image(device_, texture); }
  std::vector<float> read_depth(const gpu::Texture& texture);

  gpu::Instance instance_;
  gpu::Adapter adapter_;
  gpu::Device device_;
  gpu::Queue queue_;
};

// ---- the window frames ----

// The frames an engine presents to its window, kept as its frame sink hands them over (on the
// GL thread).
class PresentedFrames {
 public:
  FrameSink sink() const;
  // Waits (20 s at most) until `count` frames came, polling `device`, whose readbacks hand them
  // over, meanwhile; the count-th, or an empty frame and a failure.
  PresentedFrame wait(const gpu::Device& device, std::size_t count) const;
  // Waits (20 s at most) until the newest frame, from the engine's own loop, is `width` x `height`.
  std::optional<PresentedFrame> wait_sized(std::uint32_t width, std::uint32_t height) const;
  // The frames handed over so far.
  std::size_t count() const;

 private:
  struct Kept {
    std::mutex mutex;
    std::vector<PresentedFrame> frames;
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

// The pixel (x, y) of a window frame, whose bytes are B, G, R, A, as R, G, B, A.
Rgba8 pixel(const PresentedFrame& frame, std::uint32_t x, std::uint32_t y);

// ---- the compositor as start-up makes it ----

// A runtime started for each test; a start-up config over a fresh studio, the engine's queue
// (its sending half in `sender_`) and the window frames kept in `frames_`; the engine started on
// a device of its own.
class StartedEngineTest : public ::testing::Test {
 protected:
  explicit StartedEngineTest(std::string name) : runtime_({2, 1, std::move(name)}) {}
  void SetUp() override { runtime_.start(); }
  void TearDown() override { runtime_.stop(); }

  StartUpConfig engine_config(std::pair<std::uint32_t, std::uint32_t> surface_size);
  // The started engine; none (and a failure) when it did not start.
  std::optional<StartedEngine> start(StartUpConfig config);
  static GraphicsEngineState& st(const StartedEngine& e) { return **e.state->try_write(); }

  platform::runtime::Runtime runtime_;
  std::optional<GraphicsSender> sender_;
  PresentedFrames frames_;
};

// Ends a compositor loop before the runtime it ran on: stops and drops `loop`, runs what its
// last tasks left queued on the render thread, then drops `device`, the test's own handle of
// the engine's device and by then its last, whose release waits for the render thread to end.
// Were the last handle dropped on the render thread itself, that thread would go on running
// the runtime's strands after the runtime had gone.
void end_loop(platform::runtime::Runtime& runtime, std::unique_ptr<EngineLoop>& loop, gpu::Device& device);

// ---- what the tests draw ----

// A shape, an image or a 1920 x 1080 scene source.
studio::Source shape(const std::string& id, std::uint32_t width, std::uint32_t height, studio::Rgba color = {});
studio::Source image(const std::string& id, std::uint32_t width, std::uint32_t height);
studio::Source scene(const std::string& id);
// A node of `source` in `parent` with graphics data at (x, y).
studio::Node graphics_node(const std::string& id, const std::string& source, const std::string& parent,
                           std::uint32_t sort_order, float x = 0, float y = 0);

// Runs the applies the message step takes before each frame (textures the media layer answered
// with, pictures decoded off the frame) until `done` holds, 20 s at most; `done`'s last answer.
bool run_prepared_until(platform::runtime::Runtime& runtime, GraphicsEngineState& state,
                        const std::function<bool()>& done);

// The main canvas, with a studio of its own, added to `state`.
void add_main_canvas(GraphicsEngineState& state);
// In the main canvas's studio: the active scene "A" with the red 960 x 540 shape "S" shown by
// the node "n" at the origin (the programme's top-left quarter), with the quad and the uniform
// the resource sync would make for them.
void show_red_quarter(CanvasState& main, const gpu::Device& device, const BindGroupLayouts& layouts);

}  // namespace graphics_engine::testing
