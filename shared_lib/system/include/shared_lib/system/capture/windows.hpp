// The top-level windows of other programs that a user could capture, found on the X server
// through EWMH, ICCCM and X-Resource. Every call opens its own connection (the blocking pool runs
// them in parallel); nothing is shared between calls.
//
// A window is listed when it is viewable or iconic, not override-redirect, on the current desktop
// (or on all), titled, and owned by another process whose executable can be read. A tool or
// captionless window (a type other than normal or dialog, skip-taskbar, or no Motif decorations)
// is listed only while it is active or maximised.
#pragma once

#include "shared_lib/errors/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shared_lib::system::capture {

struct CapturableWindow {
  std::uint32_t pid = 0;
  std::string executable_path;
  std::string title;
  std::uint32_t xid = 0;
  bool operator==(const CapturableWindow&) const = default;
};

struct WindowRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

// In the server's order: `_NET_CLIENT_LIST`, else the root's children that carry WM_STATE.
std::vector<CapturableWindow> list_windows(std::uint32_t own_pid);
// /proc/<pid>/exe; none (with a warning) when it cannot be read.
std::optional<std::string> executable_path_for_pid(std::uint32_t pid);
// The window titled `title` of `executable_path`; else the first whose title contains `title` or
// whose path is the same. Own windows and untitled ones are candidates too.
std::optional<std::uint32_t> find_window(const std::string& title, const std::string& executable_path);
// The window's rectangle on the screen.
Result<WindowRect> window_rect(std::uint32_t xid);
// The process that owns the window: the X server's record of the window's client, else the
// window's own `_NET_WM_PID`; 0 when neither answers.
std::uint32_t window_pid(std::uint32_t xid);
// The size of the first capturable window of `pid`.
Result<std::pair<std::int32_t, std::int32_t>> window_rect_for_pid(std::uint32_t pid);

}  // namespace shared_lib::system::capture
