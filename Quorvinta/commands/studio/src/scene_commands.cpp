// How the show is arranged: the active scene's automatic layout, the offered layouts, the
// scene transition, and the active scene itself. The settings commands make no key; the layout
// switch sends the compositor the transitions that animate it (reply not awaited).
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/scene_activity.hpp"
#include "Quorvinta/records/node_commands.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "shared_lib/studio/edits/edits.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace gm = graphics_engine::message;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using S = sl::StateChange;

// An already successful result for an engine step that must return something awaitable but waits
// for nothing; success here means the message was handed over, not that the compositor carried it
// out.
boost::asio::awaitable<Result<void>> queued() { co_return Result<void>{}; }

// Looks up the layout under the active scene's id, edits the document and keeps the resulting
// transitions for the engine step. The same `key` goes into the edit and the record, so the shared
// change names the key used here.
Result<Planned> set_layout(const rec::SetLayoutArgs& args, const std::string& key, sl::StudioState& studio) {
  const auto* layout = studio.graph.find_layout(studio.settings.active_scene_id);
  if (layout == nullptr) return ApplicationError(GraphError::make(ErrorCode::NotFound, "Layout not found"));
  // Copied before the edit, so the id does not depend on a pointer into the graph that is being
  // changed.
  const std::string layout_id = layout->id;
  auto transitions = studio.set_layout(layout_id, key, args.layout_name);
  if (!transitions) return ApplicationError(std::move(transitions).error());
  Planned planned;
  planned.record = S{S::SetLayout{layout_id, key, args.layout_name}};
  // The step runs after this function has returned, so it owns the transitions rather than
  // referring to a local.
  planned.engines = [moves = std::move(*transitions)](const StudioCommandContext& context) {
    detail::tell_compositor(context, graphics_engine::GraphicsMessage{gm::UpdateNodes{moves, {}}});
    return queued();
  };
  return planned;
}

// Replaces the stored layouts as a whole, with no merge: an entry missing from `args.layouts` is
// gone afterwards. Nothing can be refused here, and the key goes unused.
Result<Planned> set_layout_settings(const rec::SetLayoutSettingsArgs& args, const std::string&, sl::StudioState& studio) {
  studio.settings.layouts = args.layouts;
  Planned planned;
  planned.record = S{S::SetLayoutSettings{args.layouts}};
  return planned;
}

// Stores the setting and records it; with no engine step set, nothing is animated by this change
// itself.
Result<Planned> set_scene_transition(const rec::SetSceneTransitionArgs& args, const std::string&,
                                     sl::StudioState& studio) {
  studio.settings.scene_transition = args.scene_transition;
  Planned planned;
  planned.record = S{S::SetSceneTransition{args.scene_transition}};
  return planned;
}

}  // namespace

void add_scene_commands(platform::shell::CommandTable& table) {
  using enum Step;
  // The compositor is told before the record is shared and the event emitted. The key policy stays
  // at the entry's default, because this change uses its key.
  add_entry(table, Entry<rec::SetLayoutArgs>{
                       .name = "set_layout", .lock = LockPattern::Release, .order = {Engines, Share, Event}, .change = set_layout});
  add_entry(table, Entry<rec::SetLayoutSettingsArgs>{.name = "set_layout_settings",
                                                     .key = KeyPolicy::None,
                                                     .lock = LockPattern::Release,
                                                     .order = {Share, Event},
                                                     .change = set_layout_settings});
  add_entry(table, Entry<rec::SetSceneTransitionArgs>{.name = "set_scene_transition",
                                                      .key = KeyPolicy::None,
                                                      .lock = LockPattern::Release,
                                                      .order = {Share, Event},
                                                      .change = set_scene_transition});
  // Bypasses the `Planned` steps of the entries above: the body does the whole switch, and success
  // answers an empty JSON value. The coroutine holds the context by shared pointer, which keeps it
  // alive while the body, given only a reference, is suspended.
  add_command<rec::SelectSceneArgs>(
      table, "select_scene",
      [](std::shared_ptr<StudioCommandContext> context,
         rec::SelectSceneArgs args) -> boost::asio::awaitable<Result<platform::json::Value>> {
        auto running = select_scene_body(*context, std::move(args.id));
        auto done = co_await std::move(running);
        if (!done) co_return std::move(done).error();
        co_return platform::json::Value();
      });
}

}  // namespace Quorvinta::commands::studio
