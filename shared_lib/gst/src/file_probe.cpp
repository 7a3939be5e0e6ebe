/*
 * Reads a media file's streams and duration through GStreamer's discoverer. FileProbe holds one
 * discoverer and makes a blocking call per probe, while get_media_details builds a discoverer for
 * a single call, runs it on a private main loop and gets the answer from on_discovered through a
 * oneshot channel. Both routes end in file_probe::parse_info, which copies the facts out and
 * releases the discoverer's info. Ownership of that info is the main thing to keep straight:
 * whoever holds it must either unref it or pass it to parse_info, not both.
 */
#include "shared_lib/gst/utils/file_probe.hpp"

#include <chrono>
#include <mutex>
#include <numeric>

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"

namespace shared_lib::gst::utils {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::AudioLayout;
using media_types::PixelFormat;
using media_types::SampleFormat;

namespace {

// In nanoseconds, as GstClockTime is; it applies to FileProbe, while get_media_details takes its
// own time-out in milliseconds.
constexpr GstClockTime kProbeTimeout = 2 * GST_SECOND;

// A stream without an id gets the empty string, which then serves as its map key in parse_info.
std::string stream_id(GstDiscovererStreamInfo* info) {
  const gchar* id = gst_discoverer_stream_info_get_stream_id(info);
  return id ? id : "";
}

// Calls `visit` with each structure of the stream's caps, in order.
template <class Visit>
void for_each_structure(GstDiscovererStreamInfo* info, Visit&& visit) {
  // The caps come with a reference of their own, released after the loop. The structures belong to
  // the caps, so a visitor must copy what it wants to keep.
  GstCaps* caps = gst_discoverer_stream_info_get_caps(info);
  if (!caps) return;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) visit(gst_caps_get_structure(caps, i));
  gst_caps_unref(caps);
}

SampleFormat sample_format(std::string_view text) {
  for (auto format : {SampleFormat::S16LE, SampleFormat::S16BE, SampleFormat::S24LE,
                      SampleFormat::F32LE, SampleFormat::F32BE}) {
    if (media_types::format_text(format) == text) return format;
  }
  return SampleFormat::Unknown;
}

// Rate, channels and bitrate come from the discoverer, while codec, layout and sample format are
// read from the caps. When the caps have several structures, the last one with a usable value
// wins.
media_types::AudioSettings audio_settings(GstDiscovererAudioInfo* audio) {
  auto* info = GST_DISCOVERER_STREAM_INFO(audio);
  media_types::AudioSettings settings;
  settings.mimetype = media_types::AudioCodec::Unknown;
  settings.sample_rate = gst_discoverer_audio_info_get_sample_rate(audio);
  settings.channels = gst_discoverer_audio_info_get_channels(audio);
  settings.bitrate = gst_discoverer_audio_info_get_bitrate(audio);
  for_each_structure(info, [&](const GstStructure* s) {
    if (auto codec = media_types::mimetype_from_str(gst_structure_get_name(s))) {
      settings.mimetype = *codec;
    }
    // A missing layout leaves the field as it was, whereas a text that matches neither name sets
    // it to Unknown.
    if (const gchar* layout = gst_structure_get_string(s, "layout")) {
      std::string_view text(layout);
      settings.layout = text == "interleaved"       ? AudioLayout::Interleaved
                        : text == "non-interleaved" ? AudioLayout::NonInterleaved
                                                    : AudioLayout::Unknown;
    }
    if (const gchar* format = gst_structure_get_string(s, "format")) {
      settings.format = sample_format(format);
    }
  });
  settings.stream_id = stream_id(info);
  return settings;
}

media_types::VideoSettings video_settings(GstDiscovererVideoInfo* video) {
  auto* info = GST_DISCOVERER_STREAM_INFO(video);
  media_types::VideoSettings settings;
  settings.width = gst_discoverer_video_info_get_width(video);
  settings.height = gst_discoverer_video_info_get_height(video);
  // Widened to signed 64 bits so that the unsigned getters' values fit and the arithmetic below is
  // signed.
  std::int64_t num = gst_discoverer_video_info_get_framerate_num(video);
  std::int64_t den = gst_discoverer_video_info_get_framerate_denom(video);
  // A zero in either part leaves the frame rate unset and avoids a division by zero. Otherwise the
  // fraction is reduced first: 60000/2002 has the common divisor 2 and becomes 30000/1001, about
  // 29.97.
  if (num != 0 && den != 0) {
    std::int64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (den < 0) {
      num = -num;
      den = -den;
    }
    settings.framerate = double(num) / double(den);
  }
  settings.bitrate = gst_discoverer_video_info_get_bitrate(video);
  for_each_structure(info, [&](const GstStructure* s) {
    if (auto codec = media_types::video_codec_from_caps_name(gst_structure_get_name(s))) {
      settings.mimetype = *codec;
    }
    if (const gchar* format = gst_structure_get_string(s, "format")) {
      // Lowercased so that "BGRA" matches "bgra". The view points into this buffer, so the buffer
      // is freed after the comparisons.
      gchar* lower = g_ascii_strdown(format, -1);
      std::string_view text(lower);
      settings.format = text == "rgba"   ? PixelFormat::Rgba
                        : text == "bgra" ? PixelFormat::Bgra
                                         : PixelFormat::Unknown;
      g_free(lower);
    }
  });
  settings.stream_id = stream_id(info);
  return settings;
}

// Needed before any discoverer is made, so both create and get_media_details call it. Threads that
// arrive during the first call wait until it has finished.
void init_pbutils_once() {
  static std::once_flag once;
  std::call_once(once, [] { gst_pb_utils_init(); });
}

// Shared between `get_media_details` and its "discovered" callback.
struct DiscoveredSlot {
  std::mutex mutex;
  // Emptied by the first callback, so a later one finds no sender and can't send twice.
  std::optional<platform::runtime::OneshotSender<GstDiscovererInfo*>> sender;
  // Holds its own reference, released together with the slot, so the callback can quit the loop as
  // long as the slot exists.
  GMainLoop* loop;
};

}  // namespace

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const MediaProbeData& v) {
  f.debug_struct("MediaProbeData")
      .field("audio_streams", v.audio_streams)
      .field("video_streams", v.video_streams)
      .field("duration", v.duration)
      .finish();
}

// Takes over the caller's reference to `info`, which must not be null and must not be used after
// the call.
MediaProbeData file_probe::parse_info(GstDiscovererInfo* info) {
  MediaProbeData data;
  GstClockTime duration = gst_discoverer_info_get_duration(info);
  // An unknown duration is a special all-ones value, so it is mapped to 0 before dividing. Known
  // ones are cut to whole milliseconds: 2500999999 ns gives 2500.
  data.duration = GST_CLOCK_TIME_IS_VALID(duration) ? duration / GST_MSECOND : 0;
  GList* audio = gst_discoverer_info_get_audio_streams(info);
  for (GList* l = audio; l; l = l->next) {
    auto* stream = GST_DISCOVERER_AUDIO_INFO(l->data);
    // Streams are keyed by id, so a second audio stream with the same id replaces the first. Video
    // streams below follow the same rule.
    data.audio_streams.insert_or_assign(stream_id(GST_DISCOVERER_STREAM_INFO(stream)),
                                        audio_settings(stream));
  }
  // Frees the list along with the references it holds on the stream infos; the settings were
  // copied out before this.
  gst_discoverer_stream_info_list_free(audio);
  GList* video = gst_discoverer_info_get_video_streams(info);
  for (GList* l = video; l; l = l->next) {
    auto* stream = GST_DISCOVERER_VIDEO_INFO(l->data);
    data.video_streams.insert_or_assign(stream_id(GST_DISCOVERER_STREAM_INFO(stream)),
                                        video_settings(stream));
  }
  gst_discoverer_stream_info_list_free(video);
  gst_discoverer_info_unref(info);
  return data;
}

Result<std::shared_ptr<FileProbe>> file_probe::create() {
  init_pbutils_once();
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(kProbeTimeout, &error);
  if (!discoverer) {
    auto source = errors::make_source(error ? error->message : "gst_discoverer_new failed");
    if (error) g_error_free(error);
    return ApplicationError::generic(ErrorCode::Error, "Failed to create file probe", std::nullopt,
                                     std::move(source));
  }
  // The FileProbe now owns the discoverer, and its destructor drops the reference.
  return std::make_shared<FileProbe>(discoverer);
}

FileProbe::~FileProbe() {
  gst_discoverer_stop(discoverer_);
  auto& lg = platform::log::get("shared_lib::gst::utils::file_probe");
  if (lg.should_log(spdlog::level::info)) lg.info("FileProbe stopped and resources released.");
  g_object_unref(discoverer_);
}

// Blocks the calling thread until the discoverer has an answer or kProbeTimeout has passed. It
// expects a URI; file_uri makes one from a path.
Result<MediaProbeData> FileProbe::probe(const std::string& uri) {
  GError* error = nullptr;
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer_, uri.c_str(), &error);
  // An error can come together with an info, so both have to be released here. The message is
  // copied first because it lives inside the error.
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    if (info) gst_discoverer_info_unref(info);
    return ApplicationError::generic(ErrorCode::Error, "Failed to probe file: " + message, uri,
                                     errors::make_source(message));
  }
  // A discovery that ran out of time (or never started) sets no error: its info knows nothing of
  // the file, and read as it is, it would be a file of no streams and no duration.
  const GstDiscovererResult outcome = info ? gst_discoverer_info_get_result(info) : GST_DISCOVERER_ERROR;
  // A null info was counted as GST_DISCOVERER_ERROR, so past this test info is never null.
  // GST_DISCOVERER_MISSING_PLUGINS is not refused when no error was set, while get_media_details
  // turns it into an error.
  if (outcome == GST_DISCOVERER_TIMEOUT || outcome == GST_DISCOVERER_BUSY || outcome == GST_DISCOVERER_URI_INVALID ||
      outcome == GST_DISCOVERER_ERROR) {
    if (info) gst_discoverer_info_unref(info);
    const std::string message = outcome == GST_DISCOVERER_TIMEOUT ? "timed out" : "no result";
    return ApplicationError::generic(ErrorCode::Error, "Failed to probe file: " + message, uri,
                                     errors::make_source(message));
  }
  return file_probe::parse_info(info);
}

Result<std::string> file_uri(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &error);
  if (!uri) {
    std::string message = error ? error->message : "gst_filename_to_uri failed";
    if (error) g_error_free(error);
    return ApplicationError::generic(ErrorCode::Error, "Failed to make a file URI", path,
                                     errors::make_source(message));
  }
  std::string result(uri);
  g_free(uri);
  return result;
}

namespace {

// Runs inside g_main_loop_run in get_media_details, on that same thread.
void on_discovered(GstDiscoverer*, GstDiscovererInfo* info, GError* error, gpointer data) {
  auto* slot = static_cast<DiscoveredSlot*>(data);
  auto& lg = platform::log::get("shared_lib::gst::utils");
  std::lock_guard lock(slot->mutex);
  if (slot->sender) {
    auto sender = std::move(*slot->sender);
    // Moving the sender out leaves the optional engaged, so without the reset a second call would
    // enter this branch again.
    slot->sender.reset();
    bool sent;
    if (error) {
      lg.error("Failed to get media details: {}", error->message);
      sent = sender.send(nullptr);
    } else {
      // The signal only lends its info, so an extra reference travels through the channel and
      // belongs to the receiver.
      sent = sender.send(GST_DISCOVERER_INFO(gst_discoverer_info_ref(info)));
    }
    if (!sent) lg.error("Failed to send media details");
  } else {
    lg.error("Sender already taken");
  }
  // Done on every branch, since get_media_details stays blocked until the loop quits.
  g_main_loop_quit(slot->loop);
}

}  // namespace

// Blocks the calling thread while its private loop runs. The time-out is in milliseconds, 5000 if
// none is given.
Result<MediaProbeData> get_media_details(const std::string& uri,
                                         std::optional<std::uint64_t> timeout_ms) {
  init_pbutils_once();
  const std::uint64_t timeout = timeout_ms.value_or(5000);
  // A context of its own, so that the discoverer's work is dispatched on this thread and not
  // on the main thread's default context.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);

  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(timeout * GST_MSECOND, &error);
  // Each return after this point has to run it once, on this thread, or the context stays pushed
  // as the thread's default. Dropping the discoverer first also releases the signal closure, and
  // with it the slot. The discoverer is null when its creation failed.
  auto cleanup = [&] {
    if (discoverer) g_object_unref(discoverer);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };
  if (!discoverer) {
    std::string message = error ? error->message : "gst_discoverer_new failed";
    if (error) g_error_free(error);
    cleanup();
    return ApplicationError::generic(ErrorCode::Error, message);
  }

  auto [sender, receiver] = platform::runtime::oneshot<GstDiscovererInfo*>();
  // From the connect call on, the signal closure owns the slot and its destroy function deletes
  // it, so this function must not.
  auto* slot = new DiscoveredSlot{{}, std::move(sender), g_main_loop_ref(loop)};
  g_signal_connect_data(discoverer, "discovered", G_CALLBACK(on_discovered), slot,
                        [](gpointer data, GClosure*) {
                          auto* s = static_cast<DiscoveredSlot*>(data);
                          g_main_loop_unref(s->loop);
                          delete s;
                        },
                        GConnectFlags(0));
  // The discoverer attaches to the thread-default context when started, so the push above has to
  // come first, as does connecting the callback.
  gst_discoverer_start(discoverer);
  // This call just queues the URI; the work happens once the loop runs. On failure no callback is
  // due, so running the loop could block for good.
  if (!gst_discoverer_discover_uri_async(discoverer, uri.c_str())) {
    gst_discoverer_stop(discoverer);
    cleanup();
    return ApplicationError::generic(ErrorCode::Error,
                                     "Failed to set URI for probing media details");
  }
  // Bounded by the discoverer's own time-out, after which it reports the URI as timed out.
  g_main_loop_run(loop);

  // No waiting is needed: the callback ran on this thread before the loop returned, so a value
  // that was sent is already there.
  auto received = receiver.try_receive();
  gst_discoverer_stop(discoverer);
  // Wrapped in a lambda so that all its returns lead to the single cleanup below.
  Result<MediaProbeData> result = [&]() -> Result<MediaProbeData> {
    // An empty channel means that nothing was sent before the loop ended. A null value, handled
    // next, means that the callback reported an error.
    if (!received && received.error() == platform::runtime::RecvError::empty) {
      return ApplicationError::generic(ErrorCode::Error, "Timeout while getting media details");
    }
    if (!received || *received == nullptr) {
      return ApplicationError::generic(ErrorCode::Error, "Failed to get media details");
    }
    GstDiscovererInfo* info = *received;
    GstDiscovererResult outcome = gst_discoverer_info_get_result(info);
    // Handled apart from other failures because the info can describe what is missing. Without
    // such details an allocated empty string stands in, so both the concatenation and g_free work
    // in either case.
    if (outcome == GST_DISCOVERER_MISSING_PLUGINS) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      const GstStructure* misc = gst_discoverer_info_get_misc(info);
      G_GNUC_END_IGNORE_DEPRECATIONS
      gchar* text = misc ? gst_structure_to_string(misc) : g_strdup("");
      std::string message = std::string("Missing required plugins to get media details ") + text;
      g_free(text);
      gst_discoverer_info_unref(info);
      return ApplicationError::generic(ErrorCode::Error, message);
    }
    // Anything but a full success is refused, even if some streams were found. This path drops the
    // reference itself because parse_info is not reached.
    if (outcome != GST_DISCOVERER_OK) {
      gst_discoverer_info_unref(info);
      return ApplicationError::generic(ErrorCode::Error, "Failed to get media details");
    }
    MediaProbeData data = file_probe::parse_info(info);
    auto& lg = platform::log::get("shared_lib::gst::utils");
    // Formatting every stream costs work, so it is skipped unless debug logging is on.
    if (lg.should_log(spdlog::level::debug)) {
      std::string text;
      ::shared_lib::utils::debug::Formatter f(text, false);
      debug_fmt(f, data);
      lg.debug("Media probe data: {}", text);
    }
    return data;
  }();
  // The result holds copies by now, so nothing in it depends on the discoverer or the loop.
  cleanup();
  return result;
}

}  // namespace shared_lib::gst::utils
