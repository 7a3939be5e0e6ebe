// Sort orders of nodes, scenes and banners: one object given a new order, or a whole set
// re-spaced from the top of the range. No key is made or renewed. The record is shared before
// the event; the scene and banner commands answer the orders (or banners) their own change left.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/node_commands.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "platform/json/json.hpp"
#include "shared_lib/studio/edits/edits.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace gm = graphics_engine::message;
namespace json = platform::json;
using shared_lib::errors::ApplicationError;
using S = sl::StateChange;

// {scene id: sort order} of every scene source, static and dynamic.
json::Value scene_sort_orders(const sl::StudioState& studio) {
  json::Value out = json::Value::object();
  for (const auto& [id, scene] : studio.graph.scenes_by_id()) out[id] = static_cast<std::uint64_t>(scene.sort_order);
  return out;
}

// {banner id: banner} of the document's banner library.
json::Value banners(const sl::StudioState& studio) {
  json::Value out = json::Value::object();
  for (const auto& [id, banner] : studio.banners) out[id] = json::to_value(banner);
  return out;
}

boost::asio::awaitable<Result<void>> queued() { co_return Result<void>{}; }

Result<Planned> planned(S record, json::Value reply = {}) {
  Planned p;
  p.record = std::move(record);
  p.reply = std::move(reply);
  return p;
}

// The layout's nodes slide to their new slots; the compositor's reply is not awaited.
Result<Planned> set_node_sort_order(const rec::SetSortOrderArgs& args, const std::string&, sl::StudioState& studio) {
  const auto before = studio.layout_snapshot();
  auto done = studio.graph.set_node_sort_order(args.id, args.sort_order);
  if (!done) return ApplicationError(std::move(done).error());
  Planned p;
  p.record = S{S::SetNodeSortOrder{args.id, args.sort_order}};
  p.engines = [transitions = studio.layout_transitions(before)](const StudioCommandContext& context) {
    detail::tell_compositor(context, graphics_engine::GraphicsMessage{gm::UpdateNodes{transitions, {}}});
    return queued();
  };
  return p;
}

Result<Planned> rebalance_node_sort_order(const rec::RebalanceNodeSortOrderArgs& args, const std::string&,
                                          sl::StudioState& studio) {
  studio.graph.rebalance_node_sort_order(args.parent_source_id);
  return planned(S{S::RebalanceNodeSortOrder{args.parent_source_id}});
}

Result<Planned> set_scene_sort_order(const rec::SetSortOrderArgs& args, const std::string&, sl::StudioState& studio) {
  auto done = studio.graph.set_scene_sort_order(args.id, args.sort_order);
  if (!done) return ApplicationError(std::move(done).error());
  return planned(S{S::SetSceneSortOrder{args.id, args.sort_order}}, scene_sort_orders(studio));
}

Result<Planned> rebalance_scene_sort_order(const rec::NoArgs&, const std::string&, sl::StudioState& studio) {
  studio.graph.rebalance_scene_sort_order();
  return planned(S{S::RebalanceSceneSortOrder{}}, scene_sort_orders(studio));
}

Result<Planned> set_banner_sort_order(const rec::SetSortOrderArgs& args, const std::string&, sl::StudioState& studio) {
  auto done = studio.set_banner_sort_order(args.id, args.sort_order);
  if (!done) return ApplicationError(std::move(done).error());
  // The reply lists the scenes' orders, as the scene command's does.
  return planned(S{S::SetBannerSortOrder{args.id, args.sort_order}}, scene_sort_orders(studio));
}

Result<Planned> rebalance_banner_sort_order(const rec::NoArgs&, const std::string&, sl::StudioState& studio) {
  studio.rebalance_banner_sort_order();
  return planned(S{S::RebalanceBannerSortOrder{}}, banners(studio));
}

template <class Args>
Entry<Args> sort_order_entry(std::string name, LockPattern lock, std::vector<Step> order,
                             typename Entry<Args>::Change change) {
  Entry<Args> entry;
  entry.name = std::move(name);
  entry.key = KeyPolicy::None;
  entry.lock = lock;
  entry.order = std::move(order);
  entry.change = std::move(change);
  return entry;
}

}  // namespace

void add_sort_order_commands(platform::shell::CommandTable& table) {
  using enum Step;
  using A = rec::SetSortOrderArgs;
  add_entry(table, sort_order_entry<A>("set_node_sort_order", LockPattern::Release, {Engines, Share, Event},
                                       set_node_sort_order));
  add_entry(table, sort_order_entry<rec::RebalanceNodeSortOrderArgs>("rebalance_node_sort_order", LockPattern::Hold,
                                                                     {Share, Event}, rebalance_node_sort_order));
  add_entry(table, sort_order_entry<A>("set_scene_sort_order", LockPattern::Hold, {Share, Event}, set_scene_sort_order));
  add_entry(table, sort_order_entry<rec::NoArgs>("rebalance_scene_sort_order", LockPattern::Hold, {Share, Event},
                                                 rebalance_scene_sort_order));
  add_entry(table,
            sort_order_entry<A>("set_banner_sort_order", LockPattern::Hold, {Share, Event}, set_banner_sort_order));
  add_entry(table, sort_order_entry<rec::NoArgs>("rebalance_banner_sort_order", LockPattern::Hold, {Share, Event},
                                                 rebalance_banner_sort_order));
}

}  // namespace Quorvinta::commands::studio
