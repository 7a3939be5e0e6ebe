// The start-up task and the teardown: at the exit, and at the end of the run.
#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/app/controller_server.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/gst/background_work.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace Quorvinta::app {

namespace {

using shared_lib::errors::ErrorCode;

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

// Runs `task` on the runtime; the future is ready when it has ended, however it ended.
std::future<void> run_detached(platform::runtime::Runtime& runtime, boost::asio::awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime.spawn([](boost::asio::awaitable<void> inner, std::shared_ptr<std::promise<void>> promise)
                    -> boost::asio::awaitable<void> {
    try {
      co_await std::move(inner);
    } catch (const std::exception& e) {
      logger().error("Teardown task failed: {}", e.what());
    }
    promise->set_value();
  }(std::move(task), done));
  return finished;
}

constexpr std::string_view kStoppedByExit = "Start-up stopped by the exit";

// A step that does not run once the exit is asked for: the start-up fails there and releases
// what the steps before it built, newest first, as after any failed step.
template <class Step, class... Args>
boost::asio::awaitable<Result<void>> unless_exiting(Step step, platform::shell::Shell& shell, Args&... args) {
  if (shell.exit_requested()) co_return ApplicationError::generic_unlogged(ErrorCode::Error, std::string(kStoppedByExit));
  auto running = step(args...);
  co_return co_await std::move(running);
}

// The media framework's start (its registry may take long to build) is skipped as well; the
// steps after it then fail at their check.
boost::asio::awaitable<void> unless_exiting_framework(std::function<boost::asio::awaitable<void>(platform::shell::Shell&)> step,
                                                      platform::shell::Shell& shell) {
  if (shell.exit_requested()) co_return;
  auto running = step(shell);
  co_await std::move(running);
}

// Every step that builds something is checked against the exit request before it runs.
void stop_at_exit(platform::shell::Shell& shell, StartUpSteps& steps) {
  if (steps.media_framework) {
    steps.media_framework = [inner = steps.media_framework](platform::shell::Shell& s) {
      return unless_exiting_framework(inner, s);
    };
  }
  auto check = [&shell](auto& step) {
    if (!step) return;
    step = [&shell, inner = step](auto&... args) { return unless_exiting(inner, shell, args...); };
  };
  check(steps.browser_engine);
  check(steps.media_services.build);
  check(steps.graphics.build);
  check(steps.audio.build);
  check(steps.recorder.build);
  check(steps.start);
  if (steps.monitor) {
    steps.monitor = [inner = steps.monitor](platform::shell::Shell& s, AppState& state) {
      if (!s.exit_requested()) inner(s, state);
    };
  }
}

boost::asio::awaitable<void> run_start_up(platform::shell::Shell& shell, AppOptions options,
                                          [[maybe_unused]] std::shared_ptr<StartUpMark> mark) {
  stop_at_exit(shell, options.steps);
  auto creating = AppStateFactory::create(shell, std::move(options));
  auto created = co_await std::move(creating);
  if (!created) {
    if (shell.exit_requested()) {
      logger().info("{}: what it built is released", kStoppedByExit);
      co_return;
    }
    // The window stays; the page learns of the failure from is_app_state_ready.
    logger().error("Start-up failed: {}", created.error().to_string());
    shell.manage(std::make_shared<ApplicationError>(std::move(created).error()));
    co_return;
  }
  std::shared_ptr<AppState> state = std::move(*created);
  // The studio commands find their context as soon as the page learns the state is ready.
  auto studio_context = make_studio_command_context(shell, *state);
  shell.manage(studio_context);
  shell.manage(make_recorder_command_context(*state));
  shell.manage(state);
  // Handed over: from here the exit tears the state down.
  if (shell.exit_requested()) co_return;
  if (!state->service.endpoint) {
    auto joining = join_solo_studio(std::move(studio_context));
    auto joined = co_await std::move(joining);
    if (!joined) logger().error("Failed to join the solo studio: {}", joined.error().to_string());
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
  if (event.kind != platform::shell::RunEvent::Kind::Exit) return;
  platform::log::get("Quorvinta::run").info("Exiting app");
  const auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;
  // A start-up still running sees the exit at its next step and releases what it built.
  if (!wait_for_start_up(shell, deadline)) {
    logger().warn("The start-up did not end within {} s of the exit; left to end with the process",
                  kTeardownLimit.count());
  }
  auto state = shell.state<AppState>();
  if (!state) return;

  state->multiplayer.close();
  // Each release in turn, newest first, each until the one deadline; once it has passed, the
  // rest are started and not waited for.
  while (!state->built.empty()) {
    auto built = std::move(state->built.back());
    state->built.pop_back();
    auto finished = run_detached(shell.runtime(), built.release());
    if (finished.wait_until(deadline) != std::future_status::ready) {
      logger().warn("Teardown of the {} took longer than {} s; left to end with the process", built.name,
                    kTeardownLimit.count());
    }
  }
  (void)shell.close(std::string(kMainWindow));
  logger().debug("App state destroyed");
}

bool end_run(platform::runtime::Runtime& runtime, std::unique_ptr<platform::shell::Shell> shell) {
  detach_main_thread_runner();
  shared_lib::browser::engine::stop_hosts();
  runtime.stop();
  // The workers are joined: what the state held is this thread's to release.
  shell.reset();
  if (!shared_lib::gst::wait_for_background_work(kBackgroundWorkLimit)) {
    logger().warn("Exiting with {} pieces of GStreamer work outstanding", shared_lib::gst::outstanding_background_work());
    return false;
  }
  return true;
}

}  // namespace Quorvinta::app
