// Free sort orders for new nodes and the insertion of prepared subgraphs.
#include "Quorvinta/commands/studio/utils.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/studio/edits/checks.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/errors/report.hpp"

namespace Quorvinta::commands::studio::utils {

using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;

namespace {

// Under the write hold of the change the record carries.
void send_edit(const StudioCommandContext& context, sl::StateChange change) {
  context.share_order->share_now(context.multiplayer, std::move(change));
}

}  // namespace

boost::asio::awaitable<Result<std::pair<std::string, std::uint32_t>>>
next_node_sort_order_in_layout(const StudioCommandContext& context, bool under_layout) {
  std::string parent;
  {
    auto layout_guard = co_await context.studio->read();
    parent = layout_guard->settings.active_scene_id;
    if (under_layout) {
      if (const sl::LayoutSource* layout = layout_guard->graph.find_layout(parent)) parent = layout->id;
    }
  }
  auto ordering = next_node_sort_order(context, parent);
  auto order = co_await std::move(ordering);
  if (!order) co_return std::move(order).error();
  co_return std::pair<std::string, std::uint32_t>{std::move(parent), *order};
}

boost::asio::awaitable<Result<std::uint32_t>> next_node_sort_order(const StudioCommandContext& context,
                                                                   std::string parent_source_id) {
  {
    auto first_guard = co_await context.studio->read();
    if (auto order = first_guard->graph.next_node_sort_order(parent_source_id)) co_return *order;
  }
  // No room: this document re-spaces the siblings, and the other clients the same ones, in the
  // same place among the edits.
  auto rebalance_guard = co_await context.studio->write();
  rebalance_guard->graph.rebalance_node_sort_order(parent_source_id);
  send_edit(context, sl::StateChange::RebalanceNodeSortOrder{parent_source_id});
  auto retry_guard = std::move(rebalance_guard).downgrade();
  std::optional<std::uint32_t> retried = retry_guard->graph.next_node_sort_order(parent_source_id);
  retry_guard.unlock();
  if (retried) co_return *retried;
  co_return shared_lib::errors::ApplicationError(
      GraphError::make(ErrorCode::Error, "Cannot get next node sort order, graph might be full"));
}

boost::asio::awaitable<Result<Inserted>> add_subgraph(std::vector<sl::NodeTransition> extra_transitions,
                                                      const StudioCommandContext& context,
                                                      sl::SourceGraph subgraph, bool apply_to_engines,
                                                      bool send_change, SubgraphRevision revise,
                                                      ShareSlot* place) {
  sl::StudioDiff diff;
  // The peers refuse a subgraph that closes a cycle; applying it here alone would make this
  // document differ from theirs for good.
  sl::StateChange probe = sl::StateChange::AddSubgraph{std::move(subgraph), std::nullopt};
  sl::AddedSubgraph added;
  {
    auto insert_guard = co_await context.studio->write();
    auto& pending = probe.get_if<sl::StateChange::AddSubgraph>()->subgraph;
    if (revise) {
      auto revised = revise(*insert_guard, std::move(pending));
      if (!revised) {
        insert_guard.unlock();
        co_return std::move(revised).error();
      }
      pending = std::move(*revised);
    }
    if (sl::edits::would_make_cyclic(*insert_guard, probe)) {
      insert_guard.unlock();
      co_return shared_lib::errors::ApplicationError(GraphError::make(ErrorCode::Error, "Cycle detected"));
    }
    // What the engines and the other clients are told: copies of the subgraph as inserted.
    diff = sl::StudioDiff::from_added_graph(pending);
    const bool has_static = !pending.nodes.empty() || !pending.sources.empty();
    std::optional<sl::SourceGraph> for_record;
    if (send_change && has_static) for_record = pending;
    added = insert_guard->add_subgraph(std::move(pending));
    // The record takes its place now, with the change: a document taken whole from the service
    // while the engines are told keeps this change, pending on the link, on top of it.
    if (place != nullptr) {
      *place = context.share_order->take();
    } else if (for_record) {
      send_edit(context, sl::StateChange::AddSubgraph{std::move(*for_record), added.layout});
    }
  }

  Inserted inserted;
  if (apply_to_engines) {
    std::vector<sl::NodeTransition> transitions = std::move(added.transitions);
    transitions.insert(transitions.end(), std::make_move_iterator(extra_transitions.begin()),
                       std::make_move_iterator(extra_transitions.end()));
    auto pushing = push_studio_diff({}, {}, {}, std::move(transitions), context, diff);
    auto pushed = co_await std::move(pushing);
    if (!pushed) inserted.engine_failure = std::move(pushed).error();
  }
  co_return inserted;
}

}  // namespace Quorvinta::commands::studio::utils
