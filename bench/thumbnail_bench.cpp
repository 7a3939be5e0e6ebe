// A capture thumbnail of a 3840x2160 picture: our pre-shrink, triangle resize and JPEG, against
// GStreamer's `appsrc ! videoscale ! jpegenc quality=70 ! appsink` on the same picture in the
// same run. Goal: ours at most half the pipeline's time.
#include "shared_lib/system/capture/thumbnail.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace {

using shared_lib::system::capture::RgbaImage;

// The picture is made on the first call and then shared by both benchmarks. Each fetches it before
// its timing loop, so filling its 3840 * 2160 * 4 = 33,177,600 bytes is never timed.
const RgbaImage& picture() {
  static const RgbaImage image = [] {
    RgbaImage i{3840, 2160, std::vector<std::uint8_t>(std::size_t{3840} * 2160 * 4)};
    // Keeps the low byte of the mixed index, so neighbouring bytes differ and the picture is not
    // flat: p = 1 gives 7, and p = 4096 gives 0 ^ 1 = 1.
    for (std::size_t p = 0; p < i.pixels.size(); ++p) i.pixels[p] = static_cast<std::uint8_t>((p * 7) ^ (p >> 12));
    return i;
  }();
  return image;
}

void BM_GenerateThumbnail(benchmark::State& state) {
  const RgbaImage& image = picture();
  for (auto _ : state) {
    auto url = shared_lib::system::capture::generate_thumbnail(image);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_GenerateThumbnail)->Unit(benchmark::kMillisecond);

void BM_GstreamerThumbnail(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const RgbaImage& image = picture();
  // The output height follows from the width: 200 * 2160 / 3840 = 112.5, taken as 113.
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-raw,format=RGBA,width=3840,height=2160,framerate=0/1 ! "
      "videoscale ! video/x-raw,width=200,height=113 ! videoconvert ! jpegenc quality=70 ! appsink name=sink sync=false",
      nullptr);
  if (pipeline == nullptr) {
    state.SkipWithError("no pipeline");
    return;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (auto _ : state) {
    // The copy of the picture is part of the timed loop. appsrc takes ownership of the pushed
    // buffer, so it is not released here.
    GstBuffer* buffer = gst_buffer_new_memdup(image.pixels.data(), image.pixels.size());
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    // Blocks until the JPEG for this push comes out, so one iteration covers one whole picture and
    // none pile up in the pipeline.
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (sample == nullptr) {
      state.SkipWithError("no sample");
      break;
    }
    gst_sample_unref(sample);
  }
  // The pipeline must reach NULL before its last reference goes; src and sink hold references of
  // their own from the lookup by name.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GstreamerThumbnail)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("GenerateThumbnail / GStreamer thumbnail", "BM_GenerateThumbnail", "BM_GstreamerThumbnail", "<= 0.50");
  });
}
