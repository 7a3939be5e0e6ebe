/*
 * Turns each command into calls on the recorder in the slot and serialises what they answer; a
 * refusal at one step ends the command and is returned as its error. A rebuild yields a recorder
 * that has to be stored in the slot before the reply is read, or the reply would describe the old
 * one. Status changes also drive the programme's ephemeral stream, and that request comes before
 * the recorder is started or stopped. Outputs finished along the way travel beside the state, as
 * they may no longer be part of it.
 */
#include "Quorvinta/commands/recorder.hpp"

#include <glib.h>

#include "platform/log/log.hpp"
#include "shared_lib/utils/debug.hpp"

namespace Quorvinta::commands::recorder {

namespace rec = ::recorder;
namespace ese = shared_lib::media_stream::events::ephemeral_stream_events;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

rec::RecorderStateUpdatedPayload redacted(rec::RecorderStateUpdatedPayload payload) {
  auto hide = [](std::vector<rec::RecorderOutput>& outputs) {
    for (auto& output : outputs) {
      if (auto* rtmp = std::get_if<rec::output_kind::Rtmp>(&output.output)) {
        rtmp->url = rec::output_kind::loggable_rtmp_url(rtmp->url);
      }
    }
  };
  hide(payload.current_state.outputs);
  hide(payload.completed_outputs);
  return payload;
}

// Takes the pointer by value, so the coroutine's frame keeps the recorder alive while the state is
// being read. Callers pass the slot's content after replacing it.
boost::asio::awaitable<std::string> state_reply(std::shared_ptr<rec::Recorder> current,
                                                std::vector<rec::RecorderOutput> completed) {
  rec::RecorderStateUpdatedPayload payload;
  auto reading = current->serialized_state();
  payload.current_state = co_await std::move(reading);
  payload.completed_outputs = std::move(completed);
  co_return rec::serialize(payload);
}

}  // namespace

Result<std::string> videos_directory() {
  // The string belongs to GLib and must not be freed here; the caller gets a copy. A null pointer
  // means no folder is configured, and -1 makes the check run up to the terminating zero.
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  if (!dir || !g_utf8_validate(dir, -1, nullptr)) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to get user directories");
  }
  return std::string(dir);
}

boost::asio::awaitable<Result<std::string>> add_rtmp_output(const RecorderCommandContext& context,
                                                            AddRtmpOutputRequest request) {
  // The guard is a local of the coroutine, so it survives each suspension below and is released
  // when the command returns.
  auto slot = co_await context.recorder->write();
  auto adding = (*slot)->add_output(rec::output_kind::Rtmp{request.url}, request.id);
  auto added = co_await std::move(adding);
  if (!added) co_return std::move(added).error();
  co_return rec::serialize_reply(*added);
}

boost::asio::awaitable<Result<std::string>> add_file_output(const RecorderCommandContext& context,
                                                            AddFileOutputRequest request) {
  auto slot = co_await context.recorder->write();
  std::string directory;
  // The Videos folder is looked up only when no path was given, so a missing folder cannot fail a
  // request that names its own directory.
  if (request.path) {
    directory = *request.path;
  } else {
    auto videos = videos_directory();
    if (!videos) co_return std::move(videos).error();
    directory = *videos;
  }
  // The id is derived from the target: directory /tmp/x and filename a.mp4 give
  // file::/tmp/x/a.mp4. Adding the same file twice thus produces the same id, which add_output
  // refuses as already existing.
  std::string id = "file::" + directory + "/" + request.filename;
  auto adding = (*slot)->add_output(
      rec::output_kind::File{directory, request.filename, std::nullopt}, std::move(id));
  auto added = co_await std::move(adding);
  if (!added) co_return std::move(added).error();
  co_return rec::serialize_reply(*added);
}

boost::asio::awaitable<Result<std::string>> remove_output(const RecorderCommandContext& context,
                                                          std::string id) {
  auto slot = co_await context.recorder->write();
  auto removing = (*slot)->remove_output(std::move(id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::move(removed).error();
  co_return rec::serialize_reply(*removed);
}

boost::asio::awaitable<rec::RecorderStateUpdatedPayload> read_recorder_state(
    const RecorderCommandContext& context, bool redact) {
  // Reading needs only the shared lock. The payload's completed outputs stay empty, because
  // reading the state finishes nothing.
  auto slot = co_await context.recorder->read();
  rec::RecorderStateUpdatedPayload payload;
  auto reading = (*slot)->serialized_state();
  payload.current_state = co_await std::move(reading);
  co_return redact ? redacted(std::move(payload)) : payload;
}

boost::asio::awaitable<Result<std::string>> get_recorder_state(
    const RecorderCommandContext& context) {
  // Leaves redact at its default of false, so this reply carries the RTMP URLs in full.
  auto reading = read_recorder_state(context);
  auto payload = co_await std::move(reading);
  co_return rec::serialize(payload);
}

boost::asio::awaitable<Result<std::string>> update_config(const RecorderCommandContext& context,
                                                          UpdateRecorderConfigRequest request) {
  auto slot = co_await context.recorder->write();
  // The old settings have to be read before the rebuild: the slot's recorder is replaced below,
  // and the size comparison needs the previous width and height.
  auto reading = (*slot)->serialized_state();
  const auto before = co_await std::move(reading);
  auto recreating =
      (*slot)->recreate(request.audio_settings, request.video_settings, /*keep_outputs=*/true);
  auto recreated = co_await std::move(recreating);
  // Returning here leaves the slot's pointer as it was, and the compositor hears nothing of the
  // refused size.
  if (!recreated) co_return std::move(recreated).error();
  *slot = recreated->recorder;
  const auto& video = request.video_settings;
  // Only the size matters to the compositor. Going from 640x360 at bitrate 2000 to 640x360 at 3000
  // sends nothing; going to 1280x720 sends one message.
  if (video.width != before.video_settings.width || video.height != before.video_settings.height) {
    auto telling = context.update_output_config(UpdateOutputConfig{video.width, video.height});
    if (auto told = co_await std::move(telling); !told) co_return std::move(told).error();
  }
  auto replying = state_reply(*slot, std::move(recreated->completed_outputs));
  co_return co_await std::move(replying);
}

boost::asio::awaitable<Result<std::string>> restart_recorder(
    const RecorderCommandContext& context) {
  auto slot = co_await context.recorder->write();
  // Two empty settings ask for a rebuild with the current ones.
  auto recreating = (*slot)->recreate(std::nullopt, std::nullopt, /*keep_outputs=*/true);
  auto recreated = co_await std::move(recreating);
  if (!recreated) co_return std::move(recreated).error();
  *slot = recreated->recorder;
  auto replying = state_reply(*slot, std::move(recreated->completed_outputs));
  co_return co_await std::move(replying);
}

boost::asio::awaitable<Result<std::string>> update_recorder_status(
    const RecorderCommandContext& context, rec::RecorderStatus status) {
  auto slot = co_await context.recorder->write();
  // Activation and deactivation must name the same stream, so the key is taken once for all cases.
  const auto key = shared_lib::media_stream::static_track_key();
  std::vector<rec::RecorderOutput> completed;
  switch (status) {
    case rec::RecorderStatus::Live: {
      // One half of the pair travels inside the command for the receiver to answer on; the other
      // stays here to be awaited.
      auto [reply_slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
      auto activating = ese::send_ephemeral_stream_command(
          context.ephemeral_streams, ese::ActivateStream{key, std::move(reply_slot)},
          std::move(reply));
      if (auto activated = co_await std::move(activating); !activated) {
        co_return std::move(activated).error();
      }
      // Reached only once the stream is active. If activation is refused, the recorder is never
      // started and stays stopped.
      auto starting = (*slot)->start();
      if (auto started = co_await std::move(starting); !started) {
        co_return std::move(started).error();
      }
      break;
    }
    case rec::RecorderStatus::Stopped: {
      auto deactivating = ese::deactivate_stream(context.ephemeral_streams, key);
      if (auto deactivated = co_await std::move(deactivating); !deactivated) {
        co_return std::move(deactivated).error();
      }
      // Stopping with false keeps the outputs in the recorder for the next start, so completed
      // stays empty.
      auto stopping = (*slot)->stop(false);
      if (auto stopped = co_await std::move(stopping); !stopped) {
        co_return std::move(stopped).error();
      }
      break;
    }
    case rec::RecorderStatus::Ended: {
      auto ending_stream = ese::deactivate_stream(context.ephemeral_streams, key);
      if (auto ended_stream = co_await std::move(ending_stream); !ended_stream) {
        co_return std::move(ended_stream).error();
      }
      auto ending = (*slot)->stop(true);
      auto ended = co_await std::move(ending);
      if (!ended) co_return std::move(ended).error();
      // Kept before the rebuild, because the replacement is made without outputs and could no
      // longer report them.
      completed = std::move(*ended);
      auto recreating = (*slot)->recreate(std::nullopt, std::nullopt, /*keep_outputs=*/false);
      auto recreated = co_await std::move(recreating);
      if (!recreated) co_return std::move(recreated).error();
      *slot = recreated->recorder;
      break;
    }
  }
  // Read through the slot after the switch, so an ended recorder is reported as its replacement:
  // no outputs, status stopped, with the finished ones listed separately.
  rec::RecorderStateUpdatedPayload payload;
  auto reading = (*slot)->serialized_state();
  payload.current_state = co_await std::move(reading);
  payload.completed_outputs = std::move(completed);
  auto& lg = platform::log::get("Quorvinta::commands::recorder");
  // The level is checked first so that the debug text is not built when it would be dropped.
  if (lg.should_log(spdlog::level::info)) {
    lg.info("Recorder state set to {}", shared_lib::utils::debug::to_debug(payload, true));
  }
  co_return rec::serialize(payload);
}

}  // namespace Quorvinta::commands::recorder
