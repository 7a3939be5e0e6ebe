/*
 * Names, reads and writes the files of the asset cache. asset_path creates the directory for a
 * kind and joins it with cache_name, which derives a repeatable file name from the URL and the
 * kind, so later runs find the same file. read_file loads a whole file, and write_file_atomically
 * puts a finished one in place by way of a temporary file. The blocking calls run on the given
 * pool, and their lambdas hold their own copies of the paths.
 */
#include "graphics_engine/assets/files.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/utils/random.hpp"

#include <glib.h>

#include <chrono>
#include <fstream>
#include <system_error>

namespace graphics_engine::assets {
namespace {
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

spdlog::logger& logger() { return platform::log::get("graphics_engine::assets"); }

ApplicationError failure(std::string message, std::string diagnostic) {
  return ApplicationError::generic(ErrorCode::Error, message, std::nullopt,
                                   shared_lib::errors::make_source(std::move(diagnostic)));
}

// Plain ASCII ranges, so the answer does not depend on the locale as isalnum's would.
bool extension_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

// These names serve both as directory names and as hash input in cache_name; changing one would
// leave the files already cached under it unfound.
std::string_view to_string(AssetKind kind) {
  switch (kind) {
    case AssetKind::Image: return "Image";
    case AssetKind::Video: return "Video";
    case AssetKind::Audio: return "Audio";
    case AssetKind::Other: return "Other";
  }
  return "Other";
}

std::filesystem::path default_assets_dir() {
  return std::filesystem::path(g_get_user_cache_dir()) / "quorvinta" / "assets";
}

std::string cache_name(std::string_view url, AssetKind kind) {
  std::vector<std::uint8_t> bytes(url.begin(), url.end());
  // 0xff occurs in no UTF-8 text, so it marks clearly where the URL ends and the kind begins.
  bytes.push_back(0xff);
  const auto k = to_string(kind);
  bytes.insert(bytes.end(), k.begin(), k.end());
  bytes.push_back(0xff);
  std::string name = fmt::format("{:x}", siphash13(0, 0, bytes));
  const auto dot = url.rfind('.');
  // Takes what follows the last dot, or the whole URL if it has none. "pic.png" gives the suffix
  // ".png"; "pic.jpeg?v=2" gives "jpeg?v=2", which is too long and is dropped. The character check
  // also keeps slashes out of the file name.
  const std::string_view ext = dot == std::string_view::npos ? url : url.substr(dot + 1);
  if (!ext.empty() && ext.size() <= 4 && std::all_of(ext.begin(), ext.end(), extension_char)) {
    name += '.';
    name += ext;
  }
  return name;
}

// fwrite may take fewer bytes than offered, so the loop goes on from done until all are written; a
// write of zero bytes counts as failure. An empty span succeeds if the file is open.
bool AssetFile::write_all(std::span<const std::uint8_t> bytes) {
  if (!file_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, file_.get());
    if (n == 0) return false;
    done += n;
  }
  return true;
}

bool AssetFile::flush() { return file_ && std::fflush(file_.get()) == 0; }

boost::asio::awaitable<Result<std::filesystem::path>> asset_path(boost::asio::thread_pool& pool, std::string url,
                                                                 std::filesystem::path assets_dir, AssetKind kind) {
  auto dir = assets_dir / std::string(to_string(kind));
  auto make_dir = [dir]() -> std::string {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An existing path that is not a directory must fail here, not later when a file is opened
    // beneath it.
    if (!ec && !std::filesystem::is_directory(dir, ec)) return "not a directory";
    return ec ? ec.message() : std::string();
  };
  const std::string error = co_await platform::runtime::run_blocking(pool, std::move(make_dir));
  if (!error.empty()) co_return failure("Failed to create assets directory", error);
  co_return dir / cache_name(url, kind);
}

boost::asio::awaitable<Result<AssetFile>> create_file(boost::asio::thread_pool& pool, std::filesystem::path path) {
  auto open = [path]() -> std::FILE* { return std::fopen(path.c_str(), "wb"); };
  std::FILE* file = co_await platform::runtime::run_blocking(pool, std::move(open));
  if (file == nullptr) {
    const int err = errno;
    co_return failure("Failed to create file " + path.string(), std::generic_category().message(err));
  }
  co_return AssetFile(file);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_file(boost::asio::thread_pool& pool, std::string path) {
  const auto start = std::chrono::steady_clock::now();
  struct Read {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  auto read = [path]() {
    Read r;
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // On Linux a directory can be opened as a stream, so the open check alone would not catch it.
    if (!in || std::filesystem::is_directory(path, ec)) {
      r.error = "cannot open";
      return r;
    }
    r.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r.ok = !in.bad();
    if (!r.ok) r.error = "read error";
    return r;
  };
  Read r = co_await platform::runtime::run_blocking(pool, std::move(read));
  if (!r.ok) co_return failure("Failed to read file " + path, r.error);
  const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  logger().debug("read bytes in {:.3}ms", us / 1000);
  co_return std::move(r.bytes);
}

boost::asio::awaitable<Result<void>> write_file_atomically(boost::asio::thread_pool& pool, std::filesystem::path path,
                                                           std::vector<std::uint8_t> bytes, std::string error_message) {
  auto write = [path, bytes = std::move(bytes)]() -> std::string {
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // The random part keeps two writers of the same path from sharing one: "a.png" becomes
    // ".a.png.", eight random characters, then ".part".
    const auto temp = path.parent_path() / ("." + path.filename().string() + "." + shared_lib::utils::random_string(8) + ".part");
    std::error_code ec;
    {
      std::FILE* raw = std::fopen(temp.c_str(), "wb");
      if (raw == nullptr) return "cannot create " + temp.string();
      AssetFile file(raw);
      // The flush has to succeed before the rename: buffered bytes may meet a full disk only here,
      // and a short file must not take the final name.
      if (!file.write_all(bytes) || !file.flush()) {
        std::filesystem::remove(temp, ec);
        return "write failed";
      }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
      // A separate code, so that the clean-up does not overwrite the rename's error reported
      // below.
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return ec.message();
    }
    return {};
  };
  const std::string error = co_await platform::runtime::run_blocking(pool, std::move(write));
  if (!error.empty()) co_return failure(error_message, error);
  co_return Result<void>{};
}

}  // namespace graphics_engine::assets
