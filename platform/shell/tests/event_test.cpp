/*
 * Starts a RunningShell per test, registers lambdas that append what they hear to a vector, emits
 * from program code or as a page, and compares the vector with an exact sequence. A listener
 * without an executor runs before a program emit returns, so its results can be read straight
 * away. One given an executor runs later and has to be waited for.
 */
#include "platform/shell/event_name.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace platform::shell {
namespace {

namespace json = platform::json;
using testing::RunningShell;
using testing::wait_until;

// The length limit is pinned from both sides: 128 letters pass, 129 fail. The four-byte character
// after "mic" is valid UTF-8 but neither letter nor digit, while the last two names fail on their
// encoding.
TEST(EventNames, TheOneRule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"studio_event", true}, {"store://change", true}, {"a-b/c:d_9", true}, {"", false},
      {"with space", false},  {"dot.name", false},      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      // Letters and digits of any script; nothing else, and only valid UTF-8.
      {"audio_level::ünï", true}, {"名前", true}, {"level::٣", true}, {"mic\xf0\x9f\x8e\xa4", false},
      {"bad\xff", false},        {"cut\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

TEST(Events, ProgramListenersHearOnTheEmittingThreadOrTheirExecutorUntilUnlistened) {
  RunningShell rs;
  auto& shell = rs.shell();
  std::mutex m;
  std::vector<std::string> heard;
  std::thread::id listener_thread;
  auto id = shell.listen("tick", [&](const Event& e) {
    std::lock_guard lock(m);
    heard.push_back("direct " + *e.payload);
    listener_thread = std::this_thread::get_id();
  });
  // Set after the push and under the lock, so once a wait sees it true, the executor's entry is
  // already in heard.
  std::atomic<bool> on_executor{false};
  shell.listen("tick", [&](const Event& e) {
    std::lock_guard lock(m);
    heard.push_back("executor " + *e.payload);
    on_executor = true;
  }, ListenOptions{rs.runtime().executor(), {}});
  shell.listen("other", [&](const Event&) {
    std::lock_guard lock(m);
    heard.push_back("other");
  });
  ASSERT_TRUE(shell.emit("tick", "1"));
  {
    // The lock must end with this block. Held through the wait below, it would keep the executor
    // listener from pushing and the wait would time out.
    std::lock_guard lock(m);
    EXPECT_EQ(listener_thread, std::this_thread::get_id());
  }
  ASSERT_TRUE(wait_until([&] { return on_executor.load(); }));
  shell.unlisten(id);
  // Without this reset the next wait would pass on the flag left by "1", and the comparison could
  // run before "executor 2" arrives.
  on_executor = false;
  ASSERT_TRUE(shell.emit("tick", "2"));
  ASSERT_TRUE(wait_until([&] { return on_executor.load(); }));
  std::lock_guard lock(m);
  EXPECT_EQ(heard, (std::vector<std::string>{"direct 1", "executor 1", "executor 2"}));
}

TEST(Events, WindowScopedListenersHearOnlyTheirWindowsPage) {
  RunningShell rs;
  auto& shell = rs.shell();
  std::mutex m;
  std::vector<std::string> heard;
  auto record = [&](std::string who) {
    return [&, who](const Event& e) {
      std::lock_guard lock(m);
      heard.push_back(who + ":" + std::string(e.window) + ":" + *e.payload);
    };
  };
  shell.listen("input", record("all"));
  shell.listen("input", record("main-only"), ListenOptions{{}, "main"});
  json::Value from_panel = json::Value::object();
  from_panel["event"] = "input";
  from_panel["payload"] = 7;
  // The last argument is the label of the window the call comes from, and it reappears as the
  // event's window.
  auto reply = rs.runtime().block_on(shell.invoke("plugin:event|emit", from_panel, "panel-a"));
  EXPECT_TRUE(reply.ok);
  from_panel["payload"] = 8;
  reply = rs.runtime().block_on(shell.invoke("plugin:event|emit", from_panel, "main"));
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(shell.emit("input", "9"));
  std::lock_guard lock(m);
  // An emit by the program carries an empty window, hence "all::9", and a listener scoped to
  // "main" does not hear it.
  EXPECT_EQ(heard, (std::vector<std::string>{"all:panel-a:7", "all:main:8", "main-only:main:8", "all::9"}));
}

TEST(Events, EmitFailsOnlyForABadNameOrAnEndedShell) {
  RunningShell rs;
  auto bad = rs.shell().emit("bad name", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid event name `bad name`");
  // Having no listener is not a failure: the emit still succeeds.
  EXPECT_TRUE(rs.shell().emit("nobody_listens", "{}"));
  rs.stop();
  auto ended = rs.shell().emit("late", "{}");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "event loop has ended");
}

TEST(Events, OnePayloadIsSharedByEveryListener) {
  RunningShell rs;
  // Holds addresses for comparison only; nothing is read through them once the emit is over.
  std::vector<const std::string*> seen;
  for (int i = 0; i < 3; ++i)
    rs.shell().listen("big", [&](const Event& e) { seen.push_back(e.payload.get()); });
  ASSERT_TRUE(rs.shell().emit("big", std::string(1000, '1')));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

}  // namespace
}  // namespace platform::shell
