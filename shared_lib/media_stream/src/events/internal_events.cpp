/*
 * Carries media pipeline news to two audiences: components inside the process, through a broadcast
 * channel, and the app, through named events with JSON bodies. GStreamer bus messages enter at
 * handle_pipeline_message; errors and warnings become internal events and go through send, while
 * level messages become audio levels that go straight to the app. App events pass through
 * emit_checked, which tests the name before the sink sees it. Failed sends are logged rather than
 * passed back to the message handler, so a missing subscriber or a refused event does not
 * interrupt the handling of later messages.
 */
#include "shared_lib/media_stream/events/internal_events.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "platform/shell/event_name.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::media_stream::events::internal_events {

namespace {

namespace debug = ::shared_lib::utils::debug;

spdlog::logger& logger() {
  return platform::log::get("shared_lib::media_stream::events::internal_events");
}

// Bounds for text parsed by read_app_event: 1 << 20 is 1,048,576 bytes, with nesting down to 128
// levels. Events written by app_event_text are not measured against them.
constexpr std::size_t kReadLimitBytes = std::size_t{1} << 20;
constexpr std::size_t kReadDepth = 128;

// The name is tested before the sink, so an invalid name is an error even when app is null. With a
// valid name and no sink the event is dropped and counts as success, which lets callers run
// without an app.
Result<void> emit_checked(studio::EventSink* app, std::string_view name, std::string body) {
  if (!platform::shell::is_valid_event_name(name)) {
    return errors::ApplicationError::generic(
        errors::ErrorCode::InvalidType, "invalid event name: " + std::string(name));
  }
  if (!app) return {};
  return app->emit(name, std::move(body));
}

void render_ids(debug::Formatter& f, const std::set<std::string>& ids) {
  f.debug_set().entries(ids).finish();
}

// Errors and warnings differ only in the type name and the label of the last field. The record is
// shown by its message alone, so its domain and code do not appear in the text.
template <class Event>
std::string render_pipeline_event(std::string_view type, std::string_view last_field,
                                  const Event& event, const ErrorRecord& record) {
  std::string out;
  debug::Formatter f(out, false);
  f.debug_struct(type)
      .field_with("source_ids", [&](debug::Formatter& g) { render_ids(g, event.source_ids); })
      .field("pipeline", event.pipeline.name())
      .field(last_field, record.message)
      .finish();
  return out;
}

// Handles are printed as "..", and the flags say which of them the event type has:
// RemoveTextureStream passes false twice and prints just its key.
void render_track_event(debug::Formatter& f, std::string_view type, const MediaTrackKey& key,
                        bool texture, bool device) {
  auto s = f.debug_struct(type);
  s.field("key", key);
  if (texture) s.field_with("texture", [](debug::Formatter& g) { g.write(".."); });
  if (device) s.field_with("device", [](debug::Formatter& g) { g.write(".."); });
  s.finish();
}

// Reads a level field: a GValueArray (or GstValueArray/List) of doubles, normalised. None when
// the field is missing, of another type, or holds anything but doubles.
std::optional<std::vector<double>> level_values(const GstStructure* structure, const char* name) {
  const GValue* value = gst_structure_get_value(structure, name);
  if (!value) return std::nullopt;
  std::vector<double> values;
  // Appends one entry and tells whether it was a double. The loops below give up on the first
  // false, so a partly filled list never leaves the function. An empty container, by contrast,
  // yields an empty vector and not nullopt.
  auto take = [&values](const GValue* entry) {
    if (!entry || !G_VALUE_HOLDS_DOUBLE(entry)) return false;
    values.push_back(normalise_level(g_value_get_double(entry)));
    return true;
  };
  if (GST_VALUE_HOLDS_ARRAY(value)) {
    for (guint i = 0; i < gst_value_array_get_size(value); ++i)
      if (!take(gst_value_array_get_value(value, i))) return std::nullopt;
    return values;
  }
  if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i)
      if (!take(gst_value_list_get_value(value, i))) return std::nullopt;
    return values;
  }
  // GLib marks GValueArray as deprecated, yet level messages can still carry one. The macros
  // silence the compiler's warnings for this branch.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(value, g_value_array_get_type())) {
    // A boxed value may hold a null pointer, which is treated like a missing field.
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(value));
    if (!array) return std::nullopt;
    for (guint i = 0; i < array->n_values; ++i)
      if (!take(g_value_array_get_nth(array, i))) return std::nullopt;
    return values;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::nullopt;
}

// At most one warning per pipeline every ten seconds: a broken level source posts every 35 ms.
bool should_warn_malformed(const std::string& pipeline) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  // Keeps the table from growing with every pipeline name ever seen. Once it holds 257 names the
  // next call empties it, at the price that a pipeline which has just warned may warn again before
  // its ten seconds are over.
  if (last.size() > 256) last.clear();
  // A name not seen before is inserted and may warn at once. For a known name the stored time
  // moves only when a warning is allowed: after one at 0 s, a call at 9 s is refused and leaves
  // the time alone, and a call at 10 s passes.
  auto [it, inserted] = last.try_emplace(pipeline, now);
  if (!inserted && now - it->second < std::chrono::seconds(10)) return false;
  it->second = now;
  return true;
}

void handle_level(const MediaStreamEmitter& emitter,
                  const gst::pipeline::WeakGstreamerPipeline& pipeline,
                  const std::set<std::string>& source_ids, GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (!source || !GST_IS_ELEMENT(source)) return;
  const gchar* name = GST_OBJECT_NAME(source);
  // With position 0, rfind tests the prefix only: "level0" passes, "mylevel" does not. Other
  // elements post element messages too, and without this test they would end up in the malformed
  // warning below.
  if (!name || std::string_view(name).rfind("level", 0) != 0) return;
  const GstStructure* structure = gst_message_get_structure(message);
  if (!structure || source_ids.empty()) return;
  auto rms = level_values(structure, "rms");
  auto peak = level_values(structure, "peak");
  auto decay = level_values(structure, "decay");
  // The three lists are needed together, so one unreadable field drops the whole message for all
  // source ids.
  if (!rms || !peak || !decay) {
    if (should_warn_malformed(pipeline.name())) {
      logger().warn("Skipping level message without rms, peak and decay doubles from {} in {}",
                    name, pipeline.name());
    }
    return;
  }
  for (const auto& id : source_ids) {
    // Each id gets its own copy of the lists. The per-source event must go first, because the
    // app-wide one moves level away. If the first fails, that is logged and neither the second nor
    // the remaining ids are held back.
    AudioLevel level{*rms, *peak, *decay, id};
    if (auto sent = emit_source_audio_level(emitter.app(), level); !sent) {
      errors::log_error(logger(), spdlog::level::err, "failed level event",
                        "Failed to send source audio level event for " + platform::log::peer_text(id, 64),
                        sent.error());
    }
    emit_app_media_stream_event(emitter.app(), AppMediaStreamEvent(std::move(level)));
  }
}

}  // namespace

// Copies the strings, so the caller may free the GError as soon as this returns. A null error
// gives a default record, and a domain without a name or a missing message becomes an empty
// string.
ErrorRecord ErrorRecord::from(const GError* error) {
  if (!error) return {};
  const char* domain = g_quark_to_string(error->domain);
  return ErrorRecord{domain ? domain : "", error->code, error->message ? error->message : ""};
}

std::string render(const PipelineErrorEvent& event) {
  return render_pipeline_event("PipelineErrorEvent", "error", event, event.error);
}

std::string render(const PipelineWarningEvent& event) {
  return render_pipeline_event("PipelineWarningEvent", "warning", event, event.warning);
}

std::string render(const InternalMediaStreamEvent& event) {
  std::string out;
  debug::Formatter f(out, false);
  // Wraps a body in a tuple named after the event's kind. That name need not match the struct
  // inside: an InternalFileUpdateEvent prints within FileUpdated.
  auto payload = [&](std::string_view kind, auto&& body) {
    f.debug_tuple(kind).field_with(body).finish();
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, VideoTextureUpdatedEvent>) {
          payload("VideoTextureUpdated", [&](debug::Formatter& g) {
            g.debug_struct("VideoTextureUpdatedEvent").field("key", e.key).finish();
          });
        } else if constexpr (std::is_same_v<E, CreateTextureStream>) {
          payload("CreateTextureStream", [&](debug::Formatter& g) {
            g.debug_struct("CreateTextureStream")
                .field("key", e.key)
                .field("stream_id", e.stream_id)
                .field("need_publishing", e.need_publishing)
                .field_with("texture", [](debug::Formatter& h) { h.write(".."); })
                .field_with("device", [](debug::Formatter& h) { h.write(".."); })
                .field_with("queue", [](debug::Formatter& h) { h.write(".."); })
                .finish();
          });
        } else if constexpr (std::is_same_v<E, UpdateTextureStream>) {
          payload("UpdateTextureStream", [&](debug::Formatter& g) {
            render_track_event(g, "UpdateTextureStream", e.key, true, true);
          });
        } else if constexpr (std::is_same_v<E, RemoveTextureStream>) {
          payload("RemoveTextureStream", [&](debug::Formatter& g) {
            render_track_event(g, "RemoveTextureStream", e.key, false, false);
          });
        } else if constexpr (std::is_same_v<E, InternalFileUpdateEvent>) {
          payload("FileUpdated", [&](debug::Formatter& g) {
            g.debug_struct("InternalFileUpdateEvent")
                .field("media_stream_key", e.media_stream_key)
                .field("position_ms", e.position_ms)
                .field_with("state", [&](debug::Formatter& h) { h.write(gst::demuxer::name(e.state)); })
                .finish();
          });
        } else if constexpr (std::is_same_v<E, SceneChangedEvent>) {
          payload("SceneChanged", [&](debug::Formatter& g) {
            g.debug_struct("SceneChangedEvent")
                .field("deactivated", e.deactivated)
                .field("activated", e.activated)
                .finish();
          });
        } else if constexpr (std::is_same_v<E, NodeActivationEvent>) {
          payload("NodeActivation", [&](debug::Formatter& g) {
            g.debug_struct("NodeActivationEvent").field("node", e.node).field("source", e.source).finish();
          });
        } else if constexpr (std::is_same_v<E, PipelineErrorEvent>) {
          payload("PipelineError", [&](debug::Formatter& g) { g.write(render(e)); });
        } else {
          // Takes whatever the branches above have not claimed, so a new alternative in the
          // variant needs a branch of its own before this one, or it would be labelled
          // PipelineWarning.
          payload("PipelineWarning", [&](debug::Formatter& g) { g.write(render(e)); });
        }
      },
      event);
  return out;
}

MediaStreamEmitter::MediaStreamEmitter(std::shared_ptr<studio::EventSink> app)
    // The receiving end made with the channel goes at once: components subscribe themselves.
    : app_(std::move(app)),
      sender_(platform::runtime::broadcast<InternalMediaStreamEvent>(kBroadcastCapacity).first) {}

void send(const MediaStreamEmitter& emitter, InternalMediaStreamEvent event) {
  // Counting first allows the whole event to be logged while it is still here. The send below
  // moves it away, so the second log line can show only "..".
  if (emitter.sender_.receiver_count() == 0) {
    logger().error("Failed to send internal media stream event: SendError({})", render(event));
    return;
  }
  if (emitter.sender_.send(std::move(event)) == 0) {
    // The last subscriber went between the count and the send.
    logger().error("Failed to send internal media stream event: SendError(..)");
  }
}

// Maps -60 to 0 dB onto 0 to 1. For example, -30 gives (-30 + 60) / 60 = 0.5, -90 is clamped to
// -60 and gives 0, and +6 is clamped to 0 and gives 1. Minus infinity clamps to 0 as well; NaN is
// caught first, since min and max cannot order it.
double normalise_level(double db) {
  if (std::isnan(db)) return 0.0;
  return (std::min(std::max(db, -60.0), 0.0) + 60.0) / 60.0;
}

std::string app_event_text(const AppMediaStreamEvent& event) {
  std::string out;
  out.reserve(128);
  platform::json::append_text(out, event);
  return out;
}

platform::json::Result<AppMediaStreamEvent> read_app_event(std::string_view text) {
  return platform::json::from_text<AppMediaStreamEvent>(
      text, platform::json::Limits{.max_size = kReadLimitBytes, .max_depth = kReadDepth});
}

// Returns nothing, so a failure has to be logged here or it would be lost.
void emit_app_media_stream_event(studio::EventSink* app, const AppMediaStreamEvent& event) {
  if (auto sent = emit_checked(app, kAppEventName, app_event_text(event)); !sent) {
    errors::log_error(logger(), spdlog::level::err, "failed app event", "Failed to send app media stream event",
                      sent.error());
  }
}

std::string random_change_key() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread seeds its own generator once, on its first call, so threads share no state and
  // need no lock.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  // The alphabet has 62 characters, at indexes 0 to 61. A wider range would reach the array's
  // terminating zero.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string key(24, ' ');
  for (char& c : key) c = kAlphabet[pick(generator)];
  return key;
}

std::function<void(const media_types::VideoTextureKey&, std::uint32_t, std::uint32_t)> source_resized_events(
    std::shared_ptr<const MediaStreamEmitter> emitter) {
  // Without an emitter the result is an empty function, which throws std::bad_function_call when
  // called, so callers must test it first. Otherwise the callback shares ownership of the emitter
  // and keeps it alive.
  if (!emitter) return {};
  return [emitter = std::move(emitter)](const media_types::VideoTextureKey& key, std::uint32_t width,
                                        std::uint32_t height) {
    // A fresh key goes with each call, so two updates for the same texture at the same size still
    // differ.
    emit_app_media_stream_event(emitter->app(), SourceTextureUpdate{key, random_change_key(), width, height});
  };
}

void emit_position_update(const FileSourcePlaybackUpdateEvent& update, studio::EventSink* app) {
  auto& lg = platform::log::get("shared_lib::media_stream::events::internal_events::file_update");
  // Built once and copied for each id. A position of 1500 gives {"positionMs":1500}; the only
  // value is a number, so nothing needs escaping. A failure for one id is logged and the loop goes
  // on to the next.
  const std::string body = "{\"positionMs\":" + std::to_string(update.position_ms) + "}";
  for (const auto& id : update.source_ids) {
    if (auto sent = emit_checked(app, "file-source-position-update::" + id, body); !sent) {
      errors::log_error(lg, spdlog::level::err, "failed position event", "Error emitting file position update event",
                        sent.error());
    }
  }
}

// The source id becomes part of the event name, so an id with characters that names do not allow
// comes back as an error from emit_checked. Logging is left to the caller.
Result<void> emit_source_audio_level(studio::EventSink* app, const AudioLevel& level) {
  return emit_checked(app, "audio_level::" + level.source_id, platform::json::to_text(level));
}

// The message is only borrowed: nothing here releases it, and whatever must outlast the call is
// copied into the event.
void handle_pipeline_message(const MediaStreamEmitter& emitter,
                             const gst::pipeline::WeakGstreamerPipeline& pipeline,
                             const std::set<std::string>& source_ids, GstMessage* message) {
  auto& lg = logger();
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      // Parsing hands over a newly allocated GError. The record copies its text first, and only
      // then is it freed. The debug text is not asked for.
      gst_message_parse_error(message, &error, nullptr);
      PipelineErrorEvent event{source_ids, pipeline, ErrorRecord::from(error)};
      if (error) g_error_free(error);
      // Rendering builds a string, so it is skipped when the level is off. It has to come before
      // send, which moves the event away.
      if (lg.should_log(spdlog::level::err)) {
        lg.error("Pipeline error: {} - {}", pipeline.name(), render(event));
      }
      send(emitter, std::move(event));
      break;
    }
    case GST_MESSAGE_WARNING: {
      GError* warning = nullptr;
      gst_message_parse_warning(message, &warning, nullptr);
      PipelineWarningEvent event{source_ids, pipeline, ErrorRecord::from(warning)};
      if (warning) g_error_free(warning);
      if (lg.should_log(spdlog::level::warn)) {
        lg.warn("Pipeline warning: {} - {}", pipeline.name(), render(event));
      }
      send(emitter, std::move(event));
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Elements inside the pipeline post their own state changes too. Only those of the pipeline
      // itself are logged, and the message is not even parsed unless debug logging is on.
      if (!GST_IS_PIPELINE(GST_MESSAGE_SRC(message)) || !lg.should_log(spdlog::level::debug)) break;
      GstState old_state, new_state;
      gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      lg.debug("Pipeline {}: State changed from {} to {}", pipeline.name(),
               gst::pipeline::state_name(old_state), gst::pipeline::state_name(new_state));
      break;
    }
    case GST_MESSAGE_ELEMENT:
      handle_level(emitter, pipeline, source_ids, message);
      break;
    default:
      break;
  }
}

}  // namespace shared_lib::media_stream::events::internal_events
