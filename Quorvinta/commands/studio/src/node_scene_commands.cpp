// Removals, new nodes for existing sources, new scenes, nested scenes and copies of nodes.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "Quorvinta/records/structure_commands.hpp"
#include "command_groups.hpp"
#include "structure_bodies.hpp"

namespace Quorvinta::commands::studio::structure {

namespace {

using platform::json::Value;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;

// Width, then height, in pixels; a new scene and the layout that fills it both take this size, so
// they must change together.
constexpr std::uint32_t kSceneSize[2] = {1920, 1080};
// The layout node fills its scene from the top of the children's range.
constexpr std::uint32_t kFirstChildSortOrder = 0xFFEFFFFF;

Value null_reply() { return Value(); }

// A node for `source` under `parent_id`, placed by the fit of the source into that parent.
Result<sl::Node> fitted_node(const sl::StudioState& studio, const sl::Source& source,
                             const std::string& parent_id, std::uint32_t sort_order, bool half) {
  // The caller holds the studio while this runs, since the pointers found here lead into its
  // graph. The parent is looked up at this point because it may have gone since the caller asked
  // for a sort order.
  auto parent = studio.graph.source_or_err(parent_id);
  if (!parent) return ApplicationError(std::move(parent).error());
  // Without both sizes there is no fit to compute, so a failure of either one ends the command
  // before anything is inserted.
  auto parent_size = (*parent)->size();
  if (!parent_size) return ApplicationError(std::move(parent_size).error());
  auto source_size = source.size();
  if (!source_size) return ApplicationError(std::move(source_size).error());
  const Fit fit = fit_into(source_size->first, source_size->second, parent_size->first,
                           parent_size->second, half);
  return sl::Node::for_source(source, parent_id, sort_order).with_graphics(fitted_graphics(fit));
}

}  // namespace

// ---- Removals ------------------------------------------------------------------------------

// The removals take their record's place under the write hold, then write "studio_event" under
// the read hold it becomes (the whole document is serialised; the compositor's readers go on
// meanwhile). Once the part is out the record leaves whatever the engines answer, and the
// command answers the push's failure.
boost::asio::awaitable<Reply> remove_source(const StudioCommandContext& context, std::string id) {
  // Both outlive the block below: the engines are told and the record is shared only after the
  // hold has ended.
  sl::SourceGraph removed;
  ShareSlot place;
  {
    auto source_guard = co_await context.studio->write();
    auto taken = source_guard->remove_source(id, context.local_client_id);
    // A refused removal leaves before a place is taken, so it produces no event and no record.
    if (!taken) co_return ApplicationError(std::move(taken).error());
    removed = std::move(*taken);
    // Taken while the write hold still stands, so the places follow the order in which the
    // document changed, even if a later removal hears from its engines first.
    place = context.share_order->take();
    // The downgrade lets no other writer in between, so the event shows the document exactly as
    // this removal left it.
    auto event_guard = std::move(source_guard).downgrade();
    emit_event(context, *event_guard);
  }
  auto removing = utils::apply_removal({}, context, removed);
  auto pushed = co_await std::move(removing);
  // Shared before the push's result is looked at: the source is already gone from this document,
  // and peers would otherwise keep it.
  place.share(context.multiplayer, sl::StateChange::RemoveSource{std::move(id)});
  if (!pushed) co_return std::move(pushed).error();
  co_return null_reply();
}

boost::asio::awaitable<Reply> remove_node(const StudioCommandContext& context, std::string id) {
  sl::RemovedEntries removed;
  ShareSlot place;
  {
    auto node_guard = co_await context.studio->write();
    // This edit gives back entries rather than a Result, so there is no refusal to answer here:
    // the event, the engine step and the record follow in every case.
    removed = node_guard->remove_node(id);
    place = context.share_order->take();
    auto event_guard = std::move(node_guard).downgrade();
    emit_event(context, *event_guard);
  }
  // Unlike the removal of a source, which passes an empty list, this one hands on the transitions
  // that the edit returned.
  auto removing = utils::apply_removal(std::move(removed.transitions), context, removed.removed);
  auto pushed = co_await std::move(removing);
  place.share(context.multiplayer, sl::StateChange::RemoveNode{std::move(id)});
  if (!pushed) co_return std::move(pushed).error();
  co_return null_reply();
}

// ---- Nodes and scenes ----------------------------------------------------------------------

boost::asio::awaitable<Reply> add_graphics_node(const StudioCommandContext& context,
                                                std::string source_id,
                                                std::optional<std::string> scene_id) {
  std::string parent_id;
  if (scene_id) {
    parent_id = std::move(*scene_id);
  } else {
    auto parent_guard = co_await context.studio->read();
    // The id is copied out so that the hold can end here; the active scene may change afterwards,
    // and the node still goes to the one read now.
    parent_id = parent_guard->settings.active_scene_id;
  }
  auto ordering = utils::next_node_sort_order(context, parent_id);
  auto order = co_await std::move(ordering);
  if (!order) co_return std::move(order).error();

  sl::SourceGraph subgraph;
  {
    // A new hold, since the one above has ended: source and parent are both looked up afresh, and
    // either may be missing by now.
    auto build_guard = co_await context.studio->read();
    auto source = build_guard->graph.source_or_err(source_id);
    if (!source) co_return ApplicationError(std::move(source).error());
    auto node = fitted_node(*build_guard, **source, parent_id, *order, /*half=*/true);
    if (!node) co_return std::move(node).error();
    // The subgraph carries the node alone, because its source is already in the document.
    subgraph = sl::SourceGraph::from_node(std::move(*node));
  }
  // The edit record and the event come from within this call, so the command sends neither itself.
  // An error can also mean that the engines failed after the node went in, so it does not prove
  // the document unchanged.
  auto inserting = insert_and_announce(context, std::move(subgraph));
  if (auto inserted = co_await std::move(inserting); !inserted) co_return std::move(inserted).error();
  co_return null_reply();
}

boost::asio::awaitable<Reply> add_scene(const StudioCommandContext& context, std::string name,
                                        bool dynamic) {
  std::optional<std::uint32_t> sort_order;
  {
    auto order_guard = co_await context.studio->read();
    // The usual case needs only this read hold; the write hold below is taken when no number is
    // left.
    sort_order = order_guard->graph.next_scene_sort_order();
  }
  if (!sort_order) {
    // No room above the highest scene: this document and every other copy re-space the
    // scenes (the record leaves under the hold of the change), and the new scene goes above them.
    auto rebalance_guard = co_await context.studio->write();
    share(context, sl::StateChange::RebalanceSceneSortOrder{});
    rebalance_guard->graph.rebalance_scene_sort_order();
    // Asked again under the same write hold, so the answer counts on the spacing just made and no
    // other command's scene comes in between.
    sort_order = rebalance_guard->graph.next_scene_sort_order();
  }
  // Reached empty only when re-spacing made no room either.
  if (!sort_order) {
    co_return ApplicationError(
        GraphError::make(ErrorCode::Error, "Cannot get next scene sort order, graph might be full"));
  }

  sl::SceneSource scene;
  scene.id = make_change_key();
  scene.key = make_change_key();
  scene.name = std::move(name);
  scene.dynamic = dynamic;
  scene.width = kSceneSize[0];
  scene.height = kSceneSize[1];
  scene.sort_order = *sort_order;
  std::vector<sl::Source> sources;
  std::vector<sl::Node> nodes;
  // A dynamic scene starts with one Solo layout inside it; a plain one is inserted with no nodes
  // at all.
  if (dynamic) {
    sl::LayoutSource layout;
    layout.id = make_change_key();
    layout.key = make_change_key();
    layout.name = sl::LayoutName::Solo;
    layout.width = kSceneSize[0];
    layout.height = kSceneSize[1];
    sl::Source layout_source{std::move(layout)};
    // The node must be built before the moves below, as it reads both `layout_source` and
    // `scene.id`. The layout has the scene's own size, so a default Fit is used and nothing is
    // computed.
    nodes.push_back(sl::Node::for_source(layout_source, scene.id, kFirstChildSortOrder)
                        .with_graphics(fitted_graphics(Fit{})));
    sources.push_back(std::move(layout_source));
  }
  // Placed at the front, so a dynamic scene's list reads scene, then layout.
  sources.insert(sources.begin(), sl::Source{std::move(scene)});
  auto inserting =
      insert_and_announce(context, sl::SourceGraph::from_parts_iter(std::move(sources), std::move(nodes)));
  if (auto inserted = co_await std::move(inserting); !inserted) co_return std::move(inserted).error();
  co_return null_reply();
}

boost::asio::awaitable<Reply> add_nested_scene_source(const StudioCommandContext& context,
                                                      std::string scene_id) {
  // The answer is a pair: the parent's id first, then the sort order beneath it.
  auto placing = utils::next_node_sort_order_in_layout(context, /*under_layout=*/false);
  auto place = co_await std::move(placing);
  if (!place) co_return std::move(place).error();

  sl::SourceGraph subgraph;
  {
    auto scene_guard = co_await context.studio->read();
    // This lookup refuses an id that belongs to no scene. The next one fetches the same entry as
    // the general Source that the fit takes, and it needs no check of its own because the hold has
    // not changed.
    auto scene = scene_guard->graph.scene_or_err(scene_id);
    if (!scene) co_return ApplicationError(std::move(scene).error());
    const sl::Source* scene_source = scene_guard->graph.get_source(scene_id);
    // Fitted with `half` off, where add_graphics_node has it on.
    auto node = fitted_node(*scene_guard, *scene_source, place->first, place->second, /*half=*/false);
    if (!node) co_return std::move(node).error();
    subgraph = sl::SourceGraph::from_node(std::move(*node));
  }
  // The insertion refuses a scene that is, or holds, the scene it would be placed in, under
  // its write lock: the document cannot change between that check and the insertion.
  auto inserting = insert_and_announce(context, std::move(subgraph));
  if (auto inserted = co_await std::move(inserting); !inserted) co_return std::move(inserted).error();
  co_return null_reply();
}

boost::asio::awaitable<Reply> duplicate_source_node(const StudioCommandContext& context,
                                                    std::string node_id,
                                                    std::string parent_source_id) {
  {
    // An unknown parent is answered here, before a sort order is asked for under it.
    auto parent_guard = co_await context.studio->read();
    if (auto parent = parent_guard->graph.source_or_err(parent_source_id); !parent) {
      co_return ApplicationError(std::move(parent).error());
    }
  }
  auto ordering = utils::next_node_sort_order(context, parent_source_id);
  auto order = co_await std::move(ordering);
  if (!order) co_return std::move(order).error();

  sl::SourceGraph subgraph;
  std::string copy_id;
  {
    auto copy_guard = co_await context.studio->read();
    // The pointers to the original and its source lead into the graph, so everything needed from
    // them is copied before this hold ends.
    auto original = copy_guard->graph.node_or_err(node_id);
    if (!original) co_return ApplicationError(std::move(original).error());
    auto source = copy_guard->graph.source_or_err((*original)->source_id);
    if (!source) co_return ApplicationError(std::move(source).error());

    // The whole node is copied first, so whatever is not replaced below, such as its effects or
    // border, carries over.
    sl::Node copy = **original;
    copy.id = sl::graph::new_node_id(copy.source_id);
    // A copy is a new object: it takes a key of its own.
    copy.key = make_change_key();
    copy.parent_source_id = parent_source_id;
    copy.sort_order = *order;
    if (copy.graphics) {
      // The shift keeps a copy under the same parent from lying exactly over its original: one at
      // (40, 60) gives a copy at (140, 160). A node without graphics has no position to shift.
      copy.graphics->x += 100;
      copy.graphics->y += 100;
    }
    std::vector<sl::Source> sources;
    // Text and shapes get a source of their own, so a later edit of the copy leaves the original
    // alone. For other kinds both nodes refer to one source, and `sources` stays empty.
    if ((*source)->is<sl::TextSource>() || (*source)->is<sl::ShapeSource>()) {
      sl::Source copied = **source;
      std::string new_id = make_change_key();
      // Each kind of source keeps its id in its own struct, hence the visit. The node must be
      // given the same id, or it would still point at the original.
      std::visit([&](auto& kind) { kind.id = new_id; }, copied.value);
      copied.set_key(make_change_key());
      copy.source_id = new_id;
      sources.push_back(std::move(copied));
    }
    // Saved before the node is moved away, as the reply needs it once the insertion is done.
    copy_id = copy.id;
    std::vector<sl::Node> nodes;
    nodes.push_back(std::move(copy));
    subgraph = sl::SourceGraph::from_parts_iter(std::move(sources), std::move(nodes));
  }
  auto inserting = insert_and_announce(context, std::move(subgraph));
  if (auto inserted = co_await std::move(inserting); !inserted) co_return std::move(inserted).error();
  // The caller gets the id of the new node, where the other commands of this group answer null.
  co_return Value(std::move(copy_id));
}

}  // namespace Quorvinta::commands::studio::structure

namespace Quorvinta::commands::studio {

namespace {
namespace rec = Quorvinta::records;
using ContextPtr = std::shared_ptr<StudioCommandContext>;
using structure::Reply;

// In this and the following binders the context pointer is a by-value parameter, so it lives in
// the coroutine's frame and keeps the context alive while the body, which has only a reference, is
// awaited.
boost::asio::awaitable<Reply> bind_remove_source(ContextPtr context, rec::StructureIdArgs args) {
  co_return co_await structure::remove_source(*context, std::move(args.id));
}
boost::asio::awaitable<Reply> bind_remove_node(ContextPtr context, rec::StructureIdArgs args) {
  co_return co_await structure::remove_node(*context, std::move(args.id));
}
// `scene_id` may be absent, in which case the body uses the active scene.
boost::asio::awaitable<Reply> bind_add_graphics_node(ContextPtr context, rec::AddGraphicsNodeArgs args) {
  co_return co_await structure::add_graphics_node(*context, std::move(args.source_id), std::move(args.scene_id));
}
boost::asio::awaitable<Reply> bind_add_scene(ContextPtr context, rec::AddSceneArgs args) {
  co_return co_await structure::add_scene(*context, std::move(args.name), args.dynamic);
}
boost::asio::awaitable<Reply> bind_add_nested_scene_source(ContextPtr context, rec::AddNestedSceneSourceArgs args) {
  co_return co_await structure::add_nested_scene_source(*context, std::move(args.scene_id));
}
boost::asio::awaitable<Reply> bind_duplicate_source_node(ContextPtr context, rec::DuplicateSourceNodeArgs args) {
  co_return co_await structure::duplicate_source_node(*context, std::move(args.node_id),
                                                      std::move(args.parent_source_id));
}

}  // namespace

// The type given to each `add_command` must be the one its binder takes; both removals share
// StructureIdArgs, as an id is all they need.
void add_node_scene_commands(platform::shell::CommandTable& table) {
  add_command<rec::StructureIdArgs>(table, "remove_source", bind_remove_source);
  add_command<rec::StructureIdArgs>(table, "remove_node", bind_remove_node);
  add_command<rec::AddGraphicsNodeArgs>(table, "add_graphics_node", bind_add_graphics_node);
  add_command<rec::AddSceneArgs>(table, "add_scene", bind_add_scene);
  add_command<rec::AddNestedSceneSourceArgs>(table, "add_nested_scene_source", bind_add_nested_scene_source);
  add_command<rec::DuplicateSourceNodeArgs>(table, "duplicate_source_node", bind_duplicate_source_node);
}

}  // namespace Quorvinta::commands::studio
