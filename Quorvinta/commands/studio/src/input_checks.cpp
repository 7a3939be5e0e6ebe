/*
 * Checks each value against fixed limits and returns either an empty success or an InvalidType
 * error built by one shared helper. Ids, addresses and sizes are judged from the value alone. A
 * background image is first matched to a permitted origin, then opened, and its type and size are
 * read from the open descriptor.
 */
#include "input_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/log/log.hpp"
#include "platform/shell/paths.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/errors/application.hpp"

namespace Quorvinta::commands::studio {

using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

auto& log() { return platform::log::get("Quorvinta::commands::studio"); }

// The id an error names: at most the first 64 bytes of what the page sent; none when empty.
std::optional<std::string> named(std::string_view id) {
  // Without an id the error names no object, rather than an empty one. A 100-byte id is cut to its
  // first 64 bytes, which bounds the error and the log line.
  if (id.empty()) return std::nullopt;
  return std::string(id.substr(0, 64));
}

ApplicationError refused(std::string_view message, std::string_view id) {
  return ApplicationError::generic(ErrorCode::InvalidType, message, named(id));
}

// Scheme, host and path only: queries and fragments may carry anything.
std::string loggable_url(std::string_view url) {
  // Parses more leniently than url_allowed, so a refused relative reference can still be logged in
  // part. Text that does not parse is represented by its length alone.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "<unparsable, " + std::to_string(url.size()) + " bytes>";
  // The parse result is a read-only view of the caller's text; removing parts needs an owning
  // copy.
  boost::urls::url copy(*parsed);
  copy.remove_userinfo();
  copy.remove_query();
  copy.remove_fragment();
  return platform::log::redact_url(copy.buffer());
}

bool url_allowed(std::string_view url) {
  // The length test precedes parsing, which bounds the parser's work: 8192 bytes pass, 8193 do
  // not.
  if (url.size() > kMaxUrlBytes) return false;
  // The absolute form of the grammar has no fragment, so an address ending in one is refused here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return !parsed->has_userinfo() && !parsed->encoded_host().empty();
}

// Whether `path` lies lexically beneath `dir`; the relative part when it does.
std::optional<std::string> beneath(const std::filesystem::path& path, const std::filesystem::path& dir) {
  if (dir.empty() || !path.is_absolute()) return std::nullopt;
  // Compares whole path components, not characters. With dir /res, /res/x/../a.png gives a.png,
  // while /res2/a.png gives ../res2/a.png and is refused below. Links are not resolved here;
  // open_beneath deals with them.
  const auto relative = path.lexically_normal().lexically_relative(dir.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return relative.string();
}

}  // namespace

Result<void> check_studio_id(std::string_view id) {
  // Explicit ASCII ranges keep the answer independent of the locale.
  const bool fits = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!fits) return refused("Invalid studio id", id);
  return {};
}

Result<void> check_browser_url(std::string_view url, std::string_view source_id) {
  if (url_allowed(url)) return {};
  log().warn("Refused browser URL {} for source {}", loggable_url(url), named(source_id).value_or(""));
  return refused("Browser URL not allowed", source_id);
}

Result<void> check_browser_size(std::uint32_t width, std::uint32_t height, std::string_view source_id) {
  // Zero fails the lower bound; 4096 passes and 4097 fails.
  const auto fits = [](std::uint32_t side) { return side >= 1 && side <= kMaxBrowserSide; };
  if (!fits(width) || !fits(height)) return refused("Browser size out of range", source_id);
  return {};
}

Result<void> check_background_image(const std::string& path, const platform::shell::Shell* shell,
                                    const std::filesystem::path& resources, std::string_view source_id) {
  // O_NONBLOCK: a FIFO or device opens without waiting and is then refused by its type.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  platform::shell::Fd file;
  // A NUL would end c_str() early and open a different file from the one the user picked. Without
  // a shell, resource files remain the one permitted origin.
  if (shell != nullptr && path.find('\0') == std::string::npos && shell->user_picked(path)) {
    file = platform::shell::Fd(::open(path.c_str(), kFlags));
  } else if (auto relative = beneath(path, resources)) {
    // A failed open of the directory or the file leaves `file` empty, which is reported as not
    // allowed.
    auto dir = platform::shell::open_directory(resources, false);
    if (dir) {
      auto opened = platform::shell::open_beneath(dir->get(), *relative, kFlags);
      if (opened) file = std::move(*opened);
    }
    if (!file) return refused("Virtual background image not allowed", source_id);
  } else {
    return refused("Virtual background image not allowed", source_id);
  }
  struct stat st {};
  // Asking the descriptor, not the path, ties the answer to the file actually opened. A picked
  // path that failed to open also ends here.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refused("Virtual background image is not a regular file", source_id);
  }
  // Exactly 67,108,864 bytes still passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBackgroundImageBytes) {
    return refused("Virtual background image is too large", source_id);
  }
  return {};
}

}  // namespace Quorvinta::commands::studio
