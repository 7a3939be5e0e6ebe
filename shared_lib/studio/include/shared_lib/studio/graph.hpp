// The studio graph: sources and the nodes that place them inside a parent source, with lookups,
// typed accessors, node transforms and the layout engine.
// Thread-safety: plain values. The owner guards the document with its read-write lock; every
// operation here runs under that lock and takes none of its own.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/edits/fwd.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/id_map.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/utils/debug_described.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_lib::studio::graph {

using errors::GraphError;

// ---- Geometry ------------------------------------------------------------------------------

// A 4x4 transform of 32-bit floats, column-major (element (row r, column c) at [c * 4 + r]),
// applied to column vectors: A·B applies B first.
using Mat4 = std::array<float, 16>;
inline constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct Vector2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vector2&) const = default;
};

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const Vector3&) const = default;
};

// What the walk carries for one node. Only `matrix` accumulates down the graph; the other
// fields are the node's own values.
struct NodeTransform {
  Mat4 matrix = kIdentity;
  Vector2 position;
  Vector2 scale{1, 1};
  std::pair<std::uint32_t, std::uint32_t> size{0, 0};  // of the node's source
  float rotation = 0;                                  // degrees

  static NodeTransform identity() { return NodeTransform{}; }
  bool operator==(const NodeTransform&) const = default;
};

// ---- Nodes ---------------------------------------------------------------------------------

// A node places one source (`source_id`) inside a parent source (`parent_source_id`).
struct Node {
  std::string id;
  std::string key;
  std::string name;
  bool active = true;
  std::uint32_t sort_order = 0;  // siblings are walked and drawn from the highest to the lowest
  std::string source_id;
  std::string parent_source_id;
  std::optional<GraphicsNodeData> graphics;  // none: drawn untransformed at the origin

  // A new active node showing `source` under `parent_source_id`: id from the source id, a new
  // key, the default name, no graphics.
  static Node for_source(const Source& source, std::string parent_source_id,
                         std::uint32_t sort_order);
  // The node with its graphics replaced.
  Node with_graphics(GraphicsNodeData data) && {
    graphics = std::move(data);
    return std::move(*this);
  }
  Node with_graphics(GraphicsNodeData data) const& {
    Node copy = *this;
    copy.graphics = std::move(data);
    return copy;
  }

  // The local matrix of placement `g` for a source of size (w, h).
  static Mat4 local_transform(const GraphicsNodeData& g, std::uint32_t w, std::uint32_t h);
  // The point of the node at the centre of the crop rectangle `rect` (fractions of the source),
  // for a node placed at (x, y) with `rotation` degrees and scale (sx, sy) showing a w x h
  // source. None where the node's edges have no length (a zero size or scale): the caller then
  // leaves the position alone.
  static std::optional<Vector3> rotate_about_center(std::uint32_t w, std::uint32_t h, float x,
                                                    float y, float rotation, float sx, float sy,
                                                    const crop::Rect& rect);

  bool operator==(const Node&) const = default;
};

// 24 characters: up to 10 leading bytes of the source id, "_", random letters and digits.
std::string new_node_id(std::string_view source_id);

// ---- Layout engine types -------------------------------------------------------------------

// x, y, width, height as fractions of the layout's width and height.
struct LayoutRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const LayoutRect&) const = default;
};

struct LayoutSlot {
  Crop crop;  // fill for cameras, fit for media
  LayoutRect rect;
  bool operator==(const LayoutSlot&) const = default;
};

enum class LayoutArrangement : std::uint8_t { Grid, Row, Column, None };

// The arrangement of one layout for one pass over its children.
struct LayoutSlots {
  std::optional<LayoutSlot> camera_slot;  // the camera queue: at most one slot
  std::optional<LayoutSlot> media_slot;   // the media queue: at most one slot
  std::uint64_t grid_count = 0;           // d: cells for the cameras after the camera slot
  std::uint64_t grid_index = 0;           // k: the next cell
  LayoutRect grid_area;
  LayoutArrangement arrangement = LayoutArrangement::None;
  // Column: 0 left, 1 centred, 2 right. Grid: 0 cropped grid, 1 square grid.
  std::uint8_t alignment = 0;
  std::uint32_t layout_width = 0;
  std::uint32_t layout_height = 0;

  // The slot for the next counted child (active, with graphics) in walk order, or none.
  std::optional<LayoutSlot> next(const Source& source);
  // Cell k of the arrangement (no state change); requires grid_count >= 1.
  LayoutRect cell(std::uint64_t k) const;
};

// ---- The graph -----------------------------------------------------------------------------

class SourceGraph;

// A node together with its source, both in the graph.
struct NodeRef {
  const Node* node = nullptr;
  const Source* source = nullptr;
};

class SourceGraph {
 public:
  IdMap<Node> nodes;             // static: the document proper
  IdMap<Source> sources;         // static
  IdMap<Node> dynamic_nodes;     // derived locally, never written to JSON
  IdMap<Source> dynamic_sources; // derived locally, never written to JSON

  // -- Construction and whole-graph operations
  static SourceGraph from_parts(std::optional<Source> source, std::optional<Node> node);
  static SourceGraph from_parts_iter(std::vector<Source> sources, std::vector<Node> nodes);
  static SourceGraph from_node(std::optional<Node> node);
  // Derived entries: the sources and nodes go into the dynamic maps under their ids (a later
  // entry replaces an earlier one of the same id); the static maps stay empty.
  static SourceGraph from_dynamic_parts(Source source, Node node);
  static SourceGraph from_dynamic_parts(std::array<Source, 2> sources, std::array<Node, 2> nodes);

  // Inserts (or replaces) the node in `nodes` under its id.
  void insert_node(Node node);
  // Moves the other graph's entries in (sources first, then nodes) and returns the transition to
  // play for each node with graphics: its show transition when active, else its hide transition
  // with last_progress 1.
  std::vector<NodeTransition> merge(SourceGraph&& other);
  // Moves every entry of the other graph's four maps into the same map here.
  void absorb(SourceGraph&& other);
  // Takes every node out (static, then dynamic).
  std::vector<Node> into_nodes();
  // Takes every source out (static, then dynamic).
  std::vector<Source> into_sources();
  // The ids of all sources (static, then dynamic).
  std::vector<std::string> source_ids() const;

  // -- Lookups: static map first, then dynamic
  const Source* get_source(std::string_view id) const;
  Source* get_source(std::string_view id);
  const Node* get_node(std::string_view id) const;
  Node* get_node(std::string_view id);

  // -- Accessors failing with a model error that carries the id asked for
  Result<const Source*, GraphError> source_or_err(std::string_view id) const;  // "No source found"
  Result<Source*, GraphError> source_or_err(std::string_view id);
  Result<const Node*, GraphError> node_or_err(std::string_view id) const;  // "No node found"
  Result<Node*, GraphError> node_or_err(std::string_view id);
  static Result<const Source*, GraphError> source_or_err_in_pair(const SourceGraph& first,
                                                                 const SourceGraph& second,
                                                                 std::string_view id);
  static Result<const Node*, GraphError> node_or_err_in_pair(const SourceGraph& first,
                                                             const SourceGraph& second,
                                                             std::string_view id);
  Result<ScreenSource*, GraphError> screen_source_mut(std::string_view id);
  Result<TextSource*, GraphError> text_source_mut(std::string_view id);
  Result<FileSource*, GraphError> file_source_mut(std::string_view id);
  Result<ShapeSource*, GraphError> shape_source_mut(std::string_view id);
  // Sets the layout source's key and name; returns its previous name.
  Result<LayoutName, GraphError> set_layout_name(std::string_view id, std::string key,
                                                 LayoutName name);
  // "Scene not found" (NotFound) also for a source of another kind.
  Result<const SceneSource*, GraphError> scene_or_err(std::string_view id) const;
  Result<SceneSource*, GraphError> scene_or_err(std::string_view id);
  // "No source audio found" (NotFound) for every failure.
  Result<const AudioSourceData*, GraphError> audio_data(std::string_view id) const;
  Result<AudioSourceData*, GraphError> audio_data_mut(std::string_view id);
  // "No source video found" (NotFound) for every failure.
  Result<VideoSourceData*, GraphError> video_data_mut(std::string_view id);
  // "No node found" (NotFound) or "Node is not a graphics node" (InvalidType).
  Result<const GraphicsNodeData*, GraphError> graphics(std::string_view node_id) const;
  Result<GraphicsNodeData*, GraphError> graphics_mut(std::string_view node_id);

  // -- Finders (static entries before dynamic ones)
  // The first non-empty result of `fn` over the sources.
  template <class Fn>
  auto find_source_where(Fn&& fn) const -> decltype(fn(std::declval<const Source&>())) {
    for (const auto* map : {&sources, &dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        if (auto result = fn(source)) return result;
      }
    }
    return {};
  }
  std::vector<std::string> node_ids_of_source(std::string_view source_id) const;
  std::vector<std::string> child_node_ids(std::string_view source_id) const;
  std::vector<std::string> client_source_ids(std::string_view client_id) const;

  // -- Walk-based helpers
  // The layout shown by the first direct child (in walk order) that shows a layout source.
  const LayoutSource* find_layout(std::string_view source_id) const;
  // The first direct child of the source, in walk order, showing a banner (ticker).
  std::optional<NodeRef> find_banner_node(std::string_view source_id) const;
  std::optional<NodeRef> find_ticker_node(std::string_view source_id) const;
  // Ids of the nodes below `root_source_id`, in walk order, showing `source_id`; nested scenes
  // are seen but not entered.
  std::vector<std::string> scene_nodes_showing_source(std::string_view root_source_id,
                                                      std::string_view source_id) const;
  // The ids of the scenes that contain the source, directly or through nested scenes, groups
  // and layouts; each scene once. Visits each node once, so cycles end the climb.
  std::vector<std::string> scenes_containing_source(std::string_view source_id) const;

  // -- Placement
  // Scales a node so that the point `origin` of its parent stays where it is. The node takes
  // the key at once. A source of zero width or height leaves the placement unchanged.
  Result<void> scale_node_around_origin(std::string_view node_id, std::string key, float origin_x,
                                        float origin_y, float new_scale_x, float new_scale_y);
  // A new node for `source` under the parent, scaled and centred to fit it. When a size is 0
  // the node keeps scale 1 at the origin (no fitting).
  Result<Node> fit_node_to_scene(const Source& source, std::string_view parent_source_id,
                                 std::uint32_t sort_order) const;

  // -- Edits (sort orders, properties, structure)
#include "shared_lib/studio/edits/graph_edits.inc"

  bool operator==(const SourceGraph&) const = default;
};

// ---- Transforms ----------------------------------------------------------------------------

// T(x, y)·T(w·sx/2, h·sy/2)·R(rotation)·T(−w·sx/2, −h·sy/2)·S(sx, sy)·T(cx·w, cy·h)·S(cw, ch),
// with c the rect crop (fit, fill, userCrop and stretch give (0, 0, 1, 1)).
Mat4 node_transform(std::uint32_t w, std::uint32_t h, float x, float y, float rotation,
                    float scale_x, float scale_y, const Crop& crop);
// Identity without graphics; otherwise the placement over the source's size (whose error is
// returned).
Result<NodeTransform> node_local_transform(const Node& node, const Source& source);
Mat4 multiply_transforms(const Mat4& a, const Mat4& b);
Vector3 project_point(const Mat4& m, float x, float y, float z);
// The inverse, or none when the determinant is exactly zero (a NaN determinant gives NaNs).
std::optional<Mat4> invert_matrix(const Mat4& m);
std::string child_path(std::string_view parent_path, std::string_view node_id);

// ---- Layout engine -------------------------------------------------------------------------

// Counts the layout's visible cameras and media and builds its arrangement.
LayoutSlots layout_slots(std::string_view layout_source_id, LayoutName name, std::uint32_t width,
                         std::uint32_t height, const SourceGraph& graph);
// One full-layout slot: media {fit} when only media are counted, else camera {fill}.
LayoutSlots single_region_layout(std::uint32_t width, std::uint32_t height, std::uint64_t cameras,
                                 std::uint64_t media);
// The visible cameras (C) and media (M) under a layout source.
std::pair<std::uint64_t, std::uint64_t> count_layout_children(std::string_view layout_source_id,
                                                              const SourceGraph& graph);
// The arrangement for C cameras and M media.
LayoutSlots layout_arrangement(LayoutName name, std::uint32_t width, std::uint32_t height,
                               std::uint64_t cameras, std::uint64_t media);

// ---- Device predicates ---------------------------------------------------------------------

bool is_same_device_source(std::string_view client_id, std::optional<bool> is_extra,
                           const std::optional<std::string>& video_device_name,
                           const std::optional<std::string>& audio_device_name,
                           const Source& source);

// Ids of the devices sources (static, then dynamic) whose video (`video` true) or audio device
// name is present and equal to `device_name`.
class FilteredSources {
 public:
  FilteredSources(const SourceGraph& graph, std::string device_name, bool video);
  std::optional<std::string> next();

 private:
  const SourceGraph* graph_;
  std::string device_name_;
  bool video_;
  bool in_dynamic_ = false;
  IdMap<Source>::const_iterator it_;
};

// Copies of the devices sources (static, then dynamic) of the client, with an equal is-extra
// flag and a present video device name equal to the given one.
class DeviceSwitchSources {
 public:
  DeviceSwitchSources(const SourceGraph& graph, std::string client_id, std::optional<bool> is_extra,
                      std::string video_device_name);
  std::optional<DevicesSource> next();

 private:
  const SourceGraph* graph_;
  std::string client_id_;
  std::optional<bool> is_extra_;
  std::string video_device_name_;
  bool in_dynamic_ = false;
  IdMap<Source>::const_iterator it_;
};

// The same with the audio device name, collected into a list.
std::vector<DevicesSource> collect_device_switch_sources(const SourceGraph& graph,
                                                         std::string_view client_id,
                                                         std::optional<bool> is_extra,
                                                         std::string_view audio_device_name);

// ---- Active source nodes -------------------------------------------------------------------

// A node's quadrilateral on the scene canvas, in scene pixels.
struct SourceNodeRect {
  Vector2 top_left;
  Vector2 top_right;
  Vector2 bottom_left;
  Vector2 bottom_right;
  float width = 0;     // |top_right − top_left|
  float height = 0;    // |bottom_left − top_left|
  float rotation = 0;  // the node's own rotation, degrees
  bool operator==(const SourceNodeRect&) const = default;
};

struct SourceNode {
  Node node;
  Source source;
  std::optional<SourceNodeRect> rect;
  bool operator==(const SourceNode&) const = default;
};

}  // namespace shared_lib::studio::graph

namespace shared_lib::studio {
using graph::Node;
using graph::NodeTransform;
using graph::SourceGraph;
using graph::SourceNode;
using graph::SourceNodeRect;
}  // namespace shared_lib::studio

// ==== JSON forms ===================================================================================
// JSON forms of the source graph: nodes, the graph's two id-keyed maps, and the active scene's
// source nodes with their rectangles (the studio-state message). The graph's derived maps
// (display-name, headline and avatar entries) are never written and read back empty.

namespace shared_lib::studio::graph {

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<Node>) {
  return record<Node>("Node", field("id", &Node::id), field("key", &Node::key),
                      field("name", &Node::name), field("active", &Node::active),
                      field("sortOrder", &Node::sort_order), field("sourceId", &Node::source_id),
                      field("parentSourceId", &Node::parent_source_id),
                      field("graphics", &Node::graphics));
}

constexpr auto json_description(platform::json::type_tag<SourceGraph>) {
  return record<SourceGraph>("SourceGraph", field("nodes", &SourceGraph::nodes),
                             field("sources", &SourceGraph::sources),
                             field("dynamicNodes", &SourceGraph::dynamic_nodes).skip(),
                             field("dynamicSources", &SourceGraph::dynamic_sources).skip());
}

constexpr auto json_description(platform::json::type_tag<Vector2>) {
  return record<Vector2>("Vector2", field("x", &Vector2::x), field("y", &Vector2::y));
}

constexpr auto json_description(platform::json::type_tag<SourceNodeRect>) {
  using R = SourceNodeRect;
  return record<R>("SourceNodeRect", field("topLeft", &R::top_left),
                   field("topRight", &R::top_right), field("bottomLeft", &R::bottom_left),
                   field("bottomRight", &R::bottom_right), field("width", &R::width),
                   field("height", &R::height), field("rotation", &R::rotation));
}

constexpr auto json_description(platform::json::type_tag<SourceNode>) {
  return record<SourceNode>("SourceNode", field("node", &SourceNode::node),
                            field("source", &SourceNode::source),
                            field("rect", &SourceNode::rect));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::studio::graph
