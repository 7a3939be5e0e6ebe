// The engine's task queue, its pump tick and the pump's tickable, the start's refusals, and
// the helper's environment.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/runtime/clock.hpp"
#include <boost/asio/steady_timer.hpp>

#include "shared_lib/browser/browser_controller.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/browser/process_manager.hpp"
#include "shared_lib/utils/backoff.hpp"

namespace shared_lib::browser::engine {
namespace {

// Runs a task to its end on a context of its own, in the calling thread. io.run() returns when no
// work is left, so the references body holds to out and task stay valid throughout.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  return std::move(*out);
}

class Engine : public ::testing::Test {
 protected:
  // The engine is the process's, so a start or a queued task left by one test would show in the
  // next.
  void TearDown() override { testing::reset_engine(); }
};

TEST_F(Engine, AClosureTaskRunsOnceAndAReleasedOneNever) {
  int runs = 0;
  auto task = new_task([&] { ++runs; });
  task->execute();
  // The first call used the closure up, so this one must find nothing to run.
  task->execute();
  EXPECT_EQ(runs, 1);

  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    // The task's closure is now the sole owner of the int, so the weak pointer expires just when
    // the closure is destroyed.
    auto unrun = new_task([owned = std::move(owned), &runs] { ++runs; });
  }
  EXPECT_TRUE(watch.expired()) << "the unrun closure is dropped with its task";
  EXPECT_EQ(runs, 1);
}

TEST_F(Engine, TasksWaitForTheEngineAndRunInOrderOnTheWorkCall) {
  std::vector<int> order;
  EXPECT_FALSE(post([&] { order.push_back(0); })) << "no engine yet";
  EXPECT_EQ(engine_tasks(), 0u);
  testing::start_without_host([](Closure) { return true; });
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(post([&order, i] { order.push_back(i); }));
  // A task posting another: it runs on the next work call.
  ASSERT_TRUE(post([&] { (void)post([&] { order.push_back(9); }); }));
  // Three numbered tasks and the outer posting one; the inner task is not queued until the outer
  // one runs.
  EXPECT_EQ(engine_tasks(), 4u);
  // This call runs the four tasks it finds and leaves the one posted meanwhile, so a task that
  // keeps posting itself cannot hold the main thread in one call.
  do_message_loop_work();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  do_message_loop_work();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 9}));
}

TEST_F(Engine, ThePumpPostsNothingBeforeTheStartOrWhenIdleAndOneWorkItemPerTickWithWork) {
  EXPECT_TRUE(run(pump_message_loop()));

  std::vector<Closure> handed;
  testing::start_without_host([&](Closure work) {
    handed.push_back(std::move(work));
    return true;
  });
  EXPECT_TRUE(run(pump_message_loop()));
  EXPECT_TRUE(handed.empty()) << "an idle engine's tick leaves the main thread alone";
  int runs = 0;
  ASSERT_TRUE(post([&] { ++runs; }));
  for (int tick = 0; tick < 3; ++tick) EXPECT_TRUE(run(pump_message_loop()));
  // The one task stays queued until some handed work runs, so each of the three ticks hands over
  // another item.
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(runs, 0) << "the tick does not wait for the work";
  handed[0]();
  EXPECT_EQ(runs, 1);
}

TEST_F(Engine, ARefusedHandOverIsLoggedOncePerTickAndTheTickSucceeds) {
  platform::log::ScopedCapture capture;
  // False from the runner means the hand-over was refused. The task then stays queued, and the
  // second tick tries and logs again.
  testing::start_without_host([](Closure) { return false; });
  ASSERT_TRUE(post([] {}));
  for (int tick = 0; tick < 2; ++tick) EXPECT_TRUE(run(pump_message_loop()));
  int lines = 0;
  for (const auto& r : capture.records()) {
    if (r.target == kLogTarget && r.level == spdlog::level::err &&
        r.message.starts_with("Failed to run CEF message loop work on main thread: ")) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(Engine, ATickDuringTheStartWaitsForIt) {
  boost::asio::io_context io;
  std::atomic<bool> ticked{false};
  std::optional<platform::runtime::MutexGuard<bool>> held;
  // The guard is moved into held, outside the coroutine, so the lock stays taken after the
  // coroutine has ended.
  auto hold = [&]() -> boost::asio::awaitable<void> { held.emplace(co_await ENGINE_INITIALIZED().lock()); };
  boost::asio::co_spawn(io, hold, boost::asio::detached);
  io.run();
  // A context that ran out of work counts as stopped, and a later run would return at once without
  // the restart.
  io.restart();
  ASSERT_TRUE(held.has_value());
  auto tick = [&]() -> boost::asio::awaitable<void> {
    (void)co_await pump_message_loop();
    ticked = true;
  };
  boost::asio::co_spawn(io, tick, boost::asio::detached);
  // The run is bounded because the tick cannot finish while held keeps the lock; a plain run()
  // could block here for good.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ticked) << "the tick waits while the start holds the mark";
  // Dropping the guard frees the lock and lets the waiting tick go on.
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(ticked);
}

// Waits on another thread for `wait_for_tasks(bound)` after `wake` ran on this one; false when
// it has not returned within ten seconds.
bool waits_until_woken(std::chrono::steady_clock::duration bound, const std::function<void()>& wake) {
  // The future allows a bounded wait, which a plain join does not. The bound is captured by value
  // because a detached thread can outlive this call.
  std::packaged_task<void()> waiting([bound] { wait_for_tasks(bound); });
  auto returned = waiting.get_future();
  std::thread waiter(std::move(waiting));
  // The wake may come before the waiter has begun to wait, so wait_for_tasks must return in either
  // order.
  if (wake) wake();
  const bool done = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (done) {
    waiter.join();
  } else {
    waiter.detach();  // still blocked: the failure is reported, the thread left behind
  }
  return done;
}

TEST_F(Engine, TheWaitForWorkEndsWithAPostedTaskTheResetOrItsBound) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration bound;
    std::function<void()> wake;
  };
  // An hour is far past the ten-second limit of waits_until_woken, so the first two cases can pass
  // just through their wake. The third has no wake and must end by its 20 ms bound.
  const std::vector<Case> cases = {
      {"a task posted meanwhile", std::chrono::hours(1), [] { ASSERT_TRUE(post([] {})); }},
      {"the engine's reset", std::chrono::hours(1), [] { testing::reset_engine(); }},
      {"no work within the bound", std::chrono::milliseconds(20), nullptr},
  };
  for (const auto& c : cases) {
    // Started afresh for each case, as the second one resets the engine itself.
    testing::start_without_host([](Closure) { return true; });
    EXPECT_TRUE(waits_until_woken(c.bound, c.wake)) << c.what;
    testing::reset_engine();
  }
}

TEST_F(Engine, TheProcessManagerTicksThePump) {
  std::atomic<int> handed{0};
  testing::start_without_host([&](Closure) {
    ++handed;
    return true;
  });
  media_stream::process_manager::ProcessManager manager(nullptr, "browser-process-manager");
  EXPECT_EQ(manager.id(), "browser-process-manager");
  // An idle engine's tick hands nothing over, so there must be a task for the count to reach 1.
  ASSERT_TRUE(post([] {}));
  EXPECT_TRUE(run(manager.tick(std::chrono::nanoseconds(0), nullptr)));
  EXPECT_EQ(handed.load(), 1);
}

TEST_F(Engine, AMissingHelperEndsTheStartWithItsPath) {
  boost::asio::io_context io;
  std::optional<Result<void>> out;
  StartOptions options{.helper_path = "/nonexistent/quorvinta-helper", .cache_dir = "", .main_thread = {}};
  auto body = [&]() -> boost::asio::awaitable<void> {
    out.emplace(co_await initialize_engine(io.get_executor(), options));
  };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  // The first test is that an answer came at all, the second that it is an error.
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().inner().message, "Subprocess binary not found at path: /nonexistent/quorvinta-helper");
  EXPECT_FALSE(helper_host());
  // Getting the lock shows the failed start let go of it; the false mark inside shows the engine
  // does not count as started.
  auto guard = ENGINE_INITIALIZED().try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(**guard);
}

// The controller is made on the engine's UI thread; a failure there reaches the caller as it
// is, not as a reply that never came.
TEST_F(Engine, AControllerThatCannotBeMadeReportsWhy) {
  testing::start_without_host([](Closure) { return true; });
  for (const auto reach : {PageReach::Any, PageReach::PublicOnly}) {
    boost::asio::io_context io;
    std::optional<Result<std::shared_ptr<BrowserController>>> made;
    auto creating = [&]() -> boost::asio::awaitable<void> {
      auto task = BrowserController::create("unmade", {"http://127.0.0.1:9/", 8, 8, 30, false}, nullptr, reach);
      made.emplace(co_await std::move(task));
    };
    // The UI thread's work, until the answer is in (5 s at most).
    auto pumping = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(io);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!made && std::chrono::steady_clock::now() < deadline) {
        // Both coroutines share this one thread: the work call runs the queued creation task, and
        // the 1 ms timer wait below lets the creating coroutine take up its answer.
        do_message_loop_work();
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    boost::asio::co_spawn(io, creating, boost::asio::detached);
    boost::asio::co_spawn(io, pumping, boost::asio::detached);
    io.run();
    ASSERT_TRUE(made.has_value());
    ASSERT_FALSE(*made);
    EXPECT_EQ(made->error().inner().message, "CEF is not initialized") << "no page host to open the page in";
  }
}

// The UI thread may never run the task that makes the controller: the caller, the media
// layer's one queue, gets a time-out at the deadline and the task, run later, makes nothing.
TEST_F(Engine, AControllerTaskTheUiThreadNeverRunsEndsInATimeOut) {
  // The runner accepts work and drops it, so the creation task stays queued until the test makes
  // the work call itself.
  testing::start_without_host([](Closure) { return true; });
  // Time on this clock moves when the test advances it, so the ten-second deadline passes without
  // a real wait.
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  boost::asio::io_context io;
  std::optional<Result<std::shared_ptr<BrowserController>>> made;
  auto creating = [&]() -> boost::asio::awaitable<void> {
    auto task = BrowserController::create("never run", {"http://127.0.0.1:9/", 8, 8, 30, false}, nullptr,
                                          PageReach::Any, {}, {std::chrono::seconds(10), clock});
    made.emplace(co_await std::move(task));
  };
  boost::asio::co_spawn(io, creating, boost::asio::detached);
  // Run until the wait sleeps on its deadline (a wait with none leaves the run idle: 10 s).
  while (clock->sleepers() == 0 && io.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  ASSERT_EQ(clock->sleepers(), 1u) << "the wait for the UI thread has no deadline";
  // The creation task is still queued: the caller's wait and the task are separate, and the
  // time-out below ends just the wait.
  ASSERT_EQ(engine_tasks(), 1u);
  ASSERT_FALSE(made.has_value());
  clock->advance(std::chrono::seconds(10));
  io.restart();
  io.run_for(std::chrono::seconds(30));  // ends as soon as the wait has
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(*made);
  EXPECT_EQ(made->error().inner().error_code, errors::ErrorCode::Timeout);
  // Run now, the task would try to make the page (and, with no page host, log why it cannot).
  platform::log::ScopedCapture capture;
  // With an interval of zero no line is held back by the log limiter; otherwise a suppressed
  // message could make the check below pass.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  do_message_loop_work();
  // An empty queue shows the late task was taken up, so the missing log line means it gave up
  // early, not that it never ran.
  EXPECT_EQ(engine_tasks(), 0u);
  for (const auto& r : capture.records()) {
    EXPECT_FALSE(r.message.starts_with("Failed to create BrowserController")) << "the late task ran: " << r.message;
  }
}

TEST(HelperEnvironment, IsScrubbedAndCarriesTheEngineSettings) {
  // Set in this process to show that the helper's environment does not simply copy the parent's.
  setenv("QUORVINTA_SECRET_TOKEN", "x", 1);
  setenv("DISPLAY", ":9", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
  setenv("LANG", "C.UTF-8", 1);
  const auto env = helper_environment("/cache/quorvinta/Browser", "/run/q", true);
  auto has = [&](std::string_view entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  auto names = [&](std::string_view name) {
    // The equals sign ends the name, so counting LANG would not take in LANGUAGE=.
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  };
  EXPECT_TRUE(has("XDG_CACHE_HOME=/cache/quorvinta/Browser"));
  EXPECT_TRUE(has("XDG_DATA_HOME=/cache/quorvinta/Browser"));
  EXPECT_TRUE(has("GST_REGISTRY=/cache/quorvinta/Browser/gst-registry.bin"));
  EXPECT_TRUE(has("LANG=C.UTF-8"));
  EXPECT_TRUE(has("WEBKIT_FORCE_SANDBOX=1"));
  // Exactly one entry: with a repeated name, which value a program sees depends on how it
  // searches.
  EXPECT_EQ(names("XDG_RUNTIME_DIR"), 1);
  EXPECT_EQ(names("GST_PLUGIN_FEATURE_RANK"), 1);
  for (const auto& e : env) {
    if (e.starts_with("GST_PLUGIN_FEATURE_RANK=")) {
      EXPECT_NE(e.find("pulsesink:NONE"), std::string::npos);
      EXPECT_NE(e.find("alsasink:NONE"), std::string::npos);
    }
  }
  EXPECT_EQ(names("QUORVINTA_SECRET_TOKEN"), 0);
  EXPECT_EQ(names("DISPLAY"), 0);
  EXPECT_EQ(names("LIBGL_ALWAYS_SOFTWARE"), 0) << "it pins the page renderer at 1920x1080";
  EXPECT_EQ(names("WEBKIT_FORCE_SANDBOX"), 1);
  // Without the sandbox the entry must be absent, not present with another value.
  const auto unsandboxed = helper_environment("/c", "/run/q", false);
  EXPECT_EQ(std::count_if(unsandboxed.begin(), unsandboxed.end(),
                          [](const std::string& e) { return e.starts_with("WEBKIT_FORCE_SANDBOX="); }),
            0);
  unsetenv("QUORVINTA_SECRET_TOKEN");
  unsetenv("DISPLAY");
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

TEST(BackoffDelay, TheRestartDelaysOfThePageHost) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t low, high;
  };
  // The low end doubles from 500 and stops at 30000, and the high end is a fifth more: attempt 3
  // gives 500 * 8 = 4000 to 4800, while attempt 6 would give 32000 and is held to 30000 to 36000.
  // For attempts 24 and 40 exactly 30000 is expected.
  const Case cases[] = {{0, 500, 600}, {1, 1000, 1200}, {3, 4000, 4800}, {6, 30000, 36000}, {24, 30000, 30000}, {40, 30000, 30000}};
  for (const auto& c : cases) {
    // Repeated because the delay may fall anywhere in its range, and one call could miss a value
    // outside it.
    for (int i = 0; i < 20; ++i) {
      const auto d = utils::backoff_delay(500, 30000, c.attempt);
      EXPECT_GE(d, c.low) << c.attempt;
      EXPECT_LE(d, c.high) << c.attempt;
    }
  }
  for (int i = 0; i < 20; ++i) {
    // A base above the cap is cut to the cap, so the range is 200 to 240, not 1000 and up.
    const auto d = utils::backoff_delay(1000, 200, 0);
    EXPECT_GE(d, 200u);
    EXPECT_LE(d, 240u);
  }
}

}  // namespace
}  // namespace shared_lib::browser::engine
