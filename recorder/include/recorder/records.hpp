// The recorder's records as the UI and the controllers see them: its outputs, its status and
// the snapshot of its state that the recorder commands and the controller server answer with.
//
// Two JSON forms: the text form (command replies, declaration order) and the value form (the
// controller server's replies, keys sorted). "streamId" of the settings is always written (null
// when none); "durationMs" of a file output only when the duration is known.
// Thread-safety: plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/describe.hpp"
#include "platform/json/value.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace recorder {

// What the recorder is doing, as asked by "update_recorder_status" and reported in its state.
enum class RecorderStatus : std::uint8_t { Live, Stopped, Ended };

enum class OutputState : std::uint8_t { Inactive, Active, Ended };

namespace output_kind {
struct Rtmp {
  std::string url;
  bool operator==(const Rtmp&) const = default;
};
struct File {
  std::string path;
  std::string filename;
  std::optional<std::uint64_t> duration_ms;  // known once the finished file was probed
  bool operator==(const File&) const = default;
};
struct Debug {
  bool operator==(const Debug&) const = default;
};

// The URL as a log line may show it: credentials redacted, and for an rtmp/rtmps URL the
// stream key (the last path segment), every query value and the fragment masked as ***.
std::string loggable_rtmp_url(const std::string& url);

}  // namespace output_kind

// Where an output goes; tagged by "type" ("rtmp", "file", "debug").
using OutputKind = std::variant<output_kind::Rtmp, output_kind::File, output_kind::Debug>;

namespace output_kind {
namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<Rtmp>) {
  return record<Rtmp>("Rtmp", field("url", &Rtmp::url).diagnostic_as(&loggable_rtmp_url));
}

constexpr auto json_description(platform::json::type_tag<File>) {
  return record<File>("File", field("path", &File::path), field("filename", &File::filename),
                      field("durationMs", &File::duration_ms));
}

constexpr auto json_description(platform::json::type_tag<OutputKind>) {
  return internally_tagged<OutputKind>("OutputKind", "type", struct_variant("rtmp"),
                                       struct_variant("file"), unit("debug"));
}
}  // namespace json_forms
using json_forms::json_description;
}  // namespace output_kind

// One output of the recorder.
struct RecorderOutput {
  std::string id;
  OutputKind output;
  OutputState state = OutputState::Inactive;
  bool operator==(const RecorderOutput&) const = default;
};

struct SerializedRecorderState {
  shared_lib::media_types::AudioSettings audio_settings;
  shared_lib::media_types::VideoSettings video_settings;
  std::vector<RecorderOutput> outputs;
  RecorderStatus status = RecorderStatus::Stopped;
  bool operator==(const SerializedRecorderState&) const = default;
};

// A snapshot of the recorder: its current state and the outputs completed so far.
struct RecorderStateUpdatedPayload {
  SerializedRecorderState current_state;
  std::vector<RecorderOutput> completed_outputs;
  bool operator==(const RecorderStateUpdatedPayload&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<RecorderStatus>) {
  return enumeration<RecorderStatus>("RecorderStatus", value(RecorderStatus::Live, "live"),
                                     value(RecorderStatus::Stopped, "stopped"),
                                     value(RecorderStatus::Ended, "ended"));
}

constexpr auto json_description(platform::json::type_tag<OutputState>) {
  return enumeration<OutputState>("OutputState", value(OutputState::Inactive, "Inactive"),
                                  value(OutputState::Active, "Active"),
                                  value(OutputState::Ended, "Ended"));
}

constexpr auto json_description(platform::json::type_tag<RecorderOutput>) {
  return record<RecorderOutput>("RecorderOutput", field("id", &RecorderOutput::id),
                                field("output", &RecorderOutput::output),
                                field("state", &RecorderOutput::state));
}

constexpr auto json_description(platform::json::type_tag<SerializedRecorderState>) {
  using R = SerializedRecorderState;
  return record<R>("SerializedRecorderState", field("audioSettings", &R::audio_settings),
                   field("videoSettings", &R::video_settings), field("outputs", &R::outputs),
                   field("status", &R::status));
}

constexpr auto json_description(platform::json::type_tag<RecorderStateUpdatedPayload>) {
  return record<RecorderStateUpdatedPayload>(
      "RecorderStateUpdatedPayload",
      field("currentState", &RecorderStateUpdatedPayload::current_state),
      field("completedOutputs", &RecorderStateUpdatedPayload::completed_outputs));
}
}  // namespace json_forms
using json_forms::json_description;

// The reply body of `add_rtmp_output`, `add_file_output` and `remove_output`: the one output.
std::string serialize_reply(const RecorderOutput& output);
// The reply body of `get_recorder_state`, `update_config`, `restart_recorder` and
// `update_recorder_status`.
std::string serialize(const RecorderStateUpdatedPayload& payload);
// The recorder state as a value, for the controller server's replies (keys sorted when printed).
platform::json::Value serialize_message(const RecorderStateUpdatedPayload& payload);

}  // namespace recorder
