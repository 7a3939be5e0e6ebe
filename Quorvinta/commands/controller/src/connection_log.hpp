// The controller server's log: its logger, peers' texts made fit for a line, and the limited log
// every line goes through that a peer can make us write as often as it likes (failed or refused
// connections, read errors, requests).
//
// A limited line is written when its kind's interval allows (see platform/log/limiter.hpp); when
// lines were left out, a timer on the runtime writes their count once the interval has passed,
// so a flood ends in a count even when no later line of its kind comes. The timer runs only
// while counts are held.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/log/limiter.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace Quorvinta::commands::controller {

spdlog::logger& logger();

// A peer's text for a log line: at most `max` bytes, escaped and quoted.
std::string loggable(std::string_view text, std::size_t max = 256);

using platform::log::left_out_note;

class LimitedLog : public std::enable_shared_from_this<LimitedLog> {
 public:
  LimitedLog(platform::runtime::Executor executor, std::chrono::steady_clock::duration interval);

  // Calls `line(left_out)` when a line of `kind` may be written now, with the number of the
  // kind's lines left out since its last; `kind` names the lines in the count ("N more <kind>
  // lines left out").
  template <class F>
  void write(std::string_view kind, F&& line) {
    if (!limiter_.write(kind, std::forward<F>(line))) start_flushing();
  }

 private:
  void start_flushing();
  static boost::asio::awaitable<void> flush_loop(std::shared_ptr<LimitedLog> self);

  platform::runtime::Executor executor_;
  const std::chrono::steady_clock::duration interval_;
  platform::log::LogLimiter limiter_;
  std::atomic<bool> flushing_{false};  // a flush loop runs
};

}  // namespace Quorvinta::commands::controller
