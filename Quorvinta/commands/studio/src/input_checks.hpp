// Bounds on what a page hands the studio commands, checked before anything changes (besides the
// runner's bounds on every id and text): studio ids, web addresses a browser source may open,
// browser page sizes, and local image files a virtual background may read. A refusal is the Generic InvalidType error
// naming the object the command was given.
//
// Thread-safety: pure functions, except `check_background_image`, which opens the file (a few
// system calls; it never reads the file's contents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared_lib/errors/result.hpp"

namespace platform::shell {
class Shell;
}

namespace Quorvinta::commands::studio {

inline constexpr std::size_t kMaxUrlBytes = std::size_t{8} << 10;
inline constexpr std::uint32_t kMaxBrowserSide = 4096;
inline constexpr std::uint64_t kMaxBackgroundImageBytes = std::uint64_t{64} << 20;
// The last position whose nanoseconds fit in 64 bits.
inline constexpr std::uint64_t kMaxSeekMs = 18'446'744'073'709;

// [A-Za-z0-9_-]{1,64}: "Invalid studio id".
shared_lib::Result<void> check_studio_id(std::string_view id);
// An absolute http or https address with a host, no user information, at most 8 KiB:
// "Browser URL not allowed", naming the source. The refused address is logged without its
// user information, query or fragment.
shared_lib::Result<void> check_browser_url(std::string_view url, std::string_view source_id);
// Both sides 1 to 4096: "Browser size out of range".
shared_lib::Result<void> check_browser_size(std::uint32_t width, std::uint32_t height, std::string_view source_id);
// A path the user picked in a dialog during this run, or a file beneath `resources` (opened
// with RESOLVE_BENEATH, so no "..", link or absolute path leads out of it); in both cases a
// regular file of at most 64 MiB. Errors: "Virtual background image not allowed", "Virtual
// background image is not a regular file", "Virtual background image is too large".
shared_lib::Result<void> check_background_image(const std::string& path, const platform::shell::Shell* shell,
                                                const std::filesystem::path& resources,
                                                std::string_view source_id);

}  // namespace Quorvinta::commands::studio
