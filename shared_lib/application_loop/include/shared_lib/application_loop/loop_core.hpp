// The one core behind both application loops: pacer, cancellation and exit signal, the tickable table, and the
// three-phase tick; the fronts choose a pacing policy (how the period is read) and a failure policy.
// Thread-safety: every operation may be awaited from any task. The loop's state lives on one strand: each
// operation runs there, and so does the loop task. Ticks, registrations and the start and stop hooks take
// turns (first come, first served), so none of them sees another half done.
#pragma once

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/app_timer.hpp"
#include "shared_lib/application_loop/detail/join.hpp"
#include "shared_lib/application_loop/pacing_thread.hpp"
#include "shared_lib/application_loop/thread_scheduling.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shared_lib::application_loop {

// How a loop is set up beyond its name, period and state.
struct LoopOptions {
  // Where the loop task and its hooks run. Unset: the loop's own runtime. The compositor gives
  // the executor of its own GL thread here.
  std::optional<boost::asio::any_io_executor> executor;
  // The clock of the pacer and of stop's time-out; tests inject a manual clock.
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
  // Worker threads of the loop's own runtime (handed to tickables in on_register).
  std::size_t runtime_workers = 2;
  // Loops that pace media (the compositor's, the audio engine's) wake on a thread of their own
  // that sleeps to absolute deadlines of the monotonic clock (PacingThread); the hooks still run
  // on `executor`, which should then be a thread of its own. The pacer ignores `clock`, which
  // only times stop's wait. Started in high priority, both threads ask for a real-time policy
  // (tune_media_thread), and the loop logs the class each got.
  bool pacing_thread = false;
};

namespace detail {

// What a loop does with the results of its tickables' hooks.
enum class HookFailures { ignore, log };

// A front's choices: its name and log target, its failure policy, and its pacing policy (the
// period, read at start and again after every tick).
struct CoreConfig {
  std::string name;
  spdlog::logger* logger;
  HookFailures failures;
  std::function<Duration()> period;
};

void log_failures(spdlog::logger& logger, const char* what, const std::vector<Result<void>>& results);
errors::ApplicationError restart_refused(const std::string& name);
// The scheduling a high-priority loop got, once per start, at info.
void log_scheduling(spdlog::logger& logger, const std::string& name, const ThreadScheduling& hooks,
                    const ThreadScheduling* pacing);

template <typename State>
class LoopCore {
 public:
  using Step = std::function<boost::asio::awaitable<void>(State&)>;

  LoopCore(CoreConfig config, StateHandle<State> state, Step step, LoopOptions options)
      : runtime_(std::make_shared<platform::runtime::Runtime>(platform::runtime::Runtime::Options{
            .workers = options.runtime_workers, .blocking_threads = 1, .name = config.name.substr(0, 8)})) {
    runtime_->start();
    auto ex = options.executor ? *options.executor : boost::asio::any_io_executor(runtime_->executor());
    shared_ = std::make_shared<Shared>(std::move(config), std::move(state), std::move(step), std::move(options),
                                       runtime_->executor(), boost::asio::make_strand(ex));
  }

  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  // A loop dropped while running tells its task to end at its next wake-up.
  ~LoopCore() { shared_->cancel.cancel(); }

  const std::string& name() const { return shared_->config.name; }
  const StateHandle<State>& state() const { return shared_->state; }
  RuntimeHandle runtime_handle() const { return shared_->runtime_handle; }

  // Every operation below is a plain function returning a task that holds the loop's shared
  // state itself: a task starts at its first resume, when the loop object may be gone.

  // Starts the loop task; on_tick_start runs first for every tickable registered now. A start
  // while running is logged and changes nothing; a start after stop is refused.
  boost::asio::awaitable<Result<void>> start(bool high_priority) {
    return on_strand<Result<void>>(shared_, start_here(shared_, high_priority));
  }

  // Ends the loop task (waiting at most 2 s for it to confirm), runs on_tick_stop of every
  // tickable once the tick in progress is over, and shuts the loop's own runtime down. Does
  // nothing on a loop that is not running. Must not be awaited on the loop's own runtime.
  boost::asio::awaitable<void> stop() { return stop_from(shared_, runtime_); }

  // Adds a tickable under its id and awaits its on_register. A duplicate id is logged and the
  // new tickable dropped. Waits for a tick in progress to finish.
  boost::asio::awaitable<void> register_tickable(TickablePtr<State> tickable) {
    return on_strand<void>(shared_, register_here(shared_, std::move(tickable)));
  }

  // Removes the tickable with this id (no hook is called); false when none is registered.
  // Waits for a tick in progress to finish, so the tickable is not called afterwards.
  boost::asio::awaitable<bool> unregister_tickable(std::string id) {
    return on_strand<bool>(shared_, unregister_here(shared_, std::move(id)));
  }

 private:
  enum class Phase { idle, running, stopping, stopped };
  using Table = std::unordered_map<std::string, TickablePtr<State>>;

  struct Shared {
    Shared(CoreConfig c, StateHandle<State> s, Step st, LoopOptions o, RuntimeHandle rh,
           boost::asio::strand<boost::asio::any_io_executor> sd)
        : config(std::move(c)), state(std::move(s)), step(std::move(st)), options(std::move(o)),
          runtime_handle(rh), strand(std::move(sd)) {}

    // Set at construction, then only read.
    const CoreConfig config;
    const StateHandle<State> state;
    const Step step;
    const LoopOptions options;
    const RuntimeHandle runtime_handle;
    const boost::asio::strand<boost::asio::any_io_executor> strand;
    // Thread-safe: the loop's one cancellation, set by stop or by dropping the loop.
    const platform::runtime::CancellationToken cancel;
    // Held by a tick, a registration, and start's and stop's hooks, one at a time.
    platform::runtime::Mutex<> turn;
    // On the strand.
    Phase phase = Phase::idle;
    std::optional<platform::runtime::OneshotReceiver<bool>> exit;
    Table tickables;
  };
  using SharedPtr = std::shared_ptr<Shared>;

  template <typename T>
  static boost::asio::awaitable<T> on_strand(SharedPtr s, boost::asio::awaitable<T> op) {
    co_return co_await boost::asio::co_spawn(s->strand, std::move(op), boost::asio::use_awaitable);
  }

  static void report(const Shared& s, const char* what, const std::vector<Result<void>>& results) {
    if (s.config.failures == HookFailures::log) log_failures(*s.config.logger, what, results);
  }

  template <typename Call>
  static std::vector<HookCall> calls_for(const std::vector<TickablePtr<State>>& tickables, Call call) {
    std::vector<HookCall> calls;
    calls.reserve(tickables.size());
    for (const auto& t : tickables) calls.push_back([t, call] { return call(t); });
    return calls;
  }

  static std::vector<TickablePtr<State>> snapshot(const Shared& s) {
    std::vector<TickablePtr<State>> out;
    out.reserve(s.tickables.size());
    for (const auto& entry : s.tickables) out.push_back(entry.second);
    return out;
  }

  static boost::asio::awaitable<Result<void>> start_here(SharedPtr s, bool high_priority) {
    auto& log = *s->config.logger;
    if (s->phase == Phase::running || s->phase == Phase::stopping) {
      log.error("Application loop {} is already running", s->config.name);
      co_return Result<void>{};
    }
    if (s->phase == Phase::stopped) co_return restart_refused(s->config.name);
    // Taken before the first suspension: a concurrent start sees it.
    s->phase = Phase::running;
    std::shared_ptr<platform::runtime::Clock> pacer_clock = s->options.clock;
    std::shared_ptr<PacingThread> pacing;
    if (s->options.pacing_thread) {
      pacing = std::make_shared<PacingThread>(s->config.name.substr(0, 10) + "-pace", high_priority);
      pacer_clock = pacing;
    }
    // The loop task tunes its thread itself (see run), so the pacer never does.
    AppTimer pacer(s->config.period(), false, std::move(pacer_clock));
    log.debug("Starting application loop: {}", s->config.name);
    auto [exit_tx, exit_rx] = platform::runtime::oneshot<bool>();
    s->exit = std::move(exit_rx);
    {
      auto start_turn = co_await s->turn.lock();
      // Hook calls are built outside co_await expressions: GCC 12 mishandles lambda temporaries there.
      auto start_calls = calls_for(snapshot(*s), [state = s->state](const TickablePtr<State>& t) {
        return t->on_tick_start(state);
      });
      auto start_results = co_await join_all(std::move(start_calls));
      report(*s, "on_tick_start", start_results);
    }
    boost::asio::co_spawn(s->strand, run(s, std::move(pacer), std::move(pacing), std::move(exit_tx), high_priority),
                          boost::asio::detached);
    log.debug("Application loop {} started", s->config.name);
    co_return Result<void>{};
  }

  // True when this call stopped the loop.
  static boost::asio::awaitable<bool> stop_here(SharedPtr s) {
    auto& log = *s->config.logger;
    if (s->phase != Phase::running || !s->exit) co_return false;
    s->phase = Phase::stopping;
    log.debug("Stopping application loop: {}", s->config.name);
    auto exit_rx = std::move(*s->exit);
    s->exit.reset();
    s->cancel.cancel();
    // own bound: the loop's 2 s to confirm its stop, past which it is left to end
    auto confirmed = co_await exit_rx.receive_for(std::chrono::seconds(2), s->options.clock);
    if (!confirmed && confirmed.error() == platform::runtime::RecvError::timeout)
      log.debug("Application loop {} timed out", s->config.name);
    else
      log.debug("Application loop {} stopped", s->config.name);
    {
      auto stop_turn = co_await s->turn.lock();
      auto stop_calls = calls_for(snapshot(*s), [state = s->state](const TickablePtr<State>& t) {
        return t->on_tick_stop(state);
      });
      auto stop_results = co_await join_all(std::move(stop_calls));
      report(*s, "on_tick_stop", stop_results);
    }
    s->phase = Phase::stopped;
    co_return true;
  }

  static boost::asio::awaitable<void> stop_from(SharedPtr s, std::shared_ptr<platform::runtime::Runtime> runtime) {
    const bool stopped = co_await on_strand<bool>(s, stop_here(s));
    // Off the strand, which may run on this runtime: abandons whatever still runs there. The
    // stopped runtime object stays until the loop goes, so handles that tickables kept remain
    // valid (their work never runs).
    if (stopped) runtime->stop();
  }

  static boost::asio::awaitable<void> register_here(SharedPtr s, TickablePtr<State> tickable) {
    auto& log = *s->config.logger;
    const auto id = tickable->id();
    log.debug("Registering tickable with ID: {}", id);
    auto register_turn = co_await s->turn.lock();
    if (s->tickables.contains(id)) {
      log.error("Tickable with ID: {} already registered", id);
      co_return;
    }
    s->tickables.emplace(id, tickable);
    auto registered = co_await tickable->on_register(s->state, s->runtime_handle);
    if (!registered)
      errors::log_error(log, spdlog::level::err, "failed registration",
                        "Error registering tickable with ID: " + platform::log::peer_text(id, 64), registered.error());
    log.debug("Registered tickable with ID: {}", id);
  }

  static boost::asio::awaitable<bool> unregister_here(SharedPtr s, std::string id) {
    auto unregister_turn = co_await s->turn.lock();
    co_return s->tickables.erase(id) > 0;
  }

  static boost::asio::awaitable<void> run(SharedPtr s, AppTimer pacer, std::shared_ptr<PacingThread> pacing,
                                          platform::runtime::OneshotSender<bool> exit_tx, bool high_priority) {
    // The thread the loop task starts on is the hooks' thread (the only one for an executor of
    // its own). A media loop's must wake as promptly as its pacing thread.
    if (high_priority) {
      const auto hooks = pacing ? tune_media_thread() : tune_loop_thread();
      if (pacing) {
        const auto paced = pacing->scheduling();
        log_scheduling(*s->config.logger, s->config.name, hooks, &paced);
      } else {
        log_scheduling(*s->config.logger, s->config.name, hooks, nullptr);
      }
    }
    pacing.reset();  // the pacer's clock keeps the thread
    for (;;) {
      co_await pacer.wait();
      const Duration dt = pacer.frame_time();
      if (s->cancel.is_cancelled()) break;
      // GCC 12 mixes up same-named locals of sibling scopes in a coroutine: every name here is unique.
      {
        auto tick_turn = co_await s->turn.lock();
        if (s->cancel.is_cancelled()) break;
        if (s->step) {
          auto exclusive_state = co_await s->state->write();
          co_await s->step(*exclusive_state);
        }
        // The tickables are collected once per tick: the turn keeps the table as it is.
        const auto tickables = snapshot(*s);
        const auto state = s->state;
        auto pre_calls = calls_for(tickables, [dt, state](const TickablePtr<State>& t) { return t->pre_tick(dt, state); });
        auto tick_calls = calls_for(tickables, [dt, state](const TickablePtr<State>& t) { return t->tick(dt, state); });
        auto post_calls = calls_for(tickables, [dt, state](const TickablePtr<State>& t) { return t->post_tick(dt, state); });
        auto pre_results = co_await join_all(std::move(pre_calls));
        report(*s, "pre_tick", pre_results);
        auto tick_results = co_await join_all(std::move(tick_calls));
        report(*s, "tick", tick_results);
        auto post_results = co_await join_all(std::move(post_calls));
        report(*s, "post_tick", post_results);
      }
      const auto period = s->config.period();
      if (period != pacer.period()) pacer.set_period(period);
    }
    exit_tx.send(true);
  }

  // Not in Shared: the loop task may hold Shared last, on a worker of this very runtime.
  std::shared_ptr<platform::runtime::Runtime> runtime_;
  SharedPtr shared_;
};

}  // namespace detail

}  // namespace shared_lib::application_loop
