// A named periodic loop: once per period it runs its owner's state step, then pre_tick, tick and post_tick of every tickable.
// Thread-safety: every operation may be awaited from any task; the loop task runs on the executor given (or the one start() runs on).
#pragma once

#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/app_timer.hpp"
#include "shared_lib/application_loop/detail/join.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shared_lib::application_loop {

// How a loop is set up beyond its name, period and state.
struct LoopOptions {
  // Where the loop task and its hooks run. Unset: the executor that start() is awaited on (the
  // shared runtime). The compositor gives the executor of its own GL thread here.
  std::optional<boost::asio::any_io_executor> executor;
  // The clock of the pacer and of stop's time-out; tests inject a manual clock.
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
  // Worker threads of the loop's own runtime (handed to tickables in on_register).
  std::size_t runtime_workers = 2;
};

// The period of a frame rate: its reciprocal, rounded to the nearest nanosecond. A rate that is
// not a positive finite number is refused.
Result<Duration> frame_period(double frames_per_second);

namespace detail {
spdlog::logger& loop_logger();
errors::ApplicationError restart_refused(const std::string& name);
}  // namespace detail

template <typename State>
class ApplicationLoop {
 public:
  // The owner's per-tick step, awaited once per tick with exclusive access to the state.
  using Step = std::function<boost::asio::awaitable<void>(State&)>;

  // Makes an idle loop and its own worker runtime.
  ApplicationLoop(std::string name, Duration period, StateHandle<State> state, Step step = {},
                  LoopOptions options = {})
      : name_(std::move(name)),
        period_(std::make_shared<platform::runtime::RwLock<Duration>>(period)),
        running_(std::make_shared<platform::runtime::RwLock<bool>>(false)),
        cancel_token_(std::make_shared<platform::runtime::RwLock<std::optional<platform::runtime::CancellationToken>>>()),
        exit_receiver_(std::make_shared<platform::runtime::Mutex<std::optional<platform::runtime::OneshotReceiver<bool>>>>()),
        context_(std::make_shared<platform::runtime::RwLock<Context>>()),
        step_(std::move(step)),
        options_(std::move(options)) {
    auto ctx = context_->try_write();
    auto runtime = std::make_unique<platform::runtime::Runtime>(platform::runtime::Runtime::Options{
        .workers = options_.runtime_workers, .blocking_threads = 1, .name = name_.substr(0, 8)});
    runtime->start();
    (*ctx)->runtime_handle = runtime->executor();
    (*ctx)->runtime = std::move(runtime);
    (*ctx)->state = std::move(state);
  }

  ApplicationLoop(const ApplicationLoop&) = delete;
  ApplicationLoop& operator=(const ApplicationLoop&) = delete;

  // A loop dropped while running tells its task to end at the next tick.
  ~ApplicationLoop() {
    if (auto tok = cancel_token_->try_read(); tok && **tok) (**tok)->cancel();
  }

  const std::string& name() const { return name_; }

  // Starts the loop task; on_tick_start runs first for every tickable registered now. A second
  // start while running is logged and changes nothing; a start after stop is refused.
  boost::asio::awaitable<Result<void>> start(bool high_priority) {
    auto running = co_await running_->write();
    if (*running) {
      detail::loop_logger().error("Application loop {} is already running", name_);
      co_return Result<void>{};
    }
    if (stopped_) co_return detail::restart_refused(name_);
    auto ctx = co_await context_->write();
    std::optional<AppTimer> pacer;
    {
      auto period = co_await period_->read();
      pacer.emplace(*period, high_priority, options_.clock);
    }
    {
      auto tok = co_await cancel_token_->write();
      *tok = platform::runtime::CancellationToken();
    }
    auto [exit_tx, exit_rx] = platform::runtime::oneshot<bool>();
    {
      auto slot = co_await exit_receiver_->lock();
      *slot = std::move(exit_rx);
    }
    // Hook calls are built outside co_await expressions: GCC 12 mishandles lambda temporaries there.
    auto start_calls = calls_for(ctx->tickables, [state = ctx->state](const TickablePtr<State>& t) {
      return t->on_tick_start(state);
    });
    co_await detail::join_all(std::move(start_calls));
    detail::loop_logger().debug("Starting application loop: {}", name_);
    auto ex = options_.executor ? *options_.executor : co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run(std::move(*pacer), std::move(exit_tx), period_, context_, cancel_token_, step_),
                          boost::asio::detached);
    *running = true;
    detail::loop_logger().debug("Application loop {} started", name_);
    co_return Result<void>{};
  }

  // Ends the loop task (waiting at most 2 s for it to confirm), runs on_tick_stop of every
  // tickable and shuts the loop's own runtime down. Does nothing on an idle loop. Must not be
  // awaited on the loop's own runtime.
  boost::asio::awaitable<void> stop() {
    auto running = co_await running_->write();
    if (!*running) co_return;
    detail::loop_logger().debug("Stopping application loop: {}", name_);
    auto exit_slot = co_await exit_receiver_->lock();
    if (!exit_slot->has_value()) {
      detail::loop_logger().error("Cancellation receiver not found");
      co_return;
    }
    auto exit_rx = std::move(**exit_slot);
    exit_slot->reset();
    {
      auto token_to_cancel = co_await cancel_token_->read();
      if (*token_to_cancel) (*token_to_cancel)->cancel();
    }
    auto confirmed = co_await exit_rx.receive_for(std::chrono::seconds(2), options_.clock);
    if (!confirmed && confirmed.error() == platform::runtime::RecvError::timeout)
      detail::loop_logger().debug("Application loop {} timed out", name_);
    else
      detail::loop_logger().debug("Application loop {} stopped", name_);

    auto ctx = co_await context_->write();
    auto token_slot = co_await cancel_token_->write();
    token_slot->reset();
    auto stop_calls = calls_for(ctx->tickables, [state = ctx->state](const TickablePtr<State>& t) {
      return t->on_tick_stop(state);
    });
    co_await detail::join_all(std::move(stop_calls));
    // Abandons whatever still runs on the loop's own runtime. The stopped runtime object stays
    // until the loop goes, so handles that tickables kept remain valid (their work never runs).
    if (ctx->runtime) ctx->runtime->stop();
    stopped_ = true;
    *running = false;
  }

  // Adds a tickable under its id and awaits its on_register. A duplicate id is logged and the
  // new tickable dropped. Waits for a tick's phases in progress to finish.
  boost::asio::awaitable<void> register_tickable(TickablePtr<State> tickable) {
    const auto id = tickable->id();
    detail::loop_logger().debug("Registering tickable with ID: {}", id);
    auto ctx = co_await context_->write();
    if (ctx->tickables.contains(id)) {
      detail::loop_logger().error("Tickable with ID: {} already registered", id);
      co_return;
    }
    ctx->tickables.emplace(id, tickable);
    auto registered = co_await tickable->on_register(ctx->state, *ctx->runtime_handle);
    if (!registered) {
      detail::loop_logger().error("Error registering tickable with ID: {}: {}", id, registered.error().to_string());
    }
    detail::loop_logger().debug("Registered tickable with ID: {}", id);
  }

  // Removes the tickable with this id (no hook is called); false when none is registered.
  // Waits for a tick's phases in progress to finish, so the tickable is not called afterwards.
  boost::asio::awaitable<bool> unregister_tickable(std::string id) {
    auto ctx = co_await context_->write();
    co_return ctx->tickables.erase(id) > 0;
  }

  // A new shared handle of the owner's state.
  boost::asio::awaitable<StateHandle<State>> get_state() {
    auto ctx = co_await context_->read();
    co_return ctx->state;
  }

  // Replaces the period; the running loop picks it up at the end of the tick in progress.
  boost::asio::awaitable<void> set_period(Duration period) {
    auto p = co_await period_->write();
    *p = period;
  }

 private:
  struct Context {
    std::optional<RuntimeHandle> runtime_handle;
    StateHandle<State> state;
    std::unordered_map<std::string, TickablePtr<State>> tickables;
    std::unique_ptr<platform::runtime::Runtime> runtime;
  };
  static_assert(sizeof(RuntimeHandle) > 0);
  using Period = platform::runtime::RwLock<Duration>;
  using TokenSlot = platform::runtime::RwLock<std::optional<platform::runtime::CancellationToken>>;

  template <typename Tickables, typename Call>
  static std::vector<detail::HookCall> calls_for(const Tickables& tickables, Call call) {
    std::vector<detail::HookCall> calls;
    calls.reserve(tickables.size());
    for (const auto& entry : tickables) {
      if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, TickablePtr<State>>)
        calls.push_back([t = entry, call] { return call(t); });
      else
        calls.push_back([t = entry.second, call] { return call(t); });
    }
    return calls;
  }

  static boost::asio::awaitable<void> run(AppTimer pacer, platform::runtime::OneshotSender<bool> exit_tx,
                                          std::shared_ptr<Period> period,
                                          std::shared_ptr<platform::runtime::RwLock<Context>> context,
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
        auto step_ctx = co_await context->read();
        auto exclusive_state = co_await step_ctx->state->write();
        co_await step(*exclusive_state);
      }
      {
        auto phase_ctx = co_await context->read();
        // The tickables are collected once; hook results are not inspected here (tickables
        // report their own failures).
        const auto state = phase_ctx->state;
        auto pre_calls = calls_for(phase_ctx->tickables,
                                   [dt, state](const TickablePtr<State>& t) { return t->pre_tick(dt, state); });
        auto tick_calls = calls_for(phase_ctx->tickables,
                                    [dt, state](const TickablePtr<State>& t) { return t->tick(dt, state); });
        auto post_calls = calls_for(phase_ctx->tickables,
                                    [dt, state](const TickablePtr<State>& t) { return t->post_tick(dt, state); });
        co_await detail::join_all(std::move(pre_calls));
        co_await detail::join_all(std::move(tick_calls));
        co_await detail::join_all(std::move(post_calls));
      }
      {
        auto p = co_await period->read();
        if (*p != pacer.period()) pacer.set_period(*p);
      }
    }
  }

  std::string name_;
  std::shared_ptr<Period> period_;
  std::shared_ptr<platform::runtime::RwLock<bool>> running_;
  std::shared_ptr<TokenSlot> cancel_token_;
  std::shared_ptr<platform::runtime::Mutex<std::optional<platform::runtime::OneshotReceiver<bool>>>> exit_receiver_;
  std::shared_ptr<platform::runtime::RwLock<Context>> context_;
  Step step_;
  LoopOptions options_;
  bool stopped_ = false;  // guarded by running_
};

}  // namespace shared_lib::application_loop
