// Outputs: validation, linking a new output to the tees, taking outputs out and finishing
// them.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <utility>

#include "clean_start.hpp"
#include "entry_pad.hpp"
#include "gst_build.hpp"
#include "offset_bin.hpp"
#include "output_builders.hpp"
#include "shared_lib/errors/report.hpp"
#include "teardown.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "recorder/recorder_state.hpp"
#include "shared_lib/errors/one_shot.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/gst/video/settings.hpp"
#include "shared_lib/utils/debug.hpp"

namespace recorder {

namespace gst = shared_lib::gst;
using gst::BinRef;
using gst::ElementRef;
using gst::PadRef;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::utils::debug::to_debug;
using detail::CleanStart;
using detail::OutputElements;

namespace {

constexpr std::string_view kOutputsTarget = "recorder::recorder::outputs";
constexpr std::string_view kStateTarget = "recorder::recorder::recorder_state";
// Both limits count bytes, as size() does, so an id or URL holding multi-byte UTF-8 characters
// reaches them with fewer characters.
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxUrlBytes = 2048;

spdlog::logger& outputs_log() { return platform::log::get(kOutputsTarget); }
spdlog::logger& state_log() { return platform::log::get(kStateTarget); }

// ---- Validation ------------------------------------------------------------------------------

bool valid_rtmp_url(std::string_view url) {
  // The checks run from cheap to detailed: length, characters, scheme, then a non-empty host.
  // Port, path and stream key are not looked at, so a URL that passes can still fail to connect.
  if (url.size() > kMaxUrlBytes) return false;
  // The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be
  // negative and fail the test below, which refuses only spaces, control characters and DEL.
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
  // The last '@' is the one that counts, so an '@' inside the password stays with the user part.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host is kept up to its ']', because its own colons must not be taken for
    // the port: "[::1]:1935" gives "[::1]". Without a ']' the host becomes empty and the URL is
    // refused.
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    // With no ':' the whole authority is the host. ":1935" leaves an empty host, which the return
    // below refuses.
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

// Returns the first rule broken. Kinds other than Rtmp and File have only their id checked.
Result<void> validate_output(const OutputKind& kind, const std::string& id) {
  if (id.empty() || id.size() > kMaxIdBytes) {
    // The id goes into the error cut to the limit, so an oversized one is not carried along in
    // full.
    return ApplicationError::recorder(ErrorCode::InvalidType, "Invalid output id",
                                      id.substr(0, kMaxIdBytes));
  }
  if (const auto* rtmp = std::get_if<output_kind::Rtmp>(&kind)) {
    if (!valid_rtmp_url(rtmp->url)) {
      return ApplicationError::recorder(ErrorCode::InvalidType, "Invalid RTMP URL", id);
    }
  } else if (const auto* file = std::get_if<output_kind::File>(&kind)) {
    // The name has to be a single path component, so that joining it to the directory cannot lead
    // out of that directory. A NUL is refused in both parts because C calls such as lstat would
    // stop reading there and see a shorter path.
    if (file->filename.empty() || file->filename == "." || file->filename == ".." ||
        file->filename.find('/') != std::string::npos ||
        file->filename.find('\0') != std::string::npos ||
        file->path.find('\0') != std::string::npos) {
      return ApplicationError::recorder(ErrorCode::InvalidType, "Invalid file name", id);
    }
    // The error_code overload does not throw: a path that cannot be examined gives false and is
    // refused like a missing directory.
    std::error_code ec;
    if (!std::filesystem::is_directory(file->path, ec)) {
      return ApplicationError::recorder(ErrorCode::Error, "Directory does not exist", id);
    }
  }
  return {};
}

bool file_exists(const std::string& location) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as an existing file even when its
  // target is gone. A call that fails counts as no file.
  return ::lstat(location.c_str(), &st) == 0;
}

// "name (N).ext" for the first N from 1 that names no file.
std::string next_free_name(const output_kind::File& file) {
  std::string stem = file.filename;
  std::string ext;
  // The extension starts at the last dot: "take.mp4" becomes "take (1).mp4" and "a.tar.gz" becomes
  // "a.tar (1).gz". A dot in first place is part of the name, so ".hidden" becomes ".hidden (1)".
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) {
    ext = stem.substr(dot);
    stem.resize(dot);
  }
  // The count has no upper bound, and each try costs one lstat. The result is a bare file name,
  // without the directory.
  for (int n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!file_exists(file.path + "/" + candidate)) return candidate;
  }
}

// Notes an output as failed, once, when one of its entry queues runs full: its sink fell the
// whole backlog behind. Only once its sink has taken data: until then the stream is still
// starting (connecting, prerolling, waiting for its first audio), which a slow machine can
// stretch past the backlog; the entry queues keep the rest going meanwhile, and a connection
// that never comes up fails in the sink. Called on streaming threads.
struct StallWatch {
  // The same list the recorder state holds. The watch shares its ownership because the callbacks
  // run on streaming threads and must not reach into the state itself.
  std::shared_ptr<FailedOutputs> failed;
  std::string id;
  std::atomic<bool> started{false};
  // One watch serves both entry queues, so this flag lets just the first overrun of either add the
  // id.
  std::atomic<bool> noted{false};
};

void on_overrun(GstElement*, gpointer data) {
  // The user data is a heap-allocated shared_ptr, hence the double dereference. Each callback
  // registration owns one of its own, so the watch lives until the last of them is dropped.
  auto& watch = **static_cast<std::shared_ptr<StallWatch>*>(data);
  // The order matters: started is tested first, so an overrun during start-up does not use up
  // noted. The exchange is atomic, so when both queues overrun at once a single thread gets past
  // it.
  if (!watch.started || watch.noted.exchange(true)) return;
  outputs_log().error("Output {} fell {} s behind; removing it", watch.id,
                      detail::kStreamBacklog / GST_SECOND);
  // Only the id is left here. The bin stays untouched, since it cannot be torn down from one of
  // its own streaming threads; take_failed_outputs collects the id later.
  std::lock_guard lock(watch.failed->mutex);
  watch.failed->ids.push_back(watch.id);
}

GstPadProbeReturn on_sink_data(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<StallWatch>*>(data))->started = true;
  // The first buffer says all there is to know. Removing the probe also runs its destroy callback,
  // which drops this registration's hold on the watch.
  return GST_PAD_PROBE_REMOVE;
}

void watch_started(const std::shared_ptr<StallWatch>& watch, GstElement* sink) {
  // A sink without a static pad named "sink" gets no probe. Its watch then stays unstarted and its
  // overruns are ignored.
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return;
  // The mask covers buffers only, so events that come ahead of the data, such as caps or segment,
  // do not count as a start.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_data,
                    new std::shared_ptr<StallWatch>(watch),
                    [](gpointer data) { delete static_cast<std::shared_ptr<StallWatch>*>(data); });
  gst_object_unref(pad);
}

void watch_stall(const std::shared_ptr<StallWatch>& watch, GstElement* entry) {
  // The long form of connect is used for its destroy callback, which frees the shared_ptr when the
  // handler is disconnected or the queue is finalized.
  g_signal_connect_data(entry, "overrun", G_CALLBACK(on_overrun),
                        new std::shared_ptr<StallWatch>(watch),
                        [](gpointer data, GClosure*) {
                          delete static_cast<std::shared_ptr<StallWatch>*>(data);
                        },
                        GConnectFlags(0));
}

// Shared with the multiqueue's pad-added handler.
struct PadAddedData {
  // Takes over one reference to each caps and gives it back in the destructor. A copy would
  // release them twice, so copying is deleted.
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
  // A multiqueue names its source pad after the sink pad it belongs to, so "sink_0" and "sink_1"
  // requested in link_input come out here as "src_0" for video and "src_1" for audio. The signal
  // also fires for the sink pads, which the name test passes over.
  const std::string name = gst::object_name(pad);
  const bool video = name == "src_0";
  if (!video && name != "src_1") return;
  const char* kind = video ? "video" : "audio";
  auto& slot = video ? data.video : data.audio;
  // The muxer's pad is chosen by caps, which is why the two kinds of stream must be told apart
  // before it is requested.
  auto muxer_pad = gst::utils::compatible_pad(data.muxer.get(), pad,
                                              video ? data.video_caps : data.audio_caps);
  if (!muxer_pad) {
    shared_lib::errors::log_error(outputs_log(), spdlog::level::err, "failed pad request",
                                  fmt::format("Failed to request {} pad", kind), muxer_pad.error());
    // Failures are reported as well as success, so that sync_output_state gets its answer at once
    // instead of running into the time limit.
    slot.send(false);
    return;
  }
  if (auto linked = gst::utils::link_pads(pad, muxer_pad->get()); !linked) {
    shared_lib::errors::log_error(outputs_log(), spdlog::level::err, "failed pad link",
                                  fmt::format("Failed to link {} pad", kind), linked.error());
    slot.send(false);
    return;
  }
  slot.send(true);
}

// Takes over the caller's reference to fallback and returns exactly one owned reference in either
// case. The caps already negotiated on the tee win over those worked out from the settings; they
// are null until the tee has received caps.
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
  // Builds the path from the tee through the entry element and the error-ignoring element into the
  // multiqueue. When the output has no entry queue, entry and ignore are the same element.
  auto requested = shared_lib::gst::video::traits::request_src_pad(input, output.id);
  auto tee_pad = co_await std::move(requested);
  if (!tee_pad) co_return std::move(tee_pad).error();
  // The request can succeed and still hold no pad, so the null case is checked on its own.
  if (!tee_pad->get()) {
    co_return ApplicationError::generic(ErrorCode::NotFound, "Failed to get pad src_%u",
                                        output.id);
  }
  // Recorded before the steps that can still fail, so that the teardown of a half-linked output
  // knows this pad too.
  output.pads.push_back({ElementRef::share(input.tee()), *tee_pad});
  // Put on the tee pad while it is still unlinked, so that it is in place before the first buffer
  // can go through.
  detail::add_clean_start(tee_pad->get(), start, video);
  // Requesting the sink pad makes the multiqueue create the matching source pad and emit pad-added
  // within this call, so on_pad_added has normally run by the time it returns.
  auto mq_pad = gst::utils::request_pad(queue, queue_pad);
  if (!mq_pad) co_return std::move(mq_pad).error();
  GstPad* ignore_src = gst_element_get_static_pad(ignore, "src");
  GstPad* entry_sink = gst_element_get_static_pad(entry, "sink");
  // The inner link is made first: once the tee pad is linked, data can flow at any moment and
  // needs somewhere to go.
  auto inner = gst::utils::link_pads(ignore_src, mq_pad->get());
  bool outer = detail::link_through_entry_pad(tee_pad->get(), GST_ELEMENT(output.bin.get()),
                                              entry_sink);
  gst_object_unref(ignore_src);
  gst_object_unref(entry_sink);
  // Collected before either link result is checked, so that a failed link also leaves its ghost
  // pads where the teardown finds them.
  for (auto& ghost : detail::passage_ghosts(tee_pad->get())) {
    output.passage_ghosts.push_back(std::move(ghost));
  }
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
  // The sink is linked behind the muxer first, so the chain downstream is complete when
  // on_pad_added connects the multiqueue to the muxer.
  if (auto linked = gst::utils::link_elements({elements.muxer.get(), elements.sink.get()});
      !linked) {
    co_return std::move(linked).error();
  }
  // The bin follows the pipeline's state before any tee pad is linked to it. Pads of elements that
  // are still down are inactive and would answer the tee's buffers with a flushing error, which
  // can travel upstream.
  if (!gst_element_sync_state_with_parent(GST_ELEMENT(output.bin.get()))) {
    co_return ApplicationError::recorder(ErrorCode::Error, "Failed to set output bin to playing",
                                         output.id);
  }
  lg.info("Output: {} state synced with recorder state", output.id);

  // The signal handler gets only a raw pointer to this, and it lives in the coroutine's frame.
  // Each return after the connect therefore disconnects first; a new early return has to do the
  // same.
  auto data = std::make_unique<PadAddedData>(
      elements.muxer,
      current_or(state.video_input->tee(),
                 shared_lib::gst::video::settings::h264_caps(state.video_settings)),
      current_or(state.audio_input->tee(), gst::media_types::to_aac_caps(state.audio_settings)));
  // Connected before link_input is called, because the pad requests in there are what emit the
  // signal.
  const gulong handler =
      g_signal_connect(elements.queue.get(), "pad-added", G_CALLBACK(on_pad_added), data.get());
  auto disconnect = [&] { g_signal_handler_disconnect(elements.queue.get(), handler); };

  // One clean start is shared by the video and the audio pad, so the two are handled together.
  auto start = detail::make_clean_start(GST_ELEMENT(output.bin.get()));
  // Outputs built without entry queues are entered straight through their error-ignoring elements.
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

  // Two kinds of failure are kept apart here: an error from the wait means that no report came,
  // while a report of false means that on_pad_added ran and could not link. The latter has already
  // logged its cause.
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
  // The front pad is the video one, because the video input was linked first. Swapping the two
  // link_input calls would send this request through the audio tee.
  detail::request_key_unit(output.pads.front().pad.get());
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
  // Marks the teardown as handed over, so the destructor does not run it a second time. Whoever
  // takes the job has to run it.
  released = true;
  // The job holds copies of everything it needs and no pointer to this object, so it may run after
  // the OutputBin is gone.
  return [id = id, pipeline = pipeline, bin = bin, pads = pads, ghosts = passage_ghosts] {
    detail::tear_down(id, pipeline, bin, pads, ghosts);
  };
}

OutputBin::~OutputBin() {
  // Nothing is left to do once a job has been taken, or when there was no bin in the first place.
  if (released || !bin) return;
  auto job = take_teardown();
  // Never block a runtime worker on a bin's state change.
  if (platform::runtime::on_worker_thread() && executor) {
    detail::start_teardown(executor, ElementRef::share(GST_ELEMENT(bin.get())), std::move(job));
    return;
  }
  // Runs in place, and so may block, when the caller is not a runtime worker or when no executor
  // was stored.
  job();
}

// ---- Operations -------------------------------------------------------------------------------------

boost::asio::awaitable<Result<RecorderOutput>> add_output(RecorderState& state, OutputKind kind,
                                                          std::string id, ExistingFile existing) {
  // The caller must have the state to itself for the whole call. Until the output is in the map it
  // belongs to a local unique_ptr, so an early return destroys it and OutputBin's destructor tears
  // down what was built so far.
  auto& lg = state_log();
  if (lg.should_log(spdlog::level::debug)) lg.debug("Adding recording output: {}", to_debug(kind));
  if (state.outputs.contains(id)) {
    co_return ApplicationError::recorder(ErrorCode::NotFound, "Output already exists", id);
  }
  if (auto valid = validate_output(kind, id); !valid) co_return std::move(valid).error();
  if (auto* file = std::get_if<output_kind::File>(&kind)) {
    // The kind may come from the description of an earlier output, as in Recorder::recreate, and a
    // duration measured there does not apply to the new file.
    file->duration_ms.reset();
    if (file_exists(file_location(*file))) {
      if (existing == ExistingFile::Refuse) {
        co_return ApplicationError::recorder(ErrorCode::Error, "File already exists", id);
      }
      // Changed in kind itself, before anything is built, so the bin, its elements and the
      // returned description all agree on the new name.
      file->filename = next_free_name(*file);
    }
  }

  auto output = std::make_unique<OutputBin>(kind, state.pipeline.downgrade(), id,
                                            detail::make_offset_bin("output_muxer::" + id));
  // Kept for the destructor, which needs an executor to move the teardown off a runtime worker.
  output->executor = co_await boost::asio::this_coro::executor;
  auto elements = detail::build_output(kind, id);
  if (!elements) co_return std::move(elements).error();
  auto video_ignore = detail::error_ignore(id + "::video_errorignore");
  if (!video_ignore) co_return std::move(video_ignore).error();
  auto audio_ignore = detail::error_ignore(id + "::audio_errorignore");
  if (!audio_ignore) co_return std::move(audio_ignore).error();
  output->sink = elements->sink;

  if (auto added = gst::utils::add_elements_to_bin(
          output->bin.get(), {elements->queue.get(), elements->muxer.get(), elements->sink.get(),
                              video_ignore->get(), audio_ignore->get()});
      !added) {
    co_return std::move(added).error();
  }
  // The entry queues are used only as a pair. An output without them gets no stall watch either.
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
    // One watch for both queues, so an output that stalls on video and audio together is noted
    // once.
    auto watch = std::make_shared<StallWatch>();
    watch->failed = state.failed_outputs;
    watch->id = id;
    watch_started(watch, elements->sink.get());
    watch_stall(watch, elements->video_entry.get());
    watch_stall(watch, elements->audio_entry.get());
  }
  // The bin joins the pipeline once its elements are inside, and before sync_output_state, which
  // needs the parent's state to copy.
  if (auto added = gst::utils::add_bin_to_pipeline(output->pipeline, output->bin.get()); !added) {
    co_return std::move(added).error();
  }
  auto syncing =
      sync_output_state(state, *output, *elements, video_ignore->get(), audio_ignore->get());
  auto synced = co_await std::move(syncing);
  if (!synced) {
    // The pads go with the torn-down output; their map entries too.
    {
      // Each map is locked in a scope of its own, so the video lock is released before the audio
      // lock is awaited.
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
  // The output enters the map only after both inputs are linked, so a failed attempt leaves
  // nothing there to list or remove. The description is taken before this move empties the
  // pointer.
  state.outputs.emplace(id, std::move(output));
  if (lg.should_log(spdlog::level::info)) {
    lg.info("Added recording output: {}", to_debug(described));
  }
  co_return described;
}

namespace {

// Takes the output of that id out of the state: its tee pads' map entries go too.
boost::asio::awaitable<std::unique_ptr<OutputBin>> take_out(RecorderState& state,
                                                            const std::string& id) {
  auto found = state.outputs.find(id);
  if (found == state.outputs.end()) co_return nullptr;
  std::unique_ptr<OutputBin> output = std::move(found->second);
  // The entry is erased before the first co_await, so the iterator is not used across a
  // suspension. The tee pads are still linked when the output is returned; detaching them is up to
  // the caller.
  state.outputs.erase(found);
  {
    auto video_pads = co_await state.video_input->pads.lock();
    video_pads->erase(id);
  }
  {
    auto audio_pads = co_await state.audio_input->pads.lock();
    audio_pads->erase(id);
  }
  co_return output;
}

}  // namespace

TakenOutput::TakenOutput(std::unique_ptr<OutputBin> output_in,
                         platform::runtime::OneshotReceiver<bool> eos_in, bool eos_sent_in,
                         std::shared_ptr<gst::utils::FileProbe> probe_in)
    : output(std::move(output_in)),
      eos(std::move(eos_in)),
      eos_sent(eos_sent_in),
      probe(std::move(probe_in)) {}
TakenOutput::TakenOutput(TakenOutput&&) noexcept = default;
TakenOutput::~TakenOutput() = default;

boost::asio::awaitable<Result<TakenOutput>> take_output(RecorderState& state,
                                                        const std::string& id) {
  auto taking = take_out(state, id);
  std::unique_ptr<OutputBin> output = co_await std::move(taking);
  if (!output) {
    co_return ApplicationError::recorder(ErrorCode::NotFound, "Cannot find output", id);
  }
  // Detached before the end of stream goes in, the tee pads pass the bin nothing after it (see
  // detach_tee_pads): a push already in the bin holds its entry pad's stream lock, so the end of
  // stream comes after it; one that reaches the bin later is refused there, which the tee,
  // seeing its pad released, takes as "not linked". The end of stream goes into the bin only.
  const std::size_t linked = output->pads.size();
  auto entries = detail::detach_tee_pads(std::exchange(output->pads, {}));
  // The watch has to be in place before the events are sent, or a quick end of stream could pass
  // unseen.
  auto eos = detail::watch_eos(*output);
  // True only if every linked pad gave an entry pad: with 2 linked and 1 entry it is false, and so
  // it is with none linked. A muxer waits for all its inputs to end, so a partial end of stream
  // would not finish the output.
  bool sent = !entries.empty() && entries.size() == linked;
  for (const auto& entry : entries) {
    // The send stands on the left of &&, so the remaining pads get their event even after one has
    // failed.
    sent = gst_pad_send_event(entry.get(), gst_event_new_eos()) && sent;
  }
  co_return TakenOutput(std::move(output), std::move(eos), sent, state.probe);
}

boost::asio::awaitable<RecorderOutput> finish_output(TakenOutput taken,
                                                     std::chrono::milliseconds wait) {
  // Without a complete end of stream there is nothing to wait for, so the output goes straight to
  // being retired.
  if (taken.eos_sent) {
    // own bound: the output's drain limit, past which the output is dropped unfinished
    auto waiting = taken.eos.receive_for(wait);
    auto reached = co_await std::move(waiting);
    // Running out of time is only logged. The output is retired all the same and its description
    // still returned.
    if (!reached) {
      outputs_log().warn("End of stream did not reach output {} in time", taken.output->id);
    }
  }
  auto retiring = detail::retire(std::move(taken.output), std::move(taken.probe));
  co_return co_await std::move(retiring);
}

boost::asio::awaitable<Result<RecorderOutput>> remove_output(RecorderState& state,
                                                             const std::string& id,
                                                             std::chrono::milliseconds wait) {
  // Both halves in one call, so a caller holding the state's lock holds it through the wait as
  // well. Recorder::remove_output calls the halves itself to avoid that.
  auto taking = take_output(state, id);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::move(taken).error();
  auto finishing = finish_output(std::move(*taken), wait);
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<std::vector<TakenOutput>> take_recording(RecorderState& state) {
  // Watched before the end of stream goes in, so that none is missed.
  std::vector<TakenOutput> taken;
  for (auto& entry : state.outputs) {
    auto eos = detail::watch_eos(*entry.second);
    entry.second->state = OutputState::Ended;
    // eos_sent is set ahead of the sending below, so that finish_output waits for the watch. The
    // move leaves null pointers in the map, but no co_await comes before the clear, so this
    // coroutine does not give way with them in place.
    taken.emplace_back(std::move(entry.second), std::move(eos), true, state.probe);
  }
  state.outputs.clear();
  {
    auto video_pads = co_await state.video_input->pads.lock();
    video_pads->clear();
  }
  {
    auto audio_pads = co_await state.audio_input->pads.lock();
    audio_pads->clear();
  }

  // The end of stream goes in on GStreamer's threads: sending it waits for the encoder's stream
  // lock, which a streaming thread blocked by a stalled output holds until the pipeline stops.
  // Each output's watch gives up at its deadline either way.
  auto send_eos = [](GstElement* encoder) { gst_element_send_event(encoder, gst_event_new_eos()); };
  platform::log::get("recorder::recorder::inputs::audio")
      .debug("Stopping audio input {}", to_debug(state.audio_input->key));
  // The end of stream goes in at the encoders and reaches every output through the tees. That is
  // why the tee pads stay linked here, whereas take_output detaches them for a single output.
  gst::call_async_detached(state.audio_input->encoder, send_eos);
  platform::log::get("recorder::recorder::inputs::video")
      .debug("Stopping video input {}", to_debug(state.video_input->key));
  gst::call_async_detached(state.video_input->encoder, send_eos);
  co_return taken;
}

namespace {

// The outputs of one ending, finished side by side on one strand: each finish mostly waits (for
// its end of stream, for its teardown off the runtime, for the file probe).
struct Ending {
  std::vector<TakenOutput> taken;
  std::vector<RecorderOutput> finished;
  // Counts down without a lock or an atomic because the coroutines that touch it share one strand.
  std::size_t left = 0;
  platform::runtime::CancellationToken done;
};

boost::asio::awaitable<void> finish_one(std::shared_ptr<Ending> ending, std::size_t i,
                                        std::chrono::milliseconds wait) {
  auto finishing = finish_output(std::move(ending->taken[i]), wait);
  // Results go to the slot of their index, so the returned list keeps the order of taken whichever
  // output finishes first.
  ending->finished[i] = co_await std::move(finishing);
  // Counted after the result is stored. With three outputs left goes 3, 2, 1, 0, and the last one
  // to finish wakes finish_all.
  if (--ending->left == 0) ending->done.cancel();
}

boost::asio::awaitable<void> finish_all(std::shared_ptr<Ending> ending,
                                        std::chrono::milliseconds wait) {
  // This is the strand finish_outputs started the coroutine on, so the children spawned below
  // share it.
  auto strand = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < ending->taken.size(); ++i) {
    // Nobody awaits these directly. Each holds the shared Ending, which keeps its slots alive
    // until it is done.
    boost::asio::co_spawn(strand, finish_one(ending, i, wait), boost::asio::detached);
  }
  co_await ending->done.cancelled();
}

}  // namespace

boost::asio::awaitable<std::vector<RecorderOutput>> finish_outputs(std::vector<TakenOutput> taken,
                                                                   std::chrono::milliseconds wait) {
  // Needed as more than a shortcut: with no outputs nothing would count left down, and finish_all
  // would wait forever.
  if (taken.empty()) co_return std::vector<RecorderOutput>{};
  auto ending = std::make_shared<Ending>();
  ending->left = taken.size();
  // Sized before anything is spawned, so that writing one slot does not move the others.
  ending->finished.resize(taken.size());
  ending->taken = std::move(taken);
  // The runtime may run on several threads. The strand lets one of the coroutines run at a time,
  // while their waits still overlap.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto finishing = boost::asio::co_spawn(strand, finish_all(ending, wait), boost::asio::use_awaitable);
  co_await std::move(finishing);
  co_return std::move(ending->finished);
}

boost::asio::awaitable<std::vector<std::unique_ptr<OutputBin>>> take_failed_outputs(
    RecorderState& state) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.failed_outputs->mutex);
    // The swap keeps the mutex for a moment only, since streaming threads take it in on_overrun,
    // and releases it before the first co_await.
    ids.swap(state.failed_outputs->ids);
  }
  std::vector<std::unique_ptr<OutputBin>> taken;
  for (const auto& failed_id : ids) {
    auto taking = take_out(state, failed_id);
    std::unique_ptr<OutputBin> output = co_await std::move(taking);
    // An output may have been removed by request after its id was noted, and an id listed twice is
    // found only once. Both cases are passed over.
    if (!output) continue;
    outputs_log().error("Output {} failed; removing it", failed_id);
    taken.push_back(std::move(output));
  }
  co_return taken;
}

boost::asio::awaitable<void> tear_down_outputs(std::vector<std::unique_ptr<OutputBin>> outputs) {
  for (auto& output : outputs) {
    // The id and the bin are held separately because the output is destroyed before its teardown
    // runs.
    const std::string failed_id = output->id;
    ElementRef anchor = ElementRef::share(GST_ELEMENT(output->bin.get()));
    // Taken before the reset, so the destructor finds the output released and does not start a
    // teardown of its own.
    auto job = output->take_teardown();
    output.reset();
    auto torn = detail::run_teardown(failed_id, anchor, std::move(job));
    // Each teardown is awaited before the next begins, so a slow one delays those after it in the
    // list.
    co_await std::move(torn);
  }
}

}  // namespace recorder
