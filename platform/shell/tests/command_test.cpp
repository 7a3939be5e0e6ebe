#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace platform::shell {
void PrintTo(const Reply& r, std::ostream* os) { *os << reply_json(r); }
namespace {

namespace json = platform::json;
using testing::RunningShell;

struct AppState {
  int id;
};

Reply invoke(RunningShell& rs, std::string name, Body body = json::Value::object(), std::string label = "main") {
  return rs.runtime().block_on(rs.shell().invoke(std::move(name), std::move(body), std::move(label)));
}

Reply error(std::string text) { return Reply{false, json::Value(std::move(text))}; }


// A shell whose table holds the commands these tests call.
std::function<void(Shell&)> commands() {
  return [](Shell& shell) {
    auto& t = shell.commands();
    t.add_inline("echo", [](Invocation& inv) {
      inv.resolver.resolve(std::holds_alternative<json::Value>(inv.body) ? std::get<json::Value>(inv.body)
                                                                          : json::Value("bytes"));
    });
    t.add_inline("where_inline", [](Invocation& inv) { inv.resolver.resolve(inv.shell->main_thread().on_main_thread()); });
    t.add_task("where_task", [](Invocation inv) -> boost::asio::awaitable<void> {
      inv.resolver.resolve(inv.shell->main_thread().on_main_thread());
      co_return;
    });
    t.add_inline("state_id", [](Invocation& inv) {
      auto s = inv.shell->state_for<AppState>(inv.name);
      if (!s)
        inv.resolver.reject(json::Value(s.error().message()));
      else
        inv.resolver.resolve((*s)->id);
    });
    t.add_inline("needs_count", [](Invocation& inv) {
      auto n = inv.argument<std::uint32_t>("count");
      if (!n)
        inv.resolver.reject(json::Value(n.error().message()));
      else
        inv.resolver.resolve(*n);
    });
    t.add_inline("dropped", [](Invocation&) {});
    t.add_task("written", [](Invocation inv) -> boost::asio::awaitable<void> {
      inv.resolver.resolve_text(R"({"b":1.5,"a":[true]})");
      co_return;
    });
    t.add_inline("doubled", [](Invocation& inv) {
      inv.resolver.resolve(1);
      inv.resolver.resolve(2);
      inv.resolver.reject("late");
    });
    t.add_task("delayed", [](Invocation inv) -> boost::asio::awaitable<void> {
      auto ms = inv.argument<std::uint32_t>("ms");
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(ms ? *ms : 0));
      co_await timer.async_wait(boost::asio::use_awaitable);
      inv.resolver.resolve(ms ? *ms : 0);
    });
    EXPECT_FALSE(t.add_inline("echo", [](Invocation& inv) { inv.resolver.resolve("second"); }));
    shell.set_invoke_handler([](Invocation& inv) {
      if (inv.name != "from_handler") return false;
      inv.resolver.resolve("handled");
      return true;
    });
  };
}

TEST(Commands, AnswersAndTheShellsErrorTexts) {
  RunningShell rs(false, nullptr, "", commands());
  json::Value args = json::Value::object();
  args["a"] = 1;
  struct Case {
    std::string name;
    Body body;
    std::string label;
    Reply expected;
  } cases[] = {
      {"echo", args, "main", Reply{true, args}},
      {"echo", Bytes{1, 2}, "panel-left", Reply{true, json::Value("bytes")}},
      {"from_handler", json::Value::object(), "wodal-1", Reply{true, json::Value("handled")}},
      {"Echo", json::Value::object(), "main", error("command Echo not found")},
      {"echo ", json::Value::object(), "main", error("command echo  not found")},
      {"", json::Value::object(), "main", error("command  not found")},
      {"echo", json::Value::object(), "other", error("command echo not allowed in window other")},
      {"echo", json::Value::object(), "panel-", error("command echo not allowed in window panel-")},
      {"needs_count", json::Value::object(), "main",
       error("invalid args `count` for command `needs_count`: command needs_count missing required key count")},
      {"needs_count", Bytes{1}, "main",
       error("command needs_count expected a value for key count but the IPC call used a bytes payload")},
      {"dropped", json::Value::object(), "main", error("command dropped ended without an answer")},
      {"doubled", json::Value::object(), "main", Reply{true, json::Value(1)}},
      {"written", json::Value::object(), "main", Reply{true, {}, R"({"b":1.5,"a":[true]})"}},
  };
  for (auto& c : cases) EXPECT_EQ(invoke(rs, c.name, c.body, c.label), c.expected) << c.name << " in " << c.label;
}

// The page's answer: a value is written with sorted keys, a pre-written text goes out unchanged.
TEST(Commands, RepliesReachThePageAsWrittenText) {
  json::Value value = json::Value::object();
  value["z"] = 1;
  value["a"] = "x";
  struct Case {
    Reply reply;
    std::string page;
  } cases[] = {
      {Reply{true, value}, R"({"ok":true,"value":{"a":"x","z":1}})"},
      {error("no"), R"({"ok":false,"value":"no"})"},
      {Reply{true, {}}, R"({"ok":true,"value":null})"},
      {Reply{true, {}, R"({"z":1,"a":"x"})"}, R"({"ok":true,"value":{"z":1,"a":"x"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_json(c.reply), c.page);
}

TEST(Commands, InlineRunOnTheMainThreadTasksOnTheRuntime) {
  RunningShell rs(false, nullptr, "", commands());
  EXPECT_EQ(invoke(rs, "where_inline"), (Reply{true, json::Value(true)}));
  EXPECT_EQ(invoke(rs, "where_task"), (Reply{true, json::Value(false)}));
}

TEST(Commands, ManagedStateIsMissingUntilRegisteredAndTheFirstWins) {
  RunningShell rs(false, nullptr, "", commands());
  EXPECT_EQ(invoke(rs, "state_id"), error("command state_id: state not managed (field state)"));
  EXPECT_TRUE(rs.shell().manage(std::make_shared<AppState>(AppState{1})));
  EXPECT_FALSE(rs.shell().manage(std::make_shared<AppState>(AppState{2})));
  EXPECT_EQ(invoke(rs, "state_id"), (Reply{true, json::Value(1)}));
}

TEST(Commands, AnswersComeBackToTheirOwnCallersInAnyOrder) {
  RunningShell rs(false, nullptr, "", commands());
  auto both = [&]() -> boost::asio::awaitable<std::pair<Reply, Reply>> {
    json::Value slow = json::Value::object();
    slow["ms"] = 50;
    json::Value fast = json::Value::object();
    fast["ms"] = 0;
    std::vector<int> finished;
    auto ex = co_await boost::asio::this_coro::executor;
    auto slow_reply = std::make_shared<std::optional<Reply>>();
    auto slow_call = [&rs, slow, slow_reply]() -> boost::asio::awaitable<void> {
      *slow_reply = co_await rs.shell().invoke("delayed", slow);
    };
    boost::asio::co_spawn(ex, slow_call(), boost::asio::detached);
    Reply fast_reply = co_await rs.shell().invoke("delayed", fast);
    bool slow_first = slow_reply->has_value();
    while (!slow_reply->has_value()) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_FALSE(slow_first);
    co_return std::pair{fast_reply, **slow_reply};
  };
  auto [fast, slow] = rs.runtime().block_on(both());
  EXPECT_EQ(fast, (Reply{true, json::Value(0)}));
  EXPECT_EQ(slow, (Reply{true, json::Value(50)}));
}

TEST(Commands, TableNamesAreSortedAndIncludeThePlugins) {
  RunningShell rs(false, nullptr, "", commands());
  auto names = rs.shell().commands().names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"echo", "plugin:event|emit", "plugin:sql|select", "plugin:store|set"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

TEST(Commands, AfterTheEndInvokeIsRejected) {
  RunningShell rs(false, nullptr, "", commands());
  rs.stop();
  EXPECT_EQ(invoke(rs, "echo"), error("event loop has ended"));
}

// A call as the page's bridge makes one, queued on the main thread: its answer goes to `replies`.
void queue_call(Shell& shell, std::mutex& mutex, std::vector<Reply>& replies) {
  ASSERT_TRUE(shell.main_thread().post([&shell, &mutex, &replies] {
    shell.dispatch(Invocation{"counted", json::Value::object(), "main", &shell, Resolver("counted", [&](Reply reply) {
                                std::lock_guard lock(mutex);
                                replies.push_back(std::move(reply));
                              })});
  }));
}

// Calls queued once the exit is asked for (before the loop has ended, and while the exit hook
// waits) are refused, never run: the exit may be releasing what they would use.
TEST(Commands, NoCallQueuedOnceTheExitIsAskedForIsDispatched) {
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::vector<Reply> replies;
  RunningShell rs(false, nullptr, "", [&, base = commands()](Shell& shell) {
    base(shell);
    shell.commands().add_inline("counted", [&ran](Invocation& inv) {
      ++ran;
      inv.resolver.resolve(true);
    });
    shell.on_run_event([&](Shell& s, const RunEvent&) {
      queue_call(s, mutex, replies);
      s.main_thread().drain();
    });
  });
  EXPECT_EQ(invoke(rs, "counted"), (Reply{true, json::Value(true)}));

  // The main thread is held until the request and the call behind it are both queued.
  std::promise<void> queued;
  auto both_queued = queued.get_future().share();
  ASSERT_TRUE(rs.shell().main_thread().post([both_queued] { both_queued.wait(); }));
  rs.shell().exit(0);
  queue_call(rs.shell(), mutex, replies);
  queued.set_value();
  EXPECT_EQ(rs.stop(), 0);

  EXPECT_EQ(ran.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(replies, (std::vector<Reply>{error("event loop has ended"), error("event loop has ended")}));
}

}  // namespace
}  // namespace platform::shell
