// The controller server's log: its logger, peers' texts made fit for a line, and the limited log
// every line goes through that a peer can make us write as often as it likes (failed or refused
// connections, read errors, requests).
//
// The limited log is the log's own limiter (platform/log/outside.hpp), one of the server's own,
// so a server's floods are counted apart: a kind's first line is written, then at most one per
// interval, growing while the kind keeps coming; the count of those left out goes with the
// kind's next line or, when none comes, by itself once the interval has passed.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"

namespace Quorvinta::commands::controller {

spdlog::logger& logger();

// A peer's text for a log line: at most `max` bytes, escaped and quoted.
inline std::string loggable(std::string_view text, std::size_t max = 256) {
  return platform::log::peer_text(text, max);
}

using platform::log::left_out_note;

class LimitedLog {
 public:
  explicit LimitedLog(std::chrono::steady_clock::duration interval)
      : lines_({.interval = interval, .longest = std::max<std::chrono::steady_clock::duration>(
                                           interval, std::chrono::seconds(30))}) {}

  // Calls `line(left_out)` when a line of `kind` may be written now, with the number of the
  // kind's lines left out since its last; `line` writes it with the server's logger at `level`.
  // `kind` names the lines in the count ("N more <kind> lines left out").
  template <class F>
  void write(spdlog::level::level_enum level, std::string_view kind, F&& line) {
    lines_.write(logger(), level, kind, std::forward<F>(line));
  }

 private:
  platform::log::LimitedLines lines_;
};

}  // namespace Quorvinta::commands::controller
