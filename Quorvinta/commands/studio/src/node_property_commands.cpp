// One property of a graphics node: its crop, corner radius, border, effects, opacity, name,
// aspect-ratio lock and activity. Each edit is the one a received record of the same kind runs,
// so this client and its peers end alike. The compositor reads crop, opacity, name and lock
// from the document; a border or a corner radius needs its node's drawing data refreshed, and
// effects their buffers rebuilt, both awaited with no studio hold.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/scene_activity.hpp"
#include "Quorvinta/records/node_commands.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "shared_lib/errors/application.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace gm = graphics_engine::message;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using S = sl::StateChange;

// Effects beyond these make the compositor's blur passes unbounded.
constexpr std::size_t kMaxEffects = 16;
constexpr float kMaxBlurRadius = 256;

// The compositor refreshes the node's drawing data (its border and corners).
EngineStep refresh_node_uniform(std::string node_id) {
  return [node_id = std::move(node_id)](const StudioCommandContext& context) {
    return detail::ask_compositor<void>(context, gm::RefreshNodeUniform{node_id, {}});
  };
}

// A node property set by its graph edit, shared as the record built from the arguments.
template <class Args>
using NodeEdit = Result<S, GraphError> (*)(const Args&, const std::string& key, sl::SourceGraph&);

template <class Args>
Entry<Args> node_property(std::string name, LockPattern lock, std::vector<Step> order, bool refresh,
                          NodeEdit<Args> edit) {
  Entry<Args> entry;
  entry.name = std::move(name);
  entry.lock = lock;
  entry.order = std::move(order);
  entry.change = [edit, refresh](const Args& args, const std::string& key, sl::StudioState& studio) -> Result<Planned> {
    auto record = edit(args, key, studio.graph);
    if (!record) return ApplicationError(std::move(record).error());
    Planned planned;
    planned.record = std::move(*record);
    if (refresh) {
      planned.engines = refresh_node_uniform(args.id);
      planned.awaited = true;
    }
    return planned;
  };
  return entry;
}

Result<S, GraphError> edit_crop(const rec::SetNodeCropArgs& a, const std::string& key, sl::SourceGraph& graph) {
  auto done = graph.set_node_crop(a.id, key, a.crop);
  if (!done) return std::move(done).error();
  return S{S::SetNodeCrop{a.id, key, a.crop}};
}

Result<S, GraphError> edit_corner_radius(const rec::SetNodeCornerRadiusArgs& a, const std::string& key,
                                         sl::SourceGraph& graph) {
  auto done = graph.set_node_corner_radius(a.id, key, a.corner_radius);
  if (!done) return std::move(done).error();
  return S{S::SetNodeCornerRadius{a.id, key, a.corner_radius}};
}

Result<S, GraphError> edit_border(const rec::SetNodeBorderArgs& a, const std::string& key, sl::SourceGraph& graph) {
  auto done = graph.set_node_border(a.id, key, a.border);
  if (!done) return std::move(done).error();
  return S{S::SetNodeBorder{a.id, key, a.border}};
}

Result<S, GraphError> edit_alpha(const rec::SetNodeAlphaArgs& a, const std::string& key, sl::SourceGraph& graph) {
  auto done = graph.set_node_alpha(a.id, key, a.alpha);
  if (!done) return std::move(done).error();
  return S{S::SetNodeAlpha{a.id, key, a.alpha}};
}

Result<S, GraphError> edit_name(const rec::SetNodeNameArgs& a, const std::string& key, sl::SourceGraph& graph) {
  auto done = graph.set_node_name(a.id, key, a.name);
  if (!done) return std::move(done).error();
  return S{S::SetNodeName{a.id, key, a.name}};
}

Result<S, GraphError> edit_lock_aspect_ratio(const rec::SetNodeLockAspectRatioArgs& a, const std::string& key,
                                             sl::SourceGraph& graph) {
  auto done = graph.set_node_lock_aspect_ratio(a.id, key, a.lock_aspect_ratio);
  if (!done) return std::move(done).error();
  return S{S::SetNodeLockAspectRatio{a.id, key, a.lock_aspect_ratio}};
}

// Refused before the change: more effects, or wider blurs, than the compositor draws.
Result<void> check_effects(const rec::SetNodeEffectsArgs& args) {
  if (args.effects.size() > kMaxEffects) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Too many effects", args.id);
  }
  for (const auto& effect : args.effects) {
    const auto& blur = std::get<sl::BlurEffect>(effect);
    if (!(blur.radius >= 0 && blur.radius <= kMaxBlurRadius)) {
      return ApplicationError::generic(ErrorCode::InvalidType, "Invalid blur radius", args.id);
    }
  }
  return {};
}

// The compositor gets the new list beside the previous one; the record and the event follow
// its confirmation.
Result<Planned> set_node_effects(const rec::SetNodeEffectsArgs& args, const std::string& key, sl::StudioState& studio) {
  if (auto checked = check_effects(args); !checked) return std::move(checked).error();
  auto previous = studio.graph.set_node_effects(args.id, key, args.effects);
  if (!previous) return ApplicationError(std::move(previous).error());
  Planned planned;
  planned.record = S{S::SetNodeEffects{args.id, key, args.effects}};
  planned.engines = [id = args.id, effects = args.effects,
                     before = std::move(*previous)](const StudioCommandContext& context) {
    return detail::ask_compositor<void>(context, gm::SetNodeEffects{id, effects, before, {}});
  };
  planned.awaited = true;
  return planned;
}

}  // namespace

void add_node_property_commands(platform::shell::CommandTable& table) {
  using enum Step;
  add_entry(table, node_property<rec::SetNodeCropArgs>("set_node_crop", LockPattern::Hold, {Share, Event}, false,
                                                       edit_crop));
  add_entry(table, node_property<rec::SetNodeCornerRadiusArgs>("set_node_corner_radius", LockPattern::Hold,
                                                               {Event, Engines, Share}, true, edit_corner_radius));
  add_entry(table, node_property<rec::SetNodeBorderArgs>("set_node_border", LockPattern::Hold, {Event, Engines, Share},
                                                         true, edit_border));
  add_entry(table, node_property<rec::SetNodeAlphaArgs>("set_node_alpha", LockPattern::Hold, {Event, Share}, false,
                                                        edit_alpha));
  add_entry(table, node_property<rec::SetNodeNameArgs>("set_node_name", LockPattern::Hold, {Event, Share}, false,
                                                       edit_name));
  add_entry(table, node_property<rec::SetNodeLockAspectRatioArgs>("set_node_lock_aspect_ratio", LockPattern::Hold,
                                                                  {Event, Share}, false, edit_lock_aspect_ratio));
  add_entry(table, Entry<rec::SetNodeEffectsArgs>{.name = "set_node_effects",
                                                  .lock = LockPattern::Release,
                                                  .order = {Engines, Share, Event},
                                                  .change = set_node_effects});
  add_command<rec::SetNodeActiveArgs>(
      table, "set_node_active",
      [](std::shared_ptr<StudioCommandContext> context,
         rec::SetNodeActiveArgs args) -> boost::asio::awaitable<Result<platform::json::Value>> {
        auto running = set_node_active_body(*context, std::move(args.id), args.active);
        auto done = co_await std::move(running);
        if (!done) co_return std::move(done).error();
        co_return platform::json::Value();
      });
}

}  // namespace Quorvinta::commands::studio
