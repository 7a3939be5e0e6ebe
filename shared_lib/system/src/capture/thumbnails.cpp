/*
 * Pairs display records with monitors and makes one thumbnail per call for a monitor or a window.
 * The index from list_monitors() passes through assign_monitors() to monitor_thumbnail(), which
 * lists the monitors again, so it only fits while that list is unchanged. Both thumbnail functions
 * pick a target from a fresh list, capture it, check the buffer and encode it. The record index
 * comes back with failures too, so answers of parallel tasks can be matched in any order.
 */
#include "shared_lib/system/capture/thumbnails.hpp"

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/system/capture/screen.hpp"
#include "shared_lib/system/capture/thumbnail.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace shared_lib::system::capture {

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// Uses the root locale so that matching does not vary with the user's language; Turkish rules, for
// one, lower "I" differently.
std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The capture must hold its whole size; a shorter one ends the task.
void check_buffer(const RgbaImage& image) {
  // Two full 32-bit sides times 4 can reach nearly 2^66, more than 64 bits hold.
  const unsigned __int128 needed = static_cast<unsigned __int128>(image.width) * image.height * 4;
  if (image.pixels.size() < needed) throw std::runtime_error("Failed to create image buffer");
}

}  // namespace

std::vector<MonitorEntry> list_monitors() {
  auto monitors = screen::monitors();
  if (!monitors) {
    logger().error("Failed to enumerate monitors: {}", monitors.error());
    return {};
  }
  std::vector<MonitorEntry> out;
  for (std::size_t i = 0; i < monitors->size(); ++i) out.push_back({i, (*monitors)[i].name.value_or("Unknown")});
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> assign_monitors(const std::vector<std::string>& display_names,
                                                                 const std::vector<MonitorEntry>& monitors) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<bool> used(monitors.size(), false);
  std::vector<bool> assigned(display_names.size(), false);
  std::vector<std::string> monitor_names;
  for (const auto& m : monitors) monitor_names.push_back(lower(m.name));
  // The name pass must finish for all records before leftovers are served, or an unmatched record
  // could take a monitor that a later one names. Records "X", "DP-1" with monitors "DP-1",
  // "HDMI-1" give (1, 0), then (0, 1), so pairs are not in record order.
  for (std::size_t r = 0; r < display_names.size(); ++r) {
    const std::string name = lower(display_names[r]);
    for (std::size_t m = 0; m < monitors.size(); ++m) {
      // Skipping used monitors lets records with equal names take equally named monitors one after
      // another.
      if (used[m] || monitor_names[m] != name) continue;
      out.emplace_back(r, monitors[m].index);
      used[m] = true;
      assigned[r] = true;
      break;
    }
  }
  // Once the monitors run out, the remaining records get no pair.
  for (std::size_t r = 0; r < display_names.size(); ++r) {
    if (assigned[r]) continue;
    for (std::size_t m = 0; m < monitors.size(); ++m) {
      if (used[m]) continue;
      out.emplace_back(r, monitors[m].index);
      used[m] = true;
      break;
    }
  }
  return out;
}

ThumbnailAnswer monitor_thumbnail(std::size_t record_index, std::size_t monitor_index) {
  auto monitors = screen::monitors();
  if (!monitors) {
    logger().warn("Failed to enumerate monitors: {}", monitors.error());
    return {record_index, std::nullopt};
  }
  // The monitor may have been unplugged since it was listed; this case is not logged.
  if (monitor_index >= monitors->size()) return {record_index, std::nullopt};
  const screen::Monitor& monitor = (*monitors)[monitor_index];
  const std::string name = monitor.name.value_or("Unknown");
  auto image = screen::capture_area(monitor.x, monitor.y, monitor.width, monitor.height);
  if (!image) {
    logger().warn("Failed to capture monitor {}: {}", name, image.error());
    return {record_index, std::nullopt};
  }
  // Comes before generate_thumbnail(), which would turn a short buffer into an ordinary error
  // instead of an exception.
  check_buffer(*image);
  auto thumbnail = generate_thumbnail(*image);
  if (!thumbnail) {
    errors::log_error(logger(), spdlog::level::warn, "failed thumbnail",
                      "Failed to generate thumbnail for monitor " + platform::log::peer_text(name), thumbnail.error());
    return {record_index, std::nullopt};
  }
  return {record_index, std::move(*thumbnail)};
}

ThumbnailAnswer window_thumbnail(std::size_t record_index, std::uint32_t xid, const std::string& executable_path,
                                 const std::string& title, std::uint32_t /*pid*/) {
  auto windows = screen::windows();
  if (!windows) {
    logger().warn("Failed to enumerate windows for thumbnails: {}", windows.error());
    return {record_index, std::nullopt};
  }
  const screen::Window* chosen = nullptr;
  for (const auto& w : *windows) {
    // The id alone is not enough, since the server can give a closed window's id to a new one.
    if (w.xid == xid && w.title.value_or("") == title) {
      chosen = &w;
      break;
    }
  }
  // The window was closed or renamed since it was listed: look for it by its title and program.
  for (auto it = windows->begin(); chosen == nullptr && it != windows->end(); ++it) {
    const std::string window_title = it->title.value_or("");
    // An empty name is a substring of every path, so it is excluded below. A name such as "editor"
    // matches "/usr/bin/editor".
    const std::string app = it->app_name.value_or("");
    if (window_title == title || (!app.empty() && app.find(title) != std::string::npos) ||
        (!app.empty() && executable_path.find(app) != std::string::npos))
      chosen = &*it;
  }
  if (chosen == nullptr) return {record_index, std::nullopt};
  // Captures the window that was found, whose id may differ from the requested `xid`.
  auto image = screen::capture_window(chosen->xid);
  if (!image) {
    logger().warn("Failed to capture window '{}': {}", title, image.error());
    return {record_index, std::nullopt};
  }
  check_buffer(*image);
  auto thumbnail = generate_thumbnail(*image);
  if (!thumbnail) {
    errors::log_error(logger(), spdlog::level::warn, "failed thumbnail",
                      "Failed to generate thumbnail for window " + platform::log::peer_text(title), thumbnail.error());
    return {record_index, std::nullopt};
  }
  return {record_index, std::move(*thumbnail)};
}

}  // namespace shared_lib::system::capture
