// 1080p BGRA frames per second through the video bridges, against a plain memcpy of the same
// 8,294,400 bytes in the same run: (a) readback and push (render thread -> appsrc -> a consumer
// ending in fakesink), (b) a published frame uploaded by upload_pending; and (c) both on one
// texture per frame against (d) the bare GL way on the same context: the frame written into a
// pixel unpack buffer and uploaded from it, then read back into a pixel pack buffer, mapped and
// copied out.

#include <epoxy/gl.h>
#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "ratio_reporter.hpp"
#include "shared_lib/gpu_interop/readback.hpp"
#include "shared_lib/gpu_interop/upload.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

namespace gpu = platform::gpu;
namespace interop = shared_lib::gpu_interop;

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 4;

struct Context {
  gpu::Instance instance;
  gpu::Device device;
  Context() {
    (void)shared_lib::gst::init_media_framework(shared_lib::gst::prepare_registry_environment());
    auto adapter = instance.request_adapter();
    if (adapter) device = adapter->request_device({"bench", gpu::Feature::none, gpu::RenderThread::current});
  }
  gpu::Texture texture() const {
    return device.create_texture({"frame", {kWidth, kHeight, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                  gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src |
                                      gpu::TextureUsage::texture_binding});
  }
};

Context& context() {
  static Context instance;
  return instance;
}

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<std::byte> from(kBytes, std::byte{0x5A}), to(kBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// One rendered frame per iteration: read_back_pending copies it and pushes the oldest finished
// copy; frames are counted where they leave the appsrc.
void BM_ReadbackAndPush1080p(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  const std::string channel = "client::video::internal::bench";
  auto stream = shared_lib::gst::video::bridge::GstVideoTextureStream::create(channel, c.texture(), c.device);
  if (!stream) return state.SkipWithError("no texture stream");
  GstElement* consumer = gst_parse_launch(("intersrc producer-name=" + channel + " ! fakesink sync=false").c_str(), nullptr);
  gst_element_set_state(consumer, GST_STATE_PLAYING);
  (void)(*stream)->pipeline().set_state(GST_STATE_PLAYING);
  gst_element_get_state((*stream)->pipeline().pipeline(), nullptr, nullptr, 5 * GST_SECOND);
  std::atomic<int64_t> pushed{0};
  GstPad* pad = gst_element_get_static_pad((*stream)->app_src(), "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                    [](GstPad*, GstPadProbeInfo*, gpointer data) {
                      ++*static_cast<std::atomic<int64_t>*>(data);
                      return GST_PAD_PROBE_OK;
                    },
                    &pushed, nullptr);
  for (auto _ : state) interop::read_back_pending(c.device);
  state.counters["frames_per_second"] = benchmark::Counter(double(pushed.load()), benchmark::Counter::kIsRate);
  gst_object_unref(pad);
  (void)(*stream)->pipeline().set_state(GST_STATE_NULL);
  gst_element_set_state(consumer, GST_STATE_NULL);
  gst_object_unref(consumer);
}
BENCHMARK(BM_ReadbackAndPush1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// One published frame per iteration, uploaded by the render thread's pre-tick call.
void BM_PublishAndUpload1080p(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  gpu::Texture texture = c.texture();
  auto slot = interop::FrameSlot::create();
  auto registration = interop::register_upload(slot, texture, c.device);
  GstBuffer* pixels = gst_buffer_new_allocate(nullptr, kBytes, nullptr);
  gst_buffer_memset(pixels, 0, 0x5A, kBytes);
  for (auto _ : state) {
    slot->publish(interop::make_frame(gst_buffer_ref(pixels), kWidth, kHeight));
    interop::upload_pending(c.device.queue());
    c.device.poll(true);
  }
  gst_buffer_unref(pixels);
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishAndUpload1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// A texture stream on a texture that a published frame is uploaded into, per iteration: the
// frame goes in by upload_pending and comes out by read_back_pending, as a source's frame
// through a programme that only shows it.
void BM_BridgeUploadReadback1080p(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  gpu::Texture texture = c.texture();
  const std::string channel = "client::video::internal::bench-both";
  // Made before the upload registration, so the stream reads the texture back instead of
  // taking the slot's frames directly.
  auto stream = shared_lib::gst::video::bridge::GstVideoTextureStream::create(channel, texture, c.device);
  if (!stream) return state.SkipWithError("no texture stream");
  auto slot = interop::FrameSlot::create();
  auto registration = interop::register_upload(slot, texture, c.device);
  GstElement* consumer = gst_parse_launch(("intersrc producer-name=" + channel + " ! fakesink sync=false").c_str(), nullptr);
  gst_element_set_state(consumer, GST_STATE_PLAYING);
  (void)(*stream)->pipeline().set_state(GST_STATE_PLAYING);
  gst_element_get_state((*stream)->pipeline().pipeline(), nullptr, nullptr, 5 * GST_SECOND);
  GstBuffer* pixels = gst_buffer_new_allocate(nullptr, kBytes, nullptr);
  gst_buffer_memset(pixels, 0, 0x5A, kBytes);
  for (auto _ : state) {
    slot->publish(interop::make_frame(gst_buffer_ref(pixels), kWidth, kHeight));
    interop::upload_pending(c.device.queue());
    interop::read_back_pending(c.device);
  }
  gst_buffer_unref(pixels);
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  (void)(*stream)->pipeline().set_state(GST_STATE_NULL);
  gst_element_set_state(consumer, GST_STATE_NULL);
  gst_object_unref(consumer);
}
// Both sides are repeated and compared by their medians: the machine is shared.
BENCHMARK(BM_BridgeUploadReadback1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same frame the bare way, on the device's own GL context (current on this thread).
void BM_BarePboUploadReadback1080p(benchmark::State& state) {
  Context& c = context();
  if (!c.device.is_valid()) return state.SkipWithError("no GL 4.5 device");
  c.device.poll(true);
  std::vector<std::byte> frame(kBytes, std::byte{0x5A}), out(kBytes);
  GLuint texture = 0, framebuffer = 0, buffers[2] = {};
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
  glCreateFramebuffers(1, &framebuffer);
  glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
  glCreateBuffers(2, buffers);
  glNamedBufferData(buffers[0], kBytes, nullptr, GL_STREAM_DRAW);
  glNamedBufferData(buffers[1], kBytes, nullptr, GL_STREAM_READ);
  for (auto _ : state) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[0]);
    void* in = glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, kBytes, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    std::memcpy(in, frame.data(), kBytes);
    glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    glTextureSubImage2D(texture, 0, 0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
    glReadPixels(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    const void* back = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, kBytes, GL_MAP_READ_BIT);
    std::memcpy(out.data(), back, kBytes);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    benchmark::DoNotOptimize(out.data());
  }
  glDeleteBuffers(2, buffers);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePboUploadReadback1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("bridge upload+readback / bare PBO", "BM_BridgeUploadReadback1080p/repeats:5/real_time_median",
                  "BM_BarePboUploadReadback1080p/repeats:5/real_time_median", "<= 1.20");
  });
}
