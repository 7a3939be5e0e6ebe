// The recorder commands: outputs added and removed, the recorder's state read, rebuilt with
// new or current settings, and set live, stopped or ended. Each answers the JSON text of its
// reply or an application error; the shell reads the arguments (the request records below)
// and registers the commands.
//
// Thread-safety: every command is a task of the shared runtime. The recorder slot's write lock
// is held for a command's whole run (read lock for reading the state), so the commands never
// interleave; the recorder's own locks are taken inside it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "platform/json/describe.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/events/channels.hpp"

namespace Quorvinta::commands::recorder {

using shared_lib::Result;

// The application's current recorder.
using RecorderSlot = platform::runtime::RwLock<std::shared_ptr<::recorder::Recorder>>;

// The compositor's programme output size to apply.
struct UpdateOutputConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Hands the message to the compositor and awaits its reply.
using OutputConfigSender =
    std::function<boost::asio::awaitable<Result<void>>(UpdateOutputConfig)>;

// What the commands use of the application state.
struct RecorderCommandContext {
  std::shared_ptr<RecorderSlot> recorder;
  OutputConfigSender update_output_config;
  shared_lib::media_stream::events::ephemeral_stream_events::Sender ephemeral_streams;
};

// The context of the running program: its recorder slot, its compositor (one message at a time
// under `sender_mutex`, as every caller of the sender) and its ephemeral stream sender.
std::shared_ptr<RecorderCommandContext> make_recorder_command_context(
    std::shared_ptr<RecorderSlot> recorder, std::shared_ptr<graphics_engine::GraphicsSender> compositor,
    std::shared_ptr<std::mutex> sender_mutex,
    shared_lib::media_stream::events::ephemeral_stream_events::Sender ephemeral_streams);

struct AddRtmpOutputRequest {
  std::string id;
  std::string url;
};
struct AddFileOutputRequest {
  std::string filename;
  std::optional<std::string> path;  // none: the user's Videos folder
};
struct UpdateRecorderConfigRequest {
  shared_lib::media_types::AudioSettings audio_settings;
  shared_lib::media_types::VideoSettings video_settings;
};

constexpr auto json_description(platform::json::type_tag<AddRtmpOutputRequest>) {
  using namespace platform::json::describe;
  using R = AddRtmpOutputRequest;
  return record<R>("AddRtmpOutputRequest", field("id", &R::id),
                   field("url", &R::url).diagnostic_as(&::recorder::output_kind::loggable_rtmp_url));
}
constexpr auto json_description(platform::json::type_tag<AddFileOutputRequest>) {
  using namespace platform::json::describe;
  using R = AddFileOutputRequest;
  return record<R>("AddFileOutputRequest", field("filename", &R::filename),
                   field("path", &R::path));
}
constexpr auto json_description(platform::json::type_tag<UpdateRecorderConfigRequest>) {
  using namespace platform::json::describe;
  using R = UpdateRecorderConfigRequest;
  return record<R>("UpdateRecorderConfigRequest", field("audioSettings", &R::audio_settings),
                   field("videoSettings", &R::video_settings));
}

// The user's Videos folder; generic Error "Failed to get user directories" when it is not
// configured or not UTF-8.
Result<std::string> videos_directory();

boost::asio::awaitable<Result<std::string>> add_rtmp_output(const RecorderCommandContext& context,
                                                            AddRtmpOutputRequest request);
// The id is "file::" + directory + "/" + filename.
boost::asio::awaitable<Result<std::string>> add_file_output(const RecorderCommandContext& context,
                                                            AddFileOutputRequest request);
// Finishes the output (end of stream into its bin only) and answers it as it was; a file with
// its probed duration when the probe succeeds.
boost::asio::awaitable<Result<std::string>> remove_output(const RecorderCommandContext& context,
                                                          std::string id);

// The state for the UI and the controller server; with `redact` the RTMP URLs carry no
// credentials or stream keys.
boost::asio::awaitable<::recorder::RecorderStateUpdatedPayload> read_recorder_state(
    const RecorderCommandContext& context, bool redact = false);
boost::asio::awaitable<Result<std::string>> get_recorder_state(const RecorderCommandContext& context);
// Rebuilds with new settings (refused settings leave the recorder untouched); tells the
// compositor the new size when it changed. A live recorder's finished outputs are answered in
// "completedOutputs".
boost::asio::awaitable<Result<std::string>> update_config(const RecorderCommandContext& context,
                                                          UpdateRecorderConfigRequest request);
boost::asio::awaitable<Result<std::string>> restart_recorder(const RecorderCommandContext& context);
boost::asio::awaitable<Result<std::string>> update_recorder_status(
    const RecorderCommandContext& context, ::recorder::RecorderStatus status);

}  // namespace Quorvinta::commands::recorder
