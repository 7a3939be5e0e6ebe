// Structural edits: adding subgraphs, removals, placeholder assignment, guests taking over
// their placeholders, device switches and the two list-driven edits.
#include "internal.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/utils/debug.hpp"
#include "shared_lib/utils/random.hpp"

#include <algorithm>
#include <deque>

namespace shared_lib::studio {

// ---- Shared helpers ------------------------------------------------------------------------

namespace edits::detail {

// Differs from call to call, so it suits ids and keys that one copy makes up and passes on. Where
// copies must arrive at the same key independently, switch_key_of() is the one to use.
std::string random_id() { return utils::random_string(24); }

// Derives a 24-character key from the ids and keys of the static nodes and sources. Two copies
// holding the same static entries get the same key, and entries in the dynamic maps have no
// influence on it.
std::string switch_key_of(const SourceGraph& subgraph) {
  // Only what travels on the wire, sorted: map order differs between copies.
  std::vector<std::string> entries;
  // The leading letter keeps a node apart from a source with the same id and key. The zero byte
  // marks where the id ends: without it, id "ab" with key "c" would read the same as id "a" with
  // key "bc".
  for (const auto& [id, node] : subgraph.nodes) entries.push_back("n" + id + '\0' + node.key);
  for (const auto& [id, source] : subgraph.sources) entries.push_back("s" + id + '\0' + source.key());
  std::sort(entries.begin(), entries.end());
  // FNV-1a over the entries, then a splitmix64 sequence for the characters: the same on every
  // machine and build.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto& entry : entries) {
    // The bytes must be read as unsigned: plain char is signed on some platforms, and bytes above
    // 0x7F would then be sign-extended and change the hash there.
    for (unsigned char c : entry) h = (h ^ c) * 0x100000001b3ULL;
    h = (h ^ 0xffu) * 0x100000001b3ULL;  // entry separator
  }
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  key.reserve(24);
  for (int i = 0; i < 24; ++i) {
    h += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = h;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    key.push_back(kAlphabet[z % kAlphabet.size()]);
  }
  return key;
}

// A failed size lookup becomes nullopt, which keep_displayed_size() takes as a reason to leave the
// node alone. The conversion to float matters too, as the sizes are divided by each other later.
std::optional<SizeF> size_of(const Source& source) {
  auto size = source.try_size();
  if (!size) return std::nullopt;
  return SizeF{static_cast<float>(size->first), static_cast<float>(size->second)};
}

// Rescales a node whose source changes size so that it keeps its height on screen. With unequal
// scales the width is kept as well. With equal scales the picture must not be distorted, so the
// width follows the new aspect ratio and x moves by half the difference. Example: 1920x1080 at
// scale 0.5 becomes 640x480. The scale turns into 0.5 * 1080 / 480 = 1.125, the height stays 540,
// the width goes from 960 to 720, and x grows by 120.
void keep_displayed_size(GraphicsNodeData& g, std::optional<SizeF> old_size,
                         std::optional<SizeF> new_size) {
  if (!old_size || !new_size) return;
  const auto [w0, h0] = *old_size;
  const auto [w1, h1] = *new_size;
  // A size without area cannot be kept: the node would get an infinite or undefined scale.
  if (w0 == 0 || h0 == 0 || w1 == 0 || h1 == 0) return;
  // Both old scales are saved first, because scale_y is overwritten before the comparison and the
  // width calculation still need them.
  const float old_scale_x = g.scale_x;
  const float old_scale_y = g.scale_y;
  g.scale_y = old_scale_y * (h0 / h1);
  if (old_scale_x != old_scale_y) {
    g.scale_x = old_scale_x * (w0 / w1);
  } else {
    g.scale_x = g.scale_y;
    g.x += (old_scale_x * w0 - g.scale_y * w1) * 0.5f;
  }
}

// Lists the nodes that an assignment may re-point, within one scene or, without a scene id, in the
// whole graph. Nodes directly inside a layout are left out and go on showing their source. Ids
// that do not resolve are dropped as well, which is why callers may use get_node() on the result
// without a null check, as long as they remove no node in between.
std::vector<std::string> touched_nodes(const SourceGraph& graph, std::string_view source_id,
                                       const std::optional<std::string>& scene_id) {
  std::vector<std::string> ids = scene_id ? graph.scene_nodes_showing_source(*scene_id, source_id)
                                          : graph.node_ids_of_source(source_id);
  std::erase_if(ids, [&](const std::string& id) {
    const Node* node = graph.get_node(id);
    if (node == nullptr) return true;
    const Source* parent = graph.get_source(node->parent_source_id);
    return parent != nullptr && parent->is<LayoutSource>();
  });
  return ids;
}

// Moves the node out of whichever map holds it. The flag is true for the static map, and
// put_removed() needs it to file the node in the matching map of the removed graph.
std::optional<std::pair<Node, bool>> take_node(SourceGraph& graph, std::string_view id) {
  if (auto it = graph.nodes.find(id); it != graph.nodes.end()) {
    auto handle = graph.nodes.extract(it);
    return std::pair{std::move(handle.mapped()), true};
  }
  if (auto it = graph.dynamic_nodes.find(id); it != graph.dynamic_nodes.end()) {
    auto handle = graph.dynamic_nodes.extract(it);
    return std::pair{std::move(handle.mapped()), false};
  }
  return std::nullopt;
}

std::optional<std::pair<Source, bool>> take_source(SourceGraph& graph, std::string_view id) {
  if (auto it = graph.sources.find(id); it != graph.sources.end()) {
    auto handle = graph.sources.extract(it);
    return std::pair{std::move(handle.mapped()), true};
  }
  if (auto it = graph.dynamic_sources.find(id); it != graph.dynamic_sources.end()) {
    auto handle = graph.dynamic_sources.extract(it);
    return std::pair{std::move(handle.mapped()), false};
  }
  return std::nullopt;
}

void put_removed(SourceGraph& removed, Node node, bool was_static) {
  auto& map = was_static ? removed.nodes : removed.dynamic_nodes;
  // The id is copied before the node is moved, since the key and the value of the new entry both
  // come from the same object.
  std::string id = node.id;
  map.insert_or_assign(std::move(id), std::move(node));
}

void put_removed(SourceGraph& removed, Source source, bool was_static) {
  auto& map = was_static ? removed.sources : removed.dynamic_sources;
  std::string id = source.id();
  map.insert_or_assign(std::move(id), std::move(source));
}

// The guarded way to remove a source: only kinds that require explicit removal are accepted, the
// others disappear when their last node does. The layout transitions that remove_source_nodes()
// computes are dropped here.
Result<SourceGraph, GraphError> remove_source(StudioState& state, std::string_view id,
                                              std::optional<std::string_view> local_client_id) {
  const Source* source = state.graph.get_source(id);
  if (source == nullptr) return no_source(id);
  if (!source->requires_explicit_removal(state.clients)) {
    return GraphError::make(ErrorCode::InvalidType, "Source does not require explicit removal",
                            std::string(id));
  }
  // With a local client id given, a source owned by another client is refused while that client is
  // connected. Once the owner has left the client list, or if the source has no owner, the removal
  // goes ahead. Without a local id ownership is not checked.
  if (local_client_id) {
    const std::string* owner = source->client_id();
    if (owner != nullptr && *owner != *local_client_id && state.clients.contains(*owner)) {
      return GraphError::make(ErrorCode::Error,
                              "Cannot remove a remote client source while the client is connected",
                              std::string(id));
    }
  }
  return std::move(state.remove_source_nodes(id).removed);
}

}  // namespace edits::detail

using edits::detail::keep_displayed_size;
using edits::detail::no_node;
using edits::detail::no_source;
using edits::detail::put_removed;
using edits::detail::size_of;
using edits::detail::take_node;
using edits::detail::take_source;
using edits::detail::touched_nodes;
using errors::ErrorCode;
using errors::GraphError;

// ---- Graph-level structure -------------------------------------------------------------------

namespace graph {
namespace {

// Callers take the node in question out of the graph first, otherwise it would count as a child
// and its group would never look empty.
bool parents_no_node(const SourceGraph& graph, std::string_view source_id) {
  for (const auto* map : {&graph.nodes, &graph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (node.parent_source_id == source_id) return false;
    }
  }
  return true;
}

}  // namespace

// True when nothing keeps the source alive. A node that is about to go still counts, so it must be
// taken out of the graph before asking. An unknown id also counts as orphaned, which lets
// remove_source_tree() clear up nodes that refer to it. Sources that require explicit removal are
// never orphaned, even with no node showing them.
bool SourceGraph::is_source_orphaned(std::string_view source_id, const Clients& clients) const {
  const Source* source = get_source(source_id);
  if (source == nullptr) return true;
  if (source->requires_explicit_removal(clients)) return false;
  for (const auto* map : {&nodes, &dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (node.source_id == source_id) return false;
    }
  }
  return true;
}

// Removes a source and everything that falls with it, breadth first, and returns the entries split
// into static and dynamic as they were. An id is queued only after a node has been taken out, so
// the queue runs dry even if sources contain each other. An id queued twice does no harm, because
// the second round finds nothing left to take. Example: removing a group takes its nodes, then
// each source that only those nodes showed.
SourceGraph SourceGraph::remove_source_tree(std::string_view source_id, const Clients& clients) {
  SourceGraph removed;
  std::deque<std::string> queue{std::string(source_id)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    if (auto source = take_source(*this, id)) {
      put_removed(removed, std::move(source->first), source->second);
    }
    // The nodes inside it, and the sources they leave orphaned.
    for (const auto& child_id : child_node_ids(id)) {
      // Taken out before the orphan check, or the child's own reference would keep its source
      // alive.
      auto child = take_node(*this, child_id);
      if (!child) continue;
      if (is_source_orphaned(child->first.source_id, clients)) {
        queue.push_back(child->first.source_id);
      }
      put_removed(removed, std::move(child->first), child->second);
    }
    // The nodes showing it, and the groups they leave empty.
    for (const auto& showing_id : node_ids_of_source(id)) {
      auto showing = take_node(*this, showing_id);
      if (!showing) continue;
      // A reference into the node just taken, so it must be used before the node is moved into the
      // removed graph below.
      const std::string& parent_id = showing->first.parent_source_id;
      if (const Source* parent = get_source(parent_id); parent == nullptr) {
        (void)no_source(parent_id);
      } else if (parent->is<GroupSource>() && parents_no_node(*this, parent_id)) {
        queue.push_back(parent_id);
      }
      put_removed(removed, std::move(showing->first), showing->second);
    }
  }
  return removed;
}

// Removes one node, then its source if no other node shows it, then its parent group if that is
// now empty. With two nodes in a group, removing the first keeps the group and removing the second
// takes the group and the nodes showing it. An unknown id gives an empty graph.
SourceGraph SourceGraph::remove_node(std::string_view node_id, const Clients& clients) {
  SourceGraph removed;
  auto taken = take_node(*this, node_id);
  if (!taken) return removed;
  Node& node = taken->first;
  if (is_source_orphaned(node.source_id, clients)) {
    removed.absorb(remove_source_tree(node.source_id, clients));
  }
  // Looked up only now, because removing the source tree may already have taken the parent.
  if (const Source* parent = get_source(node.parent_source_id); parent == nullptr) {
    (void)no_source(node.parent_source_id);
  } else if (parent->is<GroupSource>() && parents_no_node(*this, node.parent_source_id)) {
    removed.absorb(remove_source_tree(node.parent_source_id, clients));
  }
  // Filed last: the steps above read the ids through a reference to this node, and moving it
  // earlier would leave them empty or undefined.
  put_removed(removed, std::move(node), taken->second);
  return removed;
}

// Stores a source in the static map under its own id. If it replaces one there, the nodes showing
// it are rescaled to keep their size on screen. With a new id nothing is rescaled, which callers
// rely on when they have re-pointed and rescaled the nodes themselves beforehand.
void SourceGraph::retarget_node(Source source) {
  // The size and the id have to be read here, before the source is moved into the map.
  const auto new_size = size_of(source);
  std::string id = source.id();
  std::optional<Source> old;
  if (auto it = sources.find(id); it != sources.end()) {
    old = std::exchange(it->second, std::move(source));
  } else {
    sources.emplace(id, std::move(source));
  }
  if (!old) return;
  const auto old_size = size_of(*old);
  if (!old_size || !new_size) return;
  for (const auto& node_id : node_ids_of_source(id)) {
    Node* node = get_node(node_id);
    if (node != nullptr && node->graphics) keep_displayed_size(*node->graphics, old_size, new_size);
  }
}

// Lets a guest's source take the place of the placeholder whose link_id equals the guest's id. The
// nodes of that placeholder show the guest from then on, and the placeholder is dropped. If no
// placeholder is linked to the guest, its source is merely stored.
void SourceGraph::redirect_nodes(Source guest, std::optional<SourceGraph> placeholders) {
  const std::string guest_id = guest.id();
  // The devices source that the guest's new source supersedes: one of the same client, never
  // the new source itself, chosen by the smallest id so that every client of the studio drops
  // the same one.
  std::optional<std::string> superseded;
  // This pointer leads into the guest, so the search must finish before the guest is moved away
  // below.
  if (const std::string* client = guest.client_id()) {
    for (const auto* map : {&sources, &dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        const auto* devices = source.get_if<DevicesSource>();
        if (devices == nullptr || devices->client_id != *client || id == guest_id) continue;
        if (!superseded || id < *superseded) superseded = id;
      }
      // A match among the static sources wins, and the dynamic ones are looked at only if there is
      // none.
      if (superseded) break;
    }
  }
  const auto guest_size = size_of(guest);
  retarget_node(std::move(guest));

  const PlaceholderSource* placeholder = nullptr;
  for (const auto* map : {&sources, &dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      const auto* p = source.get_if<PlaceholderSource>();
      if (p != nullptr && p->link_id == guest_id) {
        placeholder = p;
        break;
      }
    }
    if (placeholder != nullptr) break;
  }
  if (placeholder != nullptr) {
    // Copied, because the id is still needed for the removal that destroys the placeholder it
    // belongs to.
    const std::string placeholder_id = placeholder->id;
    const auto placeholder_size = size_of(*get_source(placeholder_id));
    platform::log::get("shared_lib::studio::graph::iter")
        .debug("Redirecting nodes (prev size: {}), (next size: {})",
               utils::debug::to_debug(placeholder_size), utils::debug::to_debug(guest_size));
    // Goes over all nodes of both maps, so unlike with touched_nodes() those inside a layout are
    // re-pointed too.
    for (auto* map : {&nodes, &dynamic_nodes}) {
      for (auto& [id, node] : *map) {
        if (node.source_id != placeholder_id) continue;
        node.source_id = guest_id;
        if (node.graphics) keep_displayed_size(*node.graphics, placeholder_size, guest_size);
      }
    }
    (void)take_source(*this, placeholder_id);
  }
  // The superseded source goes only when replacement placeholders are supplied, and otherwise
  // stays. The removal comes before absorb(), so that an absorbed source with the same id is not
  // thrown out again.
  if (placeholders) {
    if (superseded) (void)take_source(*this, *superseded);
    absorb(std::move(*placeholders));
  }
}

// Points a node at the given devices source under a new key. The source itself is not stored here.
// The size shown so far has to come from the caller, and without it the scale stays as it is.
Result<void, GraphError> SourceGraph::switch_node_source(
    std::string_view node_id, std::optional<std::pair<std::uint32_t, std::uint32_t>> previous_size,
    DevicesSource devices, std::string key) {
  auto found = node_or_err(node_id);
  if (!found) return std::move(found).error();
  Node& node = **found;
  node.key = std::move(key);
  node.source_id = devices.id;
  if (previous_size) {
    auto size = devices.video_size();
    if (!size) return std::move(size).error();
    if (node.graphics) {
      keep_displayed_size(
          *node.graphics,
          edits::detail::SizeF{static_cast<float>(previous_size->first),
                               static_cast<float>(previous_size->second)},
          edits::detail::SizeF{static_cast<float>(size->first),
                               static_cast<float>(size->second)});
    }
  }
  // Without video there is no picture for an avatar background to cover.
  if (!devices.video) return {};
  return avatar_background_node(*this, devices.id, devices.video->width, devices.video->height);
}

}  // namespace graph

// ---- Document-level structure ----------------------------------------------------------------

namespace {

// Devices sources with video, or file and screen sources, among the subgraph's sources and
// among the sources its nodes show (looked up in the document first).
bool subgraph_holds(const SourceGraph& document, const SourceGraph& subgraph,
                    bool (Source::*predicate)() const) {
  for (const auto* map : {&subgraph.sources, &subgraph.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      if ((source.*predicate)()) return true;
    }
  }
  // A node that shows a camera already in the document counts as well: adding such a node brings
  // the camera into a new place even though no source is added.
  for (const auto* map : {&subgraph.nodes, &subgraph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      const Source* source = document.get_source(node.source_id);
      if (source == nullptr) source = subgraph.get_source(node.source_id);
      if (source != nullptr && (source->*predicate)()) return true;
    }
  }
  return false;
}

// Picks the layout to change to after an addition, or nullopt to stay. A new camera matters in
// Cinema, and a new medium matters in the single-region layouts. Example: Solo with one camera
// gains a screen, the counts are 1 and 1, and the result is ScreenLeft. Adding only a camera to
// Solo changes nothing. The result can equal the current name, for instance Cinema when the new
// camera is not inside the active layout.
std::optional<LayoutName> switched_layout(LayoutName current, bool camera_added,
                                          bool media_added, std::uint64_t cameras,
                                          std::uint64_t media) {
  bool single_region = false;  // layouts that give a camera or a medium the whole canvas
  switch (current) {
    case LayoutName::Solo:
    case LayoutName::SoloMargin:
    case LayoutName::Group:
    case LayoutName::Cropped:
    case LayoutName::SpotlightLeft:
    case LayoutName::SpotlightRight:
      single_region = true;
      break;
    default:
      break;
  }
  bool do_switch = false;
  if (camera_added) {
    do_switch = current == LayoutName::Cinema || (single_region && media_added);
  } else {
    do_switch = media_added && single_region;
  }
  if (!do_switch) return std::nullopt;
  if (cameras > 0 && media == 0) return LayoutName::Group;
  if (cameras == 0 && media > 0) return LayoutName::Cinema;
  return LayoutName::ScreenLeft;
}

}  // namespace

// Merges the subgraph, changes the active scene's layout if the new content calls for it, and
// reports the resulting moves. The snapshot must come first, since the transitions are worked out
// against it. The two flags must be taken before the merge as well, because it moves the subgraph
// away.
AddedSubgraph StudioState::add_subgraph(SourceGraph subgraph, std::optional<std::string> switch_key) {
  PlacementMap snapshot = layout_snapshot();
  const bool camera_added = subgraph_holds(graph, subgraph, &Source::is_camera);
  const bool media_added = subgraph_holds(graph, subgraph, &Source::is_media);
  AddedSubgraph out;
  out.transitions = graph.merge(std::move(subgraph));

  if (const LayoutSource* found = graph.find_layout(settings.active_scene_id)) {
    const std::string layout_id = found->id;
    // Counted after the merge, so the numbers include what was just added.
    std::uint64_t cameras = 0, media = 0;
    auto walk = GraphIter::children_of(graph, layout_id, std::nullopt, nullptr);
    while (auto entry = walk.next()) {
      if (entry->source->is_camera()) ++cameras;
      if (entry->source->is_media()) ++media;
    }
    auto* layout = graph.get_source(layout_id)->get_if<LayoutSource>();
    if (auto name = switched_layout(layout->name, camera_added, media_added, cameras, media)) {
      // A key passed in lets several copies of the document end up with the same layout key.
      // Without one, a random key is made here.
      layout->key = switch_key ? std::move(*switch_key) : edits::detail::random_id();
      layout->name = *name;
    }
    // Filled in whenever the active scene has a layout, so its presence does not mean that the
    // layout was switched.
    out.layout = LayoutChange{layout->id, layout->key, layout->name};
  }
  // Computed after the possible switch, so that the moves lead to the final layout.
  auto layout_moves = layout_transitions(snapshot);
  out.transitions.insert(out.transitions.end(), std::make_move_iterator(layout_moves.begin()),
                         std::make_move_iterator(layout_moves.end()));
  return out;
}

// Wraps the graph's removal with a placement snapshot from before it, so the caller also learns
// how the remaining nodes move.
RemovedEntries StudioState::remove_node(std::string_view node_id) {
  PlacementMap snapshot = layout_snapshot();
  SourceGraph removed = graph.remove_node(node_id, clients);
  return RemovedEntries{std::move(removed), layout_transitions(snapshot)};
}

RemovedEntries StudioState::remove_source_nodes(std::string_view source_id) {
  PlacementMap snapshot = layout_snapshot();
  SourceGraph removed = graph.remove_source_tree(source_id, clients);
  return RemovedEntries{std::move(removed), layout_transitions(snapshot)};
}

Result<SourceGraph, GraphError> StudioState::remove_source(std::string_view id,
                                                           std::string_view local_client_id) {
  return edits::detail::remove_source(*this, id, local_client_id);
}

// The given set does two jobs: its ids select whose display names and headlines go, and it is also
// the client list consulted when deciding which sources are orphaned. Both lists are complete
// before the first removal. No layout transitions are computed.
SourceGraph StudioState::remove_display_name_sources(const Clients& set) {
  IdSet ids;
  for (const auto& [id, client] : set) ids.insert(id);
  std::vector<std::string> names = graph::display_name_node(graph, ids);
  std::vector<std::string> headlines = graph::headline_node(graph, ids);
  SourceGraph removed;
  for (const auto* list : {&names, &headlines}) {
    for (const auto& id : *list) removed.absorb(graph.remove_source_tree(id, set));
  }
  return removed;
}

// Without a change set this covers all clients, otherwise only those listed as removed. These are
// looked up in the current client list and skipped if missing, so the call has to come before they
// are erased from it.
SourceGraph StudioState::remove_client_display_names(std::optional<ChangeSet> client_changes) {
  if (!client_changes) return remove_display_name_sources(clients);
  Clients chosen;
  for (const auto& id : client_changes->removed) {
    if (auto it = clients.find(id); it != clients.end()) chosen.insert_or_assign(id, it->second);
  }
  client_changes.reset();
  return remove_display_name_sources(chosen);
}

// Makes the nodes of one source show another and, with swap, the other way round too. Nodes
// directly inside layouts are not touched.
Result<AssignedSource, GraphError> StudioState::assign_source(std::string_view prev_source_id,
                                                              std::string_view next_source_id,
                                                              bool swap,
                                                              std::optional<std::string> scene_id) {
  const Source* prev = graph.get_source(prev_source_id);
  if (prev == nullptr) return no_source(prev_source_id);
  const Source* next = graph.get_source(next_source_id);
  if (next == nullptr) return no_source(next_source_id);
  const auto prev_size = size_of(*prev);
  const auto next_size = size_of(*next);
  const std::string prev_id = prev->id();
  const std::string next_id = next->id();

  // Both lists must be complete before any node is re-pointed. Collected later, the second would
  // include nodes just moved to the next source, and the swap would send them straight back.
  std::vector<std::string> prev_nodes = touched_nodes(graph, prev_id, scene_id);
  std::vector<std::string> next_nodes;
  if (swap) next_nodes = touched_nodes(graph, next_id, scene_id);

  AssignedSource out;
  auto point = [&](const std::vector<std::string>& ids, const std::string& to,
                   const std::optional<edits::detail::SizeF>& from_size,
                   const std::optional<edits::detail::SizeF>& to_size) {
    for (const auto& id : ids) {
      Node* node = graph.get_node(id);
      if (node == nullptr) continue;
      node->source_id = to;
      if (node->graphics) keep_displayed_size(*node->graphics, from_size, to_size);
      out.changed_nodes.push_back(id);
    }
  };
  point(prev_nodes, next_id, prev_size, next_size);
  if (swap) point(next_nodes, prev_id, next_size, prev_size);

  // Either source may have lost its last node, or never had one. If the first removal already took
  // the second source along, the second pass simply removes nothing more.
  for (const auto* id : {&prev_id, &next_id}) {
    if (graph.is_source_orphaned(*id, clients)) {
      out.removed.absorb(remove_source_nodes(*id).removed);
    }
  }
  return out;
}

// All touched nodes share the one new placeholder, whereas unassign_source() gives each node its
// own.
Result<AssignedSource, GraphError> StudioState::assign_source_to_new_placeholder(
    std::string_view prev_source_id, Source placeholder, std::optional<std::string> scene_id) {
  const Source* prev = graph.get_source(prev_source_id);
  if (prev == nullptr) return no_source(prev_source_id);
  const auto prev_size = size_of(*prev);
  const auto placeholder_size = size_of(placeholder);
  const std::string prev_id = prev->id();
  const std::string placeholder_id = placeholder.id();

  AssignedSource out;
  for (const auto& id : touched_nodes(graph, prev_id, scene_id)) {
    Node* node = graph.get_node(id);
    node->source_id = placeholder_id;
    if (node->graphics) keep_displayed_size(*node->graphics, prev_size, placeholder_size);
    out.changed_nodes.push_back(id);
  }
  // Stored after the nodes were rescaled above. Under its new id retarget_node() finds no
  // predecessor and so does not scale them a second time.
  graph.retarget_node(std::move(placeholder));
  if (graph.is_source_orphaned(prev_id, clients)) {
    out.removed = std::move(remove_source_nodes(prev_id).removed);
  }
  return out;
}

// Replaces the source in each touched node by a separate placeholder. The caller may supply
// placeholders by node id, and nodes without an entry get a generated one. The result lists them
// in the same form as the input, with the new and previous node keys, so another copy of the
// document can be given exactly the same placeholders.
Result<UnassignedSource, GraphError> StudioState::unassign_source(
    std::string_view source_id, std::optional<std::string> scene_id,
    std::vector<NewPlaceholder> placeholders) {
  const Source* source = graph.get_source(source_id);
  if (source == nullptr) return no_source(source_id);
  const auto source_size = size_of(*source);
  const std::string id = source->id();

  UnassignedSource out;
  for (const auto& node_id : touched_nodes(graph, id, scene_id)) {
    Node* node = graph.get_node(node_id);
    std::string new_key;
    std::optional<Source> placeholder;
    auto entry = std::find_if(placeholders.begin(), placeholders.end(),
                              [&](const NewPlaceholder& p) { return p.node_id == node_id; });
    if (entry != placeholders.end()) {
      // The supplied key is valid only if the node still has the key it was prepared for. If the
      // node has changed since, it gets a fresh key.
      new_key = entry->prev_node_key == node->key ? std::move(entry->node_key)
                                                  : edits::detail::random_id();
      placeholder = std::move(entry->source);
      placeholders.erase(entry);
    } else {
      placeholder = Source{PlaceholderSource{
          .id = edits::detail::random_id(),
          .key = edits::detail::random_id(),
          .name = "Placeholder",
          .headline = std::nullopt,
          .link_id = edits::detail::random_id(),
          .assigned = false,
      }};
      new_key = edits::detail::random_id();
    }
    std::string previous_key = std::exchange(node->key, new_key);
    node->source_id = placeholder->id();
    if (node->graphics) keep_displayed_size(*node->graphics, source_size, size_of(*placeholder));
    // Passes a copy, because the placeholder is moved into the result right after.
    graph.retarget_node(*placeholder);
    out.placeholders.push_back(NewPlaceholder{node_id, std::move(new_key),
                                              std::move(previous_key), std::move(*placeholder)});
  }
  // Asked only after the loop, when all touched nodes have let go. Nodes in other scenes or inside
  // layouts still keep the source alive.
  if (graph.is_source_orphaned(id, clients)) {
    out.removed = std::move(remove_source_nodes(id).removed);
  }
  return out;
}

// A source takes its new key only if set_error() returns true, and just those pairs are returned.
// Unknown ids are skipped without failing the call.
std::vector<IdKeyPair> StudioState::set_sources_error(std::optional<SourceError> error,
                                                      const std::vector<IdKeyPair>& pairs) {
  std::vector<IdKeyPair> changed;
  for (const auto& pair : pairs) {
    Source* source = graph.get_source(pair.id);
    if (source == nullptr) {
      (void)no_source(pair.id);
      continue;
    }
    if (source->set_error(error)) {
      source->set_key(pair.key);
      changed.push_back(pair);
    }
  }
  return changed;
}

// Unknown sources are skipped, but a hidden node that cannot be deactivated ends the call with its
// error.
Result<void, GraphError> StudioState::update_file_sources_playback_state(
    const std::vector<IdKeyPair>& sources, const std::vector<IdKeyPair>& hidden_nodes,
    PlaybackState playback_state) {
  for (const auto& pair : sources) {
    Source* source = graph.get_source(pair.id);
    if (source == nullptr) {
      (void)no_source(pair.id);
      continue;
    }
    if (auto* file = source->get_if<FileSource>()) file->playback_state = playback_state;
    // Outside the check above on purpose of the pair list: every source named there gets its key,
    // including one that is not a file source.
    source->set_key(pair.key);
  }
  for (const auto& pair : hidden_nodes) {
    auto hidden = graph.set_node_active(pair.id, pair.key, false);
    if (!hidden) return std::move(hidden).error();
  }
  return {};
}

}  // namespace shared_lib::studio
