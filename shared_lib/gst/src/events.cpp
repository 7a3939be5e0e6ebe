/*
 * Turns GStreamer bus messages into typed events and builds the text forms of track and stream
 * keys. MediaStreamEmitter::handle_pipeline_message picks a message apart, copies what it needs
 * and passes the result to send, which puts it on a broadcast channel. Audio levels also go to the
 * app sink when one is set. Delivery failures on either route are logged and not returned, so the
 * caller gets no sign of them.
 */
#include "shared_lib/gst/events.hpp"

#include <array>

#include "platform/log/log.hpp"

namespace shared_lib::gst::events {

namespace {

// The names must stand in the order of the enum's values, since the value is the index. A value
// out of range takes the last name: with five names, 9 gives names[4]. A negative value becomes a
// huge index and ends there too.
template <std::size_t N, class Enum>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum v) {
  auto index = static_cast<std::size_t>(v);
  return index < N ? names[index] : names[N - 1];
}

spdlog::logger& events_logger() {
  return platform::log::get("shared_lib::media_stream::events::internal_events");
}

// The values of a list field of a "level" message (a GValueArray of doubles).
std::vector<double> level_values(const GstStructure* structure, const char* field) {
  std::vector<double> values;
  const GValue* value = gst_structure_get_value(structure, field);
  // A missing field gives an empty vector, not an error, so the three vectors of one message can
  // differ in length.
  if (!value) return values;
  // GStreamer's own list and array types are accepted too. Entries that are not doubles are
  // skipped, which moves later values to lower positions.
  if (GST_VALUE_HOLDS_LIST(value) || GST_VALUE_HOLDS_ARRAY(value)) {
    guint size = GST_VALUE_HOLDS_LIST(value) ? gst_value_list_get_size(value)
                                             : gst_value_array_get_size(value);
    for (guint i = 0; i < size; ++i) {
      const GValue* entry = GST_VALUE_HOLDS_LIST(value) ? gst_value_list_get_value(value, i)
                                                        : gst_value_array_get_value(value, i);
      if (G_VALUE_HOLDS_DOUBLE(entry)) values.push_back(g_value_get_double(entry));
    }
    return values;
  }
  // GValueArray is deprecated in GLib, hence the silenced warnings. The boxed pointer may be null,
  // which the loop condition checks before reading n_values.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(value, g_value_array_get_type())) {
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(value));
    for (guint i = 0; array && i < array->n_values; ++i) {
      const GValue* entry = g_value_array_get_nth(array, i);
      if (G_VALUE_HOLDS_DOUBLE(entry)) values.push_back(g_value_get_double(entry));
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return values;
}

}  // namespace

std::string_view name(MediaTrackKind v) {
  static constexpr std::array<std::string_view, 5> names{"Audio", "Video", "AudioVideo", "Image",
                                                         "None"};
  return lookup(names, v);
}

std::string_view name(MediaStreamSourceType v) {
  static constexpr std::array<std::string_view, 7> names{
      "Devices", "Application", "Browser", "Screen", "InboundWebrtc", "File", "Internal"};
  return lookup(names, v);
}

std::string_view name(DemuxerState v) {
  switch (v) {
    case DemuxerState::Paused: return "Paused";
    case DemuxerState::Playing: return "Playing";
    default: return "Stopped";
  }
}

std::string MediaTrackKey::to_channel_name() const {
  // For example "Audio::File::a1"; the id goes in unchanged, whatever it contains.
  return std::string(name(kind)) + "::" + std::string(name(source_type)) + "::" + id;
}

std::string MediaStreamKey::to_text() const {
  auto part = [](const std::optional<MediaTrackKey>& key) {
    return key ? key->to_channel_name() : std::string("None");
  };
  // With an audio key as above and no video key this gives "MediaStream::Audio::File::a1--None".
  return "MediaStream::" + part(audio_track) + "--" + part(video_track);
}

void emit_app_media_stream_event(const AppEventSink& app, const AppMediaStreamEvent& event) {
  // An empty sink is allowed and means that nobody wants app events.
  if (!app) return;
  if (auto sent = app(event); !sent) {
    platform::log::get("shared_lib::media_stream::events::internal_events")
        .error("Failed to send app media stream event: {}", sent.error().to_string());
  }
}

MediaStreamEmitter::MediaStreamEmitter(AppEventSink app, std::size_t capacity)
    : app_(std::move(app)),
      sender_(platform::runtime::broadcast<InternalMediaStreamEvent>(capacity).first) {}

void MediaStreamEmitter::send(InternalMediaStreamEvent event) const {
  // The event is moved into the channel, so one sent with no subscriber is gone apart from this
  // log line.
  if (sender_.send(std::move(event)) == 0) {
    events_logger().error("Failed to send internal media stream event: no subscriber");
  }
}

void MediaStreamEmitter::handle_pipeline_message(const pipeline::WeakGstreamerPipeline& pipeline,
                                                 const std::set<std::string>& source_ids,
                                                 GstMessage* message) const {
  auto& lg = events_logger();
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      // The parse calls hand over ownership of both the error and the debug string. The message
      // text is therefore copied before the error is freed; g_free accepts a null debug string.
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (is_error) {
        gst_message_parse_error(message, &error, &debug);
      } else {
        gst_message_parse_warning(message, &error, &debug);
      }
      std::string text = error ? error->message : "unknown";
      if (error) g_error_free(error);
      g_free(debug);
      if (is_error) {
        lg.error("Pipeline error: {} - {}", pipeline.name(), text);
        send(PipelineErrorEvent{source_ids, pipeline.name(), text});
      } else {
        lg.warn("Pipeline warning: {} - {}", pipeline.name(), text);
        send(PipelineWarningEvent{source_ids, pipeline.name(), text});
      }
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Every element inside a pipeline posts its own state changes; this keeps the log to those
      // of the pipeline itself.
      if (!GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) break;
      GstState old_state, new_state;
      gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      lg.debug("Pipeline {}: State changed from {} to {}", pipeline.name(),
               pipeline::state_name(old_state), pipeline::state_name(new_state));
      break;
    }
    case GST_MESSAGE_ELEMENT: {
      std::string source_name = object_name(GST_MESSAGE_SRC(message));
      const GstStructure* structure = gst_message_get_structure(message);
      // rfind with position 0 is a "starts with" test: "level0" passes, "mylevel" does not.
      // Elements get a default name made of their factory name and a number, so a level element
      // given another name is ignored here.
      if (!structure || source_name.rfind("level", 0) != 0) break;
      AudioLevels levels{level_values(structure, "rms"), level_values(structure, "peak"),
                         level_values(structure, "decay")};
      // One measurement is repeated for each source id, and an empty set sends nothing. A failed
      // app send is logged and the internal event still goes out.
      for (const auto& id : source_ids) {
        if (app_) {
          if (auto sent = app_(SourceAudioLevel{id, levels}); !sent) {
            lg.error("Failed to send source audio level event for {}: {}", id,
                     sent.error().to_string());
          }
        }
        send(AudioLevelEvent{id, levels});
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace shared_lib::gst::events
