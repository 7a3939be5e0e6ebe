/*
 * Decides whether a line of a kind may go out now, from the time of its last line, its current
 * interval and the count held back since. `admit` handles an arriving line, while `take_due` and
 * `take_all` empty the counts of kinds whose next line has not come. They return counts by value,
 * so the header's templates can log after the mutex is released.
 */
#include "platform/log/limiter.hpp"

#include <algorithm>

namespace platform::log {

// The default `longest` of zero is raised to `interval`, which keeps the intervals from growing.
LogLimiter::LogLimiter(Clock::duration interval, std::function<Clock::time_point()> now, Clock::duration longest)
    : interval_(interval), longest_(std::max(interval, longest)), now_(std::move(now)) {}

LogLimiter::Clock::duration LogLimiter::next_interval(Clock::duration last, std::size_t left_out) const {
  if (left_out == 0) return interval_;  // quiet through its interval: from the first again
  // With 1 s and 30 s, a kind that keeps coming waits 1, 2, 4, 8, 16, then 30 s.
  return std::min(longest_, std::max(interval_, last * 2));
}

std::optional<std::size_t> LogLimiter::admit(std::string_view kind) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) {
    entries_.emplace(std::string(kind), Entry{now, interval_, 0});
    return std::size_t{0};
  }
  auto& entry = it->second;
  // With a 1 s interval and a line at 0 s, one at 0.4 s is counted; one at 1.2 s goes out with a
  // count of 1 and makes the next wait 2 s.
  if (now - entry.last < entry.interval) {
    ++entry.left_out;
    return std::nullopt;
  }
  entry.interval = next_interval(entry.interval, entry.left_out);
  entry.last = now;
  return std::exchange(entry.left_out, 0);
}

std::pair<std::vector<std::pair<std::string, std::size_t>>, bool> LogLimiter::take_due() {
  const auto now = now_();
  std::vector<std::pair<std::string, std::size_t>> due;
  bool held = false;
  std::lock_guard lock(mutex_);
  for (auto& [kind, entry] : entries_) {
    if (entry.left_out == 0) continue;
    if (now - entry.last < entry.interval) {
      held = true;
      continue;
    }
    entry.interval = next_interval(entry.interval, entry.left_out);
    due.emplace_back(kind, std::exchange(entry.left_out, 0));
    // A reported count starts a new interval, so the kind's next line is held back as after a
    // written one.
    entry.last = now;
  }
  return {std::move(due), held};
}

std::vector<std::pair<std::string, std::size_t>> LogLimiter::take_all() {
  std::vector<std::pair<std::string, std::size_t>> all;
  std::lock_guard lock(mutex_);
  for (auto& [kind, entry] : entries_)
    if (entry.left_out > 0) all.emplace_back(kind, std::exchange(entry.left_out, 0));
  return all;
}

bool LogLimiter::holding() const {
  std::lock_guard lock(mutex_);
  for (const auto& [kind, entry] : entries_)
    if (entry.left_out > 0) return true;
  return false;
}

void LogLimiter::set_intervals(Clock::duration interval, Clock::duration longest) {
  std::lock_guard lock(mutex_);
  interval_ = interval;
  longest_ = std::max(interval, longest);
  for (auto& [kind, entry] : entries_) entry.interval = interval_;
}

LogLimiter::Clock::duration LogLimiter::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

std::string left_out_note(std::size_t left_out) {
  return left_out == 0 ? std::string() : " (" + std::to_string(left_out) + " more like it left out)";
}

}  // namespace platform::log
