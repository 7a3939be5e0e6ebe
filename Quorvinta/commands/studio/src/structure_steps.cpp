// Shared steps of the structure commands.
#include "structure_steps.hpp"

#include "node_graphics.hpp"
#include "shared_lib/studio/graph/iter.hpp"

namespace Quorvinta::commands::studio::structure {

boost::asio::awaitable<void> announce(const StudioCommandContext& context) {
  // The guard lives to the end of the body, so the document cannot change while the event is
  // written from it.
  auto announce_guard = co_await context.studio->read();
  emit_event(context, *announce_guard);
}

boost::asio::awaitable<Result<PlacedRecord>> apply_and_announce(const StudioCommandContext& context,
                                                                RecordMaker make_record) {
  auto change_guard = co_await context.studio->write();
  // Built under the write lock, so what make_record reads from the document still holds when the
  // record is applied below.
  auto record = make_record(*change_guard);
  if (!record) co_return std::move(record).error();
  if (auto applied = change_guard->apply_state_change(*record, context.local_client_id); !applied) {
    co_return std::move(applied).error();
  }
  // The slot is taken while the write lock is still held, so slots follow the order in which edits
  // were applied. The caller shares the record through it later.
  PlacedRecord placed{std::move(*record), context.share_order->take()};
  // Written under the read hold the write hold becomes: the compositor's readers go on beside it.
  auto event_guard = std::move(change_guard).downgrade();
  emit_event(context, *event_guard);
  co_return placed;
}

Fit fit_into(std::uint32_t w, std::uint32_t h, std::uint32_t pw, std::uint32_t ph, bool half) {
  const std::uint32_t box_w = half ? pw / 2 : pw;
  const std::uint32_t box_h = half ? ph / 2 : ph;
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  const float fbw = static_cast<float>(box_w);
  const float fbh = static_cast<float>(box_h);
  Fit fit;
  // Takes the smaller ratio, so neither side overflows the box. 1920x1080 in a 1080x1920 parent:
  // 1.78 > 0.56, so scale is 0.5625, x is 0 and y is (1920 - 607.5) / 2 = 656.25. With half, the
  // box is 540x960: scale 0.28125, x 270, y 808.125.
  fit.scale = fw / fh > fbw / fbh ? fbw / fw : fbh / fh;
  fit.x = (static_cast<float>(pw) - fw * fit.scale) * 0.5f;
  fit.y = (static_cast<float>(ph) - fh * fit.scale) * 0.5f;
  return fit;
}

sl::GraphicsNodeData fitted_graphics(const Fit& fit) {
  sl::GraphicsNodeData graphics = detail::new_node_graphics(fit.x, fit.y);
  graphics.scale_x = fit.scale;
  graphics.scale_y = fit.scale;
  return graphics;
}

RetargetPush retarget_push(const sl::StudioState& studio, const std::vector<std::string>& start_nodes,
                           const sl::SourceGraph& removed) {
  RetargetPush push;
  for (const std::string& start : start_nodes) {
    auto walk = sl::graph::iter::GraphIter::from_node(studio.graph, start);
    while (auto entry = walk.next()) push.diff.nodes.updated.insert(entry->node->id);
  }
  for (const auto* map : {&removed.sources, &removed.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      // The diff carries only ids, so the record is copied out beside it; removed is a graph apart
      // from the studio.
      push.diff.sources.removed.insert(id);
      push.removed_sources.push_back(source);
    }
  }
  for (const auto* map : {&removed.nodes, &removed.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      push.diff.nodes.removed.insert(id);
      push.removed_nodes.push_back(node);
    }
  }
  return push;
}

}  // namespace Quorvinta::commands::studio::structure
