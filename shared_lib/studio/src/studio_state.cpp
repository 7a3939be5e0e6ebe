/*
 * Builds new studio documents and finds what is active in them. Both document factories create a
 * scene, put its id into settings.active_scene_id and add the scene to the graph; the scene lookup
 * and the walks start again from that id. active_source_walk() chooses the entries,
 * active_source_node_views() adds their rectangles, and active_source_nodes() copies them out. The
 * single lookups return pointers into the document, which hold only while the record stays in
 * place.
 */
#include "shared_lib/studio/studio_state.hpp"

#include "shared_lib/utils/random.hpp"

#include "graph/walk_log.hpp"

namespace shared_lib::studio {
namespace {

using errors::ErrorCode;
using errors::GraphError;

std::string random_id() { return utils::random_string(24); }

// Leaves 0x100000 higher values before the 32-bit maximum: 0xFFFFFFFF minus 0xFFEFFFFF.
constexpr std::uint32_t kFirstChildSortOrder = 0xFFEFFFFF;

}  // namespace

// The id is stored unchecked: the caller has to add a scene under it, or active_scene() gives
// NotFound. Each of the three layout groups gets two entries, of which the first is flagged as the
// group's default.
StudioSettings StudioSettings::new_default(std::string active_scene_id) {
  const Rgb navy{0.1f, 0.1f, 0.3f};
  return StudioSettings{
      .active_comment_id = std::nullopt,
      .active_scene_id = std::move(active_scene_id),
      .display_names = true,
      .display_name_headlines = true,
      .theme =
          Theme{
              .primary_color = navy,
              .variant = ThemeVariant::Bubble,
              .font_name = "Inter",
              .border = ThemeBorder{.enabled = false, .width = 0, .color = navy},
              .corner_radius = 0,
              .apply_to_media = false,
          },
      .layouts =
          {
              {LayoutName::Solo, LayoutGroup::SingleCam, true},
              {LayoutName::SoloMargin, LayoutGroup::SingleCam, false},
              {LayoutName::Group, LayoutGroup::MultiCam, true},
              {LayoutName::Cropped, LayoutGroup::MultiCam, false},
              {LayoutName::ScreenLeft, LayoutGroup::Media, true},
              {LayoutName::Cinema, LayoutGroup::Media, false},
          },
      .scene_transition = SceneTransition::Move,
  };
}

StudioState StudioState::new_default() {
  SceneSource scene{
      .id = random_id(),
      .key = random_id(),
      .name = "Dynamic Scene",
      .dynamic = true,
      .width = 1920,
      .height = 1080,
      .sort_order = 2,
  };
  LayoutSource layout{
      .id = random_id(),
      .key = random_id(),
      .name = LayoutName::Solo,
      .width = 1920,
      .height = 1080,
  };
  StudioState state;
  // The id is copied, as the node and the map key below still need it.
  state.settings = StudioSettings::new_default(scene.id);
  // Node::for_source takes a Source, so the layout is wrapped first. The node has to be built
  // before layout_source is moved into the graph.
  Source layout_source{std::move(layout)};
  Node node = Node::for_source(layout_source, scene.id, kFirstChildSortOrder);
  // Places the layout at the origin, unscaled, unrotated and opaque. Both transitions are linear
  // fades of duration 500 and differ in direction: showing runs Backwards, hiding Forwards.
  node.graphics = GraphicsNodeData{
      .x = 0,
      .y = 0,
      .rotation = 0,
      .scale_x = 1,
      .scale_y = 1,
      .lock_aspect_ratio = true,
      .border = std::nullopt,
      .alpha = 1,
      .corner_radius = std::nullopt,
      .show_transition = {animation::Fade{}, 500, easing::Linear{}, 0,
                          AnimationDirection::Backwards},
      .hide_transition = {animation::Fade{}, 500, easing::Linear{}, 0,
                          AnimationDirection::Forwards},
      .crop = crop::Stretch{},
      .effects = {},
      .overflow = Overflow::Visible,
  };
  // The scene is copied, not moved, because the same call passes scene.id as the key.
  state.graph.sources.emplace(scene.id, Source{scene});
  state.graph.sources.emplace(layout_source.id(), std::move(layout_source));
  state.graph.insert_node(std::move(node));
  return state;
}

// Adds no layout source and no node, so the graph holds the scene alone.
StudioState StudioState::new_preview() {
  SceneSource scene{
      .id = random_id(),
      .key = random_id(),
      .name = "Preview Scene",
      .dynamic = false,
      .width = 270,
      .height = 200,
      .sort_order = 2,
  };
  StudioState state;
  state.settings = StudioSettings::new_default(scene.id);
  // The id is copied first: Source{std::move(scene)} is built before emplace runs, so a reference
  // to scene.id would by then show a moved-from string.
  std::string id = scene.id;
  state.graph.sources.emplace(std::move(id), Source{std::move(scene)});
  return state;
}

// Returns the client that was replaced, or nullopt when the id is new.
std::optional<Client> StudioState::insert_client(std::string id, Client client) {
  auto [it, inserted] = clients.try_emplace(std::move(id), std::move(client));
  if (inserted) return std::nullopt;
  // try_emplace leaves its arguments untouched when the key exists, so client is still whole here.
  // The old value is moved out before the assignment overwrites it.
  Client previous = std::move(it->second);
  it->second = std::move(client);
  return previous;
}

// Having no active comment is normal and gives null silently. An id that leads to no source, or to
// a source of another kind, gives null as well but is logged.
const CommentSource* StudioState::active_comment() const {
  if (!settings.active_comment_id) return nullptr;
  const std::string& id = *settings.active_comment_id;
  const Source* source = graph.get_source(id);
  if (source == nullptr) {
    graph::detail::log_graph_error(ErrorCode::NotFound, "No source found", id);
    return nullptr;
  }
  const auto* comment = source->get_if<CommentSource>();
  if (comment == nullptr) {
    graph::detail::log_graph_error(ErrorCode::InvalidType, "Source is not a comment", id);
  }
  return comment;
}

// The pointer allows editing in place and lasts until the banner is removed from the map.
Result<BannerSource*, GraphError> StudioState::banner_mut(std::string_view id) {
  auto it = banners.find(id);
  if (it == banners.end()) {
    return GraphError::make(ErrorCode::NotFound, "Banner not found", std::string(id));
  }
  return &it->second;
}

// Both failures go back to the caller as errors, where active_comment() logs them and gives null.
Result<const SceneSource*, GraphError> StudioState::active_scene() const {
  const std::string& id = settings.active_scene_id;
  const Source* source = graph.get_source(id);
  if (source == nullptr) return GraphError::make(ErrorCode::NotFound, "No source found", id);
  const auto* scene = source->get_if<SceneSource>();
  if (scene == nullptr) {
    return GraphError::make(ErrorCode::InvalidType, "Active scene source is not a scene", id);
  }
  return scene;
}

// ---- Walks of the active scene -----------------------------------------------------------

graph::GraphIter StudioState::active_scene_walk() const {
  // Passes no decision callback, unlike active_source_walk().
  return graph::GraphIter::children_of(graph, settings.active_scene_id, std::nullopt, nullptr);
}

graph::GraphIter StudioState::active_source_walk() const {
  return graph::GraphIter::children_of(
      graph, settings.active_scene_id, std::nullopt, [](const graph::GraphEntry& e) {
        // A scene nested in the active one is marked Leaf, as are banners and comments; a layout,
        // for example, is marked Enter.
        const Source& s = *e.source;
        return s.is<BannerSource>() || s.is<CommentSource>() || s.is<SceneSource>()
                   ? graph::WalkDecision::Leaf
                   : graph::WalkDecision::Enter;
      });
}

std::vector<graph::SourceNodeView> StudioState::active_source_node_views() const {
  std::vector<graph::SourceNodeView> out;
  auto walk = active_source_walk();
  while (auto entry = walk.next()) {
    // The rectangle is optional, and an entry without one is still listed, in walk order.
    out.push_back(graph::SourceNodeView{entry->node, entry->source,
                                        graph::iter::source_node_rect(*entry)});
  }
  return out;
}

// The returned records are copies and can be kept after the document changes, which the views
// cannot.
std::vector<SourceNode> StudioState::active_source_nodes() const {
  // The walk first, then one allocation for the list and one copy of each node and source.
  const std::vector<graph::SourceNodeView> views = active_source_node_views();
  std::vector<SourceNode> out;
  out.reserve(views.size());
  for (const auto& view : views) out.push_back(view.to_source_node());
  return out;
}

}  // namespace shared_lib::studio
