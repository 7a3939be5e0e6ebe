// The GPU layer on surfaceless llvmpipe: every case renders or computes and reads back.

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/capture.hpp"

#include <epoxy/egl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace platform::gpu {
namespace {

using testing::read_buffer;
using testing::read_texture;

// Views the container's memory without copying it, so the container must outlive the span. In
// `bytes_of(word(1))` the temporary vector lives until the end of the full call expression, so the
// callee has to be done with the bytes, or have copied them, when it returns.
std::span<const std::byte> bytes_of(const auto& container) { return std::as_bytes(std::span(container)); }

// Copies rather than casts, because a byte vector need not be read through a `T*`. `T` must be
// trivially copyable.
template <typename T>
std::vector<T> as_vector(const std::vector<std::byte>& bytes) {
  // The division rounds down, so trailing bytes that do not fill a `T` are dropped: 10 bytes read
  // as `uint32_t` give 2 values. The tests check the resulting size before they index into it.
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// Two counter-clockwise triangles covering clip space from y0 to y1 (y up) at depth z; the
// fragment stage writes COLOR_R..COLOR_A unless a uniform colour is bound.
constexpr const char* kQuadShader = R"(
layout(std140, binding = 0) uniform Quad { vec4 rect; vec4 color; float depth; } quad;
#ifdef STAGE_VERTEX
void vs_main() {
  vec2 lo = quad.rect.xy, hi = quad.rect.zw;
  vec2 p[6] = vec2[](lo, vec2(hi.x, lo.y), hi, lo, hi, vec2(lo.x, hi.y));
  gl_Position = vec4(p[gl_VertexID], quad.depth, 1.0);
}
#endif
#ifdef STAGE_FRAGMENT
layout(location = 0) out vec4 out_color;
void fs_main() { out_color = quad.color; }
#endif
)";

// Mirrors the std140 block `Quad` byte for byte: `rect` at 0, `color` at 16, `depth` at 32. `pad`
// brings the struct to 48 bytes, since std140 rounds a block up to a multiple of 16. A field added
// here must be added to the shader block at the same offset.
struct QuadUniform {
  float rect[4];
  float color[4];
  float depth;
  float pad[3];
};

// Holds one device for one test and collects what its error callback says. `instance_` is declared
// before `device_`, so members are destroyed with the device first and the instance after it.
class Gpu : public ::testing::Test {
 protected:
  // Fixtures that take the render thread mode as a parameter override this and call `open`
  // themselves, so the device is opened once per test.
  void SetUp() override { open(RenderThread::dedicated); }

  // A failed ASSERT here returns from `open` alone, but it counts as a fatal failure inside
  // `SetUp`, so GoogleTest skips the test body and no test runs on an invalid device.
  void open(RenderThread mode) {
    auto adapter = instance_.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
    device_ = adapter->request_device({"test device", Feature::none, mode});
    ASSERT_TRUE(device_.is_valid());
    // The callback may run on a thread other than the test's, so it appends under the same mutex
    // that `reports()` takes.
    device_.set_error_callback([this](ErrorType, const std::string& message) {
      std::lock_guard lock(mutex_);
      reports_.push_back(message);
    });
  }

  // Gives a copy of the messages since `open`. The list is not cleared in between, so a later
  // count includes the earlier reports: a second expected error makes the size 2, not 1.
  std::vector<std::string> reports() {
    // Polls before locking. The poll can run the error callback, which takes `mutex_` too, and a
    // `std::mutex` locked first by this thread would deadlock.
    device_.poll(true);
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // `copy_src` is part of the base usage because the tests read their targets back. `extra` adds
  // what a single test needs, such as `copy_dst` for a target that is also written from the CPU.
  Texture target(TextureFormat format, uint32_t width, uint32_t height, TextureUsage extra = TextureUsage::none) {
    return device_.create_texture({"target", {width, height, 1}, 1, 1, format,
                                   TextureUsage::render_attachment | TextureUsage::copy_src | extra});
  }

  // One module serves both stages, as the shader text guards each entry point with its own STAGE
  // macro. There are no vertex buffers: the positions come from `gl_VertexID`, so a draw with this
  // pipeline needs exactly 6 vertices to cover the rectangle. Without `blend` the colour replaces
  // what the target held.
  RenderPipeline quad_pipeline(TextureFormat format, std::optional<BlendState> blend = std::nullopt,
                               std::optional<DepthStencilState> depth = std::nullopt, CullMode cull = CullMode::none) {
    ShaderModule module = device_.create_shader_module({"quad", kQuadShader});
    RenderPipelineDescriptor d;
    d.label = "quad pipeline";
    d.vertex = {module, "vs_main", {}, {}};
    d.fragment = FragmentState{module, "fs_main", {}, {{format, blend}}};
    d.primitive.cull_mode = cull;
    d.depth_stencil = depth;
    return device_.create_render_pipeline(d);
  }

  // Makes a new uniform buffer for each group. When `out_buffer` is null the local handle ends
  // with this call, and the callers rely on the group to keep the buffer alive.
  BindGroup quad_group(const RenderPipeline& pipeline, QuadUniform value, Buffer* out_buffer = nullptr) {
    Buffer buffer = device_.create_buffer_init({"quad uniform", as_bytes_of(value), BufferUsage::uniform | BufferUsage::copy_dst});
    // A second handle to the same buffer, through which a test can change the quad later. That is
    // what `copy_dst` in the buffer's usage is for.
    if (out_buffer) *out_buffer = buffer;
    return device_.create_bind_group({"quad group", pipeline.get_bind_group_layout(0), {{0, BufferBinding{buffer}}}});
  }

  Instance instance_;
  Device device_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Coordinates are clip space with y up, and x spans the full width by default. Keep `x0 < x1` and
// `y0 < y1`: swapping one pair turns both triangles clockwise, which matters once a pipeline
// culls. `quad(0, 1, ...)` covers the top half, `quad(-1, 1, ...)` the whole target.
QuadUniform quad(float y0, float y1, std::array<float, 4> color, float depth = 0.5f, float x0 = -1, float x1 = 1) {
  return {{x0, y0, x1, y1}, {color[0], color[1], color[2], color[3]}, depth, {}};
}

// Clearing, and reading back through both the test readback and copy_texture_to_buffer + map_async.
struct ClearCase {
  TextureFormat format;
  // Expected bytes are in memory order, not in R, G, B, A order: opaque red is 0, 0, 255, 255 in
  // bgra8unorm and 255, 0, 0, 255 in rgba8unorm. Green is the same in both, so the clear colour is
  // what tells the two formats apart.
  std::array<uint8_t, 4> clear_bytes;  // red clear
  std::array<uint8_t, 4> quad_bytes;   // green quad on the top half
};

class GpuClear : public Gpu, public ::testing::WithParamInterface<ClearCase> {};

// The target is cleared to red and a green quad covers clip-space y from 0 to 1. With height 6,
// rows 0 to 2 must be green and rows 3 to 5 red. A layer that kept GL's bottom-up row order would
// give them the other way round.
TEST_P(GpuClear, RowZeroIsTheTopAndBytesFollowTheFormat) {
  const ClearCase& c = GetParam();
  const uint32_t width = 8, height = 6;
  Texture texture = target(c.format, width, height);
  RenderPipeline pipeline = quad_pipeline(c.format);
  BindGroup group = quad_group(pipeline, quad(0.0f, 1.0f, {0, 1, 0, 1}));
  // A row holds 8 * 4 = 32 bytes of texels, but rows are 256 bytes apart, so the buffer takes 1536
  // bytes. The 224 bytes after each row's texels are not checked.
  Buffer readback = device_.create_buffer({"readback", 256 * height, BufferUsage::copy_dst | BufferUsage::map_read});

  CommandEncoder encoder = device_.create_command_encoder();
  {
    // The pass lives in its own block so that it ends before the encoder records the copy and is
    // finished.
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"clear", {{texture.create_view(), LoadOp::clear, StoreOp::store, {1, 0, 0, 1}}}, std::nullopt, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.draw(6);
  }
  encoder.copy_texture_to_buffer({texture, 0, {}}, {readback, {0, 256, height}}, {width, height, 1});
  device_.queue().submit(encoder.finish());

  // -1 stands for "no answer yet", which is why the status is kept as an int and not as the enum.
  // It is atomic because the callback may run on the render thread while this thread loops on it.
  std::atomic<int> status{-1};
  readback.map_async(MapMode::read, 0, readback.size(), [&](MapAsyncStatus s) { status = static_cast<int>(s); });
  // Bounds the wait: if the callback has not come after 30 seconds the loop ends with the status
  // still -1, and the ASSERT below fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status < 0 && std::chrono::steady_clock::now() < deadline) device_.poll(true);
  ASSERT_EQ(status, static_cast<int>(MapAsyncStatus::success));
  ASSERT_EQ(readback.map_state(), MapState::mapped);
  auto mapped = readback.get_mapped_range();
  ASSERT_EQ(mapped.size(), 256u * height);
  // Byte `i` of texel (x, y) is at `y * 256 + x * 4 + i`; the last texel, (7, 5), starts at 1280 +
  // 28 = 1308.
  for (uint32_t y = 0; y < height; ++y) {
    const auto& want = y < height / 2 ? c.quad_bytes : c.clear_bytes;
    for (uint32_t x = 0; x < width; ++x) {
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(std::to_integer<uint8_t>(mapped[y * 256 + x * 4 + i]), want[i]) << "x " << x << " y " << y << " byte " << i;
      }
    }
  }
  // The mapped range is a view of the buffer's bytes, so the loop above has to be finished with it
  // before the unmap.
  readback.unmap();
  EXPECT_EQ(readback.map_state(), MapState::unmapped);

  // `read_texture` gives the rows packed, without the 256-byte pitch: 8 * 6 * 4 = 192 bytes. The
  // first texel is at 0 and the last at 47 * 4 = 188, one in the green half and one in the red
  // half.
  auto texels = read_texture(device_, texture);
  ASSERT_EQ(texels.size(), width * height * 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::to_integer<uint8_t>(texels[i]), c.quad_bytes[i]);
    EXPECT_EQ(std::to_integer<uint8_t>(texels[(width * height - 1) * 4 + i]), c.clear_bytes[i]);
  }
  // Both readback paths have to work without a report; `reports()` polls first, so errors from
  // work still queued are counted as well.
  EXPECT_TRUE(reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, GpuClear,
                         ::testing::Values(ClearCase{TextureFormat::bgra8unorm, {0, 0, 255, 255}, {0, 255, 0, 255}},
                                           ClearCase{TextureFormat::rgba8unorm, {255, 0, 0, 255}, {0, 255, 0, 255}}));

// A draw from an empty vertex buffer draws nothing, quietly; the same draw from a filled buffer
// covers the target, so the pipeline itself is sound. The attribute only offsets a full-screen
// quad: a draw that ran anyway, reading zeros, would cover the target too.
constexpr const char* kVertexShader = R"(
#ifdef STAGE_VERTEX
layout(location = 0) in vec2 offset;
void vs_main() {
  vec2 p[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  gl_Position = vec4(p[gl_VertexID] + offset, 0.5, 1.0);
}
#endif
#ifdef STAGE_FRAGMENT
layout(location = 0) out vec4 out_color;
void fs_main() { out_color = vec4(0.0, 1.0, 0.0, 1.0); }
#endif
)";

struct VertexBufferCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool filled;
  bool with_contents;  // created with contents (possibly none) rather than by size
};

class GpuVertexBuffer : public Gpu, public ::testing::WithParamInterface<VertexBufferCase> {};

// Silence is part of the expectation: an empty buffer must leave the red clear untouched, with no
// error report and no log record at warning level or above. The filled case runs the same draw and
// must turn the target green.
TEST_P(GpuVertexBuffer, DrawsOnlyFromAFilledBuffer) {
  const VertexBufferCase& c = GetParam();
  // The sink is added before any object of this test is made, so a warning from making the
  // pipeline or the empty buffer is caught too, not just one from the draw.
  auto log = std::make_shared<platform::log::CaptureSink>();
  platform::log::add_sink(log);
  const uint32_t width = 8, height = 6;
  Texture texture = target(TextureFormat::bgra8unorm, width, height);
  ShaderModule module = device_.create_shader_module({"vertices", kVertexShader});
  RenderPipelineDescriptor d;
  d.label = "vertex pipeline";
  // One attribute at location 0 reads two floats per vertex, hence the stride of 8 bytes.
  d.vertex = {module, "vs_main", {}, {{8, VertexStepMode::vertex, {{VertexFormat::float32x2, 0, 0}}}}};
  d.fragment = FragmentState{module, "fs_main", {}, {{TextureFormat::bgra8unorm, std::nullopt}}};
  RenderPipeline pipeline = device_.create_render_pipeline(d);
  // 12 floats are 6 vertices of 2 floats each, the 48 bytes that `draw(6)` reads. They are zeros
  // so that the offset leaves the quad where it is.
  std::vector<float> contents(c.filled ? 12 : 0, 0.0f);
  // The two ways of making a buffer are tried separately, as zero bytes can arrive as an empty
  // span of contents or as a plain size of 0. Both must give a buffer that can be bound.
  Buffer vertices = c.with_contents
                        ? device_.create_buffer_init({"vertices", bytes_of(contents), BufferUsage::vertex})
                        : device_.create_buffer({"vertices", contents.size() * sizeof(float), BufferUsage::vertex});
  ASSERT_EQ(vertices.size(), contents.size() * sizeof(float));

  CommandEncoder encoder = device_.create_command_encoder();
  {
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"draw", {{texture.create_view(), LoadOp::clear, StoreOp::store, {1, 0, 0, 1}}}, std::nullopt, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, vertices);
    pass.draw(6);
  }
  device_.queue().submit(encoder.finish());

  auto texels = read_texture(device_, texture);
  ASSERT_EQ(texels.size(), width * height * 4u);
  // In bgra8unorm byte order: green when the draw ran, the red of the clear when it did not.
  const std::array<uint8_t, 4> want = c.filled ? std::array<uint8_t, 4>{0, 255, 0, 255} : std::array<uint8_t, 4>{0, 0, 255, 255};
  for (size_t i = 0; i < texels.size(); ++i) {
    ASSERT_EQ(std::to_integer<uint8_t>(texels[i]), want[i % 4]) << "texel " << i / 4 << " byte " << i % 4;
  }
  // Besides checking for errors, this polls the device, so the queued work has had its chance to
  // log before the sink is removed.
  EXPECT_TRUE(reports().empty());
  platform::log::remove_sink(log);
  // The records are walked after the sink has been taken off the logger. Levels compare in order
  // of severity, so info and debug lines are allowed.
  for (const auto& record : log->records()) {
    EXPECT_LT(record.level, spdlog::level::warn) << record.target << ": " << record.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, GpuVertexBuffer,
                         ::testing::Values(VertexBufferCase{"EmptyBySize", false, false},
                                           VertexBufferCase{"EmptyWithContents", false, true},
                                           VertexBufferCase{"Filled", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Posted from another thread (copied) or run at once on the render thread (from the caller's
// bytes); pitches in whole texels or not.
struct WriteTextureCase {
  // `pitch_extra` is the number of padding bytes after each row of 37 texels (148 bytes). 20 makes
  // a pitch of 168, which is 42 whole texels; 3 makes 151, which no whole number of 4-byte texels
  // fills. `mode` decides whether the test's own thread is the render thread.
  const char* name;
  RenderThread mode;
  uint32_t pitch_extra;
};

class GpuWriteTexture : public Gpu, public ::testing::WithParamInterface<WriteTextureCase> {
 protected:
  // Replaces the fixed dedicated mode of the base fixture with the mode of the case.
  void SetUp() override { open(GetParam().mode); }
};

// Writes rows with padding between them, reads the texture back packed and compares texel bytes
// alone. The padding must not reach the texture.
TEST_P(GpuWriteTexture, WideAndOddPitchesRoundTrip) {
  const uint32_t width = 37, height = 5, pitch = 4 * width + GetParam().pitch_extra;
  // 0xEE marks the padding. If the pitch were ignored, the second row would start with data[148],
  // which is 0xEE, and not with the 31 that the pattern puts there.
  std::vector<uint8_t> data(pitch * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    // Each row starts 31 higher than the one above, so a swapped or repeated row shows. The cast
    // wraps: row 4, byte 147 is 124 + 147 = 271, stored as 15.
    for (uint32_t x = 0; x < width * 4; ++x) data[y * pitch + x] = static_cast<uint8_t>(y * 31 + x);
  }
  // Keeps the expected bytes, because `data` is overwritten right after the write call to show
  // that the call no longer needs it.
  const std::vector<uint8_t> written = data;
  Texture texture = device_.create_texture(
      {"written", {width, height, 1}, 1, 1, TextureFormat::bgra8unorm, TextureUsage::copy_dst | TextureUsage::copy_src});
  device_.queue().write_texture({texture, 0, {}}, bytes_of(data), {0, pitch, height}, {width, height, 1});
  // The caller's bytes are free again once the call returns.
  std::fill(data.begin(), data.end(), uint8_t{0x11});
  // If a posted write still pointed at the caller's vector, the 0x11 fill could show up here in
  // place of the pattern.
  auto texels = read_texture(device_, texture);
  ASSERT_EQ(texels.size(), width * height * 4u);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width * 4; ++x) {
      ASSERT_EQ(std::to_integer<uint8_t>(texels[y * width * 4 + x]), written[y * pitch + x]) << x << "," << y;
    }
  }
  // Too short for its pitch: one report, nothing written.
  device_.queue().write_texture({texture, 0, {}}, bytes_of(data), {0, pitch + 64, height}, {width, height, 1});
  // With a pitch of 168 the second call asks for 232 bytes per row, and its last row alone would
  // end at 4 * 232 + 148 = 1076, past the 840 bytes given. The count of one also shows that the
  // valid first write reported nothing.
  EXPECT_EQ(reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pitches, GpuWriteTexture,
                         ::testing::Values(WriteTextureCase{"PostedWholeTexels", RenderThread::dedicated, 20},
                                           WriteTextureCase{"PostedOddBytes", RenderThread::dedicated, 3},
                                           WriteTextureCase{"RenderThreadWholeTexels", RenderThread::current, 20},
                                           WriteTextureCase{"RenderThreadOddBytes", RenderThread::current, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The quad is counter-clockwise in clip space, so back culling must keep both of its triangles. A
// y flip on the way to the target turns the winding round, and unless the front face is turned
// with it the quad would vanish.
TEST_F(Gpu, FullScreenPassWithBackCullingWritesEveryTexel) {
  const uint32_t width = 33, height = 17;
  Texture texture = target(TextureFormat::bgra8unorm, width, height);
  RenderPipeline pipeline = quad_pipeline(TextureFormat::bgra8unorm, std::nullopt, std::nullopt, CullMode::back);
  // White on a clear of 0, 0, 0, 0 lets one comparison cover colour and alpha: a texel missed
  // along the diagonal or at an edge leaves bytes of 0 where 255 is expected.
  BindGroup group = quad_group(pipeline, quad(-1, 1, {1, 1, 1, 1}));
  CommandEncoder encoder = device_.create_command_encoder();
  {
    RenderPassEncoder pass =
        encoder.begin_render_pass({"full", {{texture.create_view(), LoadOp::clear, StoreOp::store, {0, 0, 0, 0}}}, {}, {}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.draw(6);
  }
  device_.queue().submit(encoder.finish());
  auto texels = read_texture(device_, texture);
  ASSERT_EQ(texels.size(), width * height * 4u);
  for (size_t i = 0; i < texels.size(); ++i) ASSERT_EQ(std::to_integer<uint8_t>(texels[i]), 255) << "byte " << i;
  EXPECT_TRUE(reports().empty());
}

// Near first: red passes 0.25 < 1.0, then blue fails 0.75 < 0.25. Far first: blue passes 0.75 <
// 1.0, then red passes 0.25 < 0.75 and replaces it. Both orders must end with red.
TEST_F(Gpu, DepthLessKeepsTheNearerQuadInEitherOrder) {
  const uint32_t size = 8;
  Texture color = target(TextureFormat::rgba8unorm, size, size);
  Texture depth = device_.create_texture(
      {"depth", {size, size, 1}, 1, 1, TextureFormat::depth32float, TextureUsage::render_attachment | TextureUsage::copy_src});
  // Depth has to be written as well as tested. Without the write, the far quad drawn second would
  // be compared with the cleared 1.0 and win.
  RenderPipeline pipeline = quad_pipeline(TextureFormat::rgba8unorm, std::nullopt,
                                          DepthStencilState{TextureFormat::depth32float, true, CompareFunction::less});
  BindGroup near = quad_group(pipeline, quad(-1, 1, {1, 0, 0, 1}, 0.25f));
  BindGroup far = quad_group(pipeline, quad(-1, 1, {0, 0, 1, 1}, 0.75f));
  for (bool near_first : {true, false}) {
    CommandEncoder encoder = device_.create_command_encoder();
    {
      // Both attachments are cleared at the start of each round, so the second order does not
      // profit from the depths the first one left.
      RenderPassEncoder pass = encoder.begin_render_pass(
          {"depth", {{color.create_view(), LoadOp::clear, StoreOp::store, {0, 0, 0, 1}}},
           RenderPassDepthStencilAttachment{depth.create_view(), LoadOp::clear, StoreOp::store, 1.0f}, {}});
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, near_first ? near : far);
      pass.draw(6);
      pass.set_bind_group(0, near_first ? far : near);
      pass.draw(6);
    }
    device_.queue().submit(encoder.finish());
    auto texels = read_texture(device_, color);
    ASSERT_EQ(texels.size(), size * size * 4u);
    // Byte 0 is red, from the near quad, and byte 2 is blue, from the far one.
    EXPECT_EQ(std::to_integer<uint8_t>(texels[0]), 255) << "near first " << near_first;
    EXPECT_EQ(std::to_integer<uint8_t>(texels[2]), 0) << "near first " << near_first;
    auto depths = as_vector<float>(read_texture(device_, depth));
    ASSERT_FALSE(depths.empty());
    // The depth arrives as the shader wrote it. GL's default mapping from -1..1 to 0..1 would have
    // stored (0.25 + 1) / 2 = 0.625.
    EXPECT_NEAR(depths[0], 0.25f, 1e-6);
  }
  EXPECT_TRUE(reports().empty());
}

// Blends a quad with alpha 0.4 over a clear with alpha 0.5 and compares with the "over" formula
// computed on the CPU. Colours are not premultiplied, so the source colour is scaled by its alpha.
TEST_F(Gpu, AlphaOverMatchesTheFormula) {
  Texture texture = target(TextureFormat::rgba8unorm, 4, 4);
  RenderPipeline pipeline = quad_pipeline(TextureFormat::rgba8unorm, BlendState::alpha_blending());
  const float src[4] = {1.0f, 0.2f, 0.0f, 0.4f}, dst[4] = {0.0f, 0.0f, 1.0f, 0.5f};
  BindGroup group = quad_group(pipeline, quad(-1, 1, {src[0], src[1], src[2], src[3]}));
  CommandEncoder encoder = device_.create_command_encoder();
  {
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"blend", {{texture.create_view(), LoadOp::clear, StoreOp::store, {dst[0], dst[1], dst[2], dst[3]}}}, {}, {}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.draw(6);
  }
  device_.queue().submit(encoder.finish());
  auto texels = read_texture(device_, texture);
  ASSERT_EQ(texels.size(), 64u);
  for (int i = 0; i < 3; ++i) {
    // Red is 1.0 * 0.4 + 0 = 0.4 (102), green 0.2 * 0.4 = 0.08 (20.4), blue 1.0 * 0.6 = 0.6 (153).
    // The tolerance of 1 allows for rounding to 8 bits.
    float want = src[i] * src[3] + dst[i] * (1 - src[3]);
    EXPECT_NEAR(std::to_integer<uint8_t>(texels[i]), want * 255, 1.0) << "channel " << i;
  }
  // Alpha has its own rule: the source alpha counts in full, 0.4 + 0.5 * 0.6 = 0.7, about 178.5.
  // Scaling it by itself as the colours are would give 0.46. The 0.5 of the clear has no exact
  // 8-bit value, which the tolerance also covers.
  EXPECT_NEAR(std::to_integer<uint8_t>(texels[3]), (src[3] + dst[3] * (1 - src[3])) * 255, 1.0);
}

// Compute helpers: a pipeline from text with an auto layout, run once over `groups`.
class GpuCompute : public Gpu {
 protected:
  // Leaves the layout unset, so callers take it from the finished pipeline with
  // `get_bind_group_layout(0)`. The shader's entry point has to be `main`.
  ComputePipeline compute(const std::string& code, std::vector<ConstantEntry> constants = {}) {
    return device_.create_compute_pipeline(
        {"compute", std::nullopt, {device_.create_shader_module({"compute module", code}), "main", std::move(constants)}});
  }
  // The copy usages allow the buffer to be read back and to be set with `write_buffer`. It is
  // given no contents here, so a shader that reads before it writes needs them set first.
  Buffer storage(uint64_t size) {
    return device_.create_buffer({"storage", size, BufferUsage::storage | BufferUsage::copy_src | BufferUsage::copy_dst});
  }
  // Each call is a command buffer and a submit of its own, so two calls in a row test ordering
  // across submits. It does not poll or wait; the readback that follows does the waiting. `label`
  // names the encoder and can be left empty.
  void run(const ComputePipeline& pipeline, const BindGroup& group, uint32_t groups = 1, std::string label = {}) {
    CommandEncoder encoder = device_.create_command_encoder({std::move(label)});
    {
      ComputePassEncoder pass = encoder.begin_compute_pass();
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, group);
      pass.dispatch_workgroups(groups);
    }
    device_.queue().submit(encoder.finish());
  }
};

// The block packs the awkward std140 cases together: a `vec3` aligned to 16 bytes but only 12
// long, so `f1` fills its slot at 172, scalars sharing a slot with a `vec2`, and an array with a
// stride of 16. One field read at a wrong offset shifts the words from there on.
TEST_F(GpuCompute, Std140BlockOf208BytesIsReadAtEachFieldsOffset) {
  // Every field is copied out in declaration order; std140 places them exactly where the
  // words of the uniform buffer are, so the output equals the input word for word.
  const std::string code = R"(
layout(local_size_x = 1) in;
layout(std140, binding = 0) uniform Block {
  mat4 m;        // 0
  vec4 v4;       // 64
  vec2 v2;       // 80
  float f0;      // 88
  uint u0;       // 92
  vec4 arr[4];   // 96
  vec3 v3;       // 160
  float f1;      // 172
  uvec4 uv;      // 176
  ivec2 iv;      // 192
  float f2;      // 200
  int i0;        // 204
} b;
layout(std430, binding = 1) buffer Out { uint words[52]; } o;
void put(inout uint at, float x) { o.words[at++] = floatBitsToUint(x); }
void put_u(inout uint at, uint x) { o.words[at++] = x; }
void main() {
  uint at = 0u;
  for (int c = 0; c < 4; ++c) for (int r = 0; r < 4; ++r) put(at, b.m[c][r]);
  for (int i = 0; i < 4; ++i) put(at, b.v4[i]);
  put(at, b.v2.x); put(at, b.v2.y); put(at, b.f0); put_u(at, b.u0);
  for (int j = 0; j < 4; ++j) for (int i = 0; i < 4; ++i) put(at, b.arr[j][i]);
  put(at, b.v3.x); put(at, b.v3.y); put(at, b.v3.z); put(at, b.f1);
  for (int i = 0; i < 4; ++i) put_u(at, b.uv[i]);
  put_u(at, uint(b.iv.x)); put_u(at, uint(b.iv.y)); put(at, b.f2); put_u(at, uint(b.i0));
}
)";
  std::vector<uint32_t> words(52);
  for (uint32_t i = 0; i < words.size(); ++i) {
    // Word i starts out as the float 1.5 + i, so each float word has its own value and a mismatch
    // tells which word was read instead.
    float value = 1.5f + static_cast<float>(i);
    std::memcpy(&words[i], &value, 4);
  }
  // A word index is the byte offset divided by 4: `u0` is at byte 92, so 92 / 4 = 23.
  words[23] = 7;                       // u0
  // `uv` is at byte 176, words 44 to 47, which become 144 to 147.
  for (int i = 44; i < 48; ++i) words[i] = 100 + i;  // uv
  // `iv` is at byte 192, words 48 and 49. The negative value checks that a signed field keeps its
  // bits on the way through `uint()`. Word 50, `f2`, stays the float 51.5.
  words[48] = static_cast<uint32_t>(-3);
  words[49] = 9;
  words[51] = static_cast<uint32_t>(-12);
  Buffer uniform = device_.create_buffer_init({"block", bytes_of(words), BufferUsage::uniform});
  ASSERT_EQ(uniform.size(), 208u);
  Buffer out = storage(208);
  ComputePipeline pipeline = compute(code);
  BindGroup group = device_.create_bind_group(
      {"block group", pipeline.get_bind_group_layout(0), {{0, BufferBinding{uniform}}, {1, BufferBinding{out}}}});
  run(pipeline, group);
  auto result = as_vector<uint32_t>(read_buffer(device_, out));
  ASSERT_EQ(result.size(), words.size());
  // EXPECT rather than ASSERT, so one run lists all wrong words and the pattern of a layout error
  // can be seen.
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(result[i], words[i]) << "word " << i << " (byte " << i * 4 << ")";
  EXPECT_TRUE(reports().empty());
}

// The first pass fills a buffer and an image, the second adds to the buffer in place. Nothing here
// asks for a barrier, so the layer has to make the first pass's writes visible to the second pass
// and to both readbacks.
TEST_F(GpuCompute, StorageBufferAndImageRoundTripAndLaterPassesSeeEarlierWrites) {
  const std::string fill = R"(
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { uint values[]; } data;
layout(rgba8, binding = 1) writeonly uniform image2D image;
void main() {
  uint i = gl_GlobalInvocationID.x;
  data.values[i] = i * 3u;
  imageStore(image, ivec2(int(i % 8u), int(i / 8u)), vec4(1.0, 0.0, float(i) / 255.0, 1.0));
}
)";
  const std::string twice = R"(
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { uint values[]; } data;
void main() { data.values[gl_GlobalInvocationID.x] += 1000u; }
)";
  // One word for each of the 64 invocations of the single workgroup.
  Buffer data = storage(64 * 4);
  // The shader declares the image as rgba8, because GLSL has no bgra8 image format, while the
  // texture is bgra8unorm. The channels must still land where the texture's own format puts them.
  Texture image = device_.create_texture({"image", {8, 8, 1}, 1, 1, TextureFormat::bgra8unorm,
                                          TextureUsage::storage_binding | TextureUsage::copy_src | TextureUsage::texture_binding});
  ComputePipeline first = compute(fill), second = compute(twice);
  BindGroup first_group = device_.create_bind_group(
      {"fill", first.get_bind_group_layout(0), {{0, BufferBinding{data}}, {1, image.create_view()}}});
  BindGroup second_group = device_.create_bind_group({"add", second.get_bind_group_layout(0), {{0, BufferBinding{data}}}});
  run(first, first_group);
  run(second, second_group);
  auto values = as_vector<uint32_t>(read_buffer(device_, data));
  ASSERT_EQ(values.size(), 64u);
  // Invocation 13 writes 39, and the second pass makes it 1039. A second pass that missed the
  // first one's write would not reach that sum.
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(values[i], i * 3 + 1000) << i;
  auto texels = read_texture(device_, image);
  ASSERT_EQ(texels.size(), 256u);
  for (uint32_t i = 0; i < 64; ++i) {
    // bgra8unorm: bytes B, G, R, A.
    EXPECT_EQ(std::to_integer<uint8_t>(texels[i * 4 + 0]), i) << i;
    // The shader stores i / 255 in blue and 1.0 in red. Invocation 13 writes texel (5, 1), so byte
    // 0 of texel 13 is 13 and byte 2 is 255.
    EXPECT_EQ(std::to_integer<uint8_t>(texels[i * 4 + 2]), 255) << i;
  }
  EXPECT_TRUE(reports().empty());
}

// A storage buffer read as texels of each format, after a pass that wrote it; the views are
// made once per buffer and format and go with the buffer.
TEST_F(GpuCompute, TexelBufferReadsWhatAStoragePassWroteAndItsViewsGoWithTheBuffer) {
  const std::string fill = R"(
layout(local_size_x = 16) in;
layout(std430, binding = 0) buffer Data { uint words[]; } data;
void main() { data.words[gl_GlobalInvocationID.x] = floatBitsToUint(float(gl_GlobalInvocationID.x) + 0.5); }
)";
  const std::string gather = R"(
layout(local_size_x = 4) in;
layout(binding = 0) uniform samplerBuffer as_float;
layout(binding = 1) uniform usamplerBuffer as_pairs;
layout(std430, binding = 2) buffer Out { vec4 texels[4]; uvec2 pairs[8]; } o;
void main() {
  uint i = gl_GlobalInvocationID.x;
  o.texels[i] = texelFetch(as_float, int(i));
  o.pairs[2u * i] = texelFetch(as_pairs, int(2u * i)).xy;
  o.pairs[2u * i + 1u] = texelFetch(as_pairs, int(2u * i + 1u)).xy;
}
)";
  // Runs what is still queued before counting, so that it cannot shift the baseline.
  device_.poll(true);
  auto before = testing::object_counts(device_);
  {
    // 64 bytes are 16 words, seen either as 4 texels of rgba32float or as 8 texels of rg32uint.
    Buffer data = storage(64);
    // `texels[4]` takes 64 bytes and `pairs[8]` another 64, so the pairs start at word 16.
    Buffer out = storage(128);
    ComputePipeline first = compute(fill), second = compute(gather);
    auto layout = second.get_bind_group_layout(0);
    BindGroup fill_group = device_.create_bind_group({"fill", first.get_bind_group_layout(0), {{0, BufferBinding{data}}}});
    BindGroup gather_group = device_.create_bind_group(
        {"gather", layout,
         {{0, TexelBufferBinding{data, TexelFormat::rgba32float}},
          {1, TexelBufferBinding{data, TexelFormat::rg32uint}},
          {2, BufferBinding{out}}}});
    run(first, fill_group);
    run(second, gather_group);
    // Run a second time with the same group, so that a view made anew for each use would show in
    // the count below.
    run(second, gather_group);
    auto words = as_vector<uint32_t>(read_buffer(device_, out));
    ASSERT_EQ(words.size(), 32u);
    // Word 5 holds 5.5. It comes back as texels[1].y in word 5 and as pairs[2].y in word 21, the
    // second time as raw bits in a uint.
    for (uint32_t i = 0; i < 16; ++i) {
      float value = static_cast<float>(i) + 0.5f, as_float = 0, as_pair = 0;
      std::memcpy(&as_float, &words[i], 4);
      std::memcpy(&as_pair, &words[16 + i], 4);
      EXPECT_EQ(as_float, value) << i;
      EXPECT_EQ(as_pair, value) << i;
    }
    // Texel views are counted among the textures, so the two formats bound above, rgba32float and
    // rg32uint, must add exactly two.
    device_.poll(true);
    // Two views of the one buffer, made once however often it is bound.
    EXPECT_EQ(testing::object_counts(device_).textures, before.textures + 2);
    // A texel view needs a texel buffer binding, and a storage buffer behind it.
    Buffer uniform = device_.create_buffer({"u", 64, BufferUsage::uniform});
    // Binding 1 is declared as a `usamplerBuffer`, but here gets a plain buffer binding.
    BindGroup wrong = device_.create_bind_group(
        {"wrong", layout, {{0, TexelBufferBinding{data}}, {1, BufferBinding{data}}, {2, BufferBinding{out}}}});
    // The binding type fits this time, but the buffer behind binding 1 was made for uniform use
    // alone.
    BindGroup not_storage = device_.create_bind_group(
        {"not storage", layout, {{0, TexelBufferBinding{data}}, {1, TexelBufferBinding{uniform}}, {2, BufferBinding{out}}}});
    // The failure is reported when the group is made, once per group, without a submit. The
    // handles that come back are invalid but can still be held and asked.
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_FALSE(wrong.is_valid());
    EXPECT_FALSE(not_storage.is_valid());
  }
  // Polled twice because a free can itself be queued while the first poll runs; the second then
  // picks it up.
  device_.poll(true);
  device_.poll(true);
  // Compares all the counts at once, so a leaked view, buffer or program would fail here.
  EXPECT_EQ(testing::object_counts(device_), before);
}

// `SCALE` is not declared in the shader text; its value comes from the constants of the pipeline.
// Building the same text with 1.5 and then 4.0 must give 3 and 8, so the second pipeline must not
// get the first one's program.
TEST_F(GpuCompute, OverrideConstantChangesTheOutput) {
  const std::string code = R"(
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { float value; } o;
void main() { o.value = SCALE * 2.0; }
)";
  std::vector<float> results;
  for (double scale : {1.5, 4.0}) {
    Buffer out = storage(4);
    ComputePipeline pipeline = compute(code, {{"SCALE", scale}});
    run(pipeline, device_.create_bind_group({"out", pipeline.get_bind_group_layout(0), {{0, BufferBinding{out}}}}));
    auto value = as_vector<float>(read_buffer(device_, out));
    ASSERT_EQ(value.size(), 1u);
    results.push_back(value[0]);
  }
  EXPECT_EQ(results, (std::vector<float>{3.0f, 8.0f}));
  EXPECT_TRUE(reports().empty());
}

// Posted from another thread (copied) or run at once on the render thread (from the caller's
// bytes, which are free again when the call returns).
class GpuQueueWrites : public GpuCompute, public ::testing::WithParamInterface<RenderThread> {
 protected:
  // The same order of writes must hold whether they are posted to a render thread or run at once
  // on this one.
  void SetUp() override { open(GetParam()); }
};

TEST_P(GpuQueueWrites, ActInCallOrderAroundSubmit) {
  const std::string code = R"(
layout(local_size_x = 1) in;
layout(std140, binding = 0) uniform In { uint value; } i;
layout(std430, binding = 1) buffer Out { uint value; } o;
void main() { o.value = i.value; }
)";
  // Pads the value to 16 bytes, the size of a std140 block that holds a single `uint`.
  auto word = [](uint32_t value) { return std::vector<uint32_t>{value, 0, 0, 0}; };
  Buffer input = device_.create_buffer({"in", 16, BufferUsage::uniform | BufferUsage::copy_dst});
  Buffer out = storage(4);
  ComputePipeline pipeline = compute(code);
  BindGroup group = device_.create_bind_group(
      {"io", pipeline.get_bind_group_layout(0), {{0, BufferBinding{input}}, {1, BufferBinding{out}}}});
  Queue queue = device_.queue();
  // Overwritten before the submit, so a result of 1 would mean that the contents were captured
  // while recording.
  queue.write_buffer(input, 0, bytes_of(word(1)));
  CommandEncoder encoder = device_.create_command_encoder();
  {
    ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(1);
  }
  // Recording refers to the buffer and does not take its contents, which is why the next write
  // still reaches the dispatch.
  CommandBuffer commands = encoder.finish();
  queue.write_buffer(input, 0, bytes_of(word(2)));  // after recording, before submit: seen
  queue.submit(std::move(commands));
  queue.write_buffer(input, 0, bytes_of(word(3)));  // after submit: not seen
  auto value = as_vector<uint32_t>(read_buffer(device_, out));
  ASSERT_EQ(value.size(), 1u);
  // 1 would mean the second write came too late, and 3 that the third one overtook the submit.
  EXPECT_EQ(value[0], 2u);
  // Past the end: one report, dropped.
  queue.write_buffer(input, 8, bytes_of(word(4)));
  // The write asks for bytes 8 to 24 of a 16-byte buffer. It is dropped whole, not cut to the 8
  // bytes that would fit.
  EXPECT_EQ(reports().size(), 1u);
  // A write to a destroyed buffer: one more report, nothing written.
  input.destroy();
  queue.write_buffer(input, 0, bytes_of(word(5)));
  // Two in total, as the count includes the report from the write past the end.
  EXPECT_EQ(reports().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, GpuQueueWrites, ::testing::Values(RenderThread::dedicated, RenderThread::current),
                         [](const auto& info) {
                           return std::string(info.param == RenderThread::current ? "RenderThread" : "Posted");
                         });

// A map's bytes are read in place: a submit that would write a mapped buffer is dropped.
TEST_F(Gpu, ASubmitWritingAMappedBufferIsDroppedAndTheMappedBytesStay) {
  Texture texture = target(TextureFormat::rgba8unorm, 4, 1, TextureUsage::copy_dst);
  Buffer buffer = device_.create_buffer({"readback", 16, BufferUsage::copy_dst | BufferUsage::map_read});
  // Fills the 4x1 texture with one byte value and copies it to the buffer. The 256-byte row pitch
  // fits a 16-byte buffer because there is just one row, which needs no padding after its texels.
  auto fill_and_copy = [&](uint8_t value) {
    std::vector<std::byte> texels(16, std::byte{value});
    device_.queue().write_texture({texture, 0, {}}, texels, {0, 16, 1}, {4, 1, 1});
    CommandEncoder encoder = device_.create_command_encoder({"copy"});
    encoder.copy_texture_to_buffer({texture, 0, {}}, {buffer, {0, 256, 1}}, {4, 1, 1});
    device_.queue().submit(encoder.finish());
  };
  fill_and_copy(7);
  std::atomic<bool> mapped{false};
  // The flag becomes true for a successful map alone, so the ASSERT below catches both a failed
  // map and a callback that did not come.
  buffer.map_async(MapMode::read, 0, 16, [&](MapAsyncStatus status) { mapped = status == MapAsyncStatus::success; });
  device_.poll(true);
  ASSERT_TRUE(mapped.load());
  // The texture write is outside the submit and goes ahead; what must be dropped is the copy into
  // the mapped buffer.
  fill_and_copy(9);
  // The second submit has to be processed before the range is read. Otherwise the 7 could still be
  // there just because the copy had not run yet.
  device_.poll(true);
  auto range = buffer.get_mapped_range();
  ASSERT_EQ(range.size(), 16u);
  EXPECT_EQ(std::to_integer<uint8_t>(range[15]), 7);
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("mapped buffer"), std::string::npos) << all[0];
  buffer.unmap();
  // The same commands go through once the buffer is unmapped, which shows that the drop came from
  // the mapping and had no lasting effect.
  fill_and_copy(9);
  EXPECT_EQ(std::to_integer<uint8_t>(read_buffer(device_, buffer)[0]), 9);
}

// What a bind group binds is checked at submit as if the pass used it itself: a mapped buffer
// drops the submit with a report, a destroyed one drops it with a log line naming the buffer.
TEST_F(GpuCompute, ASubmitWhoseGroupBindsAMappedOrDestroyedBufferIsDropped) {
  const std::string code = R"(
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint value; } o;
layout(std430, binding = 1) buffer Extra { uint value; } e;
void main() { o.value += 1u; e.value = 8u; }
)";
  auto log = std::make_shared<platform::log::CaptureSink>();
  platform::log::add_sink(log);
  ComputePipeline pipeline = compute(code);
  Buffer out = storage(4);
  // The shader adds to `out`, so it has to start from a known 0. Its value then counts the
  // dispatches that really ran.
  device_.queue().write_buffer(out, 0, bytes_of(std::vector<uint32_t>{0}));
  Buffer extra = device_.create_buffer({"extra", 4, BufferUsage::storage | BufferUsage::map_read});
  BindGroup group = device_.create_bind_group(
      {"io", pipeline.get_bind_group_layout(0), {{0, BufferBinding{out}}, {1, BufferBinding{extra}}}});
  auto value = [&] { return as_vector<uint32_t>(read_buffer(device_, out)); };
  // The baseline: with `extra` neither mapped nor destroyed, the same group and pipeline run and
  // the count becomes 1.
  run(pipeline, group);
  EXPECT_EQ(value(), std::vector<uint32_t>{1});

  std::atomic<bool> mapped{false};
  extra.map_async(MapMode::read, 0, 4, [&](MapAsyncStatus status) { mapped = status == MapAsyncStatus::success; });
  device_.poll(true);
  ASSERT_TRUE(mapped.load());
  run(pipeline, group);
  // Still 1: though `extra` is the only buffer at fault, the whole submit is dropped, along with
  // its write to `out`.
  EXPECT_EQ(value(), std::vector<uint32_t>{1});
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("mapped buffer"), std::string::npos) << all[0];

  // Unmapped first, so the next drop can only come from the destroy and not from the mapping.
  extra.unmap();
  extra.destroy();
  run(pipeline, group, 1, "after the destroy");  // its own log line, not rate-limited with the one above
  EXPECT_EQ(value(), std::vector<uint32_t>{1});
  // A destroyed buffer adds no error report here, in contrast to the mapped one; it shows in the
  // log. The poll inside `reports()` also gives the submit time to log before the sink goes.
  EXPECT_EQ(reports().size(), 1u);
  platform::log::remove_sink(log);
  bool named = false;
  for (const auto& record : log->records()) {
    // The text includes the buffer's label, so changing the label above or the wording of the log
    // line breaks this search.
    if (record.message.find("dropped at submit: uses invalid \"extra\"") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named) << "no log line names the destroyed buffer";
}

TEST_F(Gpu, InvalidShaderReportsOnceWithItsLogAndItsSubmitIsDropped) {
  Texture texture = target(TextureFormat::rgba8unorm, 4, 4);
  // Making the module gives a handle even though the text cannot compile. The failure comes to
  // light with the pipeline, whose label the report carries.
  ShaderModule broken = device_.create_shader_module({"broken", "void main() { this is not glsl; }"});
  RenderPipelineDescriptor d;
  d.label = "broken pipeline";
  d.vertex = {broken, "main", {}, {}};
  d.fragment = FragmentState{broken, "main", {}, {{TextureFormat::rgba8unorm, std::nullopt}}};
  RenderPipeline pipeline = device_.create_render_pipeline(d);
  // Clears the texture to `color` and, when asked, also draws with the broken pipeline in the same
  // pass.
  auto clear_with = [&](Color color, bool draw) {
    CommandEncoder encoder = device_.create_command_encoder({"frame"});
    {
      RenderPassEncoder pass = encoder.begin_render_pass({"pass", {{texture.create_view(), LoadOp::clear, StoreOp::store, color}}, {}, {}});
      if (draw) {
        pass.set_pipeline(pipeline);
        pass.draw(3);
      }
    }
    device_.queue().submit(encoder.finish());
  };
  clear_with({1, 0, 0, 1}, false);
  clear_with({0, 1, 0, 1}, true);  // dropped whole, its clear too
  auto texels = read_texture(device_, texture);
  ASSERT_EQ(texels.size(), 64u);
  // Red from the first frame. A green byte here would mean that the clear of the dropped submit
  // had been carried out after all.
  EXPECT_EQ(std::to_integer<uint8_t>(texels[0]), 255);
  EXPECT_EQ(std::to_integer<uint8_t>(texels[1]), 0);
  EXPECT_FALSE(pipeline.is_valid());
  auto all = reports();
  // One report for the whole chain of module, pipeline, draw and submit, so that a bad shader does
  // not report again with each frame.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("broken pipeline"), std::string::npos) << all[0];
  EXPECT_NE(all[0].find("error"), std::string::npos) << "the compiler's log: " << all[0];
  // Asking a failed pipeline for its layout gives an invalid handle.
  EXPECT_FALSE(pipeline.get_bind_group_layout(0).is_valid());
}

TEST_F(Gpu, TimestampsAroundAPassAreOrdered) {
  ASSERT_TRUE(device_.has_feature(Feature::timestamp_query));
  Texture texture = target(TextureFormat::rgba8unorm, 64, 64);
  // Two timestamps of 8 bytes each, which gives the 16 bytes of the two buffers below.
  QuerySet queries = device_.create_query_set({"times", QueryType::timestamp, 2});
  Buffer resolve = device_.create_buffer({"resolve", 16, BufferUsage::query_resolve | BufferUsage::copy_src});
  Buffer readback = device_.create_buffer({"times readback", 16, BufferUsage::copy_dst | BufferUsage::map_read});
  CommandEncoder encoder = device_.create_command_encoder();
  // The pass has no draws; its clear is the work between the two timestamps. It is a temporary,
  // ended at once, so the resolve is recorded after the second timestamp.
  encoder.begin_render_pass({"timed", {{texture.create_view(), LoadOp::clear, StoreOp::store, {0, 0, 1, 1}}}, {},
                             PassTimestampWrites{queries, 0u, 1u}})
      .end();
  encoder.resolve_query_set(queries, 0, 2, resolve, 0);
  // The results go from the query set to `resolve` and from there to `readback`, because just the
  // latter was made with `map_read`.
  encoder.copy_buffer_to_buffer(resolve, 0, readback, 0, 16);
  device_.queue().submit(encoder.finish());
  std::atomic<bool> mapped{false};
  readback.map_async(MapMode::read, 0, 16, [&](MapAsyncStatus s) { mapped = s == MapAsyncStatus::success; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!mapped && std::chrono::steady_clock::now() < deadline) device_.poll(true);
  ASSERT_TRUE(mapped);
  auto range = readback.get_mapped_range();
  ASSERT_EQ(range.size(), 16u);
  uint64_t times[2];
  std::memcpy(times, range.data(), 16);
  EXPECT_GT(times[0], 0u);
  // Equal is allowed, as the pass may take less time than one step of the clock. The check for
  // more than 0 shows that a value was really written.
  EXPECT_GE(times[1], times[0]);
  EXPECT_TRUE(reports().empty());
}

TEST_F(Gpu, DroppedHandlesFreeTheirGlObjects) {
  device_.poll(true);
  auto before = testing::object_counts(device_);
  {
    Texture texture = target(TextureFormat::bgra8unorm, 16, 16);
    Buffer buffer = device_.create_buffer({"b", 64, BufferUsage::uniform});
    // A buffer of size 0 counts as an object too, which is why two buffers are expected below.
    Buffer empty = device_.create_buffer({"empty", 0, BufferUsage::vertex});
    Sampler sampler = device_.create_sampler({"s", AddressMode::clamp_to_edge, AddressMode::clamp_to_edge,
                                              AddressMode::clamp_to_edge, FilterMode::linear, FilterMode::linear,
                                              FilterMode::linear, 0, 32, 2});
    RenderPipeline pipeline = quad_pipeline(TextureFormat::bgra8unorm);
    // Objects can be made by work posted to the render thread, so the queue is drained before they
    // are counted.
    device_.poll(true);
    auto during = testing::object_counts(device_);
    EXPECT_EQ(during.textures, before.textures + 1);
    EXPECT_EQ(during.buffers, before.buffers + 2);
    EXPECT_EQ(during.samplers, before.samplers + 1);
    // The pipeline adds one program, though it has a vertex and a fragment stage.
    EXPECT_EQ(during.programs, before.programs + 1);
    EXPECT_TRUE(sampler.is_valid());
    EXPECT_TRUE(empty.is_valid());
  }
  device_.poll(true);
  device_.poll(true);
  EXPECT_EQ(testing::object_counts(device_), before);
  // Over the size limit: invalid, one report.
  uint32_t too_big = device_.limits().max_texture_dimension_2d + 1;
  // One texel wider than the limit and one high, so the width alone makes it invalid.
  Texture huge = target(TextureFormat::rgba8unorm, too_big, 1);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_FALSE(huge.is_valid());
}

// A post that holds the last handle of a texture frees it as soon as it has run: what is queued
// behind it meanwhile (here a deferred count; a `poll(true)` from another thread likewise) finds
// the texture gone.
TEST_F(Gpu, AnObjectLastHeldByAPostIsFreedBeforeThePostsQueuedBehindIt) {
  device_.poll(true);
  const auto before = testing::object_counts(device_);
  std::atomic<int64_t> seen{-1};
  {
    Texture texture = target(TextureFormat::bgra8unorm, 4, 4);
    // The handle is moved into the post, so this thread holds none afterwards and the closure has
    // the last one.
    device_.post([this, texture = std::move(texture), &seen] {
      EXPECT_TRUE(texture.is_valid());
      // Deferred from inside the post, so it is queued behind it. The count must equal the one
      // from before the texture was made, which holds only if the closure was destroyed in
      // between.
      device_.defer([this, &seen] { seen = testing::object_counts(device_).textures; });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen < 0 && std::chrono::steady_clock::now() < deadline) device_.poll(true);
  // Counts cannot be negative, so -1 means that the deferred call did not run within the deadline.
  ASSERT_GE(seen.load(), 0) << "the deferred count never ran";
  EXPECT_EQ(seen.load(), before.textures) << "the texture was still counted behind the post that dropped it";
  EXPECT_EQ(testing::object_counts(device_).textures, before.textures);
}

// Instances on one native display get the same EGL display: dropping one must leave the
// others' devices working. A render thread whose display was terminated under it still draws
// with what it had, but EGL reports no current context there, and the first use of a GL entry
// point not looked up before (a query set's free, say) aborts the process.
TEST(GpuInstances, DroppingOneLeavesTheOthersDevicesWorking) {
  Instance kept;
  auto adapter = kept.request_adapter();
  ASSERT_TRUE(adapter.has_value());
  Device device = adapter->request_device({"kept", Feature::none, RenderThread::dedicated});
  ASSERT_TRUE(device.is_valid());
  // Asks EGL on the device's render thread, since the current context is a property of the thread.
  // The lambda refers to locals of this call, which therefore waits for the answer before it
  // returns.
  auto context_current = [](const Device& on) {
    std::promise<bool> current;
    auto current_future = current.get_future();
    // What the GL loader asks before it looks an entry point up.
    on.post([&] {
      // `eglQueryContext` returns false when the thread has no usable context, and the && then
      // keeps `api` from being looked at.
      EGLint api = 0;
      current.set_value(eglQueryContext(eglGetCurrentDisplay(), eglGetCurrentContext(), EGL_CONTEXT_CLIENT_TYPE, &api) &&
                        api == EGL_OPENGL_API);
    });
    EXPECT_EQ(current_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return current_future.get();
  };
  ASSERT_TRUE(context_current(device));
  // Both modes are tried: the short-lived device runs on a render thread of its own in the first
  // round and on this thread in the second.
  for (RenderThread mode : {RenderThread::dedicated, RenderThread::current}) {
    SCOPED_TRACE(mode == RenderThread::dedicated ? "dedicated" : "current");
    {
      // Declared in this order so that the device is destroyed first, then the adapter, then the
      // instance, while `kept` and its device live on.
      Instance dropped;
      auto other = dropped.request_adapter();
      ASSERT_TRUE(other.has_value());
      Device short_lived = other->request_device({"short-lived", Feature::none, mode});
      ASSERT_TRUE(short_lived.is_valid());
    }
    EXPECT_TRUE(context_current(device));
    // The remaining instance still makes devices, and its device still frees what it made.
    Device later = adapter->request_device({"later", Feature::none, RenderThread::dedicated});
    EXPECT_TRUE(later.is_valid());
    {
      // The set counts as 2 queries. Its free, after the block, makes the surviving device delete
      // GL objects once the other instance is gone.
      QuerySet queries = device.create_query_set({"times", QueryType::timestamp, 2});
      device.poll(true);
      EXPECT_EQ(testing::object_counts(device).queries, 2);
    }
    device.poll(true);
    device.poll(true);
    EXPECT_EQ(testing::object_counts(device).queries, 0);
  }
}

// The caller's thread is the render thread; another thread makes and fills a texture while
// frames run, and a frame samples it once its handles arrive.
TEST(GpuPosting, TextureMadeOnAnotherThreadDuringFramesSamplesCorrectly) {
  Instance instance;
  auto adapter = instance.request_adapter();
  ASSERT_TRUE(adapter.has_value());
  Device device = adapter->request_device({"render thread", Feature::none, RenderThread::current});
  ASSERT_TRUE(device.is_valid());
  // The test depends on this: work from the producer has to come to this thread, so the frame loop
  // below must keep polling.
  ASSERT_TRUE(device.is_render_thread());
  // One triangle larger than the target covers it whole, and each fragment samples the middle of
  // the source, so one texel of the frame is enough to check.
  const char* sample_code = R"(
#ifdef STAGE_VERTEX
void vs_main() {
  vec2 p[3] = vec2[](vec2(-1, -1), vec2(3, -1), vec2(-1, 3));
  gl_Position = vec4(p[gl_VertexID], 0.0, 1.0);
}
#endif
#ifdef STAGE_FRAGMENT
layout(binding = 0) uniform sampler2D source;
layout(location = 0) out vec4 color;
void fs_main() { color = texture(source, vec2(0.5, 0.5)); }
#endif
)";
  ShaderModule module = device.create_shader_module({"sample", sample_code});
  RenderPipelineDescriptor d;
  d.label = "sample";
  d.vertex = {module, "vs_main", {}, {}};
  d.fragment = FragmentState{module, "fs_main", {}, {{TextureFormat::rgba8unorm, std::nullopt}}};
  RenderPipeline pipeline = device.create_render_pipeline(d);
  Texture frame = device.create_texture({"frame", {4, 4, 1}, 1, 1, TextureFormat::rgba8unorm,
                                         TextureUsage::render_attachment | TextureUsage::copy_src});
  std::mutex mutex;
  // Set by the producer under the mutex, once its texture has been written and its group made. The
  // frame loop therefore sees either nothing or a complete group.
  std::optional<BindGroup> handed_over;
  // Captures locals by reference, so it has to be joined before they go out of scope.
  std::thread producer([&] {
    Texture texture = device.create_texture({"from another thread", {2, 2, 1}, 1, 1, TextureFormat::bgra8unorm,
                                             TextureUsage::texture_binding | TextureUsage::copy_dst});
    std::vector<uint8_t> texels;
    for (int i = 0; i < 4; ++i) texels.insert(texels.end(), {10, 200, 60, 255});  // B, G, R, A
    // Two rows of two texels, 8 bytes per row. `texels` is local to the thread, so the write must
    // not need it after the call.
    device.queue().write_texture({texture, 0, {}}, std::as_bytes(std::span(texels)), {0, 8, 2}, {2, 2, 1});
    Sampler sampler = device.create_sampler();
    BindGroup group = device.create_bind_group(
        {"sampled", pipeline.get_bind_group_layout(0), {{0, texture.create_view()}, {1, sampler}}});
    std::lock_guard lock(mutex);
    handed_over = group;
  });
  bool drawn = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int frames = 0;
  while (!drawn && std::chrono::steady_clock::now() < deadline) {
    std::optional<BindGroup> group;
    {
      std::lock_guard lock(mutex);
      // Copies the handle under the lock and records without it, so the producer is not held up by
      // a frame.
      group = handed_over;
    }
    CommandEncoder encoder = device.create_command_encoder({"frame"});
    {
      RenderPassEncoder pass =
          encoder.begin_render_pass({"frame", {{frame.create_view(), LoadOp::clear, StoreOp::store, {0, 0, 0, 1}}}, {}, {}});
      if (group) {
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, *group);
        pass.draw(3);
      }
    }
    device.queue().submit(encoder.finish());
    // Gives queued work from the producer a chance to run between frames.
    device.poll();
    // Set after the frame that used the group was submitted, so the loop does not end before a
    // textured draw. Frames without a group just clear to black.
    drawn = group.has_value();
    ++frames;
  }
  // Joined before the ASSERT, because leaving the test with a joinable `std::thread` would
  // terminate the process.
  producer.join();
  ASSERT_TRUE(drawn);
  auto texels = read_texture(device, frame);
  ASSERT_EQ(texels.size(), 64u);
  // rgba8unorm frame: R, G, B, A of the bgra8unorm texel (60, 200, 10).
  EXPECT_EQ(std::to_integer<uint8_t>(texels[0]), 60);
  EXPECT_EQ(std::to_integer<uint8_t>(texels[1]), 200);
  EXPECT_EQ(std::to_integer<uint8_t>(texels[2]), 10);
  EXPECT_GE(frames, 1);
}

}  // namespace
}  // namespace platform::gpu

namespace platform::gpu {
namespace {

// A device whose render thread is the caller's, dropped on another thread while a queued post
// still holds the last handle of a texture: the texture's free is queued from inside the
// shutdown, which must not wait for itself.
TEST(GpuPosting, ShutdownWithTheLastTextureInAQueuedPostEnds) {
  Instance instance;
  auto adapter = instance.request_adapter();
  ASSERT_TRUE(adapter.has_value());
  Device device = adapter->request_device({"dropped elsewhere", Feature::none, RenderThread::current});
  ASSERT_TRUE(device.is_valid());
  {
    Texture texture = device.create_texture({"held by a post", {4, 4, 1}, 1, 1, TextureFormat::rgba8unorm,
                                             TextureUsage::texture_binding | TextureUsage::copy_dst});
    ASSERT_TRUE(texture.is_valid());
    // Exactly 1, as the device is new and has made nothing else.
    ASSERT_EQ(testing::object_counts(device).textures, 1);
    // The closure holds a copy of the handle. When the block ends, the queued call has the last
    // one, and no poll follows on this thread before the device is dropped.
    device.defer([texture] { (void)texture.width(); });
  }
  // Shared with the thread because that thread may be detached and outlive this function; a
  // promise on the stack would then be gone when it is set.
  auto done = std::make_shared<std::promise<void>>();
  auto done_future = done->get_future();
  std::thread dropper([device = std::move(device), done]() mutable {
    // Replacing the device with an empty one drops this handle here, on a thread that is not the
    // render thread.
    device = Device();
    done->set_value();
  });
  // Waits with a limit instead of joining straight away, since joining a stuck thread would hang
  // the test run.
  const bool ended = done_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (ended) {
    dropper.join();
  } else {
    dropper.detach();  // stuck for good: the process ends with it
  }
  EXPECT_TRUE(ended) << "the shutdown waited for its own lock";
  // The context went with the device; this thread lets go of it.
  eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace
}  // namespace platform::gpu

namespace platform::gpu {
namespace {

// Every read made right after a submit sees that submit's whole frame, also while every core is
// busy (the rasteriser's threads then lag behind the render thread).
TEST_F(Gpu, AReadRightAfterASubmitSeesTheWholeFrameUnderLoad) {
  // A full HD target gives the rasteriser enough work for an early read to catch it unfinished.
  const uint32_t width = 1920, height = 1080;
  Texture texture = target(TextureFormat::rgba8unorm, width, height);
  RenderPipeline pipeline = quad_pipeline(TextureFormat::rgba8unorm);
  Buffer uniform;
  // Keeps a handle to the uniform buffer, so that the colour can be changed each round without a
  // new group.
  BindGroup group = quad_group(pipeline, quad(-1, 1, {0, 0, 0, 1}), &uniform);
  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  // `hardware_concurrency` may return 0 when it does not know, hence the minimum of 2 threads.
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&] {
      // `volatile` keeps the compiler from removing the work of the loop.
      volatile uint64_t spin = 0;
      while (loading.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  int wrong = 0;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    // Runs from 1 to 150 over the rounds without repeating, so a frame left over from the round
    // before has a red value one too low.
    const auto shade = static_cast<uint8_t>(round % 250 + 1);
    device_.queue().write_buffer(uniform, 0, as_bytes_of(quad(-1, 1, {shade / 255.0f, 0, 1 - shade / 255.0f, 1})));
    CommandEncoder encoder = device_.create_command_encoder();
    {
      RenderPassEncoder pass =
          encoder.begin_render_pass({"frame", {{texture.create_view(), LoadOp::clear, StoreOp::store, {0, 1, 0, 1}}}, {}, {}});
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, group);
      // The layers are opaque and alike, so the result is that of one draw; the other seven just
      // give the rasteriser more to do.
      for (int layer = 0; layer < 8; ++layer) pass.draw(6);
    }
    device_.queue().submit(encoder.finish());
    auto texels = read_texture(device_, texture);
    ASSERT_EQ(texels.size(), size_t(width) * height * 4);
    bool right = true;
    // Looks at every 997th texel, about 2080 of the 2073600. 997 shares no factor with the width
    // of 1920, so the samples move through the columns and do not stay in a few of them.
    for (size_t at = 0; at < texels.size() && right; at += 4 * 997) {
      // A wrong red value means an older frame, while a green value other than 0 means that the
      // clear was seen without the draws.
      right = std::to_integer<uint8_t>(texels[at]) == shade && std::to_integer<uint8_t>(texels[at + 1]) == 0;
    }
    if (!right) ++wrong;
  }
  loading = false;
  // The threads read `loading` by reference, so they must end before it goes out of scope.
  for (auto& thread : load) thread.join();
  EXPECT_EQ(wrong, 0) << "reads of " << kRounds << " that missed their frame";
}

}  // namespace
}  // namespace platform::gpu

