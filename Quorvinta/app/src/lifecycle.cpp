// The start-up task and the teardown: at the exit, and at the end of the run.
#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/app/controller_server.hpp"
#include "Quorvinta/commands/controller/server.hpp"
#include "Quorvinta/commands/recorder.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/background_work.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace Quorvinta::app {

namespace {

using shared_lib::errors::ErrorCode;

// What the exit is at once its hook has returned: the shell's run ends (the calls still queued
// on the main thread, the stores written, the windows closed).
constexpr std::string_view kShellRunStep = "the shell's last calls, stores and windows";

spdlog::logger& logger() { return platform::log::get("Quorvinta::app"); }

// The start-up task from its spawn to its end: the exit waits for it (it sees the exit, releases
// what it built and ends) before it tears down, so nothing it holds outlives the shell.
struct StartUpRun {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

StartUpRun& start_up_run() {
  static auto* run = new StartUpRun;  // a task's frame may be destroyed late in the exit
  return *run;
}

// Held by the start-up task's frame: its end, however it ends, is told to the exit.
struct StartUpMark {
  StartUpMark() = default;
  StartUpMark(const StartUpMark&) = delete;
  StartUpMark& operator=(const StartUpMark&) = delete;
  ~StartUpMark() {
    auto& run = start_up_run();
    std::lock_guard lock(run.mutex);
    --run.running;
    run.ended.notify_all();
  }
};

// False when the start-up was still running at `deadline`. Runs on the main thread, in the exit:
// a call the start-up queued on this thread just before the exit began (the window's size, say)
// waits for it, so what is queued here runs while the start-up is waited for.
bool wait_for_start_up(platform::shell::Shell& shell, std::chrono::steady_clock::time_point deadline) {
  auto& run = start_up_run();
  for (;;) {
    shell.main_thread().drain();
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    std::unique_lock lock(run.mutex);
    if (run.ended.wait_until(lock, slice, [&] { return run.running == 0; })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

using Clock = std::chrono::steady_clock;

// Past the limit: what the exit waited for is still running and may use anything of the run (the
// state, the shell, the runtime), so nothing more is destroyed. The process ends here, with the
// code the run would have ended with. The first to find the limit passed ends it; a second (the
// watch and a wait at once) waits for that end.
[[noreturn]] void end_at_once(Clock::duration limit, int code, const std::string& waited_for) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  logger().error("The exit waited {:g} s for {}: Quorvinta ends at once with {}, without the rest of its teardown",
                 std::chrono::duration<double>(limit).count(), waited_for, code);
  logger().flush();  // every logger writes through the same sinks
  std::fflush(nullptr);
  ::_exit(code);
}

// The exit's watch: a thread of its own that ends the process at the limit, naming the step the
// exit is at, unless the exit has ended first. It covers every step, those that wait with the
// limit (and say more of what they wait for) and those that cannot (the shell's windows and
// stores, the shell's and the runtime's destruction).
class ExitWatch {
 public:
  static constexpr auto kBoundedGrace = std::chrono::seconds(2);

  static std::shared_ptr<ExitWatch> start(Clock::time_point deadline, Clock::duration limit, int code) {
    auto watch = std::shared_ptr<ExitWatch>(new ExitWatch(deadline, limit, code));
    std::thread([watch] { watch->keep(); }).detach();
    return watch;
  }
  // `bounded`: the step waits with the limit and ends the process itself, saying more of what it
  // waited for; the watch gives it a moment past the limit to do so.
  void at(std::string step, bool bounded) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
    bounded_ = bounded;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  ExitWatch(Clock::time_point deadline, Clock::duration limit, int code)
      : deadline_(deadline), limit_(limit), code_(code) {}
  void keep() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline_, [this] { return ended_; })) return;
    if (bounded_ && changed_.wait_for(lock, kBoundedGrace, [this] { return ended_; })) return;
    const std::string step = step_;
    lock.unlock();
    end_at_once(limit_, code_, step);
  }

  const Clock::time_point deadline_;
  const Clock::duration limit_;
  const int code_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string step_ = "the exit to begin";
  bool bounded_ = false;
  bool ended_ = false;
};

// The exit's one limit, set as the exit begins and kept with the shell for the end of the run;
// its watch ends with the last holder (the shell's release, or the end of end_run).
struct ExitClock {
  Clock::time_point deadline;
  Clock::duration limit;
  int code = 0;
  std::shared_ptr<ExitWatch> watch;

  ExitClock(Clock::duration limit_, int code_)
      : deadline(Clock::now() + limit_), limit(limit_), code(code_), watch(ExitWatch::start(deadline, limit, code)) {}
  ExitClock(const ExitClock&) = delete;
  ExitClock& operator=(const ExitClock&) = delete;
  ~ExitClock() { watch->end(); }

  // The step the exit is at, named if the limit passes during it.
  void at(std::string step) const { watch->at(std::move(step), false); }
  // A step that waits until the deadline at most and ends the process itself past it.
  void waiting(std::string step) const { watch->at(std::move(step), true); }
};

std::shared_ptr<ExitClock> exit_clock(platform::shell::Shell& shell, Clock::duration limit, int code) {
  if (auto first = shell.state<ExitClock>()) return first;
  shell.manage(std::make_shared<ExitClock>(limit, code));
  return shell.state<ExitClock>();  // the first exit's, if there was one
}

[[noreturn]] void end_at_once(const ExitClock& clock, const std::string& waited_for) {
  end_at_once(clock.limit, clock.code, waited_for);
}

// `idle_for` waits up to its duration for what is waited for to end, true once it has.
template <class IdleFor>
bool wait_while_draining(platform::shell::Shell& shell, Clock::time_point deadline, IdleFor idle_for) {
  for (;;) {
    shell.main_thread().drain();
    const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
    if (idle_for(slice - Clock::now())) return true;
    if (Clock::now() >= deadline) return false;
  }
}

// False when a controller request let in before the exit was still being answered at
// `deadline`. On the main thread, as wait_for_start_up.
bool wait_for_controller(platform::shell::Shell& shell, commands::controller::ControllerServer& server,
                         Clock::time_point deadline) {
  return wait_while_draining(shell, deadline, [&](Clock::duration slice) { return server.wait_idle_for(slice); });
}

// False when a page's command started before the exit was still running at `deadline`.
bool wait_for_page_commands(platform::shell::Shell& shell, Clock::time_point deadline) {
  return wait_while_draining(shell, deadline,
                             [&](Clock::duration slice) { return shell.wait_commands_idle_for(slice); });
}

// Runs the release of `built` on the runtime; the future is ready when it has ended, however it
// ended. The task holds the state to its end.
std::future<void> run_release(platform::runtime::Runtime& runtime, std::shared_ptr<AppState> state,
                              AppState::Built built) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime.spawn([](std::shared_ptr<AppState> owner, AppState::Built step,
                   std::shared_ptr<std::promise<void>> promise) -> boost::asio::awaitable<void> {
    try {
      auto releasing = step.release(*owner);
      co_await std::move(releasing);
    } catch (const std::exception& e) {
      logger().error("Teardown of the {} failed: {}", step.name, e.what());
    }
    promise->set_value();
  }(std::move(state), std::move(built), done));
  return finished;
}


boost::asio::awaitable<void> run_start_up(platform::shell::Shell& shell, AppOptions options,
                                          [[maybe_unused]] std::shared_ptr<StartUpMark> mark) {
  auto creating = AppStateFactory::create(shell, std::move(options));
  auto created = co_await std::move(creating);
  if (!created) {
    if (shell.exit_requested()) {
      logger().info("{}: what it built is released", kStoppedByExit);
      co_return;
    }
    // The window stays; the page learns of the failure from is_app_state_ready.
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed start-up", "Start-up failed", created.error());
    shell.manage(std::make_shared<ApplicationError>(std::move(created).error()));
    co_return;
  }
  std::shared_ptr<AppState> state = std::move(*created);
  // The studio commands find their context as soon as the page learns the state is ready.
  auto studio_context = make_studio_command_context(shell, *state);
  shell.manage(studio_context);
  shell.manage(commands::recorder::make_recorder_command_context(state->recorder, state->graphics->sender,
                                                                 state->graphics->sender_mutex,
                                                                 *state->media->ephemeral_stream_sender));
  shell.manage(state);
  // Handed over: from here the exit tears the state down.
  if (shell.exit_requested()) co_return;
  if (!state->service.endpoint) {
    auto joining = join_solo_studio(std::move(studio_context));
    auto joined = co_await std::move(joining);
    if (!joined)
      shared_lib::errors::log_error(logger(), spdlog::level::err, "failed solo join", "Failed to join the solo studio",
                                    joined.error());
  }
  if (shell.exit_requested()) co_return;
  // Resizes before this moment were dropped: hand the compositor the window's size now.
  auto measuring = shell.geometry(std::string(kMainWindow));
  auto geometry = co_await std::move(measuring);
  if (geometry && geometry->width > 0 && geometry->height > 0) {
    state->graphics->resize(static_cast<std::uint32_t>(geometry->width), static_cast<std::uint32_t>(geometry->height));
  }
}

}  // namespace

boost::asio::awaitable<void> init_task(platform::shell::Shell& shell, AppOptions options) {
  // Counted now, not when the task first runs: an exit before that still waits for it.
  {
    auto& run = start_up_run();
    std::lock_guard lock(run.mutex);
    ++run.running;
  }
  return run_start_up(shell, std::move(options), std::make_shared<StartUpMark>());
}

void on_exit(platform::shell::Shell& shell, const platform::shell::RunEvent& event) {
  on_exit_within(shell, event, kExitLimit);
}

void on_exit_within(platform::shell::Shell& shell, const platform::shell::RunEvent& event, Clock::duration limit) {
  if (event.kind != platform::shell::RunEvent::Kind::Exit) return;
  platform::log::get("Quorvinta::run").info("Exiting app");
  const auto clock = exit_clock(shell, limit, event.code);
  // The doors of outside input close first: the page's calls since the request (platform/shell),
  // the controller's requests and the collaboration link's records. Nothing reaches the studio
  // from outside after this.
  clock->at("the doors of outside input to close");
  const auto controller = shell.state<commands::controller::ControllerServer>();
  if (controller) controller->close();
  if (auto state = shell.state<AppState>()) state->multiplayer.close();
  // A start-up still running sees the exit at its next step and releases what it built.
  clock->waiting("the start-up to end");
  if (!wait_for_start_up(shell, clock->deadline)) {
    const std::string step = AppStateFactory::step_being_built();
    end_at_once(*clock, step.empty() ? std::string("the start-up to end") : "the start-up to end (at the " + step + ")");
  }
  // A controller request let in before the exit ends before anything is released.
  clock->waiting("the controller's requests to end");
  if (controller && !wait_for_controller(shell, *controller, clock->deadline)) {
    end_at_once(*clock, "the controller's requests to end");
  }
  // Likewise a page's command started before the exit.
  clock->waiting("the page's commands to end");
  if (!wait_for_page_commands(shell, clock->deadline)) end_at_once(*clock, "the page's commands to end");
  clock->at(std::string(kShellRunStep));
  auto state = shell.state<AppState>();
  if (!state) return;

  // The link a start-up joined while the exit began.
  state->multiplayer.close();
  // Each release in turn, newest first, each within what is left of the limit.
  while (!state->built.empty()) {
    auto built = std::move(state->built.back());
    state->built.pop_back();
    const std::string name = built.name;
    clock->waiting("the release of the " + name);
    auto finished = run_release(shell.runtime(), state, std::move(built));
    if (finished.wait_until(clock->deadline) != std::future_status::ready) {
      end_at_once(*clock, "the release of the " + name);
    }
  }
  clock->at(std::string(kShellRunStep));
  (void)shell.close(std::string(kMainWindow));
  logger().debug("App state destroyed");
}

void end_run(platform::runtime::Runtime& runtime, std::unique_ptr<platform::shell::Shell> shell) {
  auto clock = shell->state<ExitClock>();
  if (!clock) clock = exit_clock(*shell, kExitLimit, 0);
  clock->at("the page hosts to stop");
  detach_main_thread_runner();
  shared_lib::browser::engine::stop_hosts();
  clock->waiting("the runtime's threads to end");
  if (const auto stopped = runtime.shut_down_until(clock->deadline); !stopped.all_ended()) {
    std::string threads;
    for (const auto& name : stopped.still_running) threads += (threads.empty() ? "" : ", ") + name;
    end_at_once(*clock, "the runtime's threads to end (" + threads + ")");
  }
  // The runtime's threads are joined: what the state held is this thread's to release.
  clock->at("the shell's release");
  shell.reset();
  clock->waiting("GStreamer's background work");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(clock->deadline - Clock::now());
  if (!shared_lib::gst::wait_for_background_work(std::max(left, std::chrono::milliseconds(0)))) {
    end_at_once(*clock, std::to_string(shared_lib::gst::outstanding_background_work()) + " pieces of GStreamer work");
  }
}

void end_run(std::unique_ptr<platform::runtime::Runtime> runtime, std::unique_ptr<platform::shell::Shell> shell) {
  auto clock = shell->state<ExitClock>();
  if (!clock) clock = exit_clock(*shell, kExitLimit, 0);
  end_run(*runtime, std::move(shell));
  // What the runtime abandoned (tasks never ended, their frames) goes with it.
  clock->at("the runtime's release");
  runtime.reset();
}

}  // namespace Quorvinta::app
