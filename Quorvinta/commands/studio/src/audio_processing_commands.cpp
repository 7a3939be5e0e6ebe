// A source's audio volume and its three voice-processing stages (echo cancellation, noise
// suppression, automatic gain control). The media layer brings the source's running stream in
// line first; only once it answers success is the edit shared and the event emitted.
//
// The media stream manager is awaited with no studio hold: the compositor read-locks the studio
// every frame and the lock is FIFO, so a hold kept across the manager's answer would stall every
// reader behind the next writer. The document is copied after the change, the hold released,
// the copy synced; then a new read hold finds the source again for the record and the event.
#include <memory>
#include <string>
#include <utility>

#include "Quorvinta/records/source_property_args.hpp"
#include "command_groups.hpp"
#include "source_property_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace json = platform::json;
namespace rec = Quorvinta::records;
namespace sp = source_properties;
using shared_lib::errors::ApplicationError;
using S = sl::StateChange;

boost::asio::awaitable<Result<json::Value>> change_audio_setting(
    std::shared_ptr<StudioCommandContext> context, std::string id, S record) {
  const StudioCommandContext& ctx = *context;
  boost::asio::awaitable<Result<void>> syncing;
  // The record leaves after the media layer's answer, in the place of the change.
  ShareSlot slot;
  {
    auto writing = StudioHold::write(ctx.studio);
    StudioHold change_hold = co_await std::move(writing);
    // "No source audio found" for an unknown id, a kind without audio or absent settings.
    auto applied = sp::apply(*change_hold.writable(), record, ctx.local_client_id);
    if (!applied) co_return std::move(applied).error();
    slot = ctx.share_order->take();
    change_hold.downgrade();
    syncing = ctx.last_pushed->push(*ctx.webrtc_sender, *ctx.media_stream_sender, *change_hold.state(),
                                    [&change_hold] { change_hold.release(); });
  }

  auto synced = co_await std::move(syncing);
  if (!synced) co_return std::move(synced).error();

  auto reading = StudioHold::read(ctx.studio);
  StudioHold event_hold = co_await std::move(reading);
  if (auto still = event_hold.state()->graph.audio_data(id); !still) {
    co_return ApplicationError(std::move(still).error());
  }
  slot.share(ctx.multiplayer, std::move(record));
  emit_event(ctx, *event_hold.state());
  event_hold.release();
  co_return json::Value();
}

// One command of the family: its arguments and the record they make with the change key.
template <class Args>
void add_audio_command(platform::shell::CommandTable& table, std::string name,
                       S (*record)(const Args&, std::string key)) {
  add_command<Args>(table, std::move(name),
                    [record](std::shared_ptr<StudioCommandContext> context, Args args)
                        -> boost::asio::awaitable<Result<json::Value>> {
                      S change = record(args, make_change_key());
                      return change_audio_setting(std::move(context), std::move(args.id),
                                                  std::move(change));
                    });
}

}  // namespace

void add_audio_processing_commands(platform::shell::CommandTable& table) {
  add_audio_command<rec::SetAudioVolumeArgs>(
      table, "set_audio_volume", [](const rec::SetAudioVolumeArgs& a, std::string key) {
        return S{S::SetAudioVolume{a.id, std::move(key), a.volume}};
      });
  add_audio_command<rec::SetAudioStageArgs>(
      table, "set_audio_echo_cancellation", [](const rec::SetAudioStageArgs& a, std::string key) {
        return S{S::SetAudioEchoCancellation{a.id, std::move(key), a.enabled}};
      });
  add_audio_command<rec::SetAudioStageArgs>(
      table, "set_audio_noise_suppression", [](const rec::SetAudioStageArgs& a, std::string key) {
        return S{S::SetAudioNoiseSuppression{a.id, std::move(key), a.enabled}};
      });
  add_audio_command<rec::SetAudioStageArgs>(
      table, "set_audio_auto_gain_control", [](const rec::SetAudioStageArgs& a, std::string key) {
        return S{S::SetAudioAutoGainControl{a.id, std::move(key), a.enabled}};
      });
}

}  // namespace Quorvinta::commands::studio
