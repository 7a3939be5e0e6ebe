// The GPU layer against the same GL calls made directly, in one context on one thread:
// 5,000 quad draws with a 208-byte uniform write and a bind-group switch each (one after the
// other, and in turns for the goal), and a 1080p bgra8unorm upload and readback.

#include "platform/gpu/gpu.hpp"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"

namespace gpu = platform::gpu;

namespace {

constexpr int kDraws = 5000;
// The std140 size of the shader's Quad block: rect 16 bytes, color 16 and eleven vec4 of 16 each,
// 16 + 16 + 176 = 208. A change to the block changes this number too.
constexpr uint32_t kBlock = 208;

// One text serves both stages, chosen by the STAGE_ define. The corners come from gl_VertexID, two
// triangles of three vertices, so no vertex buffer is bound and each draw asks for 6 vertices.
// more[10] is the block's last vec4: reading it makes the shader refer to the block's end without
// changing the colour.
constexpr const char* kShader = R"(
layout(std140, binding = 0) uniform Quad { vec4 rect; vec4 color; vec4 more[11]; } quad;
#ifdef STAGE_VERTEX
void vs_main() {
  vec2 lo = quad.rect.xy, hi = quad.rect.zw;
  vec2 p[6] = vec2[](lo, vec2(hi.x, lo.y), hi, lo, hi, vec2(lo.x, hi.y));
  gl_Position = vec4(p[gl_VertexID], 0.5, 1.0);
}
#endif
#ifdef STAGE_FRAGMENT
layout(location = 0) out vec4 color;
void fs_main() { color = quad.color + quad.more[10] * 0.0; }
#endif
)";

// Holds what the layer's frames draw with, and the device whose GL context the direct calls share.
struct Context {
  gpu::Instance instance;
  gpu::Device device;
  gpu::Texture target;
  gpu::RenderPipeline pipeline;
  std::vector<gpu::Buffer> uniforms;
  std::vector<gpu::BindGroup> groups;
  std::vector<std::byte> block = std::vector<std::byte>(kBlock);

  Context() {
    auto adapter = instance.request_adapter();
    // Leaves the device as default-constructed; each benchmark tests device.is_valid() before it
    // uses anything else here.
    if (!adapter) return;
    // The direct GL calls are made on the benchmark's own thread and need the layer's context to
    // be current there, hence RenderThread::current.
    device = adapter->request_device({"bench", gpu::Feature::none, gpu::RenderThread::current});
    target = device.create_texture({"target", {64, 64, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                    gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
    gpu::ShaderModule module = device.create_shader_module({"quad", kShader});
    gpu::RenderPipelineDescriptor d;
    d.label = "quad";
    d.vertex = {module, "vs_main", {}, {}};
    d.fragment = gpu::FragmentState{module, "fs_main", {}, {{gpu::TextureFormat::bgra8unorm, gpu::BlendState::alpha_blending()}}};
    pipeline = device.create_render_pipeline(d);
    // Fills rect and color, 32 of the 208 bytes; the rest stays zero. The quad spans 0.2 of the 2
    // units of clip space, about 6.4 of the target's 64 pixels a side, so little of a frame's time
    // goes into filling pixels.
    float rect[8] = {-0.1f, -0.1f, 0.1f, 0.1f, 1, 0, 0, 0.5f};
    std::memcpy(block.data(), rect, sizeof rect);
    for (int i = 0; i < 2; ++i) {
      uniforms.push_back(device.create_buffer({"uniform", kBlock, gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst}));
    }
    // One group per draw, made ahead so that a frame pays for switching groups and not for
    // creating them. Even draws use buffer 0 and odd ones buffer 1, so neighbouring draws never
    // share a buffer.
    for (int i = 0; i < kDraws; ++i) {
      groups.push_back(device.create_bind_group(
          {"group", pipeline.get_bind_group_layout(0), {{0, gpu::BufferBinding{uniforms[i % 2], 0, kBlock}}}}));
    }
    device.poll(true);
  }
};

Context& context() {
  // Built by the first benchmark that asks and then shared by the others, so they all run in one
  // GL context.
  static Context instance;
  return instance;
}

// One frame through the layer: writes go through the queue in order, the pass is recorded and
// replayed.
void layer_frame(Context& c, const gpu::Queue& queue) {
  gpu::CommandEncoder encoder = c.device.create_command_encoder();
  {
    // There is no explicit call to end the pass: the closing brace destroys it, and that has to
    // happen before encoder.finish().
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {"draws", {{c.target.create_view(), gpu::LoadOp::clear, gpu::StoreOp::store, {0, 0, 0, 1}}}, {}, {}});
    pass.set_pipeline(c.pipeline);
    for (int i = 0; i < kDraws; ++i) {
      // Each write sends the same bytes, so the picture doesn't depend on how the writes are
      // ordered against the recorded draws.
      queue.write_buffer(c.uniforms[i % 2], 0, c.block);
      pass.set_bind_group(0, c.groups[i]);
      pass.draw(6);
    }
  }
  queue.submit(encoder.finish());
  // Waits for the GPU, as glFinish() does in DirectGl::frame(), so that both sides time finished
  // work.
  c.device.poll(true);
}

// The same GL work made directly: one write, one uniform binding and one draw per quad.
class DirectGl {
 public:
  explicit DirectGl(Context& c) : c_(c) {
    // Lets the layer's outstanding work finish before raw calls are made in its context.
    c.device.poll(true);
    glCreateFramebuffers(1, &framebuffer_);
    glCreateVertexArrays(1, &vertex_array_);
    glCreateBuffers(2, buffers_);
    // The storage is immutable, and without GL_DYNAMIC_STORAGE_BIT the glNamedBufferSubData calls
    // in frame() would be GL errors.
    for (GLuint b : buffers_) glNamedBufferStorage(b, kBlock, nullptr, GL_DYNAMIC_STORAGE_BIT);
    // The target as the layer makes a bgra8unorm render target (B, G, R, A texels), so both
    // sides draw and blend into the same kind of texture.
    glCreateTextures(GL_TEXTURE_2D, 1, &texture_);
    // glTexImage2D works on the bound texture, so the binding found here is saved and put back
    // below; the layer uses the same context.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    // Only level 0 exists while the default maximum level is 1000, which would leave the texture
    // incomplete under the default mipmapped filter.
    glTextureParameteri(texture_, GL_TEXTURE_MAX_LEVEL, 0);
    glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, texture_, 0);
    // The same shader text, compiled here as the layer compiles it.
    auto compile = [](GLenum type, const char* stage) {
      // GLSL wants #version before anything else and an entry point called main, so the version
      // line goes first and the defines rename vs_main and fs_main.
      std::string text = std::string("#version 450 core\n#define ") + stage + " 1\n#define vs_main main\n#define fs_main main\n" + kShader;
      const char* source = text.c_str();
      GLuint shader = glCreateShader(type);
      // GL copies the text here, so the local string may go when the lambda returns.
      glShaderSource(shader, 1, &source, nullptr);
      glCompileShader(shader);
      return shader;
    };
    program_ = glCreateProgram();
    GLuint vs = compile(GL_VERTEX_SHADER, "STAGE_VERTEX"), fs = compile(GL_FRAGMENT_SHADER, "STAGE_FRAGMENT");
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    glLinkProgram(program_);
    // Only marks the shaders: they stay alive while attached and go with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
  }
  DirectGl(const DirectGl&) = delete;
  DirectGl& operator=(const DirectGl&) = delete;
  // The context has to be current still. It is, because the benchmarks hold this object as a local
  // while the shared Context is a static that outlives it. The program is unbound first, since GL
  // puts off deleting one that is in use.
  ~DirectGl() {
    glUseProgram(0);
    glDeleteProgram(program_);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteVertexArrays(1, &vertex_array_);
    glDeleteBuffers(2, buffers_);
    glDeleteTextures(1, &texture_);
  }

  void frame() {
    const float clear[4] = {0, 0, 0, 1};
    // All the state is set again in each frame, because in BM_QuadDrawsInTurns the layer's frames
    // run in between and change the same context.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, 64, 64);
    glClearNamedFramebufferfv(framebuffer_, GL_COLOR, 0, clear);
    // The shader reads no attributes, but a core profile context still refuses to draw without a
    // vertex array bound.
    glBindVertexArray(vertex_array_);
    glUseProgram(program_);
    glEnable(GL_BLEND);
    // Source-over blending. With red at alpha 0.5 over the black clear, the red channel goes 0.5,
    // 0.75, 0.875 and on towards 1 as the quads pile up.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    for (int i = 0; i < kDraws; ++i) {
      glNamedBufferSubData(buffers_[i % 2], 0, kBlock, c_.block.data());
      // The counterpart of the layer's set_bind_group: index 0 is the binding in the shader's
      // layout line, and the buffer changes with each draw.
      glBindBufferRange(GL_UNIFORM_BUFFER, 0, buffers_[i % 2], 0, kBlock);
      glDrawArrays(GL_TRIANGLES, 0, 6);
    }
    glFinish();
  }

 private:
  Context& c_;
  GLuint framebuffer_ = 0, vertex_array_ = 0, buffers_[2] = {0, 0}, texture_ = 0, program_ = 0;
};

void BM_QuadDrawsThroughLayer(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  gpu::Queue queue = c.device.queue();
  for (auto _ : state) layer_frame(c, queue);
  state.SetItemsProcessed(state.iterations() * kDraws);
}
// No UseRealTime here, so the name carries no suffix and main finds the time under the bare
// function name.
BENCHMARK(BM_QuadDrawsThroughLayer)->Unit(benchmark::kMillisecond);

void BM_QuadDrawsDirectGl(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  // Created before the loop, so compiling and linking are not timed.
  DirectGl gl(c);
  for (auto _ : state) gl.frame();
  state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_QuadDrawsDirectGl)->Unit(benchmark::kMillisecond);

// The two in turns (which goes first alternates), a few frames each per round: both meet the
// machine as it is at the time, where one after the other they met it seconds apart (their ratio
// moved from 0.82 to 1.32 between runs of the two above, each frame's time from 16 to 30 ms, on a
// machine shared with builds). The figure is the median over the rounds of each round's ratio
// (the layer's time over the direct calls' time); the lowest and highest rounds are kept beside
// it.
constexpr int kRounds = 21, kFramesPerTurn = 3;

void BM_QuadDrawsInTurns(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  gpu::Queue queue = c.device.queue();
  DirectGl gl(c);
  layer_frame(c, queue);  // both warm before the first round
  gl.frame();
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    // ratios.size() is the number of rounds done. In round 0 the layer takes part 0 and the direct
    // calls part 1; in round 1 the comparison below turns that round. Over 21 rounds the layer
    // goes first 11 times.
    const bool layer_first = ratios.size() % 2 == 0;
    double layer_s = 0, direct_s = 0;
    for (int part = 0; part < 2; ++part) {
      const auto start = Clock::now();
      if ((part == 0) == layer_first) {
        // Each frame waits for the GPU before it returns, so no work of one side runs on into the
        // other's time.
        for (int f = 0; f < kFramesPerTurn; ++f) layer_frame(c, queue);
        layer_s = std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        for (int f = 0; f < kFramesPerTurn; ++f) gl.frame();
        direct_s = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    // Below 1 the layer was faster; 60 ms against 50 ms, say, gives 1.2.
    ratios.push_back(layer_s / direct_s);
    state.SetIterationTime(layer_s + direct_s);
  }
  // Has to leave the counter named "ratio" that main prints.
  bench::set_turn_counters(state, ratios);
}
// The fixed count makes one iteration one round, and being odd it gives the median a middle round.
// Both settings become part of the benchmark's name, which main rebuilds.
BENCHMARK(BM_QuadDrawsInTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

// A row is 1920 * 4 = 7,680 bytes with no padding, and a frame 7,680 * 1,080 = 8,294,400 bytes.
constexpr uint32_t kWidth = 1920, kHeight = 1080, kPitch = kWidth * 4;

void BM_Upload1080pThroughLayer(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  gpu::Texture texture = c.device.create_texture({"frame", {kWidth, kHeight, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                                  gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src});
  std::vector<std::byte> pixels(size_t(kPitch) * kHeight, std::byte{0x5A});
  for (auto _ : state) {
    c.device.queue().write_texture({texture, 0, {}}, pixels, {0, kPitch, kHeight}, {kWidth, kHeight, 1});
    // Waits within each iteration, so uploads don't pile up and the time covers the whole copy.
    c.device.poll(true);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(pixels.size()));
}
BENCHMARK(BM_Upload1080pThroughLayer)->Unit(benchmark::kMillisecond);

void BM_Upload1080pDirectGl(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  c.device.poll(true);
  GLuint texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
  std::vector<std::byte> pixels(size_t(kPitch) * kHeight, std::byte{0x5A});
  for (auto _ : state) {
    // GL_BGRA with unsigned bytes describes the same byte order as the layer's bgra8unorm pixels.
    // Rows of 7,680 bytes meet GL's default 4-byte row alignment, so no unpack setting is needed.
    glTextureSubImage2D(texture, 0, 0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    glFinish();
  }
  glDeleteTextures(1, &texture);
  state.SetBytesProcessed(state.iterations() * int64_t(pixels.size()));
}
BENCHMARK(BM_Upload1080pDirectGl)->Unit(benchmark::kMillisecond);

void BM_Readback1080pThroughLayer(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  gpu::Texture texture = c.device.create_texture({"frame", {kWidth, kHeight, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                                  gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src});
  gpu::Buffer buffer = c.device.create_buffer({"readback", uint64_t(kPitch) * kHeight,
                                               gpu::BufferUsage::copy_dst | gpu::BufferUsage::map_read});
  std::vector<std::byte> out(size_t(kPitch) * kHeight);
  for (auto _ : state) {
    gpu::CommandEncoder encoder = c.device.create_command_encoder();
    encoder.copy_texture_to_buffer({texture, 0, {}}, {buffer, {0, kPitch, kHeight}}, {kWidth, kHeight, 1});
    c.device.queue().submit(encoder.finish());
    bool mapped = false;
    // The callback writes to a local of this iteration, so it must have run before the iteration
    // ends; the poll loop below goes on until it has set the flag.
    buffer.map_async(gpu::MapMode::read, 0, buffer.size(), [&](gpu::MapAsyncStatus s) { mapped = s == gpu::MapAsyncStatus::success; });
    while (!mapped) c.device.poll(true);
    auto range = buffer.get_mapped_range();
    // The range is only good until unmap(), and the buffer has to be unmapped before the next
    // iteration copies into it.
    std::memcpy(out.data(), range.data(), range.size());
    buffer.unmap();
  }
  benchmark::DoNotOptimize(out.data());
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}
BENCHMARK(BM_Readback1080pThroughLayer)->Unit(benchmark::kMillisecond);

void BM_Readback1080pDirectGl(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  c.device.poll(true);
  GLuint texture = 0, buffer = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
  glCreateBuffers(1, &buffer);
  glNamedBufferStorage(buffer, GLsizeiptr(kPitch) * kHeight, nullptr, GL_MAP_READ_BIT);
  std::vector<std::byte> out(size_t(kPitch) * kHeight);
  for (auto _ : state) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    // With a pack buffer bound, the last argument is an offset into that buffer, so nullptr means
    // its start and the pixels don't go to client memory.
    glGetTextureSubImage(texture, 0, 0, 0, 0, kWidth, kHeight, 1, GL_BGRA, GL_UNSIGNED_BYTE, GLsizei(out.size()), nullptr);
    // Left bound, the buffer would also catch later pixel reads in this shared context.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The limit is in nanoseconds, 10 s. The flush bit makes sure the fence itself reaches the
    // GPU; otherwise the wait could run out on commands that were never sent.
    glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64(10'000'000'000));
    glDeleteSync(fence);
    void* mapped = glMapNamedBufferRange(buffer, 0, GLsizeiptr(out.size()), GL_MAP_READ_BIT);
    std::memcpy(out.data(), mapped, out.size());
    // The mapping isn't persistent, so it has to end before the next iteration has GL write to the
    // buffer.
    glUnmapNamedBuffer(buffer);
  }
  benchmark::DoNotOptimize(out.data());
  glDeleteBuffers(1, &buffer);
  glDeleteTextures(1, &texture);
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}
BENCHMARK(BM_Readback1080pDirectGl)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("gpu_layer_bench: 5000 quad draws, a 1080p upload and a 1080p readback through the GPU layer and "
              "as direct GL calls, in one context\n");
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // What the layer adds to the same GL work: at most a quarter for draws, nothing for copies.
    // The draws' figure is the two in turns; one after the other is shown beside it, not
    // measured for the goal.
    const std::string rounds = std::to_string(kRounds);
    // The name must match the registered one exactly,
    // "BM_QuadDrawsInTurns/iterations:21/manual_time"; building it from kRounds keeps the two in
    // step.
    r.print_counter("quad draws through the layer / direct GL (median of " + rounds + " rounds in turns)",
                    "BM_QuadDrawsInTurns/iterations:" + rounds + "/manual_time", "ratio", "<= 1.25");
    // Either time may be absent, for instance when a filter on the command line leaves a benchmark
    // out; the line is then not printed.
    const auto layer = r.times.find("BM_QuadDrawsThroughLayer");
    const auto direct = r.times.find("BM_QuadDrawsDirectGl");
    if (layer != r.times.end() && direct != r.times.end())
      std::printf("quad draws through the layer / direct GL, one after the other = %.3f\n",
                  layer->second / direct->second);
    r.print_ratio("1080p upload through the layer / direct GL", "BM_Upload1080pThroughLayer",
                  "BM_Upload1080pDirectGl", "<= 1.0");
    r.print_ratio("1080p readback through the layer / direct GL", "BM_Readback1080pThroughLayer",
                  "BM_Readback1080pDirectGl", "<= 1.0");
  });
}
