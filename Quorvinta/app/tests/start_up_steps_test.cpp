// The start-up's steps with engines of the test's own: what a failed step leaves built is
// released newest first, and the exit releases a whole start-up in the same order.
#include "Quorvinta/app/app_state.hpp"

#include "platform/runtime/oneshot.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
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
  if (fails) co_return ApplicationError::generic_unlogged(ErrorCode::Error, name + " failed");
  co_return Result<void>{};
}

boost::asio::awaitable<void> release(std::shared_ptr<Seen> seen, std::string name) {
  seen->note("release " + name);
  co_return;
}

// Every step of the test's own; `failing` names the one that fails ("" for none).
StartUpSteps fake_steps(const std::shared_ptr<Seen>& seen, const std::string& failing) {
  StartUpSteps steps;
  steps.media_framework = [](platform::shell::Shell&) -> boost::asio::awaitable<void> { co_return; };
  steps.browser_engine = [](platform::shell::Shell&) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
  auto engine = [&](const std::string& name) {
    return EngineStep{[seen, name, fails = name == failing](platform::shell::Shell&, AppState&) {
                        return build_or_fail(seen, name, fails);
                      },
                      [seen, name](AppState&) { return release(seen, name); }};
  };
  steps.media_services = engine("media");
  steps.graphics = engine("graphics");
  steps.audio = engine("audio");
  steps.recorder = engine("recorder");
  steps.start = [seen, fails = failing == "start"](AppState&) { return build_or_fail(seen, "start", fails); };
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
      {"media", {}},
      {"graphics", {"media"}},
      {"audio", {"graphics", "media"}},
      {"recorder", {"audio", "graphics", "media"}},
      {"start", {"recorder", "audio", "graphics", "media"}},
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
  EXPECT_EQ(seen->released(), (std::vector<std::string>{"recorder", "audio", "graphics", "media"}));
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
  steps.recorder.build = [seen, main_held](platform::shell::Shell& shell, AppState&) {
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
  EXPECT_EQ(seen->released(), (std::vector<std::string>{"recorder", "audio", "graphics", "media"}));
}

}  // namespace
}  // namespace Quorvinta::app
