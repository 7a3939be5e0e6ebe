// Edits of the clients, the banner library, the banner or ticker and the comment shown in a
// scene.
#include "internal.hpp"

namespace shared_lib::studio {
namespace {

using errors::ErrorCode;
using errors::GraphError;

GraphError no_client(std::string_view id) {
  return GraphError::make(ErrorCode::NotFound, "Client not found", std::string(id));
}

}  // namespace

void StudioState::add_client(Client client) {
  // The id is copied out first, because the same call also moves the client and could otherwise
  // read a moved-from id.
  std::string id = client.id;
  (void)insert_client(std::move(id), std::move(client));
}

// An unknown id changes nothing. For a known client the name, key and headline are all replaced,
// so passing no headline clears the one it had.
Result<void, GraphError> StudioState::rename_client(std::string_view id, std::string key,
                                                    std::string name,
                                                    std::optional<std::string> headline) {
  auto it = clients.find(id);
  if (it == clients.end()) return no_client(id);
  it->second.display_name = std::move(name);
  it->second.key = std::move(key);
  it->second.display_name_headline = std::move(headline);
  return {};
}

Result<void, GraphError> StudioState::set_client_avatar(std::string_view id, std::string key,
                                                        std::optional<std::string> url) {
  auto it = clients.find(id);
  if (it == clients.end()) return no_client(id);
  it->second.key = std::move(key);
  it->second.avatar_url = std::move(url);
  return {};
}

// The client leaves the map before its sources are removed, so `remove_source_tree` is handed a
// client map without it. The result carries the client together with everything taken out of the
// graph, or is empty for an unknown id.
std::optional<RemovedClient> StudioState::remove_client(std::string_view id) {
  auto it = clients.find(id);
  if (it == clients.end()) return std::nullopt;
  RemovedClient out{std::move(clients.extract(it).mapped()), SourceGraph{}};
  // An owner's sources stay in the graph, so `removed` is empty in this case.
  if (out.client.role == ClientRole::Owner) return out;

  // The ids are copies, so the graph can change during the loop. A source that already went with
  // an earlier tree is skipped by the null check below.
  for (const auto& source_id : graph.client_source_ids(out.client.id)) {
    const Source* source = graph.get_source(source_id);
    if (source == nullptr) continue;
    if (source->is<DevicesSource>()) {
      // A camera placed in a scene the user arranged stays; in the dynamic scenes, which follow
      // the participants, it goes with its guest.
      bool placed_by_user = false;
      for (const auto& scene_id : graph.scenes_containing_source(source_id)) {
        const Source* scene = graph.get_source(scene_id);
        const auto* s = scene == nullptr ? nullptr : scene->get_if<SceneSource>();
        // One scene that is not dynamic is enough to keep the camera, however many dynamic scenes
        // also show it.
        if (s != nullptr && !s->dynamic) {
          placed_by_user = true;
          break;
        }
      }
      if (placed_by_user) continue;
    }
    out.removed.absorb(graph.remove_source_tree(source_id, clients));
  }
  return out;
}

void StudioState::add_banner(BannerSource banner) {
  std::string id = banner.id;
  banners.insert_or_assign(std::move(id), std::move(banner));
}

std::optional<BannerSource> StudioState::remove_banner(std::string_view id) {
  auto it = banners.find(id);
  if (it == banners.end()) return std::nullopt;
  return std::move(banners.extract(it).mapped());
}

void StudioState::set_active_banner(BannerType banner_type, std::string_view scene_id,
                                    std::optional<SourceGraph> subgraph) {
  // Only a node of the same kind is replaced: setting a ticker leaves a shown banner in place, and
  // the reverse.
  auto shown = banner_type == BannerType::Ticker ? graph.find_ticker_node(scene_id)
                                                 : graph.find_banner_node(scene_id);
  if (shown) {
    // Copied because `shown` points into the graph, and the node it refers to is being removed.
    const std::string node_id = shown->node->id;
    (void)graph.remove_node(node_id, clients);
  }
  // Without a subgraph the edit just takes down what was shown.
  if (!subgraph) return;
  (void)graph.merge(std::move(*subgraph));
  // A banner and a viewer comment are not shown together.
  if (banner_type == BannerType::Banner) (void)clear_active_comment();
}

std::optional<SourceGraph> StudioState::clear_active_comment() {
  // The setting is reset before the nodes go, and the old id is kept to find them.
  std::optional<std::string> active = std::exchange(settings.active_comment_id, std::nullopt);
  if (!active) return std::nullopt;
  return std::move(remove_source_nodes(*active).removed);
}

Result<void, GraphError> StudioState::set_active_comment(
    std::optional<SetActiveCommentPayload> comment) {
  (void)clear_active_comment();
  // The old comment is already gone here, so passing nothing is how a comment is hidden.
  if (!comment) return {};
  // The edit carries no layout: a switch the comment causes must be the same on every copy.
  std::string switch_key = edits::detail::switch_key_of(comment->subgraph);
  (void)add_subgraph(std::move(comment->subgraph), std::move(switch_key));
  // Recorded after the clearing above, which would otherwise reset it.
  settings.active_comment_id = std::move(comment->id);
  return {};
}

}  // namespace shared_lib::studio
