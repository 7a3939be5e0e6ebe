// What the compositor's asset operations share: the cache directory, the session's token, the
// service host, the blocking pool for file work, and the locks that keep one writer per cache
// path. One per compositor, made at start-up and never changed; held behind a shared pointer.
// Thread-safety: immutable after construction, except the path locks, which are thread-safe.
#pragma once

#include "platform/runtime/mutex.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/http/http.hpp"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace graphics_engine::assets {

// The session's auth token, asked for again before every authenticated request.
using AuthTokenProvider = std::function<shared_lib::Result<std::string>()>;

// One async lock per cache path, alive while anyone holds or waits for it: a download and a
// removal of the same file never overlap, and two downloads of one URL make one request.
class PathLocks {
 public:
  std::shared_ptr<platform::runtime::Mutex<>> lock_for(const std::filesystem::path& path);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<platform::runtime::Mutex<>>> locks_;
};

struct AssetContext {
  std::filesystem::path assets_dir;
  AuthTokenProvider auth_token_provider;
  // Host (and port) of the service, no scheme ("images.example:8443"; ServiceEndpoint::host).
  std::string service_host;
  // Where file-system work runs; the runtime's blocking pool, which outlives the context.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // Client settings of every request (tests add their CA and a manual clock).
  shared_lib::http::ClientOptions http;
  // Addresses exempt from the public-address rule of downloads (tests: "127.0.0.1").
  std::vector<std::string> allowed_addresses;
  std::shared_ptr<PathLocks> path_locks = std::make_shared<PathLocks>();

  // The service's image store, where uploads are posted and removals sent.
  std::string image_store_url() const { return "https://" + service_host + "/api/image-sources"; }
};

using AssetContextPtr = std::shared_ptr<const AssetContext>;

}  // namespace graphics_engine::assets
