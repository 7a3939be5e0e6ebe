// The embedded files: one blob of Brotli-compressed files with an index in front, built by the
// embedder tool and served from memory (never from disk).
//
// Blob layout (little-endian): "QVA1", u32 count, then per file: u16 path length, path, u8 type
// length, media type, u64 offset, u64 compressed size, u64 size; then the data. Offsets count
// from the end of the index. Every field is checked on load.
//
// Thread-safety: an Assets is immutable after load; lookups from any thread.
#pragma once

#include "platform/shell/error.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

struct AssetFile {
  std::string path;  // relative, '/'-separated ("index.html", "js/app.js")
  std::string media_type;
  std::string data;  // uncompressed
};

// Packs files into a blob (each compressed with Brotli).
std::string pack_assets(const std::vector<AssetFile>& files);

// The media type for a file name by its extension ("application/octet-stream" when unknown).
std::string media_type_for(std::string_view path);

class Assets {
 public:
  struct Found {
    std::string media_type;
    std::string body;
  };

  Assets() = default;
  // Checks the index; the blob must outlive the Assets.
  static Result<Assets> load(std::string_view blob);

  // The file for a URI path ("/" is "index.html"). Percent escapes are decoded first; "." and ".."
  // segments, NUL and backslashes are refused, and so is anything not in the index.
  Result<Found> get(std::string_view uri_path) const;
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string media_type;
    std::uint64_t offset;
    std::uint64_t compressed;
    std::uint64_t size;
  };
  std::string_view data_;
  std::map<std::string, Entry, std::less<>> index_;
};

// The app's own origin and the security policy its pages get.
inline constexpr std::string_view kAppScheme = "quorvinta";
inline constexpr std::string_view kAppOrigin = "quorvinta://localhost";

// Scripts only from the app (no inline code), inline styles, images also from data:, blob: and
// https:, connections to the app and the given extra sources; no frames, objects or plugins.
std::string content_security_policy(const std::vector<std::string>& connect_sources);

}  // namespace platform::shell
