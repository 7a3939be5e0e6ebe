// The screen-capture library: the X server's monitors (RandR) and top-level windows, and their
// pictures (GetImage) as RGBA. Every call opens its own connection; callable from any thread.
// Errors are short texts for the caller's messages; nothing here logs.
#pragma once

#include "shared_lib/errors/result.hpp"
#include "shared_lib/system/capture/thumbnail.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shared_lib::system::capture::screen {

template <class T>
using Outcome = shared_lib::Result<T, std::string>;

struct Monitor {
  std::optional<std::string> name;  // none: the server could not name it
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct Window {
  std::uint32_t xid = 0;
  std::optional<std::string> title;
  // WM_CLASS's class, else the executable's file name; none when neither can be read.
  std::optional<std::string> app_name;
};

// RandR's active monitors in the server's order.
Outcome<std::vector<Monitor>> monitors();
// The desktop's pixels inside the rectangle (within the screen).
Outcome<RgbaImage> capture_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
// The mapped top-level windows (the window manager's client list, else the root's children with
// WM_STATE), override-redirect ones left out, in the server's order.
Outcome<std::vector<Window>> windows();
// The window's pixels, the part of it on the screen.
Outcome<RgbaImage> capture_window(std::uint32_t xid);

}  // namespace shared_lib::system::capture::screen
