// The file and network side of a studio change set: removed image sources lose their cached
// file and their copy in the service's image store, and changed clients' avatars are fetched
// into the cache. Meant to run as a runtime task of its own, never inside a frame.
// Thread-safety: coroutines on the caller's executor; they take no lock of the studio or the
// compositor (the URLs still in use are a snapshot the caller took under the studio's lock).
#pragma once

#include "graphics_engine/assets/context.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/source.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace graphics_engine::assets {

// The URLs of every image source of the graph, static and dynamic.
std::unordered_set<std::string> image_urls_in_use(const shared_lib::studio::SourceGraph& graph);

struct ImageRemovals {
  std::vector<shared_lib::studio::Source> removed_sources;
  // The image URLs of the document after the change: such a URL keeps its file and its copy.
  std::unordered_set<std::string> urls_in_use;
  // Whether this client made the change. A change that arrived from the studio only drops the
  // local file; the client that made it deletes the service's copy.
  bool local = false;
};

// For each removed image source whose URL no source uses any more (each URL once): removes the
// cached file, then, for a local change, sends DELETE {"url": U} to the image store with the
// bearer header (3 attempts). Every failure is logged and passed over.
boost::asio::awaitable<void> remove_images(AssetContextPtr context, ImageRemovals removals);

// Fetches the avatar of each client that has one into the cache; failures are logged.
boost::asio::awaitable<void> preload_avatars(AssetContextPtr context,
                                             std::vector<shared_lib::studio::Client> changed_clients);

}  // namespace graphics_engine::assets
