// Uploading an image file to the service's image store, and the bearer header of the
// compositor's authenticated requests. The file is decoded before anything is sent; the form
// goes out with its exact length in 4 KiB chunks; the copy lands in the cache where a download
// of the returned URL would look for it.
// Thread-safety: coroutines on the caller's executor; file work and decoding on the blocking pool.
#pragma once

#include "graphics_engine/assets/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace graphics_engine::assets {

inline constexpr std::uint64_t kMaxUploadBytes = 64ull << 20;

struct UploadedImage {
  std::string url;
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// {Authorization: "Bearer " + token}; "Missing auth token" without a provider, the provider's
// error unchanged, or "Invalid auth header" when the value holds a control character other
// than tab.
shared_lib::Result<shared_lib::http::Headers> bearer_auth_header(const AuthTokenProvider& provider);

// Uploads the image file at `path` for `team_id` and caches its copy under the returned URL.
// Errors, in the order they can happen: the token's; "Failed to create image form" (missing,
// unreadable, or over 64 MiB); "Failed to read image bytes" (not an image: nothing is sent);
// "Failed to send form request"; "Failed to deserialize form response"; "Failed to create
// assets directory"; "Failed to write file for " and the URL.
boost::asio::awaitable<shared_lib::Result<UploadedImage>> upload_image(AssetContextPtr context, std::string path,
                                                                       std::string team_id);

namespace detail {
// Four 64-bit random values as 16 lowercase hex digits each, joined by "-".
std::string form_boundary();
// The MIME type of the file name's extension (case-insensitive), else application/octet-stream.
std::string_view mime_type(std::string_view file_name);
// Backslash before each backslash, double quote, CR and LF.
std::string escape_quoted(std::string_view text);

// The multipart body around the file's bytes: the text field "teamId", then the head of the
// file field "image"; the tail closes the form.
struct FormPieces {
  std::string head;
  std::string tail;
};
FormPieces image_form(std::string_view boundary, std::string_view team_id, std::string_view file_name);
}  // namespace detail

}  // namespace graphics_engine::assets
