// What the recorder benchmarks share: 60 pre-rendered 1080p BGRA frames, a producer that pushes
// them into the programme channel, the "vod" mix from a live test source, a 1080p recorder
// with one file on tmpfs, and a runtime to await it on.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_stream/track_key.hpp"

namespace recorder_bench {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 60;
constexpr GstClockTime kFrameDuration = GST_SECOND / 30;
constexpr const char* kRawCaps = "video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1";
// The recorder's software encoder settings (see the video input).
constexpr const char* kEncoder =
    "x264enc pass=cbr bitrate=2000 key-int-max=60 speed-preset=veryfast tune=zerolatency "
    "option-string=scenecut=0";

inline void init_media() {
  static const bool done = [] {
    (void)shared_lib::gst::init_media_framework(shared_lib::gst::prepare_registry_environment());
    return true;
  }();
  (void)done;
}

inline platform::runtime::Runtime& runtime() {
  static platform::runtime::Runtime* rt = [] {
    auto* r = new platform::runtime::Runtime(platform::runtime::Runtime::Options{
        .workers = 4, .blocking_threads = 2, .name = "bench"});
    r->start();
    return r;
  }();
  return *rt;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime().block_on(std::move(task));
}

// A moving test picture with detail, rendered once.
inline const std::vector<GstBuffer*>& frames() {
  static const std::vector<GstBuffer*> rendered = [] {
    init_media();
    const std::string description = "videotestsrc pattern=smpte horizontal-speed=12 num-buffers=" +
                                    std::to_string(kFrames) + " ! " + kRawCaps +
                                    " ! appsink name=out sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<GstBuffer*> out;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
      out.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
      gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
  }();
  return rendered;
}

// The time of frame `number` of the 30/1 stream: the grid the recorder's videorate stamps on,
// so that a frame keeps its timestamp through the recorder.
inline GstClockTime frame_time(std::int64_t number) {
  return gst_util_uint64_scale(guint64(number), GST_SECOND, 30);
}

// A frame's time wherever it is met: x264enc moves its output 1000 hours on (room for decode
// times before presentation times), the muxer keeps that.
inline GstClockTime frame_key(GstClockTime pts) { return pts % (GstClockTime(1000 * 3600) * GST_SECOND); }

// Frame `index` of the loop, stamped with its own time.
inline GstBuffer* frame_at(std::int64_t index, GstClockTime pts) {
  const auto& all = frames();
  GstBuffer* buffer = gst_buffer_copy(all[std::size_t(index) % all.size()]);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = kFrameDuration;
  return buffer;
}

// Counts buffers through a pad and lets a thread wait for a count; detaches when it goes.
struct PadCounter {
  PadCounter() = default;
  PadCounter(const PadCounter&) = delete;
  PadCounter& operator=(const PadCounter&) = delete;
  ~PadCounter() {
    if (!pad) return;
    gst_pad_remove_probe(pad, probe_id);
    gst_object_unref(pad);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t count = 0;
  GstPad* pad = nullptr;
  gulong probe_id = 0;

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<PadCounter*>(data);
    {
      std::lock_guard lock(self->mutex);
      ++self->count;
    }
    self->changed.notify_all();
    return GST_PAD_PROBE_OK;
  }
  void attach(GstElement* element, const char* pad_name) {
    pad = gst_element_get_static_pad(element, pad_name);
    probe_id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
  }
  // False when the count is not reached in time.
  bool wait_for(std::int64_t at_least, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count >= at_least; });
  }
  std::int64_t value() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// Time from a frame entering one pad to a frame leaving another of the same streaming thread:
// the work done there per frame, without the waits downstream.
class Stopwatch {
 public:
  Stopwatch() = default;
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;
  ~Stopwatch() {
    for (auto& [pad, id] : probes_) {
      gst_pad_remove_probe(pad, id);
      gst_object_unref(pad);
    }
  }
  void attach(GstElement* from, GstElement* to) {
    add(from, &Stopwatch::on_enter);
    add(to, &Stopwatch::on_leave);
  }
  // Frames timed and their mean time in milliseconds.
  std::pair<std::int64_t, double> mean_ms() {
    std::lock_guard lock(mutex_);
    return {timed_, timed_ ? total_ms_ / double(timed_) : 0.0};
  }

 private:
  static GstPadProbeReturn on_enter(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Stopwatch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(self->mutex_);
    self->entered_[frame_key(GST_BUFFER_PTS(buffer))] = std::chrono::steady_clock::now();
    return GST_PAD_PROBE_OK;
  }
  // videorate holds each frame until the next one comes, so the frame that leaves was set off
  // by the latest one to enter.
  static GstPadProbeReturn on_leave(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Stopwatch*>(data);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(self->mutex_);
    if (self->entered_.empty()) return GST_PAD_PROBE_OK;
    auto latest = std::prev(self->entered_.end());
    self->total_ms_ += std::chrono::duration<double, std::milli>(now - latest->second).count();
    ++self->timed_;
    self->entered_.erase(self->entered_.begin(), latest);
    return GST_PAD_PROBE_OK;
  }
  void add(GstElement* element, GstPadProbeCallback callback) {
    GstPad* pad = gst_element_get_static_pad(element, "src");
    probes_.emplace_back(pad, gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, this, nullptr));
  }

  std::mutex mutex_;
  std::map<GstClockTime, std::chrono::steady_clock::time_point> entered_;
  double total_ms_ = 0.0;
  std::int64_t timed_ = 0;
  std::vector<std::pair<GstPad*, gulong>> probes_;
};

// The compositor's side of the programme channel and the audio engine's "vod" mix.
class Producer {
 public:
  explicit Producer(bool live) {
    init_media();
    const std::string video = shared_lib::media_stream::static_track_key().to_channel_name();
    const std::string audio =
        shared_lib::media_stream::static_track_key_for("vod").to_channel_name();
    const std::string description =
        std::string("appsrc name=in format=time ") + (live ? "is-live=true " : "") + "caps=" +
        kRawCaps + " ! intersink sync=false producer-name=\"" + video +
        "\" audiotestsrc is-live=true wave=ticks ! "
        "audio/x-raw,format=F32LE,rate=48000,channels=2 ! interaudiosink channel=\"" + audio + "\"";
    pipeline_ = gst_parse_launch(description.c_str(), nullptr);
    appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Producer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(appsrc_);
    gst_object_unref(pipeline_);
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  void push(GstBuffer* buffer) { gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer); }
  // The number of the first frame at or after the producer pipeline's running time now.
  std::int64_t next_frame_number() const {
    return std::int64_t(gst_util_uint64_scale(running_time(), 30, GST_SECOND)) + 1;
  }
  GstClockTime running_time() const {
    GstClock* clock = gst_element_get_clock(pipeline_);
    if (!clock) return 0;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(pipeline_);
  }
  GstElement* pipeline() const { return pipeline_; }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* appsrc_ = nullptr;
};

// A live 1080p30 recorder writing one file under /dev/shm.
class RecordingToTmpfs {
 public:
  RecordingToTmpfs() : dir_("/dev/shm/quorvinta-bench-" + std::to_string(::getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    namespace mt = shared_lib::media_types;
    mt::AudioSettings audio{mt::AudioCodec::Raw, 48000, 2, 128000, mt::AudioLayout::Interleaved,
                            mt::SampleFormat::F32LE, std::nullopt};
    mt::VideoSettings video{mt::VideoCodec::Raw, kWidth, kHeight, 30.0, 2000,
                            mt::PixelFormat::Bgra, std::nullopt};
    static auto emitter = std::make_shared<
        shared_lib::media_stream::events::internal_events::MediaStreamEmitter>(nullptr);
    auto created = run(recorder::Recorder::create(recorder::RecorderContext{emitter}, audio, video));
    if (!created) return;
    recorder_ = *created;
    if (!run(recorder_->start())) {
      recorder_.reset();
      return;
    }
    auto added = run(recorder_->add_output(
        recorder::output_kind::File{dir_.string(), "bench.mp4", std::nullopt}, "bench"));
    if (!added) recorder_.reset();
  }
  ~RecordingToTmpfs() {
    if (recorder_) (void)run(recorder_->destroy());
    std::filesystem::remove_all(dir_);
  }
  RecordingToTmpfs(const RecordingToTmpfs&) = delete;
  RecordingToTmpfs& operator=(const RecordingToTmpfs&) = delete;

  bool ok() const { return recorder_ != nullptr; }
  // An element of the recorder pipeline by name (a new reference, or null).
  GstElement* element(const std::string& name) const {
    auto guard = run(recorder_->state()->read());
    return gst_bin_get_by_name(GST_BIN(guard->pipeline.pipeline()), name.c_str());
  }
  std::filesystem::path file() const { return dir_ / "bench.mp4"; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<recorder::Recorder> recorder_;
};

}  // namespace recorder_bench
