/*
 * Fetches images by URL into the on-disk cache and loads cached pictures as RGBA pixels.
 * download_image maps the URL to its cache path, returns at once if a file is there, and otherwise
 * fetches it under a lock for that path, so tasks sharing one PathLocks do not fetch the same
 * image twice. create_audio_avatar builds on it: it takes the path, reads the file and decodes it.
 * Disk work and decoding run on the context's blocking pool, and failures come back as error
 * results.
 */
#include "graphics_engine/assets/download.hpp"

#include "graphics_engine/assets/files.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/utils/debug.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace graphics_engine::assets {
namespace {
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
namespace http = shared_lib::http;

spdlog::logger& logger() { return platform::log::get("graphics_engine::assets"); }

// An error from symlink_status, a missing file included, counts as absent. The entry itself is
// examined, so a link whose target is gone still counts as present.
boost::asio::awaitable<bool> exists(boost::asio::thread_pool& pool, std::filesystem::path path) {
  auto probe = [path]() {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    return !ec;
  };
  co_return co_await platform::runtime::run_blocking(pool, std::move(probe));
}
}  // namespace

// The map holds weak pointers, so a mutex lives only as long as some caller keeps the returned
// pointer; a caller that dropped it early would let the next one get a different mutex for the
// same path. Expired entries are swept on each call, which keeps the map from growing with every
// path ever used.
std::shared_ptr<platform::runtime::Mutex<>> PathLocks::lock_for(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[path.string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<platform::runtime::Mutex<>>();
    slot = lock;
  }
  return lock;
}

boost::asio::awaitable<Result<std::string>> download_image(AssetContextPtr context, std::string url) {
  auto& pool = *context->blocking_pool;
  auto cache_path = co_await asset_path(pool, url, context->assets_dir, AssetKind::Image);
  if (!cache_path) co_return std::move(cache_path).error();
  const std::filesystem::path path = std::move(*cache_path);
  // Any file there is the complete copy: downloads only ever rename a finished file into place.
  if (co_await exists(pool, path)) co_return path.string();

  auto path_lock = context->path_locks->lock_for(path);
  // path_lock is declared before held, so the mutex outlives the guard when the coroutine ends.
  auto held = co_await path_lock->lock();
  // Another task may have fetched it while this one waited.
  if (co_await exists(pool, path)) co_return path.string();

  const auto start = std::chrono::steady_clock::now();
  auto client = http::HttpClient::create(context->http, kAssetRetry);
  if (!client) co_return std::move(client).error();
  // Captures by reference: url, path and context must stay unchanged until the awaited send below
  // is over.
  auto build = [&url, &path, &context] {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.max_reply_bytes = kMaxDownloadBytes;
    r.max_redirects = http::kMaxRedirects;
    // The URL can be a peer's text, as in preload_avatars, hence the bounds on reply size,
    // redirects and addresses.
    r.public_addresses_only = true;
    r.allowed_addresses = context->allowed_addresses;
    r.body_file = path;
    r.blocking_pool = context->blocking_pool;
    return r;
  };
  auto sending = http::send_with_retry(*client, build);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::move(reply).error();
  if (reply->status < 200 || reply->status > 299)
    co_return ApplicationError::generic(ErrorCode::Error, "Failed to write file for " + platform::log::redact_url(url),
                                        std::nullopt,
                                        shared_lib::errors::make_source(fmt::format("HTTP status {}", reply->status)));
  auto size_of = [path]() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  const auto bytes = co_await platform::runtime::run_blocking(pool, std::move(size_of));
  logger().debug("{} downloaded {} bytes in {}", platform::log::redact_url(url), bytes,
                 shared_lib::utils::debug::to_debug(std::chrono::steady_clock::now() - start));
  co_return path.string();
}

boost::asio::awaitable<Result<LoadedImage>> create_audio_avatar(AssetContextPtr context, std::string url) {
  auto& pool = *context->blocking_pool;
  auto path = co_await download_image(context, url);
  if (!path) co_return std::move(path).error();
  auto bytes = co_await read_file(pool, *path);
  if (!bytes) co_return std::move(bytes).error();
  // Decoding may take a while on a large picture: it runs off the runtime's workers.
  auto decode = [data = std::move(*bytes)]() -> std::optional<Result<LoadedImage>> {
    auto image = decode_image(data);
    if (!image) return Result<LoadedImage>(std::move(image).error());
    return Result<LoadedImage>(to_rgba8(*image));
  };
  // decode fills the optional on both of its paths, so it can be dereferenced below; the Result
  // inside carries success or failure.
  auto loaded = co_await platform::runtime::run_blocking(pool, std::move(decode));
  co_return std::move(*loaded);
}

}  // namespace graphics_engine::assets
