#include "platform/log/limiter.hpp"

namespace platform::log {

LogLimiter::LogLimiter(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

std::optional<std::size_t> LogLimiter::admit(std::string_view kind) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) {
    entries_.emplace(std::string(kind), Entry{now, 0});
    return std::size_t{0};
  }
  if (now - it->second.last < interval_) {
    ++it->second.left_out;
    return std::nullopt;
  }
  it->second.last = now;
  return std::exchange(it->second.left_out, 0);
}

std::pair<std::vector<std::pair<std::string, std::size_t>>, bool> LogLimiter::take_due() {
  const auto now = now_();
  std::vector<std::pair<std::string, std::size_t>> due;
  bool held = false;
  std::lock_guard lock(mutex_);
  for (auto& [kind, entry] : entries_) {
    if (entry.left_out == 0) continue;
    if (now - entry.last < interval_) {
      held = true;
      continue;
    }
    due.emplace_back(kind, std::exchange(entry.left_out, 0));
    entry.last = now;
  }
  return {std::move(due), held};
}

bool LogLimiter::holding() const {
  std::lock_guard lock(mutex_);
  for (const auto& [kind, entry] : entries_)
    if (entry.left_out > 0) return true;
  return false;
}

std::string left_out_note(std::size_t left_out) {
  return left_out == 0 ? std::string() : " (" + std::to_string(left_out) + " more like it left out)";
}

}  // namespace platform::log
