// The studio document: settings, banner library, clients and the source graph.
// Thread-safety: a plain value. The application state owns it behind an asynchronous
// read-write lock (exclusive while mutating, shared for walks, lookups and the studio event);
// nothing here locks or waits.
#pragma once

#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/id_map.hpp"
#include "shared_lib/studio/source.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shared_lib::studio {

enum class ThemeVariant : std::uint8_t { Bubble };

struct ThemeBorder {
  bool enabled = false;
  std::uint32_t width = 0;
  Rgb color{};
  bool operator==(const ThemeBorder&) const = default;
};

struct Theme {
  Rgb primary_color{};
  ThemeVariant variant = ThemeVariant::Bubble;
  std::string font_name;
  ThemeBorder border;
  std::uint32_t corner_radius = 0;
  bool apply_to_media = false;
  bool operator==(const Theme&) const = default;
};

enum class LayoutGroup : std::uint8_t { SingleCam, MultiCam, Media };

struct LayoutSetting {
  LayoutName name = LayoutName::Solo;
  LayoutGroup group = LayoutGroup::SingleCam;
  bool is_group_default = false;
  bool operator==(const LayoutSetting&) const = default;
};

enum class SceneTransition : std::uint8_t { Cut, Fade, Move };

struct StudioSettings {
  std::optional<std::string> active_comment_id;
  std::string active_scene_id;
  bool display_names = true;
  bool display_name_headlines = true;
  Theme theme;
  std::vector<LayoutSetting> layouts;
  SceneTransition scene_transition = SceneTransition::Move;

  // The settings of a new studio showing `active_scene_id`.
  static StudioSettings new_default(std::string active_scene_id);
  bool operator==(const StudioSettings&) const = default;
};

class StudioState {
 public:
  StudioSettings settings;
  IdMap<BannerSource> banners;  // the banner library
  Clients clients;
  SourceGraph graph;

  // One dynamic 1920 x 1080 scene holding a full-size "solo" layout.
  static StudioState new_default();
  // One 270 x 200 "Preview Scene" without nodes, for the compositor's preview canvases.
  static StudioState new_preview();

  // Inserts the client under `id`; returns the client it replaced.
  std::optional<Client> insert_client(std::string id, Client client);

  // The comment source named by the settings, or none (a wrong id only reaches the log).
  const CommentSource* active_comment() const;
  // "Banner not found" (NotFound).
  Result<BannerSource*, errors::GraphError> banner_mut(std::string_view id);
  // "No source found" (NotFound) or "Active scene source is not a scene" (InvalidType).
  Result<const SceneSource*, errors::GraphError> active_scene() const;

  // The unfiltered walk over the children of the active scene.
  graph::GraphIter active_scene_walk() const;
  // The walk behind `active_source_nodes`: banners, comments and nested scenes are entered
  // as leaves.
  graph::GraphIter active_source_walk() const;
  // The active scene's nodes in walk order (banners, comments and nested scenes not entered),
  // with their quadrilaterals on the scene canvas.
  std::vector<SourceNode> active_source_nodes() const;
  // The same list without copying nodes and sources: for readers that hold the document
  // unchanged while they use it (the studio event writer, the compositor).
  std::vector<graph::SourceNodeView> active_source_node_views() const;
  // The fitted node for `source` under the parent, with the source, as a subgraph to merge.
  Result<SourceGraph> add_fitted_source_node(const Source& source,
                                             std::string_view parent_source_id,
                                             std::uint32_t sort_order) const;

  // -- Edits (clients, banners, comments, scenes, structure, received edit records)
#include "shared_lib/studio/edits/studio_edits.inc"

  bool operator==(const StudioState&) const = default;
};

}  // namespace shared_lib::studio
