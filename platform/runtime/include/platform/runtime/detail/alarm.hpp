// A call at a deadline that can be called off: the wait of a timed receive ends at the value or
// at the alarm, whichever comes first, and nobody waits for the other to end.
// Thread-safety: start and stop from any thread; the sleep, its stop and the call run on the
// alarm's strand, so a stop never races the call.
#pragma once

#include "platform/runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace platform::runtime::detail {

class Alarm : public std::enable_shared_from_this<Alarm> {
 public:
  // Sleeps on `clock` until `deadline`, as a task of its own on `executor`, then calls `fire`
  // unless stopped first.
  static std::shared_ptr<Alarm> start(const boost::asio::any_io_executor& executor, std::shared_ptr<Clock> clock,
                                      Clock::time_point deadline, std::function<void()> fire);
  explicit Alarm(const boost::asio::any_io_executor& executor);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Alarms alive now in the process (for tests: every alarm ends with its context).
  static std::size_t live();

  // Calls the alarm off: its sleep ends without the call (a call already made stands). Returns
  // at once.
  void stop();

 private:
  static boost::asio::awaitable<void> sleep(std::shared_ptr<Alarm> self, std::shared_ptr<Clock> clock,
                                            Clock::time_point deadline, std::function<void()> fire);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal stopping_;  // emitted on the strand only
};

}  // namespace platform::runtime::detail
