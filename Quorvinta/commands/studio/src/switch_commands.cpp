// Switches of one source: the mutes of its audio and video, its place in the four audio mixes,
// and a capture's cursor and sound. The document changes as every other copy replays the edit
// record (lock pattern A); the engines learn of it from the change set of the one updated source.
// These are coroutines over the runner's steps rather than entries: the mutes name the local
// client, which an entry's change does not see.
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/structure_commands.hpp"
#include "command_groups.hpp"
#include "structure_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
using platform::json::Value;
using shared_lib::errors::ApplicationError;
using structure::RecordMaker;
using structure::Reply;
using ContextPtr = std::shared_ptr<StudioCommandContext>;

// When the edit record leaves: after the engines were told, or before them (the mixes). Either
// way it leaves whatever the engines answer, and the command answers their failure.
enum class RecordOrder { AfterPush, BeforePush };

// What the engines are told after the change and "studio_event": the one updated source, or,
// for a video mute, the camera's avatar put up or taken down first.
enum class Push { Source, Avatar };

struct Switch {
  std::string id;
  RecordMaker make_record;
  RecordOrder order = RecordOrder::AfterPush;
  Push push = Push::Source;
  bool shows_video = true;  // Push::Avatar: the camera's picture is shown
};

// A record fixed before the lock: the lookup and the change are the replay's.
RecordMaker fixed(sl::StateChange record) {
  return [record = std::move(record)](const sl::StudioState&) -> Result<sl::StateChange> { return record; };
}

std::optional<std::string> muted_by(const StudioCommandContext& context, bool mute) {
  if (!mute) return std::nullopt;
  return context.local_client_id;
}

boost::asio::awaitable<Reply> run_switch(ContextPtr context, Switch step) {
  auto changing = structure::apply_and_announce(*context, std::move(step.make_record));
  auto placed = co_await std::move(changing);
  if (!placed) co_return std::move(placed).error();
  if (step.order == RecordOrder::BeforePush) placed->place.share(context->multiplayer, std::move(placed->record));

  std::optional<ApplicationError> failure;
  if (step.push == Push::Avatar) {
    // A muted camera shows its avatar; unmuted, the avatar goes. The avatar step takes the
    // write lock again itself, so another change may come in between.
    auto avatar_step = utils::update_audio_avatar(*context, step.id, /*destroy=*/step.shows_video);
    auto avatar = co_await std::move(avatar_step);
    if (!avatar) {
      failure = std::move(avatar).error();
    } else {
      auto avatar_push = utils::push_studio_diff(std::move(avatar->removed_sources),
                                                 std::move(avatar->removed_nodes), {}, {}, *context, avatar->diff);
      if (auto avatar_pushed = co_await std::move(avatar_push); !avatar_pushed) failure = std::move(avatar_pushed).error();
    }
  } else {
    const sl::StudioDiff updated = sl::StudioDiff::source_updated(step.id);
    auto source_push = utils::push_studio_diff({}, {}, {}, {}, *context, updated);
    if (auto source_pushed = co_await std::move(source_push); !source_pushed) failure = std::move(source_pushed).error();
  }
  if (step.order == RecordOrder::AfterPush) placed->place.share(context->multiplayer, std::move(placed->record));
  if (failure) co_return std::move(*failure);
  co_return Value();
}

boost::asio::awaitable<Reply> set_audio_mute(ContextPtr context, rec::SetMuteArgs args) {
  Switch step{args.id, fixed(sl::StateChange::SetAudioMute{args.id, make_change_key(), args.mute,
                                                           muted_by(*context, args.mute)})};
  return run_switch(std::move(context), std::move(step));
}

boost::asio::awaitable<Reply> set_video_mute(ContextPtr context, rec::SetMuteArgs args) {
  Switch step{args.id,
              fixed(sl::StateChange::SetVideoMute{args.id, make_change_key(), args.mute,
                                                  muted_by(*context, args.mute)}),
              RecordOrder::AfterPush, Push::Avatar, !args.mute};
  return run_switch(std::move(context), std::move(step));
}

// The whole new set of mixes goes into the record, read from the document under the lock.
RecordMaker mixers_record(std::string id, sl::AudioMixerId mixer, bool member) {
  return [id = std::move(id), key = make_change_key(), mixer, member](
             const sl::StudioState& studio) -> Result<sl::StateChange> {
    auto audio = studio.graph.audio_data(id);
    if (!audio) return ApplicationError(std::move(audio).error());
    sl::AudioMixers mixers = (*audio)->mixers;
    if (member) {
      mixers.insert(mixer);
    } else {
      mixers.erase(mixer);
    }
    return sl::StateChange{sl::StateChange::SetAudioSourceMixers{id, key, std::move(mixers)}};
  };
}

boost::asio::awaitable<Reply> add_audio_source_mixer(ContextPtr context, rec::AudioSourceMixerArgs args) {
  Switch step{args.source_id, mixers_record(args.source_id, args.audio_mixer_id, true), RecordOrder::BeforePush};
  return run_switch(std::move(context), std::move(step));
}

boost::asio::awaitable<Reply> remove_audio_source_mixer(ContextPtr context, rec::AudioSourceMixerArgs args) {
  Switch step{args.source_id, mixers_record(args.source_id, args.audio_mixer_id, false), RecordOrder::BeforePush};
  return run_switch(std::move(context), std::move(step));
}

boost::asio::awaitable<Reply> set_screen_show_cursor(ContextPtr context, rec::SetScreenShowCursorArgs args) {
  Switch step{args.id, fixed(sl::StateChange::SetScreenShowCursor{args.id, make_change_key(), args.show_cursor})};
  return run_switch(std::move(context), std::move(step));
}

// The screen's sound turned on or off here is this user's pick: under the hold of the change,
// the local record keeps the source as the change leaves it (applied to a copy of it alone),
// before the media layer hears of it.
RecordMaker screen_audio_record(ContextPtr context, std::string id, bool enable_audio) {
  return [context = std::move(context), id = std::move(id), key = make_change_key(),
          enable_audio](const sl::StudioState& studio) -> Result<sl::StateChange> {
    if (const sl::Source* source = studio.graph.get_source(id)) {
      sl::SourceGraph alone;
      alone.sources.emplace(id, *source);
      if (alone.set_screen_enable_audio(id, key, enable_audio)) {
        utils::keep_local_capture(*context, *alone.get_source(id));
      }
    }
    return sl::StateChange{sl::StateChange::SetScreenEnableAudio{id, key, enable_audio}};
  };
}

boost::asio::awaitable<Reply> set_screen_enable_audio(ContextPtr context, rec::SetScreenEnableAudioArgs args) {
  Switch step{args.id, screen_audio_record(context, args.id, args.enable_audio)};
  return run_switch(std::move(context), std::move(step));
}

}  // namespace

void add_switch_commands(platform::shell::CommandTable& table) {
  add_command<rec::SetMuteArgs>(table, "set_audio_mute", set_audio_mute);
  add_command<rec::SetMuteArgs>(table, "set_video_mute", set_video_mute);
  add_command<rec::AudioSourceMixerArgs>(table, "add_audio_source_mixer", add_audio_source_mixer);
  add_command<rec::AudioSourceMixerArgs>(table, "remove_audio_source_mixer", remove_audio_source_mixer);
  add_command<rec::SetScreenShowCursorArgs>(table, "set_screen_show_cursor", set_screen_show_cursor);
  add_command<rec::SetScreenEnableAudioArgs>(table, "set_screen_enable_audio", set_screen_enable_audio);
}

}  // namespace Quorvinta::commands::studio
