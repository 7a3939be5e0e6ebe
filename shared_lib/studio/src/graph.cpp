/*
 * Stores and queries a scene graph in which sources are the content and nodes place one source
 * under a parent source. Both are held in a static and a dynamic map, and lookups by id try the
 * static one first. Edits go through typed lookups that return a pointer into the graph or an
 * error, while whole graphs are combined by moving map entries across. Queries from a source up to
 * its scenes scan the nodes, and those downwards use `GraphIter`. The device helpers step through
 * both source maps with a cursor, and the seed functions at the top supply hash seeds that differ
 * between runs.
 */
#include "shared_lib/studio/graph.hpp"

#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/utils/random.hpp"

#include <atomic>

namespace shared_lib::studio {

namespace {

// Drawn once per process, on first use; initialisation of a local static is thread-safe, so
// concurrent first callers get the same value.
std::uint64_t random_start() {
  static const std::uint64_t start = [] {
    std::uint64_t seed = 0;
    utils::random_bytes(&seed, sizeof seed);
    return seed;
  }();
  return start;
}

}  // namespace

// One seed shared for the whole run, taken from the same sequence that `next_hash_seed` hands out.
std::uint64_t run_hash_seed() {
  static const std::uint64_t seed = next_hash_seed();
  return seed;
}

// Can be called from several threads: the atomic add gives each call its own counter value.
// Relaxed order is enough because no other data is published through the counter.
std::uint64_t next_hash_seed() {
  const std::uint64_t start = random_start();
  static std::atomic<std::uint64_t> counter{0};
  // splitmix64 over a counter: distinct, well-mixed seeds for every map.
  std::uint64_t z = start + counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
  // Each mixing step can be inverted, so different counter values stay different after mixing. The
  // increment is odd, so the counter passes through all 64-bit values before it repeats.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace shared_lib::studio

namespace shared_lib::studio::graph {
namespace {

using errors::ErrorCode;

GraphError no_source(std::string_view id) {
  return GraphError::make(ErrorCode::NotFound, "No source found", std::string(id));
}
GraphError no_node(std::string_view id) {
  return GraphError::make(ErrorCode::NotFound, "No node found", std::string(id));
}

template <class Map>
auto* find_in(Map& map, std::string_view id) {
  // Gives a pointer to the record inside the map, not a copy, and it is const when the map is.
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// Moves every entry of `from` into `to`, replacing entries of the same id, without copying
// the records.
template <class T>
void move_entries(IdMap<T>& to, IdMap<T>& from) {
  while (!from.empty()) {
    auto handle = from.extract(from.begin());
    auto result = to.insert(std::move(handle));
    // On a duplicate id the insertion fails and the handle comes back in `result.node`, still
    // owning the record, which then overwrites the one in place. `from` ends up empty either way.
    if (!result.inserted) result.position->second = std::move(result.node.mapped());
  }
}

template <class T>
Result<T*, GraphError> typed_source(SourceGraph& graph, std::string_view id,
                                    std::string_view wrong_kind) {
  // Tells two failures apart: NotFound for an unknown id, and InvalidType with the caller's
  // message for a source of another kind.
  Source* source = graph.get_source(id);
  if (source == nullptr) return no_source(id);
  T* typed = source->get_if<T>();
  if (typed == nullptr) {
    return GraphError::make(ErrorCode::InvalidType, wrong_kind, std::string(id));
  }
  return typed;
}

}  // namespace

// ---- Nodes ---------------------------------------------------------------------------------

std::string new_node_id(std::string_view source_id) {
  // The id starts with up to 10 bytes of the source id, which keeps it recognisable.
  std::size_t n = std::min<std::size_t>(source_id.size(), 10);
  // Never cut a multi-byte character: back off to the start of the character.
  while (n > 0 && n < source_id.size() &&
         (static_cast<unsigned char>(source_id[n]) & 0xC0) == 0x80) {
    // The loop stops at a byte that starts a character. If a two-byte character occupies bytes 9
    // and 10, n drops from 10 to 9 and the whole character is left out.
    --n;
  }
  std::string random = utils::random_string(24);
  std::string id(source_id.substr(0, n));
  id += '_';
  // The prefix and the underscore take the place of as many random characters, so the length stays
  // at 24: "camera" gives 6 + 1 + 17, and a prefix of 10 gives 10 + 1 + 13.
  id.append(random, n + 1, std::string::npos);
  return id;
}

// Builds an active node that has no graphics yet. Until the caller fills them in, `graphics_mut`
// refuses the node and `merge` makes no transition for it.
Node Node::for_source(const Source& source, std::string parent_source_id,
                      std::uint32_t sort_order) {
  std::string name = std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // Decided at compile time for each source kind, so the last branch, which reads `s.name`
        // as a string, is not compiled for the kinds handled before it.
        if constexpr (std::is_same_v<T, BannerSource>) {
          return "Banner";
        } else if constexpr (std::is_same_v<T, CommentSource>) {
          return "Comment";
        } else if constexpr (std::is_same_v<T, LayoutSource>) {
          return std::string(source::layout_name_str(s.name));
        } else {
          return s.name;
        }
      },
      source.value);
  return Node{
      .id = new_node_id(source.id()),
      .key = utils::random_string(24),
      .name = std::move(name),
      .active = true,
      .sort_order = sort_order,
      .source_id = source.id(),
      .parent_source_id = std::move(parent_source_id),
      .graphics = std::nullopt,
  };
}

// ---- Construction and whole-graph operations ------------------------------------------------

SourceGraph SourceGraph::from_parts(std::optional<Source> source, std::optional<Node> node) {
  SourceGraph graph;
  if (source) {
    // Copied before the source is moved into the map in the next statement. The same pattern is
    // used wherever a record supplies its own key.
    std::string id = source->id();
    graph.sources.insert_or_assign(std::move(id), std::move(*source));
  }
  if (node) graph.insert_node(std::move(*node));
  return graph;
}

SourceGraph SourceGraph::from_parts_iter(std::vector<Source> sources, std::vector<Node> nodes) {
  SourceGraph graph;
  // Everything goes into the static maps. When two entries share an id, the later one wins.
  for (auto& source : sources) {
    std::string id = source.id();
    graph.sources.insert_or_assign(std::move(id), std::move(source));
  }
  for (auto& node : nodes) graph.insert_node(std::move(node));
  return graph;
}

SourceGraph SourceGraph::from_node(std::optional<Node> node) {
  return from_parts(std::nullopt, std::move(node));
}

// Writes to the static map even if `dynamic_nodes` holds the same id; `get_node` then finds this
// one.
void SourceGraph::insert_node(Node node) {
  std::string id = node.id;
  nodes.insert_or_assign(std::move(id), std::move(node));
}

// Moves `other` into this graph and returns a transition for each incoming node with graphics,
// including those that replace a node of the same id. A caller that wants no transitions uses
// `absorb`.
std::vector<NodeTransition> SourceGraph::merge(SourceGraph&& other) {
  move_entries(sources, other.sources);
  move_entries(dynamic_sources, other.dynamic_sources);
  std::vector<NodeTransition> transitions;
  for (auto [to, from] : {std::pair{&nodes, &other.nodes},
                          std::pair{&dynamic_nodes, &other.dynamic_nodes}}) {
    while (!from->empty()) {
      auto handle = from->extract(from->begin());
      // The transition is built while the handle still owns the node; after the insertion below
      // this reference must not be used.
      const Node& node = handle.mapped();
      if (node.graphics) {
        if (node.active) {
          transitions.push_back({node.id, node.graphics->show_transition});
        } else {
          Transition hide = node.graphics->hide_transition;
          // An incoming inactive node is hidden from the start, so its hide transition is entered
          // as already played to the end, where new ones start at 0.
          hide.last_progress = 1.0f;
          transitions.push_back({node.id, std::move(hide)});
        }
      }
      auto result = to->insert(std::move(handle));
      if (!result.inserted) result.position->second = std::move(result.node.mapped());
    }
  }
  return transitions;
}

// The same replacement rules as `merge`, without transitions. It suits gathering removed parts, as
// `remove_client` does.
void SourceGraph::absorb(SourceGraph&& other) {
  move_entries(nodes, other.nodes);
  move_entries(sources, other.sources);
  move_entries(dynamic_nodes, other.dynamic_nodes);
  move_entries(dynamic_sources, other.dynamic_sources);
}

// Empties both node maps and leaves the sources alone. Static nodes come first, and an id present
// in both maps yields two nodes.
std::vector<Node> SourceGraph::into_nodes() {
  std::vector<Node> out;
  out.reserve(nodes.size() + dynamic_nodes.size());
  for (auto* map : {&nodes, &dynamic_nodes}) {
    for (auto& [id, node] : *map) out.push_back(std::move(node));
    // The loop leaves moved-from records behind under their old ids, so they are dropped at once.
    map->clear();
  }
  return out;
}

std::vector<Source> SourceGraph::into_sources() {
  std::vector<Source> out;
  out.reserve(sources.size() + dynamic_sources.size());
  for (auto* map : {&sources, &dynamic_sources}) {
    for (auto& [id, source] : *map) out.push_back(std::move(source));
    map->clear();
  }
  return out;
}

// An id held in both maps is listed twice, since nothing is filtered here.
std::vector<std::string> SourceGraph::source_ids() const {
  std::vector<std::string> out;
  out.reserve(sources.size() + dynamic_sources.size());
  for (const auto* map : {&sources, &dynamic_sources}) {
    for (const auto& [id, source] : *map) out.push_back(id);
  }
  return out;
}

// ---- Lookups -------------------------------------------------------------------------------

const Source* SourceGraph::get_source(std::string_view id) const {
  // A static source hides a dynamic one with the same id. The other lookups by id follow this
  // order too.
  if (const auto* s = find_in(sources, id)) return s;
  return find_in(dynamic_sources, id);
}
Source* SourceGraph::get_source(std::string_view id) {
  if (auto* s = find_in(sources, id)) return s;
  return find_in(dynamic_sources, id);
}
const Node* SourceGraph::get_node(std::string_view id) const {
  if (const auto* n = find_in(nodes, id)) return n;
  return find_in(dynamic_nodes, id);
}
Node* SourceGraph::get_node(std::string_view id) {
  if (auto* n = find_in(nodes, id)) return n;
  return find_in(dynamic_nodes, id);
}

Result<const Source*, GraphError> SourceGraph::source_or_err(std::string_view id) const {
  if (const auto* s = get_source(id)) return s;
  return no_source(id);
}
Result<Source*, GraphError> SourceGraph::source_or_err(std::string_view id) {
  if (auto* s = get_source(id)) return s;
  return no_source(id);
}
Result<const Node*, GraphError> SourceGraph::node_or_err(std::string_view id) const {
  if (const auto* n = get_node(id)) return n;
  return no_node(id);
}
Result<Node*, GraphError> SourceGraph::node_or_err(std::string_view id) {
  if (auto* n = get_node(id)) return n;
  return no_node(id);
}

// For an edit that spans two graphs: when both hold the id, `first` wins.
Result<const Source*, GraphError> SourceGraph::source_or_err_in_pair(const SourceGraph& first,
                                                                     const SourceGraph& second,
                                                                     std::string_view id) {
  if (const auto* s = first.get_source(id)) return s;
  if (const auto* s = second.get_source(id)) return s;
  return no_source(id);
}

Result<const Node*, GraphError> SourceGraph::node_or_err_in_pair(const SourceGraph& first,
                                                                 const SourceGraph& second,
                                                                 std::string_view id) {
  if (const auto* n = first.get_node(id)) return n;
  if (const auto* n = second.get_node(id)) return n;
  return no_node(id);
}

// The pointer leads into the graph, so writing through it edits the stored source. It must not be
// kept past the removal of that source.
Result<ScreenSource*, GraphError> SourceGraph::screen_source_mut(std::string_view id) {
  return typed_source<ScreenSource>(*this, id, "Source is not a screen source");
}
Result<TextSource*, GraphError> SourceGraph::text_source_mut(std::string_view id) {
  return typed_source<TextSource>(*this, id, "Source is not a text");
}
Result<FileSource*, GraphError> SourceGraph::file_source_mut(std::string_view id) {
  return typed_source<FileSource>(*this, id, "Source is not a file");
}
Result<ShapeSource*, GraphError> SourceGraph::shape_source_mut(std::string_view id) {
  return typed_source<ShapeSource>(*this, id, "Source is not a shape");
}

Result<LayoutName, GraphError> SourceGraph::set_layout_name(std::string_view id, std::string key,
                                                            LayoutName name) {
  auto layout = typed_source<LayoutSource>(*this, id, "Source is not a layout");
  if (!layout) return std::move(layout).error();
  // Read before it is overwritten, so the caller learns which layout was in use. On an error
  // neither the key nor the name has changed.
  LayoutName previous = (*layout)->name;
  (*layout)->key = std::move(key);
  (*layout)->name = name;
  return previous;
}

Result<const SceneSource*, GraphError> SourceGraph::scene_or_err(std::string_view id) const {
  // The overload called here only searches, so nothing is written through the cast, and the result
  // is made const again before it is returned.
  auto result = const_cast<SourceGraph*>(this)->scene_or_err(id);
  if (!result) return std::move(result).error();
  return static_cast<const SceneSource*>(*result);
}

Result<SceneSource*, GraphError> SourceGraph::scene_or_err(std::string_view id) {
  // A scene with this id, static first; a source of another kind is no match.
  for (auto* map : {&sources, &dynamic_sources}) {
    if (auto* source = find_in(*map, id)) {
      // The search goes on after a source of another kind, so a dynamic scene is found even if a
      // static source that is not a scene has the same id. `get_source` would stop at the static
      // one.
      if (auto* scene = source->get_if<SceneSource>()) return scene;
    }
  }
  return GraphError::make(ErrorCode::NotFound, "Scene not found", std::string(id));
}

Result<const AudioSourceData*, GraphError> SourceGraph::audio_data(std::string_view id) const {
  auto result = const_cast<SourceGraph*>(this)->audio_data_mut(id);
  if (!result) return std::move(result).error();
  return static_cast<const AudioSourceData*>(*result);
}

Result<AudioSourceData*, GraphError> SourceGraph::audio_data_mut(std::string_view id) {
  if (Source* source = get_source(id)) {
    // A source without audio ends in the same NotFound error as a missing source, so callers
    // cannot tell the two apart.
    if (auto* audio = source->audio()) return audio;
  }
  return GraphError::make(ErrorCode::NotFound, "No source audio found", std::string(id));
}

Result<VideoSourceData*, GraphError> SourceGraph::video_data_mut(std::string_view id) {
  if (Source* source = get_source(id)) {
    if (auto* video = source->video()) return video;
  }
  return GraphError::make(ErrorCode::NotFound, "No source video found", std::string(id));
}

Result<const GraphicsNodeData*, GraphError> SourceGraph::graphics(std::string_view node_id) const {
  auto result = const_cast<SourceGraph*>(this)->graphics_mut(node_id);
  if (!result) return std::move(result).error();
  return static_cast<const GraphicsNodeData*>(*result);
}

Result<GraphicsNodeData*, GraphError> SourceGraph::graphics_mut(std::string_view node_id) {
  Node* node = get_node(node_id);
  if (node == nullptr) return no_node(node_id);
  // Unlike the audio and video lookups, this one reports a node without graphics as InvalidType
  // and keeps NotFound for a missing node.
  if (!node->graphics) {
    return GraphError::make(ErrorCode::InvalidType, "Node is not a graphics node",
                            std::string(node_id));
  }
  return &*node->graphics;
}

// ---- Finders -------------------------------------------------------------------------------

std::vector<std::string> SourceGraph::node_ids_of_source(std::string_view source_id) const {
  // There is no index from source to node, so this scans both maps in full. Several nodes can show
  // one source, and all of them are returned.
  std::vector<std::string> out;
  for (const auto* map : {&nodes, &dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (node.source_id == source_id) out.push_back(id);
    }
  }
  return out;
}

// Returns direct children only, as copied ids, so the caller can edit the graph while going
// through them. Their `sort_order` is not applied.
std::vector<std::string> SourceGraph::child_node_ids(std::string_view source_id) const {
  std::vector<std::string> out;
  for (const auto* map : {&nodes, &dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (node.parent_source_id == source_id) out.push_back(id);
    }
  }
  return out;
}

std::vector<std::string> SourceGraph::client_source_ids(std::string_view client_id) const {
  std::vector<std::string> out;
  for (const auto* map : {&sources, &dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      // A source that belongs to no client gives null and is passed over.
      const std::string* owner = source.client_id();
      if (owner != nullptr && *owner == client_id) out.push_back(id);
    }
  }
  return out;
}

// Climbs from the nodes showing the source to their parents until no new nodes turn up. For a
// camera in a layout in a scene, the camera's node leads to the layout, the layout's node leads to
// the scene, and the scene is recorded. The climb continues above a scene, so a scene that
// contains that scene is reported as well.
std::vector<std::string> SourceGraph::scenes_containing_source(std::string_view source_id) const {
  std::vector<std::string> scenes;
  // A scene reached along several paths is returned once.
  IdSet noted;
  IdSet visited;  // each node is climbed through once, so a cycle cannot keep the climb going
  std::vector<std::string> queue = node_ids_of_source(source_id);
  // Goes by index because the loop appends to `queue`, which can reallocate and would invalidate
  // iterators.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (!visited.insert(queue[i]).second) continue;
    const Node* node = get_node(queue[i]);
    if (node == nullptr) continue;
    const Source* parent = get_source(node->parent_source_id);
    // A node whose parent source is not in the graph ends this branch of the climb.
    if (parent == nullptr) continue;
    if (parent->is<SceneSource>() && noted.insert(parent->id()).second) {
      scenes.push_back(parent->id());
    }
    for (auto& id : node_ids_of_source(node->parent_source_id)) {
      if (!visited.contains(id)) queue.push_back(std::move(id));
    }
  }
  return scenes;
}

// ---- Walks below a source ------------------------------------------------------------------

namespace {

std::optional<NodeRef> first_banner_of_type(const SourceGraph& graph, std::string_view source_id,
                                            BannerType type) {
  // Banners and tickers are the same source kind, so the type has to be compared as well.
  return GraphIter::first_child_where(graph, source_id, [type](const Source& source) {
    const auto* banner = source.get_if<BannerSource>();
    return banner != nullptr && banner->banner_type == type;
  });
}

}  // namespace

const LayoutSource* SourceGraph::find_layout(std::string_view source_id) const {
  auto found = GraphIter::first_child_where(*this, source_id,
                                            [](const Source& source) { return source.is<LayoutSource>(); });
  return found ? found->source->get_if<LayoutSource>() : nullptr;
}

std::optional<NodeRef> SourceGraph::find_banner_node(std::string_view source_id) const {
  return first_banner_of_type(*this, source_id, BannerType::Banner);
}

std::optional<NodeRef> SourceGraph::find_ticker_node(std::string_view source_id) const {
  return first_banner_of_type(*this, source_id, BannerType::Ticker);
}

// Finds the nodes through which a scene shows a source, at any depth, but without looking inside
// nested scenes. A nested scene's own node is still reported if that scene is the source asked
// for.
std::vector<std::string> SourceGraph::scene_nodes_showing_source(std::string_view root_source_id,
                                                                 std::string_view source_id) const {
  std::vector<std::string> out;
  auto walk = GraphIter::children_of(*this, root_source_id, std::nullopt, [](const GraphEntry& e) {
    return e.source->is<SceneSource>() ? WalkDecision::Leaf : WalkDecision::Enter;
  });
  while (auto entry = walk.next()) {
    if (entry->node->source_id == source_id) out.push_back(entry->node->id);
  }
  return out;
}

// ---- Device predicates ---------------------------------------------------------------------

namespace {

// An absent video part becomes nullopt, so "no camera" can be compared like any other value in
// `is_same_device_source`.
std::optional<std::string> video_device(const DevicesSource& s) {
  if (!s.video) return std::nullopt;
  return s.video->device_name;
}
std::optional<std::string> audio_device(const DevicesSource& s) {
  if (!s.audio) return std::nullopt;
  return s.audio->device_name;
}

// Advances a (static map, then dynamic map) cursor to the next source satisfying `pred`.
template <class Pred>
const Source* advance(const SourceGraph& graph, bool& in_dynamic,
                      IdMap<Source>::const_iterator& it, Pred&& pred) {
  // The cursor is held by the caller, so each call goes on where the last one stopped. Once the
  // dynamic map is used up, further calls keep returning null.
  while (true) {
    const auto& map = in_dynamic ? graph.dynamic_sources : graph.sources;
    if (it == map.end()) {
      if (in_dynamic) return nullptr;
      in_dynamic = true;
      // The iterator has to be replaced together with the flag, because it may only be compared
      // with the end of its own map.
      it = graph.dynamic_sources.begin();
      continue;
    }
    // Stepped before the test, so the next call starts after the source returned here.
    const Source& source = (it++)->second;
    if (pred(source)) return &source;
  }
}

}  // namespace

// All four properties must agree, and optionals are compared as a whole: a missing microphone
// matches only a missing one, and an `is_extra` of nullopt does not equal false.
bool is_same_device_source(std::string_view client_id, std::optional<bool> is_extra,
                           const std::optional<std::string>& video_device_name,
                           const std::optional<std::string>& audio_device_name,
                           const Source& source) {
  const auto* devices = source.get_if<DevicesSource>();
  return devices != nullptr && devices->client_id == client_id && devices->is_extra == is_extra &&
         video_device(*devices) == video_device_name &&
         audio_device(*devices) == audio_device_name;
}

// Keeps a pointer to the graph and an iterator into its map, so the graph must outlive this
// object, and the source the cursor rests on must not be removed between calls.
FilteredSources::FilteredSources(const SourceGraph& graph, std::string device_name, bool video)
    : graph_(&graph), device_name_(std::move(device_name)), video_(video),
      it_(graph.sources.begin()) {}

std::optional<std::string> FilteredSources::next() {
  const Source* found = advance(*graph_, in_dynamic_, it_, [&](const Source& source) {
    const auto* devices = source.get_if<DevicesSource>();
    if (devices == nullptr) return false;
    // `video_` picks which of the two device names is compared; the other one plays no part.
    auto name = video_ ? video_device(*devices) : audio_device(*devices);
    return name.has_value() && *name == device_name_;
  });
  if (found == nullptr) return std::nullopt;
  return found->id();
}

// Bound to the graph in the same way as `FilteredSources`: it starts in the static map and moves
// to the dynamic one.
DeviceSwitchSources::DeviceSwitchSources(const SourceGraph& graph, std::string client_id,
                                         std::optional<bool> is_extra,
                                         std::string video_device_name)
    : graph_(&graph), client_id_(std::move(client_id)), is_extra_(is_extra),
      video_device_name_(std::move(video_device_name)), it_(graph.sources.begin()) {}

std::optional<DevicesSource> DeviceSwitchSources::next() {
  const Source* found = advance(*graph_, in_dynamic_, it_, [&](const Source& source) {
    const auto* devices = source.get_if<DevicesSource>();
    // The microphone is not compared, so sources that use this camera with different microphones
    // all match. A source without video is ruled out before its device name is read.
    return devices != nullptr && devices->client_id == client_id_ &&
           devices->is_extra == is_extra_ && devices->video &&
           devices->video->device_name == video_device_name_;
  });
  if (found == nullptr) return std::nullopt;
  // Returns a copy, so it stays usable if the graph's own source is changed later.
  return *found->get_if<DevicesSource>();
}

// The counterpart for a microphone: it compares the audio device and ignores the camera. All
// matches are copied at once instead of being stepped through, so the graph can be edited while
// the result is processed.
std::vector<DevicesSource> collect_device_switch_sources(const SourceGraph& graph,
                                                         std::string_view client_id,
                                                         std::optional<bool> is_extra,
                                                         std::string_view audio_device_name) {
  std::vector<DevicesSource> out;
  for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      const auto* devices = source.get_if<DevicesSource>();
      if (devices != nullptr && devices->client_id == client_id &&
          devices->is_extra == is_extra && devices->audio &&
          devices->audio->device_name == audio_device_name) {
        out.push_back(*devices);
      }
    }
  }
  return out;
}

}  // namespace shared_lib::studio::graph
