// The recorder's test peers: the programme channel and the "vod" channel fed by test sources,
// a runtime to await the recorder on, temporary directories, and ffprobe/ffmpeg readings.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "test_support.hpp"

namespace recorder::testing {

namespace mt = shared_lib::media_types;

inline mt::AudioSettings default_audio() {
  return {mt::AudioCodec::Raw, 48000, 2, 128000, mt::AudioLayout::Interleaved,
          mt::SampleFormat::F32LE, std::nullopt};
}
inline mt::VideoSettings video_of(std::uint32_t width, std::uint32_t height) {
  return {mt::VideoCodec::Raw, width, height, 30.0, 2000, mt::PixelFormat::Bgra, std::nullopt};
}

// The programme picture and the vod mix, live, as the compositor and the audio engine publish
// them. `pattern` is videotestsrc's picture (with its options).
class Feeds {
 public:
  explicit Feeds(int width = 640, int height = 360, const std::string& pattern = "pattern=ball") {
    const std::string video = shared_lib::media_stream::static_track_key().to_channel_name();
    const std::string audio =
        shared_lib::media_stream::static_track_key_for("vod").to_channel_name();
    const std::string description =
        "videotestsrc is-live=true " + pattern + " ! video/x-raw,format=BGRA,width=" +
        std::to_string(width) + ",height=" + std::to_string(height) +
        ",framerate=30/1 ! intersink producer-name=\"" + video +
        "\" audiotestsrc is-live=true wave=ticks ! "
        "audio/x-raw,format=F32LE,rate=48000,channels=2 ! interaudiosink channel=\"" + audio + "\"";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Feeds() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Feeds(const Feeds&) = delete;
  Feeds& operator=(const Feeds&) = delete;

 private:
  GstElement* pipeline_ = nullptr;
};

// The log lines written while it lives.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()) { platform::log::add_sink(sink_); }
  ~LogLines() { platform::log::remove_sink(sink_); }
  int count(std::string_view text) const {
    std::lock_guard lock(sink_->mutex_guard);
    int n = 0;
    for (const auto& line : sink_->lines) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mutex_guard;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mutex_guard);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

inline platform::runtime::Runtime& runtime() {
  static platform::runtime::Runtime* rt = [] {
    auto* r = new platform::runtime::Runtime(platform::runtime::Runtime::Options{
        .workers = 4, .blocking_threads = 2, .name = "test"});
    r->start();
    return r;
  }();
  return *rt;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime().block_on(std::move(task));
}

inline RecorderContext context() {
  static auto emitter = std::make_shared<
      shared_lib::media_stream::events::internal_events::MediaStreamEmitter>(nullptr);
  return RecorderContext{emitter};
}

inline std::shared_ptr<Recorder> make_recorder(mt::VideoSettings video = video_of(640, 360),
                                               mt::AudioSettings audio = default_audio()) {
  auto created = run(Recorder::create(context(), audio, video));
  EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
  return created ? *created : nullptr;
}

// A fresh empty directory under the test program's temporary directory.
inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = shared_lib::gst::testing::temp_dir() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Standard output of a shell command, and its exit status.
struct Ran {
  std::string out;
  int status = -1;
};
inline Ran shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return ran;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) ran.out.append(buffer.data(), n);
  ran.status = ::pclose(pipe);
  return ran;
}

inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// ffprobe's duration of the container in seconds (negative when unreadable).
inline double probed_seconds(const std::string& target) {
  auto ran = shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(target));
  try {
    return std::stod(ran.out);
  } catch (...) {
    return -1;
  }
}

// Where the first stream of `type` ("v", "a") ends: the latest end of its packets, in seconds
// (negative when unreadable).
inline double probed_stream_end(const std::string& target, const std::string& type) {
  auto ran = shell("ffprobe -v error -select_streams " + type + ":0 -show_entries "
                   "packet=pts_time,duration_time -of csv=p=0 " + quote(target));
  double end = -1;
  for (std::size_t at = 0; at < ran.out.size();) {
    const std::size_t next = std::min(ran.out.find('\n', at), ran.out.size());
    double pts = 0, duration = 0;
    if (std::sscanf(ran.out.substr(at, next - at).c_str(), "%lf,%lf", &pts, &duration) == 2) {
      end = std::max(end, pts + duration);
    }
    at = next + 1;
  }
  return end;
}

// The streams as "codec,profile,width,height,rate" lines (video) and "codec,profile,sample
// rate,channels" lines (audio).
inline std::string probed_streams(const std::string& target, const std::string& extra = "") {
  auto video = shell("ffprobe -v error " + extra + " -select_streams v -show_entries "
                     "stream=codec_name,profile,width,height,r_frame_rate -of csv=p=0 " +
                     quote(target));
  auto audio = shell("ffprobe -v error " + extra + " -select_streams a -show_entries "
                     "stream=codec_name,profile,sample_rate,channels -of csv=p=0 " + quote(target));
  return video.out + audio.out;
}

}  // namespace recorder::testing
