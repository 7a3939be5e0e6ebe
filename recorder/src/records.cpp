#include "recorder/records.hpp"

#include "platform/json/json.hpp"

namespace recorder {

namespace pj = platform::json;
using shared_lib::utils::debug::Formatter;

std::string serialize_reply(const RecorderOutput& output) { return pj::to_text(output); }

std::string serialize(const RecorderStateUpdatedPayload& payload) { return pj::to_text(payload); }

pj::Value serialize_message(const RecorderStateUpdatedPayload& payload) {
  return pj::to_value(payload);
}

void debug_fmt(Formatter& f, RecorderStatus v) { f.write(pj::enum_entry(v)->name); }
void debug_fmt(Formatter& f, OutputState v) { f.write(pj::enum_entry(v)->name); }

void output_kind::debug_fmt(Formatter& f, const OutputKind& v) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, output_kind::Rtmp>) {
          f.debug_struct("Rtmp").field("url", k.url).finish();
        } else if constexpr (std::is_same_v<K, output_kind::File>) {
          f.debug_struct("File")
              .field("path", k.path)
              .field("filename", k.filename)
              .field("duration_ms", k.duration_ms)
              .finish();
        } else {
          f.write("Debug");
        }
      },
      v);
}

void debug_fmt(Formatter& f, const RecorderOutput& v) {
  f.debug_struct("RecorderOutput")
      .field("id", v.id)
      .field("output", v.output)
      .field("state", v.state)
      .finish();
}

void debug_fmt(Formatter& f, const SerializedRecorderState& v) {
  f.debug_struct("SerializedRecorderState")
      .field("audio_settings", v.audio_settings)
      .field("video_settings", v.video_settings)
      .field("outputs", v.outputs)
      .field("status", v.status)
      .finish();
}

void debug_fmt(Formatter& f, const RecorderStateUpdatedPayload& v) {
  f.debug_struct("RecorderStateUpdatedPayload")
      .field("current_state", v.current_state)
      .field("completed_outputs", v.completed_outputs)
      .finish();
}

}  // namespace recorder
