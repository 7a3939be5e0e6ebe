// Lines that a peer can make us write as often as it likes (failed connections, refused
// requests) are limited per kind: the first is written, then at most one per interval; those left
// out in between are counted, and the count goes out with the kind's next line or, when none
// comes, with `flush`. So a flood costs a line a second per kind and ends in a count, and the
// log's rotation keeps the lines that matter. Given a longest interval, a kind that keeps coming
// waits twice as long after each line it had left out, up to the longest: a flood of minutes then
// costs a few lines, not one a second; a kind quiet for its whole interval starts again at the
// first.
//
// Thread-safe: `write` and `flush` may be called from any thread. `log` and `report` run on the
// caller's thread, outside the limiter's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock the intervals are measured on (tests pass their own); `longest` above
  // `interval`: the intervals grow as said above.
  explicit LogLimiter(Clock::duration interval = std::chrono::seconds(1),
                      std::function<Clock::time_point()> now = &Clock::now, Clock::duration longest = {});

  // Calls `log(left_out)` when a line of `kind` may be written now (its first, or one an interval
  // after the kind's last), with the number of its lines left out since; otherwise counts the
  // line. True when `log` ran.
  template <class F>
  bool write(std::string_view kind, F&& log) {
    auto left_out = admit(kind);
    if (!left_out) return false;
    std::forward<F>(log)(*left_out);
    return true;
  }

  // For every kind with lines left out whose interval has passed since its last line: calls
  // `report(kind, left_out)`, which counts as that kind's line. True when counts are still held
  // back (a later flush has work).
  template <class F>
  bool flush(F&& report) {
    auto [due, held] = take_due();
    for (const auto& [kind, left_out] : due) report(std::string_view(kind), left_out);
    return held;
  }

  // Calls `report(kind, left_out)` for every kind with lines left out, due or not (the last
  // flush, before the limiter goes).
  template <class F>
  void drain(F&& report) {
    for (const auto& [kind, left_out] : take_all()) report(std::string_view(kind), left_out);
  }

  // True when some kind has lines left out that no line has reported yet.
  bool holding() const;

  // Replaces the intervals; every kind's next line waits at most the new first interval.
  void set_intervals(Clock::duration interval, Clock::duration longest);
  Clock::duration interval() const;

 private:
  struct Entry {
    Clock::time_point last;
    Clock::duration interval;  // until the kind's next line
    std::size_t left_out = 0;
  };
  std::optional<std::size_t> admit(std::string_view kind);
  std::pair<std::vector<std::pair<std::string, std::size_t>>, bool> take_due();
  std::vector<std::pair<std::string, std::size_t>> take_all();
  // The interval after a line that reported `left_out` lines, the last interval being `last`.
  Clock::duration next_interval(Clock::duration last, std::size_t left_out) const;

  Clock::duration interval_;  // under mutex_, as the rest
  Clock::duration longest_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// " (N more like it left out)" for a line written after N were left out; empty for none.
std::string left_out_note(std::size_t left_out);

}  // namespace platform::log
