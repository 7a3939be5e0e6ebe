#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

namespace json = platform::json;
using testing::RunningShell;
using testing::wait_until;

// The page calls "echo" through the bridge and reports what came back as an event.
constexpr const char* kPage = R"JS(
const q = window.__QUORVINTA__;
q.listen('ping', (e) => q.emit('pong', e.payload));
q.invoke('echo', { v: 41 })
  .then((r) => q.emit('echoed', r))
  .then(() => q.invoke('missing_command'))
  .catch((e) => q.emit('rejected', e))
  .then(() => q.emit('ready', null));
)JS";

TEST(Window, PageCallsCommandsAndEventsGoBothWays) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  std::mutex m;
  std::map<std::string, std::string> heard;
  RunningShell rs(true, nullptr, kPage, [&](Shell& shell) {
    shell.commands().add_inline("echo", [](Invocation& inv) { inv.resolver.resolve(std::get<json::Value>(inv.body)); });
    for (const char* name : {"echoed", "rejected", "ready", "pong"})
      shell.listen(name, [&, name](const Event& e) {
        std::lock_guard lock(m);
        heard[name] = *e.payload;
      });
    shell.on_setup([](Shell& s) { s.create_window(s.config().windows[0]); });
  });
  auto has = [&](const char* name) {
    std::lock_guard lock(m);
    return heard.count(name) > 0;
  };
  ASSERT_TRUE(wait_until([&] { return has("ready"); }, std::chrono::seconds(60)));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(heard["echoed"], "{\"v\":41}");
    EXPECT_EQ(heard["rejected"], "\"command missing_command not found\"");
  }
  ASSERT_TRUE(wait_until([&] {
    (void)rs.shell().emit("ping", "{\"n\":1}");
    return has("pong");
  }, std::chrono::seconds(30)));
  std::lock_guard lock(m);
  EXPECT_EQ(heard["pong"], "{\"n\":1}");
}

TEST(Window, ClosingTheLastWindowEndsTheLoopWithCode0) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  RunningShell rs(true, nullptr, "", [](Shell& shell) {
    shell.on_setup([](Shell& s) { s.create_window(s.config().windows[0]); });
  });
  ASSERT_TRUE(wait_until([&] { return rs.shell().window_labels().size() == 1; }));
  auto xid = rs.runtime().block_on(rs.shell().xid("main"));
  ASSERT_TRUE(xid) << xid.error().message();
  EXPECT_NE(*xid, 0u);
  rs.shell().close("main");
  ASSERT_TRUE(wait_until([&] { return rs.ended(); }));
  EXPECT_EQ(rs.code(), 0);
}

}  // namespace
}  // namespace platform::shell
