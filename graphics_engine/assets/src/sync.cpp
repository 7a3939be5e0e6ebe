/*
 * Keeps cached images in step with changes to the studio's sources and clients. remove_images
 * drops the cached file of each removed image source whose URL is no longer in use and, for local
 * removals, asks the image store to delete its copy. image_urls_in_use collects the URLs a source
 * graph still shows, in the form that check needs. preload_avatars downloads the avatars of
 * changed clients ahead of use. These tasks return no errors to their caller: one picture's
 * failure does not stop the rest.
 */
#include "graphics_engine/assets/sync.hpp"

#include "graphics_engine/assets/download.hpp"
#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/assets/upload.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/utils/debug.hpp"

#include <chrono>
#include <system_error>

namespace graphics_engine::assets {
namespace {
namespace http = shared_lib::http;
using shared_lib::studio::ImageSource;

spdlog::logger& logger() { return platform::log::get("graphics_engine::assets"); }

struct DeleteBody {
  std::string url;
};
constexpr auto json_description(platform::json::type_tag<DeleteBody>) {
  using namespace platform::json::describe;
  return record<DeleteBody>("DeleteBody", field("url", &DeleteBody::url));
}

// Removes the cached file of `url`, if any; the outcome of the removal itself does not matter.
boost::asio::awaitable<void> remove_cached_file(const AssetContextPtr& context, const std::filesystem::path& path) {
  auto& pool = *context->blocking_pool;
  // The same per-path lock that download_image and upload_image take, so a removal cannot fall
  // between their steps on this file.
  auto path_lock = context->path_locks->lock_for(path);
  auto held = co_await path_lock->lock();
  auto remove = [path]() {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    // Nothing is there, so there is nothing to remove or to log.
    if (ec) return false;
    std::filesystem::remove(path, ec);
    return true;
  };
  if (co_await platform::runtime::run_blocking(pool, std::move(remove)))
    logger().debug("deleting image file: {}", path.string());
}

// Best effort: without a token or a client it gives up silently, and a failed send is only logged,
// since the source is gone from the caller's view either way.
boost::asio::awaitable<void> delete_remote_copy(const AssetContextPtr& context, const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  auto auth = bearer_auth_header(context->auth_token_provider);
  if (!auth) co_return;
  auto client = http::HttpClient::create(context->http, kAssetRetry);
  if (!client) co_return;
  http::Headers headers = std::move(*auth);
  headers.emplace_back("Content-Type", "application/json");
  const std::string endpoint = context->image_store_url();
  const std::string body = platform::json::to_text(DeleteBody{url});
  // Refers to endpoint, headers and body above, which therefore have to outlive the awaited send.
  auto build = [&endpoint, &headers, &body] {
    http::Request r;
    r.method = "DELETE";
    r.url = endpoint;
    r.headers = headers;
    r.body = body;
    return r;
  };
  auto sending = http::send_with_retry(*client, build);
  auto reply = co_await std::move(sending);
  if (!reply) {
    shared_lib::errors::log_error(logger(), spdlog::level::warn, "failed image deletion",
                                  "Failed to delete the store's copy of an image", reply.error());
    co_return;
  }
  logger().debug("deleted remote image file in {}",
                 shared_lib::utils::debug::to_debug(std::chrono::steady_clock::now() - start));
}
}  // namespace

// Looks through both the plain and the dynamic sources. If the graph still held the removed
// sources, their own URLs would count as in use and remove_images would keep every file.
std::unordered_set<std::string> image_urls_in_use(const shared_lib::studio::SourceGraph& graph) {
  std::unordered_set<std::string> urls;
  for (const auto* map : {&graph.sources, &graph.dynamic_sources})
    for (const auto& [id, source] : *map)
      if (const auto* image = source.get_if<ImageSource>()) urls.insert(image->url);
  return urls;
}

boost::asio::awaitable<void> remove_images(AssetContextPtr context, ImageRemovals removals) {
  // URLs already handled in this call: two removed sources with the same picture lead to one
  // removal and one request to the store.
  std::unordered_set<std::string> done;
  for (const auto& source : removals.removed_sources) {
    const auto* image = source.get_if<ImageSource>();
    if (image == nullptr) continue;
    // Refers into removals, which the coroutine holds by value, so it stays valid across the
    // awaits.
    const std::string& url = image->url;
    // Another source (a duplicate, a copy in another scene) still shows this picture: its file
    // and the store's copy stay.
    if (removals.urls_in_use.contains(url) || !done.insert(url).second) continue;
    auto cache_path = co_await asset_path(*context->blocking_pool, url, context->assets_dir, AssetKind::Image);
    if (!cache_path) continue;
    co_await remove_cached_file(context, *cache_path);
    // The cached file goes in either case; the store's copy goes only when removals.local is set.
    if (removals.local) co_await delete_remote_copy(context, url);
  }
}

boost::asio::awaitable<void> preload_avatars(AssetContextPtr context,
                                             std::vector<shared_lib::studio::Client> changed_clients) {
  // Avatars are fetched one after another, and a failure moves on to the next client. The path is
  // not passed on: the gain is the cached file, which create_audio_avatar then finds without a
  // request.
  for (const auto& client : changed_clients) {
    if (!client.avatar_url) continue;
    auto downloading = download_image(context, *client.avatar_url);
    auto path = co_await std::move(downloading);
    // The client's id and address are a peer's text, and a peer can change its record at will.
    const std::string who = platform::log::peer_text(client.id, 64);
    if (path)
      platform::log::limited().log(logger(), spdlog::level::info, "avatar preloaded", "Avatar preloaded for client {} - {}",
                                   who, platform::log::peer_text(platform::log::redact_url(*client.avatar_url)));
    else
      shared_lib::errors::log_error(logger(), spdlog::level::err, "failed avatar", "Failed to preload avatar for client " + who,
                                    path.error());
  }
}

}  // namespace graphics_engine::assets
