/*
 * Answers questions about windows on the X display: which ones can be captured, which one matches
 * a title and program, how large one is and which process owns it. Listing and both searches run
 * Session's candidates through capturable, so they agree on what counts as a window; the two
 * lookups by X id skip that filter. Each query opens a Session of its own and closes it on return,
 * so no state is kept between calls. Without a display the answer is an empty list, no value, 0 or
 * an error, depending on the function.
 */
#include "shared_lib/system/capture/windows.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/system/capture/thumbnail.hpp"

#include "x_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>

namespace shared_lib::system::capture {

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

using detail::Session;

}  // namespace

std::optional<std::string> executable_path_for_pid(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // Negative when the process has ended or its link may not be read, so callers skip the window
  // instead of failing the whole listing.
  if (n <= 0) {
    logger().warn("Failed to open process for PID: {}", pid);
    return std::nullopt;
  }
  // readlink writes no terminator and returns the length, so the zero padding is cut off here;
  // left in place, it would make every comparison with a stored path fail.
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::vector<CapturableWindow> list_windows(std::uint32_t own_pid) {
  std::vector<CapturableWindow> out;
  Session s;
  if (!s.ok()) {
    logger().error("Failed to enumerate windows: no X display");
    return out;
  }
  for (xcb_window_t w : s.candidates()) {
    if (!s.capturable(w)) continue;
    std::string title = s.title(w);
    auto pid = s.pid(w);
    if (!pid) continue;
    auto path = executable_path_for_pid(*pid);
    if (!path) {
      logger().warn("Could not get executable name for PID: {}", *pid);
      continue;
    }
    if (title.empty() || *pid == own_pid) continue;
    out.push_back({*pid, std::move(*path), std::move(title), w});
  }
  return out;
}

std::optional<std::uint32_t> find_window(const std::string& title, const std::string& executable_path) {
  Session s;
  if (!s.ok()) return std::nullopt;
  std::optional<std::uint32_t> potential;
  for (xcb_window_t w : s.candidates()) {
    if (!s.capturable(w)) continue;
    auto pid = s.pid(w);
    if (!pid) continue;
    auto path = executable_path_for_pid(*pid);
    if (!path) continue;
    std::string name = s.title(w);
    // Title and program both equal ends the search at once, even if a weaker match was noted
    // earlier.
    if (name == title && *path == executable_path) return w;
    if (name.find(title) != std::string::npos || *path == executable_path) {
      logger().debug("Potential match found: hwnd: {:#x}, title: {}, executable_path: {}", w, name, *path);
      // Only the first weaker match is kept. Looking for "Notes", a window titled "Notes - draft"
      // is remembered, but a later window with the exact title and path still wins.
      if (!potential) potential = w;
    }
  }
  return potential;
}

Result<WindowRect> window_rect(std::uint32_t xid) {
  Session s;
  std::optional<WindowRect> r;
  if (s.ok()) r = s.rect(xid);
  if (!r) return errors::ApplicationError::generic(errors::ErrorCode::Error, "Failed to get window rect");
  return *r;
}

std::uint32_t window_pid(std::uint32_t xid) {
  Session s;
  if (!s.ok()) return 0;
  return s.pid(xid).value_or(0);
}

Result<std::pair<std::int32_t, std::int32_t>> window_rect_for_pid(std::uint32_t pid) {
  Session s;
  if (s.ok()) {
    for (xcb_window_t w : s.candidates()) {
      // An unknown owner is an empty optional, which is unequal to any pid, so such windows are
      // passed over.
      if (!s.capturable(w) || s.pid(w) != pid) continue;
      auto r = s.rect(w);
      if (!r) return errors::ApplicationError::generic(errors::ErrorCode::Error, "Failed to get window rect");
      // The pair is width and height, not a position: left 100, top 50, right 740, bottom 530
      // gives {640, 480}.
      return std::pair{r->right - r->left, r->bottom - r->top};
    }
  }
  return errors::ApplicationError::generic(errors::ErrorCode::NotFound, "No window found for PID: " + std::to_string(pid));
}

}  // namespace shared_lib::system::capture
