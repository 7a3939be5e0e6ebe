/*
 * Sends a local image file to the image store and caches the same bytes under the URL the store
 * answers with. upload_image drives the path: it builds the auth header, loads the file within
 * kMaxUploadBytes, decodes it to prove it is an image and learn its size, posts a multipart form,
 * and writes the cache file. The helpers in detail produce the text around the file's bytes, so
 * the image itself need not be copied into a form. Each step ends the upload with an error result
 * if it fails, so the order decides what has already happened by then.
 */
#include "graphics_engine/assets/upload.hpp"

#include "graphics_engine/assets/decode.hpp"
#include "graphics_engine/assets/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/utils/debug.hpp"
#include "shared_lib/utils/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

namespace graphics_engine::assets {
namespace {
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::make_source;
namespace http = shared_lib::http;

spdlog::logger& logger() { return platform::log::get("graphics_engine::assets"); }

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return shared_lib::utils::debug::to_debug(std::chrono::steady_clock::now() - start);
}

// The reply of the image store.
struct ImageUrl {
  std::string url;
};
constexpr auto json_description(platform::json::type_tag<ImageUrl>) {
  using namespace platform::json::describe;
  return record<ImageUrl>("ImageUrl", field("url", &ImageUrl::url));
}

// Valid UTF-8 kept, every invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length of the sequence. Zero marks bytes that cannot start one, such
    // as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end first, so the loop below never reads past a sequence
    // cut off by the end of the text.
    bool ok = len > 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are no characters.
    if (ok) {
      // The smallest code point allowed for each length. C3 A9 gives E9, above 80, and is kept; C0
      // AF gives 2F, which one byte could hold, and is refused as overlong.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a valid character right after a broken lead byte is not lost.
      // C0 AF therefore becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

struct LoadedFile {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty on success
};

// Reads the file for upload_image. When error is set, bytes may hold part of the file, so callers
// must check error first.
LoadedFile load_for_upload(const std::string& path) {
  LoadedFile out;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    out.error = "is a directory";
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot open";
    return out;
  }
  // Refuses a large file before reading it. If the size cannot be determined, the loop below still
  // enforces the limit.
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxUploadBytes) {
    out.error = fmt::format("larger than {} bytes", kMaxUploadBytes);
    return out;
  }
  // A file that grows while it is read is cut off at the limit and refused the same way.
  std::array<char, 64 * 1024> chunk{};
  while (in) {
    // The last read usually comes up short and ends the loop, but gcount still reports what it
    // delivered, so those bytes are kept. At most one chunk beyond the limit is held before the
    // refusal.
    in.read(chunk.data(), chunk.size());
    const auto n = static_cast<std::size_t>(in.gcount());
    out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + n);
    if (out.bytes.size() > kMaxUploadBytes) {
      out.error = fmt::format("larger than {} bytes", kMaxUploadBytes);
      return out;
    }
  }
  // Reaching the end sets only the eof and fail bits; bad means that a read really went wrong.
  if (in.bad()) out.error = "read error";
  return out;
}

}  // namespace

namespace detail {

// The file is not searched for the boundary, so 256 random bits have to make a clash with its
// contents practically impossible. Four groups of 16 hex digits and three dashes make 67
// characters, within the 70 that multipart allows.
std::string form_boundary() {
  std::array<std::uint64_t, 4> values{};
  shared_lib::utils::random_bytes(values.data(), sizeof(values));
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", values[0], values[1], values[2], values[3]);
}

// Goes by the name alone, not the contents. "photo.PNG" is lowered to "png" and gives image/png,
// while ".png" is a hidden file without an extension and gets the general type, as do unknown
// endings.
std::string_view mime_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},    {"jpe", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},    {"bmp", "image/bmp"},      {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"ico", "image/x-icon"},   {"svg", "image/svg+xml"},  {"avif", "image/avif"},
      {"qoi", "image/qoi"},   {"exr", "image/x-exr"},    {"hdr", "image/vnd.radiance"}, {"pbm", "image/x-portable-bitmap"},
      {"pgm", "image/x-portable-graymap"}, {"ppm", "image/x-portable-pixmap"}, {"pnm", "image/x-portable-anymap"},
  };
  for (const auto& [e, type] : kTable)
    if (e == ext) return type;
  return "application/octet-stream";
}

// A quote inside the name would end the quoted filename early, and a final backslash would swallow
// the closing quote, so both get a backslash in front.
std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

// The file's bytes belong between head and tail. head ends with the blank line that closes the
// part's headers; the line break opening tail belongs to the boundary, not to the image. The
// boundary must be the one named in the request's Content-Type.
FormPieces image_form(std::string_view boundary, std::string_view team_id, std::string_view file_name) {
  FormPieces pieces;
  pieces.head = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"teamId\"\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"{2}\"\r\nContent-Type: {3}\r\n\r\n",
      boundary, team_id, escape_quoted(file_name), mime_type(file_name));
  pieces.tail = fmt::format("\r\n--{}--\r\n", boundary);
  return pieces;
}

}  // namespace detail

Result<http::Headers> bearer_auth_header(const AuthTokenProvider& provider) {
  // A compositor set up without a session has no provider: the same answer as no token.
  if (!provider) return ApplicationError::generic(ErrorCode::Error, "Missing auth token");
  auto token = provider();
  if (!token) return std::move(token).error();
  std::string value = "Bearer " + *token;
  // A control character such as a line break would end the header early, so the value is refused.
  // With unsigned char, bytes from 0x80 up are not negative and pass the lower test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return ApplicationError::generic(ErrorCode::Error, "Invalid auth header");
  return http::Headers{{"Authorization", std::move(value)}};
}

boost::asio::awaitable<Result<UploadedImage>> upload_image(AssetContextPtr context, std::string path,
                                                           std::string team_id) {
  auto& pool = *context->blocking_pool;
  const auto start = std::chrono::steady_clock::now();
  logger().debug("uploading image from: {}", path);
  // Asked for first, so that a missing session fails before the file is read and decoded.
  auto auth = bearer_auth_header(context->auth_token_provider);
  if (!auth) co_return std::move(auth).error();

  auto load = [path] { return load_for_upload(path); };
  LoadedFile file = co_await platform::runtime::run_blocking(pool, std::move(load));
  if (!file.error.empty())
    co_return ApplicationError::generic(ErrorCode::Error, "Failed to create image form", std::nullopt,
                                        make_source(file.error));
  // What the store would keep must be an image: checked before anything leaves this machine.
  auto measure = [&bytes = file.bytes]() -> std::optional<Result<std::pair<std::uint32_t, std::uint32_t>>> {
    auto image = decode_image(bytes);
    if (!image) return Result<std::pair<std::uint32_t, std::uint32_t>>(std::move(image).error());
    return Result<std::pair<std::uint32_t, std::uint32_t>>(std::make_pair(image->width, image->height));
  };
  auto size = co_await platform::runtime::run_blocking(pool, std::move(measure));
  // The outer optional is always filled by measure; the Result inside says whether the decoding
  // worked.
  if (!*size) co_return std::move(*size).error();

  const std::string boundary = detail::form_boundary();
  const std::string file_name = valid_utf8(std::filesystem::path(path).filename().string());
  const detail::FormPieces form = detail::image_form(boundary, team_id, file_name);
  const std::string url = context->image_store_url();
  // A single attempt: if only the reply was lost, sending the form again could store the image
  // twice.
  const http::RetryConfig once{.max_attempts = 1};
  auto client = http::HttpClient::create(context->http, once);
  if (!client) co_return std::move(client).error();
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(*auth);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // These buffers only point at form and file.bytes, so neither may be changed or moved until the
  // send has finished.
  request.streamed_body = {boost::asio::buffer(form.head), boost::asio::buffer(file.bytes),
                           boost::asio::buffer(form.tail)};
  std::string failure;
  auto sending = http::send_once(*client, std::move(request), failure);
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return ApplicationError::generic(ErrorCode::Error, "Failed to send form request",
                                        platform::log::redact_url(url), make_source(failure));
  // A refusal (an expired token, a full store) carries the service's error page, not the reply.
  if (reply->status < 200 || reply->status > 299)
    co_return ApplicationError::generic(ErrorCode::Error, "Failed to send form request",
                                        platform::log::redact_url(url),
                                        make_source(fmt::format("HTTP status {}", reply->status)));
  auto parsed = platform::json::from_text<ImageUrl>(reply->body);
  if (!parsed)
    co_return ApplicationError::generic(ErrorCode::Error, "Failed to deserialize form response",
                                        platform::log::redact_url(url), make_source(parsed.error().message()));
  const std::string image_url = std::move(parsed->url);
  logger().debug("uploaded image to: {} in {}", platform::log::redact_url(image_url), elapsed_since(start));

  const auto write_start = std::chrono::steady_clock::now();
  // Filed under the store's URL, not the local path, so a later download_image of that URL finds
  // the file without a request.
  auto cache_path = co_await asset_path(pool, image_url, context->assets_dir, AssetKind::Image);
  if (!cache_path) co_return std::move(cache_path).error();
  {
    // The lock covers only the write, so a download of the same URL either waits for it or sees
    // the complete file.
    auto path_lock = context->path_locks->lock_for(*cache_path);
    auto held = co_await path_lock->lock();
    auto written = co_await write_file_atomically(pool, *cache_path, file.bytes,
                                                  "Failed to write file for " + platform::log::redact_url(image_url));
    if (!written) co_return std::move(written).error();
  }
  logger().debug("wrote image file in {}", elapsed_since(write_start));
  // Only now can file.bytes be moved out, since both the request and the cache write needed them.
  // The width and height come from the decoding done before the upload.
  co_return UploadedImage{image_url, std::move(file.bytes), (*size)->first, (*size)->second};
}

}  // namespace graphics_engine::assets
