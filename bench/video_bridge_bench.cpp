// 1080p BGRA frames per second through the video bridges, against a plain memcpy of the same
// 8,294,400 bytes in the same run: (a) readback and push (render thread -> appsrc -> a consumer
// ending in fakesink), (b) a published frame uploaded by upload_pending.

#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/gpu/gpu.hpp"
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
  shared_lib::media_stream::MediaTrackKey key{"bench", "client", shared_lib::media_stream::MediaStreamSourceType::Internal,
                                              shared_lib::media_stream::MediaTrackKind::Video, {}};
  auto stream = shared_lib::gst::video::bridge::GstVideoTextureStream::create(key, c.texture(), c.device);
  if (!stream) return state.SkipWithError("no texture stream");
  GstElement* consumer = gst_parse_launch(("intersrc producer-name=" + key.to_channel_name() + " ! fakesink sync=false").c_str(), nullptr);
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

}  // namespace

BENCHMARK_MAIN();
