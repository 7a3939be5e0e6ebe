// Lines that input from outside can cause (a controller client, a websocket or HTTP peer, the
// collaboration service or a guest's edit, a page's bridge call, a local process): each goes
// through a limiter, whichever component writes it, and a peer's text in it through `peer_text`.
//
// `limited()` is the process's limiter: a kind's first line is written, then at most one per
// interval (a second, growing to half a minute while the kind keeps coming, see limiter.hpp);
// the lines left out are counted, and the count goes out with the kind's next line or, when none
// comes, from the limiter's own thread once the interval has passed ("N more <kind> lines left
// out", under the logger and at the level of the kind's lines). That thread runs only while
// counts are held. A component whose floods should be counted apart (one server's, say) keeps a
// `LimitedLines` of its own: the same mechanism.
//
// Kinds are fixed words naming a kind of line ("failed upgrade"), never a peer's text; they are
// counted apart per logger.
//
// Thread-safe: every member may be called from any thread; `line` runs on the caller's thread,
// outside the limiter's locks.
#pragma once

#include "platform/log/limiter.hpp"
#include "platform/log/log.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

// A peer's text fit for a log line: at most `max` bytes of it, quoted, with quotes, backslashes,
// control characters, line and paragraph separators, direction overrides and invalid UTF-8
// escaped ("\n", "\u{202e}", "\u{fffd}"), and "..." after the quote when it was cut.
std::string peer_text(std::string_view text, std::size_t max = 256);

class LimitedLines {
 public:
  struct Options {
    LogLimiter::Clock::duration interval = std::chrono::seconds(1);
    LogLimiter::Clock::duration longest = std::chrono::seconds(30);
  };
  LimitedLines();
  explicit LimitedLines(Options options);
  // Writes the counts still held.
  ~LimitedLines();
  LimitedLines(const LimitedLines&) = delete;
  LimitedLines& operator=(const LimitedLines&) = delete;

  // Calls `line(left_out)` when a line of `kind` may be written now, with the number of the
  // kind's lines left out since its last (`left_out_note` says it); `line` writes it through
  // `logger` at `level`. Nothing happens, and nothing is counted, when `logger` would not write
  // at `level`.
  template <class F>
  void write(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind, F&& line) {
    if (!logger.should_log(level)) return;
    if (const auto left_out = admit(key_of(logger, level, kind))) std::forward<F>(line)(*left_out);
  }

  // Formats and writes one line of `kind`, the note of the lines left out after it.
  template <class... Args>
  void log(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind,
           fmt::format_string<Args...> format, Args&&... args) {
    write(logger, level, kind, [&](std::size_t left_out) {
      logger.log(level, "{}{}", fmt::format(format, std::forward<Args>(args)...), left_out_note(left_out));
    });
  }

  // Sets the first interval (tests that count one line per event set none); the longest grows
  // with it.
  void set_interval(LogLimiter::Clock::duration interval);
  LogLimiter::Clock::duration interval() const;

 private:
  struct Core;
  static std::string key_of(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind);
  // The number of the key's lines left out since its last, when one may be written now.
  std::optional<std::size_t> admit(const std::string& key);

  std::shared_ptr<Core> core_;
};

// The process's limiter; it lives as long as the process.
LimitedLines& limited();

}  // namespace platform::log
