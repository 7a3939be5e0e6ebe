// The local cache of remote images: names derived from the URL, the kind directories, and the
// file helpers that run on the blocking pool.
// Thread-safety: no state of its own; the asynchronous helpers run their file work on the given
// blocking pool and resume the caller on its executor.
#pragma once

#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace graphics_engine::assets {

// SipHash-1-3 with the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

enum class AssetKind : std::uint8_t { Image, Video, Audio, Other };
std::string_view to_string(AssetKind kind);

// The user's cache directory joined with "quorvinta/assets".
std::filesystem::path default_assets_dir();

// The file name of a URL in the cache: the SipHash-1-3 (zero keys) of the URL's bytes, 0xFF, the
// kind's name and 0xFF in lowercase hex, then "." and the URL's text after its last "." when that
// is 1 to 4 ASCII letters or digits (so a name never carries a separator or query text).
std::string cache_name(std::string_view url, AssetKind kind);

using shared_lib::Result;

// The cache path of `url`: `assets_dir` / kind / name. Creates the kind directory.
boost::asio::awaitable<Result<std::filesystem::path>> asset_path(boost::asio::thread_pool& pool, std::string url,
                                                                 std::filesystem::path assets_dir, AssetKind kind);

// A file open for writing; closes on destruction.
class AssetFile {
 public:
  AssetFile() = default;
  explicit AssetFile(std::FILE* file) : file_(file, &std::fclose) {}
  // Writes everything, or fails; blocking (call it on the pool).
  bool write_all(std::span<const std::uint8_t> bytes);
  bool flush();
  explicit operator bool() const { return file_ != nullptr; }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
};

// Creates or truncates the file; "Failed to create file " followed by the path.
boost::asio::awaitable<Result<AssetFile>> create_file(boost::asio::thread_pool& pool, std::filesystem::path path);

// The whole file; "Failed to read file " followed by the path as given.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_file(boost::asio::thread_pool& pool, std::string path);

// Writes `bytes` to `path` through a temporary file in the same directory, renamed into place on
// success, so the cache never holds a partial file under its real name.
boost::asio::awaitable<Result<void>> write_file_atomically(boost::asio::thread_pool& pool, std::filesystem::path path,
                                                           std::vector<std::uint8_t> bytes, std::string error_message);

}  // namespace graphics_engine::assets
