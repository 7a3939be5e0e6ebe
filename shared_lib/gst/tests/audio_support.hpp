// What the audio bridge tests share: a consumer pipeline reading a bridge channel into an
// appsink, sine chunks, and a Goertzel detector for one frequency.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::testing {

// Interleaved F32 stereo: `frames` frames of a sine at `hz`, starting at frame `offset`.
inline std::vector<std::uint8_t> sine_chunk(double hz, std::size_t frames, std::size_t offset,
                                            float amplitude = 0.5f) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(offset + i) / 48000.0));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The power of `hz` in the left channel of interleaved stereo at 48000 Hz, normalised by the
// sample count (a full-scale sine of that frequency gives about 0.25).
inline double goertzel(const std::vector<float>& stereo, double hz) {
  const std::size_t n = stereo.size() / 2;
  if (n == 0) return 0;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = stereo[2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return power / (double(n) * double(n));
}

inline float peak(const std::vector<float>& samples) {
  float p = 0;
  for (float v : samples) p = std::max(p, std::fabs(v));
  return p;
}

// A pipeline reading channel `channel` with interaudiosrc into an appsink "out" as F32LE
// 48000 Hz stereo.
class ChannelReader {
 public:
  // Reads an interaudiosink's channel, or, `pushed`, an intersink's (with an intersrc).
  explicit ChannelReader(const std::string& channel, bool pushed = false) {
    auto made = pipeline::GstreamerPipeline::create({.name = "reader::" + channel,
                                                     .use_shared_clock = true,
                                                     .disable_start_time = true});
    EXPECT_TRUE(made);
    pipeline_.emplace(std::move(*made));
    std::string description =
        (pushed ? "intersrc producer-name=\"" + channel + "\" ! audioconvert ! "
                : "interaudiosrc channel=\"" + channel + "\" ! audioconvert ! ") +
        std::string(
        "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
        "appsink name=out sync=false max-buffers=200 drop=true");
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_->pipeline()), bin);
    sink_ = gst_bin_get_by_name(GST_BIN(bin), "out");
    EXPECT_TRUE(pipeline_->set_state(GST_STATE_PLAYING));
  }
  ~ChannelReader() {
    (void)pipeline_->set_state(GST_STATE_NULL);
    gst_object_unref(sink_);
  }
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  // Appends the samples of the next buffer to `out`; false when none came within 2 s.
  bool read(std::vector<float>& out) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 2 * GST_SECOND);
    if (!sample) return false;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* f = reinterpret_cast<const float*>(map.data);
      out.insert(out.end(), f, f + map.size / sizeof(float));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return true;
  }

  // Reads until `done(window)` holds for a window of the last `frames` frames, or the
  // deadline passes.
  template <class Done>
  bool read_until(Done done, std::size_t frames = 4800,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<float> samples;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read(samples)) continue;
      if (samples.size() < frames * 2) continue;
      std::vector<float> window(samples.end() - std::ptrdiff_t(frames * 2), samples.end());
      if (done(window)) return true;
      if (samples.size() > 48000 * 2) samples.erase(samples.begin(), samples.end() - std::ptrdiff_t(frames * 2));
    }
    return false;
  }

 private:
  std::optional<pipeline::GstreamerPipeline> pipeline_;
  GstElement* sink_ = nullptr;
};

}  // namespace shared_lib::gst::testing
