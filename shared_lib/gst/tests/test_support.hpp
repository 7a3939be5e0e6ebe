// Shared set-up of the media tests: the framework started once per test program with its
// registry in a temporary directory, real pipelines from launch descriptions, media files
// made by GStreamer itself, waits with deadlines, and the thread each log line came from.
#pragma once

#include <gst/gst.h>
#include <gst/gsttracer.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"

// The sanitizer build runs the encoders, mixers and players several times slower than real
// time. Its variants of the real-time tests ask for less (smaller pictures, fewer rounds and
// moments) and check the same things, so that build still covers their logic.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVINTA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVINTA_SANITIZED 1
#endif
#endif

namespace shared_lib::gst::testing {

#ifdef QUORVINTA_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::filesystem::path temp_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-gst-XXXXXX").string();
    return std::filesystem::path(g_mkdtemp(pattern.data()));
  }();
  return dir;
}

// Removes the temporary directory at the end of the program.
class TempDirEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(temp_dir()); }
};

class MediaEnvironment : public TempDirEnvironment {
 public:
  void SetUp() override { ASSERT_TRUE(init_media_framework(temp_dir().string()).has_value()); }
};

// Polls `done` every 10 ms until it holds or `limit` passes (a slow build plays slower than real
// time, so the media tests allow 20 s); returns its last answer, which the caller checks.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return platform::runtime::testing::wait_until(done, limit, std::chrono::milliseconds(10));
}

namespace detail {

// A tracer of a type of its own (`type_name`) with `callback` on GStreamer's `hook`; it is never
// freed, as GStreamer keeps calling it to the end of the program.
inline GstTracer* make_tracer(const char* type_name, const char* hook, GCallback callback) {
  GTypeInfo info{};
  info.class_size = sizeof(GstTracerClass);
  info.instance_size = sizeof(GstTracer);
  const GType type = g_type_register_static(GST_TYPE_TRACER, type_name, &info, GTypeFlags(0));
  GstTracer* tracer = GST_TRACER(gst_object_ref_sink(g_object_new(type, nullptr)));
  gst_tracing_register_hook(tracer, hook, callback);
  return tracer;
}

// Every element state change that begins on a runtime worker thread, seen through a tracer hook
// that GStreamer calls before each change (the element itself, then each child of a bin). The
// tracer is made once and lives to the end of the program; recorders come and go.
class WorkerStateChanges {
 public:
  static WorkerStateChanges& instance() {
    static WorkerStateChanges* changes = new WorkerStateChanges();
    return *changes;
  }
  // Starts a recording; its changes are read with `take` until `end`.
  std::size_t begin() {
    std::lock_guard lock(mutex_);
    recordings_.emplace(next_, std::vector<std::string>{});
    return next_++;
  }
  std::vector<std::string> take(std::size_t recording) {
    std::lock_guard lock(mutex_);
    return recordings_.at(recording);
  }
  void end(std::size_t recording) {
    std::lock_guard lock(mutex_);
    recordings_.erase(recording);
  }

 private:
  WorkerStateChanges() {
    tracer_ = make_tracer("QvWorkerStateTracer", "element-change-state-pre",
                          G_CALLBACK(&WorkerStateChanges::on_change));
  }
  static void on_change(GstTracer*, guint64, GstElement* element, GstStateChange transition) {
    if (!platform::runtime::on_worker_thread()) return;
    std::string text = std::string(GST_OBJECT_NAME(element)) + ": " + gst_state_change_get_name(transition);
    auto& self = instance();
    std::lock_guard lock(self.mutex_);
    for (auto& [id, recording] : self.recordings_) recording.push_back(text);
  }

  GstTracer* tracer_ = nullptr;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::map<std::size_t, std::vector<std::string>> recordings_;
};

// The starts lost while a LostStarts lives, through a tracer hook like the one above that
// GStreamer calls after each element is added to a bin: made once, living to the end of the
// program.
class StartLosses {
 public:
  static StartLosses& instance() {
    static StartLosses* losses = new StartLosses();
    return *losses;
  }
  void arm(int times) {
    std::lock_guard lock(mutex_);
    left_ = times;
    lost_ = std::make_shared<std::atomic<int>>(0);
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    left_ = 0;
  }
  int lost() const {
    std::lock_guard lock(mutex_);
    return lost_ ? lost_->load() : 0;
  }

 private:
  StartLosses() {
    tracer_ = make_tracer("QvStartLossTracer", "bin-add-post", G_CALLBACK(&StartLosses::on_added));
  }
  static bool made_by(GstElement* element, std::string_view name) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::string_view(GST_OBJECT_NAME(factory)) == name;
  }
  static void on_added(GstTracer*, guint64, GstBin* bin, GstElement* element, gboolean added) {
    if (!added || !made_by(GST_ELEMENT(bin), "decodebin3") || !made_by(element, "identity")) return;
    auto& self = instance();
    std::shared_ptr<std::atomic<int>> lost;
    {
      std::lock_guard lock(self.mutex_);
      if (self.left_ == 0) return;
      --self.left_;
      lost = self.lost_;
    }
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (!sink) return;
    gst_pad_add_probe(
        sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        +[](GstPad*, GstPadProbeInfo* info, gpointer held) {
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (!GST_EVENT_IS_SERIALIZED(event)) return GST_PAD_PROBE_OK;  // flushes pass
            return GST_PAD_PROBE_DROP;
          }
          // Refused as a flushing pad refuses it: the source stops.
          (*static_cast<std::shared_ptr<std::atomic<int>>*>(held))->fetch_add(1);
          gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = nullptr;
          GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_FLUSHING;
          return GST_PAD_PROBE_HANDLED;
        },
        new std::shared_ptr<std::atomic<int>>(lost),
        +[](gpointer held) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(held); });
    gst_object_unref(sink);
  }

  GstTracer* tracer_ = nullptr;
  mutable std::mutex mutex_;
  int left_ = 0;
  std::shared_ptr<std::atomic<int>> lost_;
};

}  // namespace detail

// Loses the next `times` starts of players (anywhere in the program) the way playbin3 loses one
// when its source begins streaming before its decoder bin has left Ready: the decoder bin's
// pass-through for the source's stream, made then and so in Ready, refuses the stream's events
// and first buffer as flushing, and the source stops for good. The real race needs a busy
// machine; this has the pass-through refuse them whenever, until it goes.
class LostStarts {
 public:
  explicit LostStarts(int times = 1) { detail::StartLosses::instance().arm(times); }
  ~LostStarts() { detail::StartLosses::instance().disarm(); }
  LostStarts(const LostStarts&) = delete;
  LostStarts& operator=(const LostStarts&) = delete;
  // The starts lost so far (each at its first buffer).
  int lost() const { return detail::StartLosses::instance().lost(); }
};

// Notes, for each log line, whether a runtime worker thread wrote it, and every element state
// change begun on a worker: blocking work must never run there. Waiting GStreamer calls go
// through call_async.hpp instead.
class WorkerThreadLines {
 public:
  WorkerThreadLines()
      : sink_(std::make_shared<Sink>()), recording_(detail::WorkerStateChanges::instance().begin()) {
    platform::log::add_sink(sink_);
  }
  ~WorkerThreadLines() {
    platform::log::remove_sink(sink_);
    detail::WorkerStateChanges::instance().end(recording_);
  }
  WorkerThreadLines(const WorkerThreadLines&) = delete;
  WorkerThreadLines& operator=(const WorkerThreadLines&) = delete;

  // For each line that begins with `prefix`, in order: true when a worker wrote it.
  std::vector<bool> on_worker(std::string_view prefix) const { return sink_->on_worker(prefix); }
  // The state changes ("<element>: <transition>") begun on a runtime worker since this object
  // was made; empty when every waiting call went to GStreamer's own threads.
  std::vector<std::string> state_changes_on_worker() const {
    return detail::WorkerStateChanges::instance().take(recording_);
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<bool> on_worker(std::string_view prefix) {
      std::lock_guard lock(mutex_);
      std::vector<bool> found;
      for (const auto& [message, worker] : lines_) {
        if (message.rfind(prefix, 0) == 0) found.push_back(worker);
      }
      return found;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(std::string(msg.payload.data(), msg.payload.size()),
                          platform::runtime::on_worker_thread());
    }
    void flush_() override {}

   private:
    std::vector<std::pair<std::string, bool>> lines_;
  };
  std::shared_ptr<Sink> sink_;
  std::size_t recording_;
};

// Runs `description` to its end (EOS) or fails the test.
inline void run_to_end(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_EQ(error, nullptr) << error->message;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS) << description;
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// An H.264 MP4 of `seconds` at 30 frames per second, 320x240.
inline std::filesystem::path make_mp4(const std::string& file_name, int seconds) {
  auto path = temp_dir() / file_name;
  gchar* location = g_strescape(path.c_str(), nullptr);
  run_to_end("videotestsrc num-buffers=" + std::to_string(seconds * 30) +
             " ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc speed-preset=ultrafast"
             " ! mp4mux ! filesink location=\"" + std::string(location) + "\"");
  g_free(location);
  return path;
}

// One second of S16LE stereo at 48000 Hz in `muxer` ("wavenc", "matroskamux").
inline std::filesystem::path make_audio(const std::string& file_name, const std::string& muxer) {
  auto path = temp_dir() / file_name;
  gchar* location = g_strescape(path.c_str(), nullptr);
  run_to_end("audiotestsrc num-buffers=47 samplesperbuffer=1024 ! "
             "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! " + muxer + " ! "
             "filesink location=\"" + std::string(location) + "\"");
  g_free(location);
  return path;
}

// A two-second clip, made once per test program.
inline std::string clip_uri() {
  static const std::string uri = [] {
    auto path = make_mp4("loop.mp4", 2);
    return *utils::file_uri(path.string());
  }();
  return uri;
}

inline std::uint64_t clip_duration() {
  auto probe = utils::file_probe::create();
  return (*probe)->probe(clip_uri())->duration;
}

// The controller of a playbin3 playing `uri` into fake sinks, in real time, in the pipeline
// "MediaStream::test"; its background task is not started.
inline std::unique_ptr<demuxer::FileDemuxer> make_file_demuxer(
    const std::string& uri, std::uint64_t duration_ms, bool looping,
    demuxer::FileUpdateSink on_update) {
  auto pipeline = pipeline::GstreamerPipeline::create(
      {.name = "MediaStream::test", .use_shared_clock = true});
  EXPECT_TRUE(pipeline);
  GstElement* player = gst_element_factory_make("playbin3", "player");
  auto sink = [] {
    GstElement* fake = gst_element_factory_make("fakesink", nullptr);
    g_object_set(fake, "sync", TRUE, nullptr);
    return fake;
  };
  g_object_set(player, "video-sink", sink(), "audio-sink", sink(), nullptr);
  gst_bin_add(GST_BIN(pipeline->pipeline()), player);
  return std::make_unique<demuxer::FileDemuxer>(demuxer::FileDemuxer::Options{
      .key = "MediaStream::None--None",
      .name = "file",
      .uri = uri,
      .audio = nullptr,
      .video = nullptr,
      .state = demuxer::DemuxerState::Paused,
      .duration_ms = duration_ms,
      .looping = looping,
      .visible_nodes = {},
      .pipeline = *pipeline,
      .player = ElementRef::share(player),
      .on_update = std::move(on_update)});
}

}  // namespace shared_lib::gst::testing
