#include "walk_log.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace shared_lib::studio::graph::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::seconds(1);
constexpr std::size_t kMaxTracked = 4096;  // ids from peers cannot grow the table unbounded

struct Limiter {
  std::mutex mutex;
  std::unordered_map<std::string, Clock::time_point> last;
};

Limiter& limiter() {
  static Limiter instance;
  return instance;
}

}  // namespace

void log_graph_error(errors::ErrorCode code, std::string_view message, std::string_view id) {
  [[maybe_unused]] const auto logged = errors::GraphError::make(code, message, std::string(id));
}

bool error_line_allowed(std::string_view id) {
  auto& l = limiter();
  const auto now = Clock::now();
  std::lock_guard lock(l.mutex);
  auto it = l.last.find(std::string(id));
  if (it != l.last.end()) {
    if (now - it->second < kInterval) return false;
    it->second = now;
    return true;
  }
  if (l.last.size() >= kMaxTracked) {
    std::erase_if(l.last, [&](const auto& entry) { return now - entry.second >= kInterval; });
    if (l.last.size() >= kMaxTracked) return false;
  }
  l.last.emplace(std::string(id), now);
  return true;
}

void report_missing_source(std::string_view source_id) {
  if (!error_line_allowed(source_id)) return;
  log_graph_error(errors::ErrorCode::NotFound, "No source found", source_id);
}

void report_size_error(const Source& source) {
  if (!error_line_allowed(source.id())) return;
  (void)source.size();
}

}  // namespace shared_lib::studio::graph::detail
