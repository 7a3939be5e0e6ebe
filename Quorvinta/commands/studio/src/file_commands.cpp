// Media-file sources: play, pause or stop a file, loop it, seek it, and the two display flags
// (restart when shown, hide when done). Playback and looping reach the file's pipeline through
// the media stream manager; the edit is shared and announced only once the manager has taken
// it. No studio hold is kept while the manager is awaited.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/media_source_commands.hpp"
#include "command_groups.hpp"
#include "input_checks.hpp"
#include "media_requests.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace mse = shared_lib::media_stream::events::media_state_events;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

// Edits the graph first, then describes the remaining work in a Planned value: the message for the
// manager, and the record for the other clients. Nothing is sent from here; the order given in
// add_file_commands decides when each part goes out.
Result<Planned> set_file_playback_state(const rec::SetFilePlaybackStateArgs& args, const std::string& key,
                                        sl::StudioState& studio) {
  auto changed = studio.graph.set_file_playback_state(args.id, key, args.playback_state);
  // Returning before a plan exists means a refused edit reaches neither the manager nor the other
  // clients.
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  // The state crosses to the manager as its one-byte number, while the record below keeps the
  // enum. Changing the enum's values therefore changes what the manager receives.
  planned.engines =
      tell_media<mse::SetFilePlaybackState>(args.id, static_cast<std::uint8_t>(args.playback_state));
  // Marks the manager's answer as one to wait for; the Share and Event steps stand behind it in
  // this command's order.
  planned.awaited = true;
  // Carries the same id, key and state the graph was given, so the shared record describes exactly
  // the edit made here.
  planned.record = sl::StateChange{sl::StateChange::SetFilePlaybackState{args.id, key, args.playback_state}};
  return planned;
}

// Follows the playback command's plan, with the flag passed to the manager unconverted. The two
// differ in their lock pattern, which is set at registration.
Result<Planned> set_file_looping(const rec::SetFileLoopingArgs& args, const std::string& key, sl::StudioState& studio) {
  auto changed = studio.graph.set_file_looping(args.id, key, args.looping);
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  planned.engines = tell_media<mse::SetFileLooping>(args.id, args.looping);
  planned.awaited = true;
  planned.record = sl::StateChange{sl::StateChange::SetFileLooping{args.id, key, args.looping}};
  return planned;
}

// Leaves the plan's engines and awaited fields untouched, since this flag sends nothing to the
// media manager; its order accordingly has no Engines step.
Result<Planned> set_file_restart_when_shown(const rec::SetFileRestartWhenShownArgs& args, const std::string& key,
                                            sl::StudioState& studio) {
  auto changed = studio.graph.set_file_restart_when_shown(args.id, key, args.restart_when_shown);
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  planned.record = sl::StateChange{sl::StateChange::SetFileRestartWhenShown{args.id, key, args.restart_when_shown}};
  return planned;
}

// Like the restart flag, a graph edit plus its record. Adding a manager message here would also
// need an Engines step in the registration.
Result<Planned> set_file_hide_when_done(const rec::SetFileHideWhenDoneArgs& args, const std::string& key,
                                        sl::StudioState& studio) {
  auto changed = studio.graph.set_file_hide_when_done(args.id, key, args.hide_when_done);
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  planned.record = sl::StateChange{sl::StateChange::SetFileHideWhenDone{args.id, key, args.hide_when_done}};
  return planned;
}

// Changes nothing: a read hold for the lookup, none while the manager seeks.
boost::asio::awaitable<Result<platform::json::Value>> seek_file(std::shared_ptr<StudioCommandContext> context,
                                                                rec::SeekFileArgs args) {
  // Beyond this the position has no nanosecond value in 64 bits.
  if (args.position_ms > kMaxSeekMs) {
    // At the limit, 18,446,744,073,709 ms times 1,000,000 still fits below 2^64; one millisecond
    // more exceeds it. The test comes before the lookup, so an excessive position is refused even
    // for an unknown source.
    co_return ApplicationError::generic(ErrorCode::InvalidType, "Seek position out of range", args.id);
  }
  // Declared outside the block so that the answer survives the hold. The source pointer belongs to
  // the guarded graph and must not be used once the hold ends.
  bool is_file = false;
  {
    auto reading = StudioHold::read(context->studio);
    StudioHold hold = co_await std::move(reading);
    const sl::Source* source = hold.state()->graph.get_source(args.id);
    if (source == nullptr) {
      // An unknown id is a graph error, NotFound, whereas a known source of another kind is
      // InvalidType below. Callers can tell the two apart.
      co_return ApplicationError(shared_lib::errors::GraphError::make(ErrorCode::NotFound, "No source found", args.id));
    }
    is_file = source->is<sl::FileSource>();
  }
  if (!is_file) co_return ApplicationError::generic(ErrorCode::InvalidType, "Source is not a file source", args.id);
  // The read hold has ended with the block above, so edits to the studio can proceed while the
  // seek is pending.
  auto seeking = send_to_media<mse::SeekFile>(*context, args.id, args.position_ms);
  Result<void> sought = co_await std::move(seeking);
  if (!sought) co_return std::move(sought).error();
  // Success carries no data, hence a default-constructed value.
  co_return platform::json::Value();
}

}  // namespace

// Registers the four edits as entries made of a change function, a lock pattern and a step order.
// The seek is registered as a whole command instead, because it has no edit to share or announce
// and takes its own hold.
void add_file_commands(platform::shell::CommandTable& table) {
  // Engines comes first so that a change is shared and announced after the manager has answered.
  // Both commands that set awaited use this order.
  const std::vector<Step> after_the_manager{Step::Engines, Step::Share, Step::Event};
  add_entry(table, Entry<rec::SetFilePlaybackStateArgs>{.name = "set_file_playback_state",
                                                         .lock = LockPattern::Release,
                                                         .order = after_the_manager,
                                                         .change = set_file_playback_state});
  add_entry(table, Entry<rec::SetFileLoopingArgs>{.name = "set_file_looping",
                                                   .lock = LockPattern::Downgrade,
                                                   .order = after_the_manager,
                                                   .change = set_file_looping});
  // Without an Engines step there is no wait to plan for, so the lock pattern is left at its
  // default.
  add_entry(table, Entry<rec::SetFileRestartWhenShownArgs>{.name = "set_file_restart_when_shown",
                                                            .order = {Step::Share, Step::Event},
                                                            .change = set_file_restart_when_shown});
  add_entry(table, Entry<rec::SetFileHideWhenDoneArgs>{.name = "set_file_hide_when_done",
                                                        .order = {Step::Share, Step::Event},
                                                        .change = set_file_hide_when_done});
  add_command<rec::SeekFileArgs>(table, "seek_file", seek_file);
}

}  // namespace Quorvinta::commands::studio
