// Placeholders, and the commands that point the nodes of one source at another: a given source,
// a new placeholder, or a placeholder of each node's own.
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

// A placeholder is always this size.
constexpr std::uint32_t kPlaceholderSize[2] = {1920, 1080};

// Makes the source outside of any lock and without touching the document. The id and the key come
// from two separate calls, so they are distinct values, and the id is fixed before the caller
// builds a node, a graph or a record on it.
sl::Source new_placeholder(PlaceholderArgs args, bool assigned) {
  sl::PlaceholderSource placeholder;
  placeholder.id = make_change_key();
  placeholder.key = make_change_key();
  placeholder.name = std::move(args.name);
  placeholder.headline = std::move(args.headline);
  placeholder.link_id = std::move(args.link_id);
  placeholder.assigned = assigned;
  return sl::Source{std::move(placeholder)};
}

// What a retargeting hands the engines and the other clients.
struct Retargeted {
  // Nodes whose source the mutation changed; the walks of the change set begin at these.
  std::vector<std::string> start_nodes;
  // What the mutation took out of the graph, carried along because the walks run on the state
  // after the change, where it is no longer found.
  sl::SourceGraph removed;
  // Sources the mutation created. It stays empty when nodes are pointed at a source that exists
  // already.
  sl::IdSet added_sources;
  sl::StateChange record;
};
using Retarget = std::function<Result<Retargeted>(sl::StudioState&)>;

// Lock pattern B: the mutation under the write lock, then, downgraded so that no writer comes
// between, "studio_event" and the walks of the change set; the engines and the record after the
// release. The record leaves whatever the engines answer; a failed push is what is answered.
boost::asio::awaitable<Reply> retarget(const StudioCommandContext& context, Retarget mutate) {
  // These three outlive the block below: they are filled under the lock and used once it is
  // released.
  RetargetPush push;
  std::optional<sl::StateChange> record;
  ShareSlot place;
  {
    auto retarget_guard = co_await context.studio->write();
    auto done = mutate(*retarget_guard);
    // A refused mutation leaves before a share place is taken, so no event, push or record follows
    // it.
    if (!done) co_return std::move(done).error();
    // Taken while the write lock is still held, so the places of two retargetings follow the order
    // of their changes, even if the engines answer the later one first.
    place = context.share_order->take();
    auto read_guard = std::move(retarget_guard).downgrade();
    emit_event(context, *read_guard);
    push = retarget_push(*read_guard, done->start_nodes, done->removed);
    // The ids of new sources are added to the diff here, from the mutation's own list, before the
    // push reads it.
    for (const std::string& id : done->added_sources) push.diff.sources.added.insert(id);
    record = std::move(done->record);
  }
  auto pushing = utils::push_studio_diff(std::move(push.removed_sources), std::move(push.removed_nodes), {}, {},
                                          context, push.diff);
  auto pushed = co_await std::move(pushing);
  // The place is used before the push result is looked at. Returning on the failure first would
  // leave the document changed here with no record of it sent.
  place.share(context.multiplayer, std::move(*record));
  if (!pushed) co_return std::move(pushed).error();
  co_return Value();
}

}  // namespace

// Prepares a placeholder and its node from two reads, the next sort order in the scene and the
// scene's size, then inserts both as one graph. A failure in either read returns before the
// insertion, so the document stays as it was.
boost::asio::awaitable<Reply> add_placeholder_source(const StudioCommandContext& context,
                                                     PlaceholderArgs placeholder_args, bool assigned,
                                                     std::string scene_id) {
  sl::Source placeholder = new_placeholder(std::move(placeholder_args), assigned);
  auto ordering = utils::next_node_sort_order(context, scene_id);
  auto order = co_await std::move(ordering);
  if (!order) co_return std::move(order).error();
  // Must come before the placeholder is moved into the source list below, since the node is built
  // from it.
  sl::Node node = sl::Node::for_source(placeholder, scene_id, *order);

  // Declared outside the block so that the read guard is gone before the insertion is awaited.
  Fit fit;
  {
    auto parent_guard = co_await context.studio->read();
    // The scene is looked up as a source: its id serves both as the new node's parent and as the
    // source whose size bounds the fit.
    auto parent = parent_guard->graph.source_or_err(scene_id);
    if (!parent) co_return ApplicationError(std::move(parent).error());
    auto parent_size = (*parent)->size();
    if (!parent_size) co_return ApplicationError(std::move(parent_size).error());
    fit = fit_into(kPlaceholderSize[0], kPlaceholderSize[1], parent_size->first, parent_size->second,
                   /*half=*/true);
  }
  std::vector<sl::Source> sources;
  sources.push_back(std::move(placeholder));
  std::vector<sl::Node> nodes;
  nodes.push_back(std::move(node).with_graphics(fitted_graphics(fit)));
  auto inserting =
      insert_and_announce(context, sl::SourceGraph::from_parts_iter(std::move(sources), std::move(nodes)));
  if (auto inserted = co_await std::move(inserting); !inserted) co_return std::move(inserted).error();
  co_return Value();
}

// The mutation captures the parameters by reference. They live in this coroutine's frame, which
// lasts until the awaited retargeting ends; starting it without awaiting it here would leave those
// references dangling.
boost::asio::awaitable<Reply> assign_source(const StudioCommandContext& context,
                                            std::string prev_source_id, std::string next_source_id,
                                            bool swap, std::optional<std::string> scene_id) {
  Retarget mutate = [&](sl::StudioState& studio) -> Result<Retargeted> {
    // Built before the change because the cycle check works on the record; the same record is then
    // shared.
    sl::StateChange record = sl::StateChange::AssignSource{prev_source_id, next_source_id, swap, scene_id};
    // Pointing a node at a scene that holds it, at any depth, would close a cycle.
    if (sl::edits::would_make_cyclic(studio, record)) {
      // For example, scene A holds a node of source X, and scene B holds a node of A. Assigning X
      // to B would make A show B while B shows A, so the call ends here, before the assignment
      // runs.
      return ApplicationError(shared_lib::errors::GraphError::make(shared_lib::errors::ErrorCode::Error,
                                                                   "Cycle detected"));
    }
    auto assigned = studio.assign_source(prev_source_id, next_source_id, swap, scene_id);
    if (!assigned) return ApplicationError(std::move(assigned).error());
    return Retargeted{std::move(assigned->changed_nodes), std::move(assigned->removed), {}, std::move(record)};
  };
  auto retargeting = retarget(context, std::move(mutate));
  co_return co_await std::move(retargeting);
}

// One placeholder serves every node that is changed. It needs no cycle check: its id is new, so no
// node lies beneath it.
boost::asio::awaitable<Reply> assign_source_to_new_placeholder(const StudioCommandContext& context,
                                                               std::string prev_source_id,
                                                               PlaceholderArgs placeholder_args,
                                                               std::optional<std::string> scene_id) {
  sl::Source placeholder = new_placeholder(std::move(placeholder_args), /*assigned=*/true);
  Retarget mutate = [&](sl::StudioState& studio) -> Result<Retargeted> {
    auto assigned = studio.assign_source_to_new_placeholder(prev_source_id, placeholder, scene_id);
    if (!assigned) return ApplicationError(std::move(assigned).error());
    // The placeholder is copied into the record, not moved, as its id is read again just below.
    // The other clients thus get the same id and key as this document.
    Retargeted done{std::move(assigned->changed_nodes), std::move(assigned->removed), {},
                    sl::StateChange::AssignSourceToNewPlaceholder{prev_source_id, placeholder, scene_id}};
    done.added_sources.insert(placeholder.id());
    return done;
  };
  auto retargeting = retarget(context, std::move(mutate));
  co_return co_await std::move(retargeting);
}

// Here the placeholders are made by the mutation itself, each paired with its node. Two pairs give
// two start nodes and two added sources; an empty list gives none, and the record is still shared.
boost::asio::awaitable<Reply> unassign_source(const StudioCommandContext& context, std::string id,
                                              std::optional<std::string> scene_id) {
  Retarget mutate = [&](sl::StudioState& studio) -> Result<Retargeted> {
    auto unassigned = studio.unassign_source(id, scene_id, {});
    if (!unassigned) return ApplicationError(std::move(unassigned).error());
    Retargeted done;
    for (const sl::NewPlaceholder& made : unassigned->placeholders) {
      done.start_nodes.push_back(made.node_id);
      done.added_sources.insert(made.source.id());
    }
    done.removed = std::move(unassigned->removed);
    // The list is moved into the record only after the loop above has read it.
    done.record = sl::StateChange::UnassignSource{id, scene_id, std::move(unassigned->placeholders)};
    return done;
  };
  auto retargeting = retarget(context, std::move(mutate));
  co_return co_await std::move(retargeting);
}

}  // namespace Quorvinta::commands::studio::structure

namespace Quorvinta::commands::studio {

namespace {
namespace rec = Quorvinta::records;
using ContextPtr = std::shared_ptr<StudioCommandContext>;
using structure::Reply;

// The context is held by value in this and the following handlers: the functions they call take it
// by reference, and the awaiting frame keeps it alive until they finish.
boost::asio::awaitable<Reply> bind_add_placeholder_source(ContextPtr context, rec::AddPlaceholderSourceArgs args) {
  structure::PlaceholderArgs placeholder{std::move(args.name), std::move(args.headline), std::move(args.link_id)};
  co_return co_await structure::add_placeholder_source(*context, std::move(placeholder), args.assigned,
                                                       std::move(args.scene_id));
}
boost::asio::awaitable<Reply> bind_assign_source(ContextPtr context, rec::AssignSourceArgs args) {
  co_return co_await structure::assign_source(*context, std::move(args.prev_source_id),
                                              std::move(args.next_source_id), args.swap, std::move(args.scene_id));
}
boost::asio::awaitable<Reply> bind_assign_source_to_new_placeholder(ContextPtr context,
                                                                    rec::AssignSourceToNewPlaceholderArgs args) {
  structure::PlaceholderArgs placeholder{std::move(args.name), std::move(args.headline), std::move(args.link_id)};
  co_return co_await structure::assign_source_to_new_placeholder(*context, std::move(args.prev_source_id),
                                                                 std::move(placeholder), std::move(args.scene_id));
}
boost::asio::awaitable<Reply> bind_unassign_source(ContextPtr context, rec::UnassignSourceArgs args) {
  co_return co_await structure::unassign_source(*context, std::move(args.id), std::move(args.scene_id));
}

}  // namespace

// Ties each command name to its handler and argument record. The handlers are registered whole,
// with no lock pattern or final flag given here, since locking and sharing happen in the functions
// they call.
void add_placeholder_commands(platform::shell::CommandTable& table) {
  add_command<rec::AddPlaceholderSourceArgs>(table, "add_placeholder_source", bind_add_placeholder_source);
  add_command<rec::AssignSourceArgs>(table, "assign_source", bind_assign_source);
  add_command<rec::AssignSourceToNewPlaceholderArgs>(table, "assign_source_to_new_placeholder",
                                                     bind_assign_source_to_new_placeholder);
  add_command<rec::UnassignSourceArgs>(table, "unassign_source", bind_unassign_source);
}

}  // namespace Quorvinta::commands::studio
