// Removed parts pushed to the engines, the active comment taken down, and the banner and
// ticker builders.
#include "Quorvinta/commands/studio/utils.hpp"

#include "Quorvinta/commands/studio/runner.hpp"
#include "shared_lib/studio/edits/edits.hpp"

namespace Quorvinta::commands::studio::utils {

// Turns a graph already cut out of the document into a diff holding removals only. The document
// can no longer supply these parts, so their full copies travel beside the ids, as
// push_changes_step does with its earlier state. An empty graph is still pushed.
boost::asio::awaitable<Result<void>> apply_removal(std::vector<sl::NodeTransition> extra_transitions,
                                                   const StudioCommandContext& context,
                                                   sl::SourceGraph removed) {
  sl::StudioDiff diff;
  std::vector<sl::Source> removed_sources;
  std::vector<sl::Node> removed_nodes;
  // Only pictures of the document proper may lose their copy in the service's image store:
  // derived entries (avatars) show pictures that belong to their clients.
  sl::IdSet deletable_images;
  for (const auto* map : {&removed.sources, &removed.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      diff.sources.removed.insert(id);
      removed_sources.push_back(source);
      // The map's address tells the two passes apart: an image under sources becomes deletable,
      // while one under dynamic_sources is only reported as removed.
      if (map == &removed.sources && source.is<sl::ImageSource>()) deletable_images.insert(id);
    }
  }
  for (const auto* map : {&removed.nodes, &removed.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      diff.nodes.removed.insert(id);
      removed_nodes.push_back(node);
    }
  }
  auto pushing = push_studio_diff(std::move(removed_sources), std::move(removed_nodes), {},
                                   std::move(extra_transitions), context, diff, std::move(deletable_images));
  co_return co_await std::move(pushing);
}

// Clears the comment under the write hold and tells the engines after that hold has ended, so
// waiting for them doesn't block other users of the document. The result is the push's own.
boost::asio::awaitable<Result<void>> remove_active_comment(const StudioCommandContext& context,
                                                           ShareSlot* place) {
  std::optional<sl::SourceGraph> removed;
  {
    auto comment_guard = co_await context.studio->write();
    removed = comment_guard->clear_active_comment();
    // Taken under the same write hold as the edit, so the slot's place matches the order of the
    // changes. A caller that passes a pointer gets a slot even when no comment was active.
    if (place != nullptr) *place = context.share_order->take();
  }
  if (!removed) co_return Result<void>{};
  auto removing = apply_removal({}, context, *removed);
  co_return co_await std::move(removing);
}

namespace {

constexpr std::uint32_t kTickerSortOrder = 0;
constexpr std::uint32_t kBannerSortOrder = 1;

// One fade serves both ways: overlay_node plays it Backwards to show and Forwards to hide.
sl::Transition banner_fade(sl::AnimationDirection direction) {
  return sl::Transition{sl::animation::Fade{}, 1, sl::easing::Linear{}, 0, direction};
}

sl::Node overlay_node(const sl::Source& banner, std::string parent_source_id, std::uint32_t sort_order) {
  sl::Node node = sl::Node::for_source(banner, std::move(parent_source_id), sort_order);
  // Replaces the node's graphics data as a whole, so nothing for_source may have set there
  // survives.
  node.graphics = sl::GraphicsNodeData{
      .x = 0,
      .y = 0,
      .rotation = 0,
      .scale_x = 1,
      .scale_y = 1,
      .lock_aspect_ratio = true,
      .border = std::nullopt,
      .alpha = 1,
      .corner_radius = std::nullopt,
      .show_transition = banner_fade(sl::AnimationDirection::Backwards),
      .hide_transition = banner_fade(sl::AnimationDirection::Forwards),
      .crop = sl::crop::Stretch{},
      .effects = {},
      .overflow = sl::Overflow::Visible,
  };
  return node;
}

sl::SourceGraph overlay_subgraph(const sl::BannerSource& banner, std::string parent_source_id,
                                 std::uint32_t sort_order) {
  sl::Source source{banner};
  // Built before the source is moved into its vector below, since the node is made from it.
  sl::Node node = overlay_node(source, std::move(parent_source_id), sort_order);
  std::vector<sl::Source> sources;
  sources.push_back(std::move(source));
  std::vector<sl::Node> nodes;
  nodes.push_back(std::move(node));
  return sl::SourceGraph::from_parts_iter(std::move(sources), std::move(nodes));
}

}  // namespace

// Gives the node alone, for a source the caller already has; banner_subgraph wraps the source and
// returns both together.
sl::Node banner_node(const sl::Source& banner, std::string parent_source_id) {
  return overlay_node(banner, std::move(parent_source_id), kBannerSortOrder);
}
sl::Node ticker_node(const sl::Source& banner, std::string parent_source_id) {
  return overlay_node(banner, std::move(parent_source_id), kTickerSortOrder);
}
sl::SourceGraph banner_subgraph(const sl::BannerSource& banner, std::string parent_source_id) {
  return overlay_subgraph(banner, std::move(parent_source_id), kBannerSortOrder);
}
// Differs from banner_subgraph only in sort order: 0 here, 1 there, so the two don't tie under one
// parent.
sl::SourceGraph ticker_subgraph(const sl::BannerSource& banner, std::string parent_source_id) {
  return overlay_subgraph(banner, std::move(parent_source_id), kTickerSortOrder);
}

}  // namespace Quorvinta::commands::studio::utils
