/*
 * Keeps GPU resources in step with edits to the studio's graph. Uniforms and effect resources
 * belong to a path, not to a node, as one node can be seen through several containers:
 * sync_changed_nodes joins the paths above a node, from path_prefixes, with the paths below it,
 * from a GraphIter walk. remove_nodes drops what removed nodes had, and sync_preview_canvases
 * drops or rebuilds the canvases that show a single source or node. Errors from a rebuild or a
 * source's size end the running sync and are returned.
 */
#include "graphics_engine/node_resources.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "shared_lib/studio/graph/iter.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>

namespace graphics_engine::node_resources {

namespace {

namespace studio = shared_lib::studio;
using shared_lib::errors::ApplicationError;

// Bounds the upward walk of a document whose nodes show each other in many ways.
constexpr std::size_t kMaxPrefixSteps = 1 << 14;

constexpr float kReferenceHeight = 1080.0f;

// A placeholder block: each frame's draw fills it from the node's render state.
NodeUniforms placeholder_uniform(const studio::Node& node, float width, float height) {
  NodeUniforms block;
  block.size = {width, height};
  if (node.graphics && node.graphics->corner_radius) {
    // Radii are stored as fractions of a picture 1080 high, so 54 becomes 0.05. The order runs
    // clockwise from the top left.
    const auto& r = *node.graphics->corner_radius;
    block.corner_radius = {r.top_left / kReferenceHeight, r.top_right / kReferenceHeight,
                           r.bottom_right / kReferenceHeight, r.bottom_left / kReferenceHeight};
  }
  return block;
}

// The texture a nested scene is rendered into and the uniform its node draws it with; entries
// already there are kept whatever their size.
void ensure_scene_resources(PreRenderResources& pre, const std::string& scene_id, const studio::Node& node,
                            const NodeResourceContext& context) {
  const auto [width, height] = context.output_size;
  const std::string suffix = scene_id + "_" + node.id;
  // The texture belongs to the scene and the uniform to the node: two nodes showing one scene
  // share its texture, and each has its own uniform. Both take the output size, not the size of
  // the scene source.
  if (!pre.scene_textures.contains(scene_id)) {
    pre.scene_textures.emplace(
        scene_id, canvas_state::create_texture({"scene_texture_" + suffix, {width, height, 1}, pre.format},
                                               context.device, context.layouts));
  }
  if (!pre.scene_uniforms.contains(node.id)) {
    pre.scene_uniforms.emplace(
        node.id, canvas_state::create_uniform_entry(
                     "scene_uniform_" + suffix,
                     placeholder_uniform(node, static_cast<float>(width), static_cast<float>(height)),
                     context.device, context.layouts));
  }
}

}  // namespace

// Climbs breadth first from the node to the sources that contain it, and returns the path above
// the node for each comment or scene met. Say node n lies in scene A, node a shows A inside scene
// S, and node b shows S inside scene T: the result is "", "/a" and "/b/a". The graph must not
// change during the call, as the steps hold pointers and string views into it.
std::vector<std::string> path_prefixes(const studio::SourceGraph& graph, const studio::Node& node) {
  std::vector<std::string> prefixes;
  struct Step {
    const studio::Node* node;
    std::string prefix;
    // The sources climbed through on this chain, the node's parent first.
    std::vector<std::string_view> climbed;
  };
  std::deque<Step> queue;
  queue.push_back({&node, "", {}});
  // One step handles one queued node. After 16384 steps the climb stops and the prefixes found so
  // far are returned.
  for (std::size_t steps = 0; !queue.empty() && steps < kMaxPrefixSteps; ++steps) {
    Step step = std::move(queue.front());
    queue.pop_front();
    const std::string& parent_id = step.node->parent_source_id;
    auto parent = graph.source_or_err(parent_id);  // a missing source is logged by its error
    if (parent) {
      const auto kind = (*parent)->kind();
      // The climb goes on past a scene or comment, since it can itself be shown inside another
      // source. A parent that is missing or of another kind adds no prefix but is climbed through
      // all the same.
      if (kind == studio::SourceKind::Comment || kind == studio::SourceKind::Scene) prefixes.push_back(step.prefix);
    }
    step.climbed.push_back(parent_id);
    for (const auto* map : {&graph.nodes, &graph.dynamic_nodes}) {
      for (const auto& [id, shower] : *map) {
        if (shower.source_id != parent_id) continue;
        // A shower inside a source already climbed shows its own container: a cycle, which
        // the render walk never enters either.
        if (std::find(step.climbed.begin(), step.climbed.end(), shower.parent_source_id) != step.climbed.end()) {
          continue;
        }
        // Each branch gets its own copy of the climbed sources, so one source may be reached along
        // separate branches and is refused only within its own chain.
        queue.push_back({&shower, "/" + shower.id + step.prefix, step.climbed});
      }
    }
  }
  return prefixes;
}

// Gives each path that leads to or through a changed node a fresh uniform, and its effect
// resources where the node has effects. The read guard is held for the whole run, so the graph
// stays still under the pointers taken from it. A failed size ends the run; what was inserted
// before stays.
boost::asio::awaitable<Result<void>> sync_changed_nodes(CanvasState& main, const std::vector<studio::Node>& changed_nodes,
                                                        const NodeResourceContext& context) {
  if (!main.studio || changed_nodes.empty()) co_return Result<void>{};
  auto studio_guard = co_await main.studio->read();
  const studio::SourceGraph& graph = studio_guard->graph;
  const auto [out_width, out_height] = context.output_size;
  // A path reached from several changed nodes (a parent and its child) is handled once.
  std::set<std::string> handled;
  for (const studio::Node& changed : changed_nodes) {
    // The climb starts from the copy that was passed in, the walk below from the graph's own node
    // with the same id.
    const std::vector<std::string> prefixes = path_prefixes(graph, changed);
    auto node = graph.node_or_err(changed.id);
    if (!node) continue;  // removed since the change was made
    auto source = graph.source_or_err((*node)->source_id);
    if (!source) continue;
    // The whole subtree is walked, not just the changed node: when a node shows another source,
    // the paths below it are new too.
    auto walk = studio::GraphIter::from_node(graph, (*node)->id);
    while (auto entry = walk.next()) {
      const studio::Node& n = *entry->node;
      if (!n.graphics) continue;
      if (main.pre_render && entry->source->kind() == studio::SourceKind::Scene) {
        ensure_scene_resources(*main.pre_render, entry->source->id(), n, context);
      }
      auto size = entry->source->size();
      if (!size) co_return ApplicationError(size.error());
      const std::string path(entry->path);
      for (const std::string& prefix : prefixes) {
        // With the prefixes "" and "/a", an entry with path p gets the two keys p and "/a" + p.
        std::string key = prefix + path;
        if (!handled.insert(key).second) continue;
        // Effect textures take the output size, while the node's uniform below takes the size of
        // its source.
        if (main.pre_render && !n.graphics->effects.empty()) {
          canvas_state::create_effects_resources(*main.pre_render, key, n.id, out_width, out_height, context.device,
                                                 context.layouts);
          // Each replaces the one before: the last effect's radius stays.
          for (const auto& effect : n.graphics->effects) {
            canvas_state::create_blur_uniform(*main.pre_render, key, std::get<studio::BlurEffect>(effect).radius,
                                              context.device, context.blur_layouts);
          }
        }
        UniformEntry uniform = canvas_state::create_uniform_entry(
            "uniform_buffer_" + key,
            placeholder_uniform(n, static_cast<float>(size->first), static_cast<float>(size->second)),
            context.device, context.layouts);
        canvas_state::insert_uniform(main, n.id, key, std::move(uniform));
      }
    }
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> remove_nodes(CanvasState& main, const std::vector<studio::Node>& removed_nodes) {
  auto preview = co_await main.inspector_preview->write();
  // The preview is cleared before its node's resources go, and the write guard is held until the
  // last node is removed. The shown id refers into the preview, so it can't be used once the
  // preview is reset.
  if (preview->has_value()) {
    const std::string& shown = (*preview)->node_id;
    if (std::any_of(removed_nodes.begin(), removed_nodes.end(), [&](const auto& n) { return n.id == shown; })) {
      preview->reset();
    }
  }
  for (const studio::Node& node : removed_nodes) canvas_state::remove_node(main, node.id);
}

// The order matters. Removals come first, so no canvas is rebuilt for something that is gone.
// Changed nodes come before changed sources, because a node's canvas may move to another source,
// and the last loop must find it under its new key. The first failed rebuild ends the pass with
// its error, and later ones are not tried.
boost::asio::awaitable<Result<void>> sync_preview_canvases(GraphicsEngineState& state,
                                                           const std::vector<studio::Source>& removed_sources,
                                                           const std::vector<studio::Node>& removed_nodes,
                                                           const std::vector<studio::Node>& changed_nodes,
                                                           const std::vector<studio::Source>& changed_sources) {
  auto& canvases = state.canvases;
  for (const studio::Source& gone : removed_sources) {
    // A key whose source id is unset equals no id, so canvases without a source stay.
    std::erase_if(canvases, [&](const auto& entry) { return entry.first.source_id == gone.id(); });
  }
  for (const studio::Node& gone : removed_nodes) {
    std::erase_if(canvases, [&](const auto& entry) { return entry.first.node_id == gone.id; });
  }

  // A node's canvas is built again under its node's current source; only its first canvas.
  for (const studio::Node& node : changed_nodes) {
    auto found = std::find_if(canvases.begin(), canvases.end(),
                              [&](const auto& entry) { return entry.first.node_id == node.id; });
    if (found == canvases.end()) continue;
    // Key and geometry are copied out first, as the erase destroys the entry they come from. A
    // canvas (c, s1, n) whose node now shows s2 comes back as (c, s2, n) with the same geometry.
    const CanvasKey node_key{found->first.canvas_id, node.source_id, found->first.node_id};
    const CanvasGeometry node_geometry = found->second.geometry;
    canvases.erase(found);
    auto node_upsert = upsert_canvas(state, node_key, node_geometry);
    auto node_rebuilt = co_await std::move(node_upsert);
    if (!node_rebuilt) co_return node_rebuilt;
  }

  for (const studio::Source& source : changed_sources) {
    // The matches are gathered before anything is rebuilt: erasing and inserting inside the loop
    // over the map would break its iteration.
    std::vector<std::pair<CanvasKey, CanvasGeometry>> previews;
    for (const auto& [key, canvas] : canvases) {
      if (key.source_id == source.id()) previews.emplace_back(key, canvas.geometry);
    }
    for (const auto& preview : previews) {
      canvases.erase(preview.first);
      auto source_upsert = upsert_canvas(state, preview.first, preview.second);
      auto source_rebuilt = co_await std::move(source_upsert);
      if (!source_rebuilt) co_return source_rebuilt;
    }
  }
  co_return Result<void>{};
}

}  // namespace graphics_engine::node_resources
