// The media-stream manager's loop: ticks at a rate (ticks per second) that may change while it runs, logging every failing hook.
// Thread-safety: every operation may be awaited from any task; set_rate from any thread.
#pragma once

#include "platform/log/log.hpp"
#include "shared_lib/application_loop/loop_core.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace shared_lib::application_loop {

// The period of a tick rate: 1000 / rate whole milliseconds (so 120 gives 8 ms). Rate 0 is invalid.
Duration period_for_rate(std::uint16_t rate);

namespace detail {
spdlog::logger& v2_logger();
errors::ApplicationError zero_rate_refused(const std::string& name);
}  // namespace detail

template <typename State>
class AppLoopV2 {
 public:
  static constexpr std::uint16_t kStartingRate = 120;
  using Step = std::function<boost::asio::awaitable<void>(State&)>;

  // Makes an idle loop at the starting rate, with a worker runtime of its own.
  AppLoopV2(std::string name, StateHandle<State> state, Step step, LoopOptions options = {})
      : rate_(std::make_shared<std::atomic<std::uint16_t>>(kStartingRate)),
        core_(detail::CoreConfig{.name = std::move(name),
                                 .logger = &detail::v2_logger(),
                                 .failures = detail::HookFailures::log,
                                 // A rate of 0 never gets here: set_rate refuses it.
                                 .period = [r = rate_] { return period_for_rate(r->load()); }},
              std::move(state), std::move(step), std::move(options)) {}

  AppLoopV2(const AppLoopV2&) = delete;
  AppLoopV2& operator=(const AppLoopV2&) = delete;

  std::uint16_t rate() const { return rate_->load(); }
  const std::string& name() const { return core_.name(); }
  // The loop's own worker runtime, which its tickables are handed in on_register.
  RuntimeHandle runtime_handle() const { return core_.runtime_handle(); }

  // Changes the rate; the running loop picks it up after the tick in progress. 0 is refused.
  Result<void> set_rate(std::uint16_t rate) {
    if (rate == 0) return detail::zero_rate_refused(core_.name());
    rate_->store(rate);
    return Result<void>{};
  }

  // Starts the loop task after on_tick_start of every tickable registered now. A start while
  // running is logged and changes nothing, even when two starts run concurrently; a start after
  // stop is refused, and the refusal written here.
  boost::asio::awaitable<void> start(bool high_priority) { return discard(core_.start(high_priority)); }

  // Ends the loop task (waiting at most 2 s for it to confirm) and runs on_tick_stop of every
  // tickable. Does nothing on a loop that is not running.
  boost::asio::awaitable<void> stop() { return core_.stop(); }

  boost::asio::awaitable<void> register_tickable(TickablePtr<State> tickable) {
    return core_.register_tickable(std::move(tickable));
  }

  // Removes the tickable with this id (no hook is called); false when none is registered.
  boost::asio::awaitable<bool> unregister_tickable(std::string id) { return core_.unregister_tickable(std::move(id)); }

 private:
  static boost::asio::awaitable<void> discard(boost::asio::awaitable<Result<void>> task) {
    auto started = co_await std::move(task);
    if (!started) detail::v2_logger().error("{}", errors::bounded_text(started.error()));
  }

  std::shared_ptr<std::atomic<std::uint16_t>> rate_;
  detail::LoopCore<State> core_;
};

}  // namespace shared_lib::application_loop
