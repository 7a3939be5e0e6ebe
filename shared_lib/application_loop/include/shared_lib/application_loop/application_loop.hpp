// A named periodic loop: once per period it runs its owner's state step, then pre_tick, tick and post_tick of every tickable.
// Thread-safety: every operation may be awaited from any task; the loop task runs on the executor given (or the loop's own runtime).
#pragma once

#include "shared_lib/application_loop/loop_core.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace shared_lib::application_loop {

// The period of a frame rate: its reciprocal, rounded to the nearest nanosecond. A rate that is
// not a positive finite number is refused.
Result<Duration> frame_period(double frames_per_second);

namespace detail {
spdlog::logger& loop_logger();
}  // namespace detail

// Hook results are not inspected: tickables report their own failures.
template <typename State>
class ApplicationLoop {
 public:
  // The owner's per-tick step, awaited once per tick with exclusive access to the state.
  using Step = std::function<boost::asio::awaitable<void>(State&)>;

  // Makes an idle loop and its own worker runtime.
  ApplicationLoop(std::string name, Duration period, StateHandle<State> state, Step step = {},
                  LoopOptions options = {})
      : period_(std::make_shared<std::atomic<Duration::rep>>(period.count())),
        core_(detail::CoreConfig{.name = std::move(name),
                                 .logger = &detail::loop_logger(),
                                 .failures = detail::HookFailures::ignore,
                                 .period = [p = period_] { return Duration(p->load()); }},
              std::move(state), std::move(step), std::move(options)) {}

  ApplicationLoop(const ApplicationLoop&) = delete;
  ApplicationLoop& operator=(const ApplicationLoop&) = delete;

  const std::string& name() const { return core_.name(); }

  // Starts the loop task; on_tick_start runs first for every tickable registered now. A second
  // start while running is logged and changes nothing; a start after stop is refused.
  boost::asio::awaitable<Result<void>> start(bool high_priority) { return core_.start(high_priority); }

  // Ends the loop task (waiting at most 2 s for it to confirm), runs on_tick_stop of every
  // tickable and shuts the loop's own runtime down. Does nothing on an idle loop. Must not be
  // awaited on the loop's own runtime.
  boost::asio::awaitable<void> stop() { return core_.stop(); }

  // Adds a tickable under its id and awaits its on_register. A duplicate id is logged and the
  // new tickable dropped. Waits for a tick's phases in progress to finish.
  boost::asio::awaitable<void> register_tickable(TickablePtr<State> tickable) {
    return core_.register_tickable(std::move(tickable));
  }

  // Removes the tickable with this id (no hook is called); false when none is registered.
  // Waits for a tick's phases in progress to finish, so the tickable is not called afterwards.
  boost::asio::awaitable<bool> unregister_tickable(std::string id) { return core_.unregister_tickable(std::move(id)); }

  // A new shared handle of the owner's state.
  boost::asio::awaitable<StateHandle<State>> get_state() { return ready(core_.state()); }

  // Replaces the period; the running loop picks it up at the end of the tick in progress.
  boost::asio::awaitable<void> set_period(Duration period) { return store(period_, period); }

 private:
  // Plain tasks over values: they hold nothing of the loop object.
  static boost::asio::awaitable<StateHandle<State>> ready(StateHandle<State> state) { co_return state; }
  static boost::asio::awaitable<void> store(std::shared_ptr<std::atomic<Duration::rep>> slot, Duration period) {
    slot->store(period.count());
    co_return;
  }

  std::shared_ptr<std::atomic<Duration::rep>> period_;
  detail::LoopCore<State> core_;
};

}  // namespace shared_lib::application_loop
