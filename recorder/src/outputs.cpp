// Outputs: their bins, the clean start of a new output, linking to the tees, finishing and
// teardown.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "gst_build.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "recorder/recorder_state.hpp"
#include "shared_lib/errors/one_shot.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/media_stream/video_settings.hpp"
#include "shared_lib/utils/debug.hpp"

namespace recorder {

namespace gst = shared_lib::gst;
using gst::BinRef;
using gst::ElementRef;
using gst::PadRef;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::utils::debug::to_debug;

namespace {

constexpr std::string_view kOutputsTarget = "recorder::recorder::outputs";
constexpr std::string_view kStateTarget = "recorder::recorder::recorder_state";
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxUrlBytes = 2048;

spdlog::logger& outputs_log() { return platform::log::get(kOutputsTarget); }
spdlog::logger& state_log() { return platform::log::get(kStateTarget); }

// ---- Validation ------------------------------------------------------------------------------

bool valid_rtmp_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  std::size_t host_start = 0;
  if (lower_prefix("rtmp://")) {
    host_start = 7;
  } else if (lower_prefix("rtmps://")) {
    host_start = 8;
  } else {
    return false;
  }
  std::string_view rest = url.substr(host_start);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

Result<void> validate_output(const OutputKind& kind, const std::string& id) {
  if (id.empty() || id.size() > kMaxIdBytes) {
    return ApplicationError::recorder(ErrorCode::InvalidType, "Invalid output id",
                                      id.substr(0, kMaxIdBytes));
  }
  if (const auto* rtmp = std::get_if<output_kind::Rtmp>(&kind)) {
    if (!valid_rtmp_url(rtmp->url)) {
      return ApplicationError::recorder(ErrorCode::InvalidType, "Invalid RTMP URL", id);
    }
  } else if (const auto* file = std::get_if<output_kind::File>(&kind)) {
    if (file->filename.empty() || file->filename == "." || file->filename == ".." ||
        file->filename.find('/') != std::string::npos ||
        file->filename.find('\0') != std::string::npos ||
        file->path.find('\0') != std::string::npos) {
      return ApplicationError::recorder(ErrorCode::InvalidType, "Invalid file name", id);
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(file->path, ec)) {
      return ApplicationError::recorder(ErrorCode::Error, "Directory does not exist", id);
    }
  }
  return {};
}

bool file_exists(const std::string& location) {
  struct stat st {};
  return ::lstat(location.c_str(), &st) == 0;
}

// "name (N).ext" for the first N from 1 that names no file.
std::string next_free_name(const output_kind::File& file) {
  std::string stem = file.filename;
  std::string ext;
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) {
    ext = stem.substr(dot);
    stem.resize(dot);
  }
  for (int n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!file_exists(file.path + "/" + candidate)) return candidate;
  }
}

// ---- Output bin ---------------------------------------------------------------------------------

// A new output starts on a keyframe at running time 0 (see the clean start below), so its
// running time runs `offset` behind the pipeline's. Its base time is the pipeline's plus that
// offset, so that its running time still follows the clock: a live muxer waits for a late
// input until running time + latency, and with the segments offset alone every buffer looked
// `offset` late, so flvmux muxed in arrival order and wrote video behind audio. The pipeline
// hands every child its own base time again whenever it goes to PLAYING (also after a new sink
// prerolled), so the bin re-applies its offset on each of its own PAUSED -> PLAYING changes.
// The offset is signed: a first keyframe before its segment's start (the programme channel's
// pad offset puts the first frames there) runs ahead of the pipeline.
struct OffsetBin {
  GstBin parent;
  GstClockTimeDiff offset;  // under the object lock; 0 until the output's first keyframe
};
struct OffsetBinClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(OffsetBin, quorvinta_offset_bin, GST_TYPE_BIN)

// The pipeline's base time plus the bin's offset, or none when there is nothing to shift.
std::optional<GstClockTime> shifted_base_time(GstElement* bin) {
  GST_OBJECT_LOCK(bin);
  const GstClockTimeDiff offset = reinterpret_cast<OffsetBin*>(bin)->offset;
  GST_OBJECT_UNLOCK(bin);
  if (offset == 0) return std::nullopt;
  GstObject* parent = gst_object_get_parent(GST_OBJECT(bin));
  if (!parent) return std::nullopt;
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(parent));
  gst_object_unref(parent);
  return GstClockTime(GstClockTimeDiff(base) + offset);
}

GstStateChangeReturn offset_bin_change_state(GstElement* element, GstStateChange transition) {
  // Before the bin hands its base time down to its children.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    if (auto base = shifted_base_time(element)) gst_element_set_base_time(element, *base);
  }
  return GST_ELEMENT_CLASS(quorvinta_offset_bin_parent_class)->change_state(element, transition);
}

void quorvinta_offset_bin_class_init(OffsetBinClass* klass) {
  GST_ELEMENT_CLASS(klass)->change_state = offset_bin_change_state;
}

void quorvinta_offset_bin_init(OffsetBin* bin) { bin->offset = 0; }

BinRef make_output_bin(const std::string& name) {
  auto* bin = static_cast<GstBin*>(
      g_object_new(quorvinta_offset_bin_get_type(), "name", name.c_str(), nullptr));
  auto& lg = platform::log::get("shared_lib::gst");
  if (lg.should_log(spdlog::level::debug)) lg.debug("Created bin: {}", name);
  return BinRef::share(bin);
}

void set_base_time_within(GstElement* element, GstClockTime base_time) {
  gst_element_set_base_time(element, base_time);
  if (!GST_IS_BIN(element)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        gst_element_set_base_time(GST_ELEMENT(g_value_get_object(&item)), base_time);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  if (G_IS_VALUE(&item)) g_value_unset(&item);
  gst_iterator_free(it);
}

// Called from the streaming thread at the output's first keyframe.
void set_offset(GstElement* bin, GstClockTimeDiff offset) {
  GST_OBJECT_LOCK(bin);
  reinterpret_cast<OffsetBin*>(bin)->offset = offset;
  GST_OBJECT_UNLOCK(bin);
  if (auto base = shifted_base_time(bin)) set_base_time_within(bin, *base);
}

// ---- Clean start -------------------------------------------------------------------------------

// A new output starts on a keyframe at running time 0: video buffers are dropped up to the
// first keyframe, audio up to the same running time, and each pad's segment is offset by it
// (and the bin's base time with it, above).
struct CleanStart {
  explicit CleanStart(GstElement* bin_in) : bin(GST_ELEMENT(gst_object_ref(bin_in))) {}
  CleanStart(const CleanStart&) = delete;
  CleanStart& operator=(const CleanStart&) = delete;
  ~CleanStart() { gst_object_unref(bin); }

  std::mutex mutex;
  GstElement* bin;  // an OffsetBin
  std::optional<GstClockTimeDiff> start;  // running time of the first keyframe
  bool audio_started = false;
};

struct StartProbe {
  std::shared_ptr<CleanStart> shared;
  bool video;
};

std::optional<GstSegment> sticky_segment(GstPad* pad) {
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return std::nullopt;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  GstSegment copy = *segment;
  gst_event_unref(event);
  if (copy.format != GST_FORMAT_TIME) return std::nullopt;
  return copy;
}

GstEvent* offset_segment(GstSegment segment, GstClockTimeDiff start) {
  gst_segment_offset_running_time(&segment, GST_FORMAT_TIME, -start);
  return gst_event_new_segment(&segment);
}

// The running time of `ts`, negative before the segment's start (where a pad offset upstream
// puts the first frames of a stream); none outside the segment.
std::optional<GstClockTimeDiff> signed_running_time(const GstSegment& segment, GstClockTime ts) {
  guint64 running = 0;
  const gint sign = gst_segment_to_running_time_full(&segment, GST_FORMAT_TIME, ts, &running);
  if (sign == 0) return std::nullopt;
  return sign > 0 ? GstClockTimeDiff(running) : -GstClockTimeDiff(running);
}

void send_to_peer(GstPad* pad, GstEvent* event) {
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    gst_pad_send_event(peer, event);
    gst_object_unref(peer);
  } else {
    gst_event_unref(event);
  }
}

GstPadProbeReturn clean_start_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<StartProbe*>(data);
  CleanStart& shared = *probe->shared;
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    std::lock_guard lock(shared.mutex);
    const bool started = probe->video ? shared.start.has_value() : shared.audio_started;
    if (!started) return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    GstEvent* replaced = offset_segment(*segment, *shared.start);
    gst_event_unref(event);
    info->data = replaced;
    return GST_PAD_PROBE_OK;
  }
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(shared.mutex);
  if (probe->video ? shared.start.has_value() : shared.audio_started) return GST_PAD_PROBE_OK;
  if (probe->video && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_DROP;
  }
  if (!probe->video && !shared.start) return GST_PAD_PROBE_DROP;
  auto segment = sticky_segment(pad);
  GstClockTime ts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  if (!segment || !GST_CLOCK_TIME_IS_VALID(ts)) return GST_PAD_PROBE_DROP;
  // Signed: the stream's very first keyframe may lie before its segment's start.
  const auto running = signed_running_time(*segment, ts);
  if (!running) return GST_PAD_PROBE_DROP;
  if (probe->video) {
    shared.start = *running;
    set_offset(shared.bin, *running);
  } else {
    if (*running < *shared.start) return GST_PAD_PROBE_DROP;
    shared.audio_started = true;
  }
  send_to_peer(pad, offset_segment(*segment, *shared.start));
  return GST_PAD_PROBE_OK;
}

void add_clean_start(GstPad* pad, const std::shared_ptr<CleanStart>& shared, bool video) {
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      clean_start_probe, new StartProbe{shared, video},
      [](gpointer data) { delete static_cast<StartProbe*>(data); });
}

// Asks the encoder for a keyframe, so that a new output does not wait up to a whole GOP.
void request_key_unit(GstPad* tee_pad) {
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME,
                                      GST_CLOCK_TIME_NONE, "all-headers", G_TYPE_BOOLEAN, TRUE,
                                      "count", G_TYPE_UINT, 0u, nullptr);
  gst_pad_send_event(tee_pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

// ---- End of stream at a sink --------------------------------------------------------------------

struct EosWatch {
  std::mutex mutex;
  std::optional<platform::runtime::OneshotSender<bool>> sender;
};

GstPadProbeReturn eos_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto& watch = **static_cast<std::shared_ptr<EosWatch>*>(data);
  std::lock_guard lock(watch.mutex);
  if (watch.sender) {
    watch.sender->send(true);
    watch.sender.reset();
  }
  return GST_PAD_PROBE_REMOVE;
}

// A receiver told when the end of stream reaches the output's sink.
platform::runtime::OneshotReceiver<bool> watch_eos(const OutputBin& output) {
  auto [tx, rx] = platform::runtime::oneshot<bool>();
  auto watch = std::make_shared<EosWatch>();
  watch->sender.emplace(std::move(tx));
  if (GstPad* pad = gst_element_get_static_pad(output.sink.get(), "sink")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, eos_probe,
                      new std::shared_ptr<EosWatch>(watch),
                      [](gpointer data) { delete static_cast<std::shared_ptr<EosWatch>*>(data); });
    gst_object_unref(pad);
  }
  return std::move(rx);
}

// ---- Teardown -------------------------------------------------------------------------------------

void teardown(const std::string& id, const gst::pipeline::WeakGstreamerPipeline& pipeline,
              const BinRef& bin, const std::vector<OutputBin::TeePad>& pads) {
  // Unlinked first: a tee pad pushing into a bin on its way to Null would get "flushing" and
  // stop the tee for every output; unlinked, it gets "not linked", which the tee allows.
  for (const auto& tee_pad : pads) {
    if (GstPad* peer = gst_pad_get_peer(tee_pad.pad.get())) {
      gst_pad_unlink(tee_pad.pad.get(), peer);
      gst_object_unref(peer);
    }
    gst_element_release_request_pad(tee_pad.tee.get(), tee_pad.pad.get());
  }
  // Out of the pipeline before it goes to Null: a sink stuck in a write (a server that stopped
  // reading) holds up its state change until its connection fails, and the pipeline's own
  // changes must not wait for that.
  if (auto removed = gst::utils::remove_bin(pipeline, bin.get()); !removed) {
    outputs_log().error("Failed to remove output bin while dropping {}: {}", id,
                        removed.error().to_string());
  }
  gst_element_set_state(GST_ELEMENT(bin.get()), GST_STATE_NULL);
  outputs_log().info("Output bin {} dropped", id);
}

// Runs a teardown on GStreamer's call-async thread and waits for it, at most `limit`. A
// teardown held up by a stuck sink goes on by itself; the output is out of the pipeline then.
boost::asio::awaitable<void> run_teardown(std::string id, ElementRef anchor,
                                          std::function<void()> job,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct Call {
    std::function<void()> job;
    platform::runtime::OneshotSender<bool> done;
  };
  auto [tx, rx] = platform::runtime::oneshot<bool>();
  gst_element_call_async(
      anchor.get(),
      [](GstElement*, gpointer data) {
        auto* call = static_cast<Call*>(data);
        call->job();
        call->done.send(true);
      },
      new Call{std::move(job), std::move(tx)}, [](gpointer data) { delete static_cast<Call*>(data); });
  anchor.reset();  // the job holds its own references
  auto waiting = rx.receive_for(limit);
  if (auto done = co_await std::move(waiting); !done) {
    outputs_log().warn("Output bin {} is still stopping; it finishes on its own", id);
  }
}

boost::asio::awaitable<std::optional<std::uint64_t>> probe_duration(
    ElementRef anchor, std::shared_ptr<gst::utils::FileProbe> probe, std::string location) {
  gchar* uri = gst_filename_to_uri(location.c_str(), nullptr);
  if (!uri) co_return std::nullopt;
  std::string text = uri;
  g_free(uri);
  auto task = gst::call_async(std::move(anchor), [probe, text](GstElement*) {
    return probe->probe(text);
  });
  auto probed = co_await std::move(task);
  if (!probed || !*probed) co_return std::nullopt;
  co_return (*probed)->duration;
}

// Takes an output out of service: torn down off the runtime; a file probed for its duration.
boost::asio::awaitable<RecorderOutput> retire(std::unique_ptr<OutputBin> output,
                                              std::shared_ptr<gst::utils::FileProbe> probe) {
  RecorderOutput described = output->describe();
  ElementRef anchor = ElementRef::share(GST_ELEMENT(output->bin.get()));
  auto job = output->take_teardown();
  output.reset();
  auto torn = run_teardown(described.id, anchor, std::move(job));
  co_await std::move(torn);
  if (auto* file = std::get_if<output_kind::File>(&described.output)) {
    auto probing = probe_duration(anchor, probe, file_location(*file));
    file->duration_ms = co_await std::move(probing);
  }
  co_return described;
}

// ---- Building ---------------------------------------------------------------------------------------

struct OutputElements {
  ElementRef queue;
  ElementRef muxer;
  ElementRef sink;
  // Where the tees feed a streamed output: a leaky queue per input (RTMP only; else none).
  ElementRef video_entry;
  ElementRef audio_entry;
};

// librtmp writes to its socket without MSG_NOSIGNAL: a server that goes away would raise
// SIGPIPE and end the whole process, file recordings included. A handler someone else set
// is left alone.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// A server that stops reading without closing blocks the RTMP sink's writes, and the queues
// behind it would fill up to the tees and stall the encoders for every output. So each input
// enters the output through a leaky queue of a few seconds; when one runs full, the output is
// taken for failed (see watch_stall).
constexpr guint64 kStreamBacklog = 5 * GST_SECOND;

Result<ElementRef> stream_entry(const std::string& name) {
  auto queue = detail::make_element("queue", name);
  if (!queue) return queue;
  g_object_set(queue->get(), "max-size-time", kStreamBacklog, "max-size-buffers", guint(0),
               "max-size-bytes", guint(0), nullptr);
  detail::set_from_text(queue->get(), "leaky", "downstream");
  return queue;
}

Result<OutputElements> rtmp_output(const std::string& id, const std::string& url) {
  ignore_broken_pipes();
  auto queue = detail::make_element("multiqueue", id + "::multi_queue");
  if (!queue) return std::move(queue).error();
  auto muxer = detail::make_element("flvmux", id + "::flvmux");
  if (!muxer) return std::move(muxer).error();
  g_object_set(muxer->get(), "min-upstream-latency", guint64(1000000000), "streamable", TRUE,
               "encoder", "Quorvinta Muxer", "metadatacreator", "Quorvinta", nullptr);
  auto sink = detail::make_element("rtmpsink", id + "::rtmp_sink");
  if (!sink) return std::move(sink).error();
  g_object_set(sink->get(), "location", url.c_str(), nullptr);
  auto video_entry = stream_entry(id + "::video_queue");
  if (!video_entry) return std::move(video_entry).error();
  auto audio_entry = stream_entry(id + "::audio_queue");
  if (!audio_entry) return std::move(audio_entry).error();
  return OutputElements{std::move(*queue), std::move(*muxer), std::move(*sink),
                        std::move(*video_entry), std::move(*audio_entry)};
}

Result<OutputElements> create_file_bin(const std::string& id, const std::string& location) {
  auto muxer = detail::make_element("mp4mux", "file_muxer::" + id);
  if (!muxer) return std::move(muxer).error();
  // Moov first, then 2 s fragments: a file cut off plays up to its last whole fragment.
  g_object_set(muxer->get(), "fragment-duration", guint(2000), "min-upstream-latency",
               guint64(1000000000), nullptr);
  auto queue = detail::make_element("multiqueue", id + "::multi_queue");
  if (!queue) return std::move(queue).error();
  auto sink = detail::make_element("filesink", id + "::file_sink");
  if (!sink) return std::move(sink).error();
  g_object_set(sink->get(), "location", location.c_str(), nullptr);
  return OutputElements{std::move(*queue), std::move(*muxer), std::move(*sink), {}, {}};
}

// The local debug stream: FLV over TCP on 127.0.0.1:33333, late joiners start on a keyframe.
Result<OutputElements> debug_output(const std::string& id) {
  auto queue = detail::make_element("multiqueue", id + "::multi_queue");
  if (!queue) return std::move(queue).error();
  auto muxer = detail::make_element("flvmux", id + "::flvmux");
  if (!muxer) return std::move(muxer).error();
  // As for RTMP: without it the muxer waits only the latency upstream reports, which the
  // encoder can exceed, and then writes video behind audio.
  g_object_set(muxer->get(), "min-upstream-latency", guint64(1000000000), "streamable", TRUE,
               nullptr);
  auto sink = detail::make_element("tcpserversink", id + "::tcp_sink");
  if (!sink) return std::move(sink).error();
  g_object_set(sink->get(), "host", "127.0.0.1", "port", gint(33333), nullptr);
  detail::set_from_text(sink->get(), "sync-method", "latest-keyframe");
  return OutputElements{std::move(*queue), std::move(*muxer), std::move(*sink), {}, {}};
}

Result<ElementRef> error_ignore(const std::string& name) {
  auto element = detail::make_element("errorignore", name);
  if (!element) return element;
  // A failing output (a dead RTMP server) must not stop the tee that feeds the others.
  g_object_set(element->get(), "ignore-error", TRUE, "ignore-notlinked", TRUE, nullptr);
  detail::set_from_text(element->get(), "convert-to", "ok");
  return element;
}

// Notes an output as failed, once, when one of its entry queues runs full: its sink fell the
// whole backlog behind. Only once its sink has taken data: until then the stream is still
// starting (connecting, prerolling, waiting for its first audio), which a slow machine can
// stretch past the backlog; the entry queues keep the rest going meanwhile, and a connection
// that never comes up fails in the sink. Called on streaming threads.
struct StallWatch {
  std::shared_ptr<FailedOutputs> failed;
  std::string id;
  std::atomic<bool> started{false};
  std::atomic<bool> noted{false};
};

void on_overrun(GstElement*, gpointer data) {
  auto& watch = **static_cast<std::shared_ptr<StallWatch>*>(data);
  if (!watch.started || watch.noted.exchange(true)) return;
  outputs_log().error("Output {} fell {} s behind; removing it", watch.id,
                      kStreamBacklog / GST_SECOND);
  std::lock_guard lock(watch.failed->mutex);
  watch.failed->ids.push_back(watch.id);
}

GstPadProbeReturn on_sink_data(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<StallWatch>*>(data))->started = true;
  return GST_PAD_PROBE_REMOVE;
}

void watch_started(const std::shared_ptr<StallWatch>& watch, GstElement* sink) {
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_data,
                    new std::shared_ptr<StallWatch>(watch),
                    [](gpointer data) { delete static_cast<std::shared_ptr<StallWatch>*>(data); });
  gst_object_unref(pad);
}

void watch_stall(const std::shared_ptr<StallWatch>& watch, GstElement* entry) {
  g_signal_connect_data(entry, "overrun", G_CALLBACK(on_overrun),
                        new std::shared_ptr<StallWatch>(watch),
                        [](gpointer data, GClosure*) {
                          delete static_cast<std::shared_ptr<StallWatch>*>(data);
                        },
                        GConnectFlags(0));
}

// Shared with the multiqueue's pad-added handler.
struct PadAddedData {
  PadAddedData(ElementRef muxer_in, GstCaps* video_in, GstCaps* audio_in)
      : muxer(std::move(muxer_in)), video_caps(video_in), audio_caps(audio_in) {}
  PadAddedData(const PadAddedData&) = delete;
  PadAddedData& operator=(const PadAddedData&) = delete;
  ~PadAddedData() {
    gst_caps_unref(video_caps);
    gst_caps_unref(audio_caps);
  }
  ElementRef muxer;
  GstCaps* video_caps;
  GstCaps* audio_caps;
  // Each reports once whether its path reached the muxer; 1 s each.
  shared_lib::errors::one_shot::OneShotWaiter<bool> video;
  shared_lib::errors::one_shot::OneShotWaiter<bool> audio;
};

void on_pad_added(GstElement*, GstPad* pad, gpointer user_data) {
  auto& data = *static_cast<PadAddedData*>(user_data);
  const std::string name = gst::object_name(pad);
  const bool video = name == "src_0";
  if (!video && name != "src_1") return;
  const char* kind = video ? "video" : "audio";
  auto& slot = video ? data.video : data.audio;
  auto muxer_pad = gst::utils::compatible_pad(data.muxer.get(), pad,
                                              video ? data.video_caps : data.audio_caps);
  if (!muxer_pad) {
    outputs_log().error("Failed to request {} pad: {}", kind, muxer_pad.error().to_string());
    slot.send(false);
    return;
  }
  if (auto linked = gst::utils::link_pads(pad, muxer_pad->get()); !linked) {
    outputs_log().error("Failed to link {} pad: {}", kind, linked.error().to_string());
    slot.send(false);
    return;
  }
  slot.send(true);
}

GstCaps* current_or(GstElement* tee, GstCaps* fallback) {
  GstPad* sink = gst_element_get_static_pad(tee, "sink");
  GstCaps* caps = sink ? gst_pad_get_current_caps(sink) : nullptr;
  if (sink) gst_object_unref(sink);
  if (caps) {
    gst_caps_unref(fallback);
    return caps;
  }
  return fallback;
}

// Links one input tee to the multiqueue's sink pad through the output's error-ignoring element.
template <class Input>
boost::asio::awaitable<Result<void>> link_input(Input& input, OutputBin& output,
                                                GstElement* queue, GstElement* entry,
                                                GstElement* ignore, const char* queue_pad,
                                                std::shared_ptr<CleanStart> start, bool video) {
  auto requested = shared_lib::gst::video::traits::request_src_pad(input, output.id);
  auto tee_pad = co_await std::move(requested);
  if (!tee_pad) co_return std::move(tee_pad).error();
  if (!tee_pad->get()) {
    co_return ApplicationError::generic(ErrorCode::NotFound, "Failed to get pad src_%u",
                                        output.id);
  }
  output.pads.push_back({ElementRef::share(input.tee()), *tee_pad});
  add_clean_start(tee_pad->get(), start, video);
  auto mq_pad = gst::utils::request_pad(queue, queue_pad);
  if (!mq_pad) co_return std::move(mq_pad).error();
  GstPad* ignore_src = gst_element_get_static_pad(ignore, "src");
  GstPad* entry_sink = gst_element_get_static_pad(entry, "sink");
  auto inner = gst::utils::link_pads(ignore_src, mq_pad->get());
  bool outer = gst_pad_link_maybe_ghosting_full(tee_pad->get(), entry_sink,
                                                GST_PAD_LINK_CHECK_DEFAULT);
  gst_object_unref(ignore_src);
  gst_object_unref(entry_sink);
  if (!inner) co_return std::move(inner).error();
  if (!outer) {
    co_return ApplicationError::generic(
        ErrorCode::Error,
        "Failed to link " + gst::object_name(input.tee()) + " to " + gst::object_name(entry),
        output.id);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> sync_output_state(RecorderState& state, OutputBin& output,
                                                       const OutputElements& elements,
                                                       GstElement* video_ignore,
                                                       GstElement* audio_ignore) {
  auto& lg = outputs_log();
  if (auto linked = gst::utils::link_elements({elements.muxer.get(), elements.sink.get()});
      !linked) {
    co_return std::move(linked).error();
  }
  if (!gst_element_sync_state_with_parent(GST_ELEMENT(output.bin.get()))) {
    co_return ApplicationError::recorder(ErrorCode::Error, "Failed to set output bin to playing",
                                         output.id);
  }
  lg.info("Output: {} state synced with recorder state", output.id);

  auto data = std::make_unique<PadAddedData>(
      elements.muxer,
      current_or(state.video_input->tee(),
                 shared_lib::media_stream::video::settings::h264_caps(state.video_settings)),
      current_or(state.audio_input->tee(), gst::media_types::to_aac_caps(state.audio_settings)));
  const gulong handler =
      g_signal_connect(elements.queue.get(), "pad-added", G_CALLBACK(on_pad_added), data.get());
  auto disconnect = [&] { g_signal_handler_disconnect(elements.queue.get(), handler); };

  auto start = std::make_shared<CleanStart>(GST_ELEMENT(output.bin.get()));
  GstElement* video_entry = elements.video_entry ? elements.video_entry.get() : video_ignore;
  GstElement* audio_entry = elements.audio_entry ? elements.audio_entry.get() : audio_ignore;
  auto video_linking = link_input(*state.video_input, output, elements.queue.get(), video_entry,
                                  video_ignore, "sink_0", start, true);
  auto video_linked = co_await std::move(video_linking);
  if (!video_linked) {
    disconnect();
    co_return std::move(video_linked).error();
  }
  auto audio_linking = link_input(*state.audio_input, output, elements.queue.get(), audio_entry,
                                  audio_ignore, "sink_1", start, false);
  auto audio_linked = co_await std::move(audio_linking);
  if (!audio_linked) {
    disconnect();
    co_return std::move(audio_linked).error();
  }

  auto video_wait = data->video.wait();
  auto video_report = co_await std::move(video_wait);
  if (!video_report) {
    disconnect();
    co_return std::move(video_report).error();
  }
  if (!*video_report) {
    disconnect();
    co_return ApplicationError::recorder(ErrorCode::Error, "Failed to link video input to output",
                                         output.id);
  }
  lg.info("Video input linked to output {}", output.id);
  auto audio_wait = data->audio.wait();
  auto audio_report = co_await std::move(audio_wait);
  if (!audio_report) {
    disconnect();
    co_return std::move(audio_report).error();
  }
  if (!*audio_report) {
    disconnect();
    co_return ApplicationError::recorder(ErrorCode::Error, "Failed to link audio input to output",
                                         output.id);
  }
  lg.info("Audio input linked to output {}", output.id);
  disconnect();
  request_key_unit(output.pads.front().pad.get());
  co_return Result<void>{};
}

}  // namespace

std::string file_location(const output_kind::File& file) { return file.path + "/" + file.filename; }

// ---- OutputBin ------------------------------------------------------------------------------------

OutputBin::OutputBin(OutputKind kind_in, gst::pipeline::WeakGstreamerPipeline pipeline_in,
                     std::string id_in, BinRef bin_in)
    : kind(std::move(kind_in)),
      pipeline(std::move(pipeline_in)),
      id(std::move(id_in)),
      bin(std::move(bin_in)) {}

std::function<void()> OutputBin::take_teardown() {
  released = true;
  return [id = id, pipeline = pipeline, bin = bin, pads = pads] {
    teardown(id, pipeline, bin, pads);
  };
}

OutputBin::~OutputBin() {
  if (released || !bin) return;
  auto job = take_teardown();
  // Never block a runtime worker on a bin's state change.
  if (platform::runtime::on_worker_thread()) {
    using Job = std::function<void()>;
    gst_element_call_async(
        GST_ELEMENT(bin.get()), [](GstElement*, gpointer data) { (*static_cast<Job*>(data))(); },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
    return;
  }
  job();
}

// ---- Operations -------------------------------------------------------------------------------------

boost::asio::awaitable<Result<RecorderOutput>> add_output(RecorderState& state, OutputKind kind,
                                                          std::string id, ExistingFile existing) {
  auto& lg = state_log();
  if (lg.should_log(spdlog::level::debug)) lg.debug("Adding recording output: {}", to_debug(kind));
  if (state.outputs.contains(id)) {
    co_return ApplicationError::recorder(ErrorCode::NotFound, "Output already exists", id);
  }
  if (auto valid = validate_output(kind, id); !valid) co_return std::move(valid).error();
  if (auto* file = std::get_if<output_kind::File>(&kind)) {
    file->duration_ms.reset();
    if (file_exists(file_location(*file))) {
      if (existing == ExistingFile::Refuse) {
        co_return ApplicationError::recorder(ErrorCode::Error, "File already exists", id);
      }
      file->filename = next_free_name(*file);
    }
  }

  auto output = std::make_unique<OutputBin>(kind, state.pipeline.downgrade(), id,
                                            make_output_bin("output_muxer::" + id));
  Result<OutputElements> elements = ApplicationError::generic_unlogged(ErrorCode::Error, "");
  if (const auto* rtmp = std::get_if<output_kind::Rtmp>(&kind)) {
    elements = rtmp_output(id, rtmp->url);
  } else if (const auto* file = std::get_if<output_kind::File>(&kind)) {
    elements = create_file_bin(id, file_location(*file));
  } else {
    elements = debug_output(id);
  }
  if (!elements) co_return std::move(elements).error();
  auto video_ignore = error_ignore(id + "::video_errorignore");
  if (!video_ignore) co_return std::move(video_ignore).error();
  auto audio_ignore = error_ignore(id + "::audio_errorignore");
  if (!audio_ignore) co_return std::move(audio_ignore).error();
  output->sink = elements->sink;

  if (auto added = gst::utils::add_elements_to_bin(
          output->bin.get(), {elements->queue.get(), elements->muxer.get(), elements->sink.get(),
                              video_ignore->get(), audio_ignore->get()});
      !added) {
    co_return std::move(added).error();
  }
  if (elements->video_entry && elements->audio_entry) {
    if (auto added = gst::utils::add_elements_to_bin(
            output->bin.get(), {elements->video_entry.get(), elements->audio_entry.get()});
        !added) {
      co_return std::move(added).error();
    }
    for (auto [entry, ignore] : {std::pair{elements->video_entry.get(), video_ignore->get()},
                                 std::pair{elements->audio_entry.get(), audio_ignore->get()}}) {
      if (auto linked = gst::utils::link_elements({entry, ignore}); !linked) {
        co_return std::move(linked).error();
      }
    }
    auto watch = std::make_shared<StallWatch>();
    watch->failed = state.failed_outputs;
    watch->id = id;
    watch_started(watch, elements->sink.get());
    watch_stall(watch, elements->video_entry.get());
    watch_stall(watch, elements->audio_entry.get());
  }
  if (auto added = gst::utils::add_bin_to_pipeline(output->pipeline, output->bin.get()); !added) {
    co_return std::move(added).error();
  }
  auto syncing =
      sync_output_state(state, *output, *elements, video_ignore->get(), audio_ignore->get());
  auto synced = co_await std::move(syncing);
  if (!synced) {
    // The pads go with the torn-down output; their map entries too.
    {
      auto video_pads = co_await state.video_input->pads.lock();
      video_pads->erase(id);
    }
    {
      auto audio_pads = co_await state.audio_input->pads.lock();
      audio_pads->erase(id);
    }
    co_return std::move(synced).error();
  }

  output->state = OutputState::Active;
  if (const auto* file = std::get_if<output_kind::File>(&kind)) {
    outputs_log().info("File output activated: {}", file_location(*file));
  }
  RecorderOutput described = output->describe();
  state.outputs.emplace(id, std::move(output));
  if (lg.should_log(spdlog::level::info)) {
    lg.info("Added recording output: {}", to_debug(described));
  }
  co_return described;
}

boost::asio::awaitable<Result<RecorderOutput>> remove_output(RecorderState& state,
                                                             const std::string& id,
                                                             std::chrono::milliseconds wait) {
  auto found = state.outputs.find(id);
  if (found == state.outputs.end()) {
    co_return ApplicationError::recorder(ErrorCode::NotFound, "Cannot find output", id);
  }
  std::unique_ptr<OutputBin> output = std::move(found->second);
  state.outputs.erase(found);
  {
    auto video_pads = co_await state.video_input->pads.lock();
    video_pads->erase(id);
  }
  {
    auto audio_pads = co_await state.audio_input->pads.lock();
    audio_pads->erase(id);
  }

  // The tee pads stop feeding this output; the end of stream then goes into its bin only.
  for (const auto& tee_pad : output->pads) {
    gst_pad_add_probe(tee_pad.pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; },
                      nullptr, nullptr);
  }
  auto eos = watch_eos(*output);
  bool sent = !output->pads.empty();
  for (const auto& tee_pad : output->pads) {
    GstPad* peer = gst_pad_get_peer(tee_pad.pad.get());
    if (!peer) {
      sent = false;
      continue;
    }
    sent = gst_pad_send_event(peer, gst_event_new_eos()) && sent;
    gst_object_unref(peer);
  }
  if (sent) {
    auto waiting = eos.receive_for(wait);
    auto reached = co_await std::move(waiting);
    if (!reached) outputs_log().warn("End of stream did not reach output {} in time", id);
  }
  auto retiring = retire(std::move(output), state.probe);
  co_return co_await std::move(retiring);
}

boost::asio::awaitable<std::vector<RecorderOutput>> finish_recording(
    RecorderState& state, std::chrono::milliseconds wait) {
  std::vector<platform::runtime::OneshotReceiver<bool>> watches;
  for (const auto& entry : state.outputs) watches.push_back(watch_eos(*entry.second));

  platform::log::get("recorder::recorder::inputs::audio")
      .debug("Stopping audio input {}", to_debug(state.audio_input->key));
  gst_element_send_event(state.audio_input->encoder.get(), gst_event_new_eos());
  platform::log::get("recorder::recorder::inputs::video")
      .debug("Stopping video input {}", to_debug(state.video_input->key));
  gst_element_send_event(state.video_input->encoder.get(), gst_event_new_eos());

  auto clock = platform::runtime::steady_clock();
  const auto deadline = clock->now() + wait;
  for (auto& watch : watches) {
    auto waiting = watch.receive_until(deadline, clock);
    auto reached = co_await std::move(waiting);
    if (!reached) state_log().warn("End of stream did not reach every output in time");
  }

  std::vector<RecorderOutput> finished;
  auto taken = std::move(state.outputs);
  state.outputs.clear();
  {
    auto video_pads = co_await state.video_input->pads.lock();
    video_pads->clear();
  }
  {
    auto audio_pads = co_await state.audio_input->pads.lock();
    audio_pads->clear();
  }
  for (auto& entry : taken) {
    entry.second->state = OutputState::Ended;
    auto retiring = retire(std::move(entry.second), state.probe);
    finished.push_back(co_await std::move(retiring));
  }
  co_return finished;
}

boost::asio::awaitable<void> reap_failed_outputs(RecorderState& state) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.failed_outputs->mutex);
    ids.swap(state.failed_outputs->ids);
  }
  for (const auto& failed_id : ids) {
    auto found = state.outputs.find(failed_id);
    if (found == state.outputs.end()) continue;
    outputs_log().error("Output {} failed; removing it", failed_id);
    std::unique_ptr<OutputBin> output = std::move(found->second);
    state.outputs.erase(found);
    {
      auto video_pads = co_await state.video_input->pads.lock();
      video_pads->erase(failed_id);
    }
    {
      auto audio_pads = co_await state.audio_input->pads.lock();
      audio_pads->erase(failed_id);
    }
    ElementRef anchor = ElementRef::share(GST_ELEMENT(output->bin.get()));
    auto job = output->take_teardown();
    output.reset();
    auto torn = run_teardown(failed_id, anchor, std::move(job));
    co_await std::move(torn);
  }
}

}  // namespace recorder
