// Thumbnails of monitors and windows for the capture-source list: the blocking steps, one
// picture each (run on the blocking pool, in parallel), and the choice of which monitor's
// picture belongs to which display record. Each call opens its own X connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shared_lib::system::capture {

struct MonitorEntry {
  std::size_t index = 0;  // position in the library's monitor list
  std::string name;       // "Unknown" when the server cannot name it
  bool operator==(const MonitorEntry&) const = default;
};

// (record index, thumbnail): the record index travels through the task unchanged.
using ThumbnailAnswer = std::pair<std::size_t, std::optional<std::string>>;

// The monitors; an empty list (logged) when they cannot be listed.
std::vector<MonitorEntry> list_monitors();

// (record index, monitor index) pairs: first by name (case-insensitive, each monitor at most
// once), then the records left over take the free monitors in list order.
std::vector<std::pair<std::size_t, std::size_t>> assign_monitors(const std::vector<std::string>& display_names,
                                                                 const std::vector<MonitorEntry>& monitors);

// Throws std::runtime_error("Failed to create image buffer") when a capture is smaller than its
// size says; every other failure is logged and answers no thumbnail.
ThumbnailAnswer monitor_thumbnail(std::size_t record_index, std::size_t monitor_index);

// The listed window `xid` while it still has `title`; else the first window titled `title`,
// whose application name contains `title`, or whose application name `executable_path`
// contains (an empty application name matches nothing).
ThumbnailAnswer window_thumbnail(std::size_t record_index, std::uint32_t xid, const std::string& executable_path,
                                 const std::string& title, std::uint32_t pid);

}  // namespace shared_lib::system::capture
