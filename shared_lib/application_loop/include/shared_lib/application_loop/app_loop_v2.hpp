// The media-stream manager's loop: ticks at a rate (ticks per second) that may change while it runs, logging every failing hook.
// Thread-safety: every operation may be called from any task; set_rate from any thread. start must not run twice concurrently.
#pragma once

#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/app_timer.hpp"
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/detail/join.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shared_lib::application_loop {

// The period of a tick rate: 1000 / rate whole milliseconds (so 120 gives 8 ms). Rate 0 is invalid.
Duration period_for_rate(std::uint16_t rate);

namespace detail {
spdlog::logger& v2_logger();
errors::ApplicationError zero_rate_refused(const std::string& name);
void log_failures(const char* what, const std::vector<Result<void>>& results);
}  // namespace detail

template <typename State>
class AppLoopV2 {
 public:
  static constexpr std::uint16_t kStartingRate = 120;
  using Step = std::function<boost::asio::awaitable<void>(State&)>;

  // Makes an idle loop at the starting rate, with a worker runtime of its own.
  AppLoopV2(std::string name, StateHandle<State> state, Step step, LoopOptions options = {})
      : name_(std::move(name)),
        rate_(std::make_shared<std::atomic<std::uint16_t>>(kStartingRate)),
        cancel_token_(std::make_shared<TokenSlot>()),
        exit_receiver_(std::make_shared<platform::runtime::Mutex<std::optional<platform::runtime::OneshotReceiver<bool>>>>()),
        tickables_(std::make_shared<Tickables>()),
        state_(std::move(state)),
        step_(std::move(step)),
        options_(std::move(options)),
        runtime_(std::make_unique<platform::runtime::Runtime>(platform::runtime::Runtime::Options{
            .workers = options_.runtime_workers, .blocking_threads = 1, .name = name_.substr(0, 8)})) {
    runtime_->start();
  }

  AppLoopV2(const AppLoopV2&) = delete;
  AppLoopV2& operator=(const AppLoopV2&) = delete;

  // The program never drops this loop while the process runs; a dropped loop's task ends at its next tick.
  ~AppLoopV2() {
    if (auto tok = cancel_token_->try_read(); tok && **tok) (**tok)->cancel();
  }

  std::uint16_t rate() const { return rate_->load(); }

  // Changes the rate; the running loop picks it up after the tick in progress. 0 is refused.
  Result<void> set_rate(std::uint16_t rate) {
    if (rate == 0) return detail::zero_rate_refused(name_);
    rate_->store(rate);
    return Result<void>{};
  }

  boost::asio::awaitable<void> start(bool high_priority) {
    if (running_.load()) {
      detail::v2_logger().error("Application loop {} is already running", name_);
      co_return;
    }
    AppTimer pacer(period_for_rate(rate_->load()), high_priority, options_.clock);
    detail::v2_logger().debug("Starting application loop: {}", name_);
    {
      auto tok = co_await cancel_token_->write();
      *tok = platform::runtime::CancellationToken();
    }
    auto [exit_tx, exit_rx] = platform::runtime::oneshot<bool>();
    {
      auto slot = co_await exit_receiver_->lock();
      *slot = std::move(exit_rx);
    }
    {
      auto starting = co_await tickables_->write();
      // Hook calls are built outside co_await expressions: GCC 12 mishandles lambda temporaries there.
      auto start_calls = calls_for(*starting, [state = state_](const TickablePtr<State>& t) {
        return t->on_tick_start(state);
      });
      auto results = co_await detail::join_all(std::move(start_calls));
      detail::log_failures("on_tick_start", results);
    }
    auto ex = options_.executor ? *options_.executor : co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run(std::move(pacer), std::move(exit_tx), rate_, tickables_, state_, cancel_token_, step_),
                          boost::asio::detached);
    running_.store(true);
    detail::v2_logger().debug("Application loop {} started", name_);
  }

  boost::asio::awaitable<void> register_tickable(TickablePtr<State> tickable) {
    const auto id = tickable->id();
    detail::v2_logger().debug("Registering tickable with ID: {}", id);
    auto tickables = co_await tickables_->write();
    if (tickables->contains(id)) {
      detail::v2_logger().error("Tickable with ID: {} already registered", id);
      co_return;
    }
    tickables->emplace(id, tickable);
    auto registered = co_await tickable->on_register(state_, runtime_->executor());
    if (!registered) {
      detail::v2_logger().error("Error registering tickable with ID: {}: {}", id, registered.error().to_string());
    }
    detail::v2_logger().debug("Registered tickable with ID: {}", id);
  }

  // Removes the tickable with this id (no hook is called); false when none is registered.
  boost::asio::awaitable<bool> unregister_tickable(std::string id) {
    auto tickables = co_await tickables_->write();
    co_return tickables->erase(id) > 0;
  }

 private:
  using Tickables = platform::runtime::RwLock<std::unordered_map<std::string, TickablePtr<State>>>;
  using TokenSlot = platform::runtime::RwLock<std::optional<platform::runtime::CancellationToken>>;

  template <typename Call>
  static std::vector<detail::HookCall> calls_for(const std::unordered_map<std::string, TickablePtr<State>>& tickables,
                                                 Call call) {
    std::vector<detail::HookCall> calls;
    calls.reserve(tickables.size());
    for (const auto& entry : tickables) calls.push_back([t = entry.second, call] { return call(t); });
    return calls;
  }

  static boost::asio::awaitable<void> run(AppTimer pacer, platform::runtime::OneshotSender<bool> exit_tx,
                                          std::shared_ptr<std::atomic<std::uint16_t>> rate,
                                          std::shared_ptr<Tickables> tickables, StateHandle<State> state,
                                          std::shared_ptr<TokenSlot> cancel_token, Step step) {
    for (;;) {
      const Duration dt = co_await pacer.wait();
      {
        auto token = co_await cancel_token->read();
        if (!*token || (*token)->is_cancelled()) {
          token.unlock();
          exit_tx.send(true);
          co_return;
        }
      }
      // GCC 12 mixes up same-named locals of sibling scopes in a coroutine: every name here is unique.
      if (step) {
        auto exclusive_state = co_await state->write();
        co_await step(*exclusive_state);
      }
      {
        auto pre_tick_tickables = co_await tickables->write();
        auto pre_tick_calls = calls_for(*pre_tick_tickables, [dt, state](const TickablePtr<State>& x) { return x->pre_tick(dt, state); });
        auto pre_tick_results = co_await detail::join_all(std::move(pre_tick_calls));
        detail::log_failures("pre_tick", pre_tick_results);
      }
      {
        auto tick_tickables = co_await tickables->write();
        auto tick_calls = calls_for(*tick_tickables, [dt, state](const TickablePtr<State>& x) { return x->tick(dt, state); });
        auto tick_results = co_await detail::join_all(std::move(tick_calls));
        detail::log_failures("tick", tick_results);
      }
      {
        auto post_tick_tickables = co_await tickables->write();
        auto post_tick_calls = calls_for(*post_tick_tickables, [dt, state](const TickablePtr<State>& x) { return x->post_tick(dt, state); });
        auto post_tick_results = co_await detail::join_all(std::move(post_tick_calls));
        detail::log_failures("post_tick", post_tick_results);
      }
      // A rate of 0 never gets here: set_rate refuses it.
      const auto period = period_for_rate(rate->load());
      if (period != pacer.period()) pacer.set_period(period);
    }
  }

  std::string name_;
  std::shared_ptr<std::atomic<std::uint16_t>> rate_;
  std::atomic<bool> running_{false};
  std::shared_ptr<TokenSlot> cancel_token_;
  std::shared_ptr<platform::runtime::Mutex<std::optional<platform::runtime::OneshotReceiver<bool>>>> exit_receiver_;
  std::shared_ptr<Tickables> tickables_;
  StateHandle<State> state_;
  Step step_;
  LoopOptions options_;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
};

}  // namespace shared_lib::application_loop
