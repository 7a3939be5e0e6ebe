// The start-up's steps with engines of the test's own: what a failed step leaves built is
// released newest first, and the exit releases a whole start-up in the same order.
#include "Quorvinta/app/app_state.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorvinta::app {
namespace {

using shared_lib::errors::ErrorCode;

// The engines' builds and releases as the steps saw them, in order.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> steps;
  void note(std::string what) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(what));
  }
  std::vector<std::string> released() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : steps)
      if (s.starts_with("release ")) out.push_back(s.substr(8));
    return out;
  }
};

boost::asio::awaitable<Result<void>> build_or_fail(std::shared_ptr<Seen> seen, std::string name, bool fails) {
  seen->note("build " + name);
  if (fails) co_return ApplicationError::generic(ErrorCode::Error, name + " failed");
  co_return Result<void>{};
}

boost::asio::awaitable<void> release(std::shared_ptr<Seen> seen, std::string name) {
  seen->note("release " + name);
  co_return;
}

// The step named `name` of `steps`; the test fails when there is none.
StartUpStep& step_named(StartUpSteps& steps, std::string_view name) {
  auto it = std::find_if(steps.begin(), steps.end(), [&](const StartUpStep& step) { return step.name == name; });
  EXPECT_NE(it, steps.end()) << "no step " << name;
  if (it == steps.end()) return steps.emplace_back();
  return *it;
}

// The engines whose builds and releases the test replaces, in the start-up's order.
const std::vector<std::string> kEngines = {"media layer", "compositor", "audio engine", "recorder", "compositor loop"};

// The program's steps, with those that reach outside the process (the media framework, the page
// host, the engines, the system monitor) replaced by steps of the test's own; `failing` names
// the engine that fails ("" for none). The compositor's loop releases nothing of its own.
StartUpSteps fake_steps(const std::shared_ptr<Seen>& seen, const std::string& failing) {
  StartUpSteps steps = real_steps({}, {});
  auto nothing = [](platform::shell::Shell&, AppState&) -> boost::asio::awaitable<Result<void>> {
    co_return Result<void>{};
  };
  for (const char* outside : {"media framework", "page host", "system monitor"}) {
    step_named(steps, outside).build = nothing;
  }
  for (const auto& name : kEngines) {
    auto& step = step_named(steps, name);
    step.build = [seen, name, fails = name == failing](platform::shell::Shell&, AppState&) {
      return build_or_fail(seen, name, fails);
    };
    step.release = {};
    if (name != "compositor loop") step.release = [seen, name](AppState&) { return release(seen, name); };
  }
  return steps;
}

// A step that queues a call on the shell's main thread and waits for its answer (as the
// start-up asks for the window's size after joining).
boost::asio::awaitable<Result<void>> ask_the_main_thread(std::shared_ptr<Seen> seen, platform::shell::Shell& shell) {
  auto [slot, answer] = platform::runtime::oneshot<bool>();
  auto shared_slot = std::make_shared<platform::runtime::OneshotSender<bool>>(std::move(slot));
  if (!shell.main_thread().post([shared_slot] { shared_slot->send(true); })) co_return Result<void>{};
  seen->note("asked the main thread");
  auto answering = answer.receive();
  co_await std::move(answering);
  co_return Result<void>{};
}

Result<std::shared_ptr<AppState>> create(platform::shell::testing::RunningShell& running, StartUpSteps steps) {
  AppOptions options;
  options.steps = std::move(steps);
  return running.runtime().block_on(AppStateFactory::create(running.shell(), std::move(options)));
}

TEST(StartUpSteps, AFailedStepReleasesWhatWasBuiltNewestFirst) {
  struct Case {
    const char* failing;
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {"media layer", {}},
      {"compositor", {"media layer"}},
      {"audio engine", {"compositor", "media layer"}},
      {"recorder", {"audio engine", "compositor", "media layer"}},
      {"compositor loop", {"recorder", "audio engine", "compositor", "media layer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    platform::shell::testing::RunningShell running;
    auto seen = std::make_shared<Seen>();
    auto created = create(running, fake_steps(seen, c.failing));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().to_string().find(std::string(c.failing) + " failed"), std::string::npos);
    EXPECT_EQ(seen->released(), c.released);
  }
}

TEST(StartUpSteps, TheExitReleasesTheWholeStartUpNewestFirst) {
  platform::shell::testing::RunningShell running;
  auto seen = std::make_shared<Seen>();
  auto created = create(running, fake_steps(seen, ""));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(seen->released().empty());
  running.shell().manage(*created);
  // The exit hook runs on the shell's main thread.
  std::promise<void> done;
  ASSERT_TRUE(running.shell().main_thread().post([&] {
    on_exit(running.shell(), platform::shell::RunEvent{platform::shell::RunEvent::Kind::Exit});
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen->released(), (std::vector<std::string>{"recorder", "audio engine", "compositor", "media layer"}));
}

// The start-up's step queues a call on the main thread after the exit was asked for, just before
// the exit begins there; the exit waits for the start-up, the start-up for that call. The exit runs the call while it waits:
// the start-up sees the exit at its next step and releases everything it built, well within the
// teardown's limit, before the exit goes on.
TEST(StartUpSteps, AnExitWhileAStepWaitsForTheMainThreadLetsTheStepEndAndRelease) {
  platform::shell::testing::RunningShell running(false, nullptr, "", [](platform::shell::Shell& shell) {
    shell.on_run_event(on_exit);
  });
  auto seen = std::make_shared<Seen>();
  auto asked = [&] {
    std::lock_guard lock(seen->mutex);
    return std::find(seen->steps.begin(), seen->steps.end(), "asked the main thread") != seen->steps.end();
  };
  auto recorder_waits = [&] {
    std::lock_guard lock(seen->mutex);
    return std::find(seen->steps.begin(), seen->steps.end(), "recorder waits") != seen->steps.end();
  };
  StartUpSteps steps = fake_steps(seen, "");
  // The recorder's step waits until the main thread is held, so that its call is queued behind.
  auto [held_slot, held] = platform::runtime::oneshot<bool>();
  auto main_held = std::make_shared<platform::runtime::OneshotReceiver<bool>>(std::move(held));
  step_named(steps, "recorder").build = [seen, main_held](platform::shell::Shell& shell, AppState&) {
    return [](std::shared_ptr<Seen> seen, platform::shell::Shell& shell,
              std::shared_ptr<platform::runtime::OneshotReceiver<bool>> main_held) -> boost::asio::awaitable<Result<void>> {
      seen->note("recorder waits");
      auto holding = main_held->receive();
      co_await std::move(holding);
      auto asking = ask_the_main_thread(seen, shell);
      co_return co_await std::move(asking);
    }(seen, shell, main_held);
  };
  AppOptions options;
  options.steps = std::move(steps);
  running.runtime().spawn(init_task(running.shell(), std::move(options)));
  // The recorder's step has begun (the exit is asked for after its check for it).
  ASSERT_TRUE(platform::shell::testing::wait_until(recorder_waits));

  // On the main thread, in one batch: the exit's request, then a closure that lets the step queue
  // its call and waits until it has. The loop ends after that batch, so the exit begins with the
  // call still queued behind it.
  std::atomic<bool> both_queued{false};
  std::atomic<bool> call_queued{false};
  ASSERT_TRUE(running.shell().main_thread().post([&] { (void)platform::shell::testing::wait_until([&] { return both_queued.load(); }); }));
  running.shell().exit(0);
  auto shared_held = std::make_shared<platform::runtime::OneshotSender<bool>>(std::move(held_slot));
  ASSERT_TRUE(running.shell().main_thread().post([&, shared_held] {
    shared_held->send(true);
    call_queued.store(platform::shell::testing::wait_until(asked));
  }));
  both_queued.store(true);
  ASSERT_TRUE(platform::shell::testing::wait_until([&] { return call_queued.load(); }));
  ASSERT_TRUE(platform::shell::testing::wait_until([&] { return seen->released().size() == 4; },
                                                   std::chrono::seconds(10)));
  EXPECT_EQ(seen->released(), (std::vector<std::string>{"recorder", "audio engine", "compositor", "media layer"}));
}

// ---- The exit's one limit ----

// What never ends in a run that is ending, and what the exit says it waited for: the late steps
// too, which cannot wait with a limit (a call queued on the main thread as the exit's hook ends,
// the release of something the shell holds, a task the runtime abandoned whose frame's release
// never ends).
enum class Hang { StartUpStep, Release, PageCommand, WorkerThread, BlockingThread, ShellRun, ShellRelease, RuntimeRelease };

// Its destruction never ends.
struct NeverGone {
  explicit NeverGone(std::shared_future<void> never_) : never(std::move(never_)) {}
  NeverGone(const NeverGone&) = delete;
  NeverGone& operator=(const NeverGone&) = delete;
  ~NeverGone() { never.wait(); }
  std::shared_future<void> never;
};

struct HangCase {
  Hang hang;
  const char* waited_for;
};

// The run as the program ends it (the exit hook, then end_run) with a limit of one second, on a
// display-less shell whose start-up has a part that never ends. Ends the process: by the exit,
// with the run's code 0, or with 3 when the exit returned.
[[noreturn]] void run_with_a_hang(Hang hang) {
  // An exit that never ends is ended by the alarm, a failure of the test rather than its hang.
  ::alarm(60);
  // The death test reads standard error.
  platform::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  platform::shell::testing::TempDir dir;
  const std::string assets = platform::shell::testing::test_assets();
  auto owned_runtime =
      std::make_unique<platform::runtime::Runtime>(platform::runtime::Runtime::Options{2, 2, "exit-test"});
  auto& runtime = *owned_runtime;
  runtime.start();
  std::promise<void> never_kept;
  auto never_ready = never_kept.get_future().share();
  platform::shell::Shell::Options options;
  options.runtime = &runtime;
  options.display = false;
  options.context = platform::shell::Context{platform::shell::testing::test_config(), assets};
  options.dirs = platform::shell::AppDirs::under(dir.path);
  auto shell = std::make_unique<platform::shell::Shell>(std::move(options));
  shell->on_run_event([hang, never_ready](platform::shell::Shell& s, const platform::shell::RunEvent& event) {
    on_exit_within(s, event, std::chrono::seconds(1));
    if (hang == Hang::ShellRun) (void)s.main_thread().post([never_ready] { never_ready.wait(); });
  });
  // A page's command that never answers.
  std::atomic<bool> begun{false};
  if (hang == Hang::PageCommand) {
    shell->commands().add_task("held", [&begun](platform::shell::Invocation inv) {
      begun = true;
      return [](platform::shell::Invocation held) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        (void)held;
      }(std::move(inv));
    });
  }
  std::thread loop([&] { shell->run(); });

  auto seen = std::make_shared<Seen>();
  StartUpSteps steps = fake_steps(seen, "");
  // Never answered: a task that awaits it never ends, though it holds no thread.
  auto [never_slot, never] = platform::runtime::oneshot<bool>();
  auto forever = std::make_shared<platform::runtime::OneshotReceiver<bool>>(std::move(never));
  auto await_forever = [forever]() -> boost::asio::awaitable<void> {
    auto waiting = forever->receive();
    co_await std::move(waiting);
  };
  if (hang == Hang::StartUpStep) {
    step_named(steps, "audio engine").build = [await_forever](platform::shell::Shell&, AppState&) {
      return [](std::function<boost::asio::awaitable<void>()> wait) -> boost::asio::awaitable<Result<void>> {
        auto waiting = wait();
        co_await std::move(waiting);
        co_return Result<void>{};
      }(await_forever);
    };
  } else if (hang == Hang::Release) {
    step_named(steps, "recorder").release = [await_forever](AppState&) { return await_forever(); };
  }
  AppOptions app;
  app.steps = std::move(steps);
  if (hang == Hang::StartUpStep) {
    // The start-up as the program runs it, stuck in a step.
    runtime.spawn(init_task(*shell, std::move(app)));
    auto stuck = [&] {
      std::lock_guard lock(seen->mutex);
      return std::find(seen->steps.begin(), seen->steps.end(), "build compositor") != seen->steps.end();
    };
    if (!platform::shell::testing::wait_until(stuck)) std::_Exit(4);
  } else {
    auto created = runtime.block_on(AppStateFactory::create(*shell, std::move(app)));
    if (!created) std::_Exit(4);
    shell->manage(*created);
  }
  // A task that holds its worker in a synchronous wait, or a piece of blocking work that never
  // ends: queued from this thread (a worker's own queue would wait behind the worker) and begun.
  auto hold = [never_ready, &begun] {
    begun = true;
    never_ready.wait();
  };
  if (hang == Hang::WorkerThread) {
    runtime.spawn([hold]() -> boost::asio::awaitable<void> {
      hold();
      co_return;
    });
  } else if (hang == Hang::BlockingThread) {
    boost::asio::post(runtime.blocking_pool(), hold);
  } else if (hang == Hang::ShellRelease) {
    shell->manage(std::make_shared<NeverGone>(never_ready));
  } else if (hang == Hang::RuntimeRelease) {
    // Waits for an hour: abandoned by the runtime's stop, its frame goes with the runtime.
    runtime.spawn([](std::shared_ptr<NeverGone> held) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
      (void)held;
    }(std::make_shared<NeverGone>(never_ready)));
  } else if (hang == Hang::PageCommand) {
    runtime.spawn([](platform::shell::Shell& calling) -> boost::asio::awaitable<void> {
      auto invoking = calling.invoke("held", platform::json::Value::object());
      (void)co_await std::move(invoking);
    }(*shell));
  }
  if ((hang == Hang::WorkerThread || hang == Hang::BlockingThread || hang == Hang::PageCommand) &&
      !platform::shell::testing::wait_until([&] { return begun.load(); })) {
    std::_Exit(4);
  }
  shell->exit(0);
  loop.join();
  end_run(std::move(owned_runtime), std::move(shell));
  std::_Exit(3);
}

class ExitLimitTest : public ::testing::TestWithParam<HangCase> {};

// The exit does not wait past its limit: it says what it waited for and ends the process at once
// with the run's code, leaving what still runs to the process's end (no report of the sanitizers,
// whose errors end a process with a code of their own).
TEST_P(ExitLimitTest, EndsTheProcessWithTheRunsCodeAndSaysWhatItWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends at once, past its own teardown: what it makes in the temporary directory is
  // made inside this test's, removed here.
  const platform::shell::testing::TempDir scratch;
  const char* const outer = std::getenv("TMPDIR");
  const std::optional<std::string> previous = outer ? std::optional<std::string>(outer) : std::nullopt;
  ::setenv("TMPDIR", scratch.path.c_str(), 1);
  EXPECT_EXIT(run_with_a_hang(GetParam().hang), ::testing::ExitedWithCode(0),
              std::string("The exit waited 1 s for ") + GetParam().waited_for +
                  ": Quorvinta ends at once with 0, without the rest of its teardown");
  if (previous) ::setenv("TMPDIR", previous->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

INSTANTIATE_TEST_SUITE_P(Hangs, ExitLimitTest,
                         ::testing::Values(HangCase{Hang::StartUpStep, "the start-up to end \\(at the audio engine\\)"},
                                           HangCase{Hang::Release, "the release of the recorder"},
                                           HangCase{Hang::PageCommand, "the page's commands to end"},
                                           // The threads left are named (a pattern: any worker may be the one held).
                                           HangCase{Hang::WorkerThread,
                                                    "the runtime's threads to end \\(exit-test-w[0-9]+\\)"},
                                           HangCase{Hang::BlockingThread, "the runtime's threads to end \\(exit-test-b\\)"},
                                           HangCase{Hang::ShellRun, "the shell's last calls, stores and windows"},
                                           HangCase{Hang::ShellRelease, "the shell's release"},
                                           HangCase{Hang::RuntimeRelease, "the runtime's release"}),
                         [](const auto& info) {
                           switch (info.param.hang) {
                             case Hang::StartUpStep: return "StartUpStep";
                             case Hang::Release: return "Release";
                             case Hang::PageCommand: return "PageCommand";
                             case Hang::WorkerThread: return "WorkerThread";
                             case Hang::BlockingThread: return "BlockingThread";
                             case Hang::ShellRun: return "ShellRun";
                             case Hang::ShellRelease: return "ShellRelease";
                             case Hang::RuntimeRelease: return "RuntimeRelease";
                           }
                           return "";
                         });

}  // namespace
}  // namespace Quorvinta::app
