/*
 * Runs a whole shell and checks the ways a call can reach a command: from a page through the
 * script bridge, and from text handed to the shell. Handlers store what they hear in a map under a
 * mutex, and the test body polls that map until the expected entries are there. The refusal of
 * repeated keys is checked by one table of cases and one command, used by both routes, so the two
 * must give identical replies. The last test follows the end of the loop when its window closes.
 */
#include "platform/json/json.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::shell {
namespace {

// A record argument as the commands have them.
struct FileRequest {
  std::string filename;
  std::string path;
};
// Only the path may be left out: {"filename":"a"} is a complete record, which the cases with
// repeated arguments rely on, since they give no path.
constexpr auto json_description(platform::json::type_tag<FileRequest>) {
  using namespace platform::json::describe;
  return record<FileRequest>("FileRequest", field("filename", &FileRequest::filename),
                             field("path", &FileRequest::path).defaulted());
}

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
  // Both outlive the shell declared after them, whose handlers write to the map through
  // references.
  std::mutex m;
  std::map<std::string, std::string> heard;
  RunningShell rs(true, nullptr, kPage, [&](Shell& shell) {
    // The body must hold a parsed JSON value: std::get throws for a body of another kind.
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
  // The page emits "ready" at the end of its promise chain, after the promises of the earlier
  // emits have settled, so the other two answers can be checked without waiting again. Had "echo"
  // itself failed, the same catch would have reported it as "rejected" and the text below would
  // not match.
  ASSERT_TRUE(wait_until([&] { return has("ready"); }, std::chrono::seconds(60)));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(heard["echoed"], "{\"v\":41}");
    EXPECT_EQ(heard["rejected"], "\"command missing_command not found\"");
  }
  // The ping is sent anew on each poll, until one is answered. Repeats do no harm, as each pong
  // overwrites the same entry with the same payload.
  ASSERT_TRUE(wait_until([&] {
    (void)rs.shell().emit("ping", "{\"n\":1}");
    return has("pong");
  }, std::chrono::seconds(30)));
  std::lock_guard lock(m);
  EXPECT_EQ(heard["pong"], "{\"n\":1}");
}

// The arguments of a call as its text gave them, a key given twice included: the reader refuses
// the repeat, on every path by which a call's text reaches it.
struct SentCase {
  const char* name;
  const char* args;  // the "args" text
  Reply expected;
};

// Built once and shared: the page's script is generated from this table, and its answers are
// matched by index, so the order must not change between the calls.
const std::vector<SentCase>& sent_cases() {
  static const std::vector<SentCase> cases = {
      {"one copy of each key", R"({"request":{"filename":"a","path":"p"}})", Reply{true, json::Value("a")}},
      {"a key of a record twice", R"({"request":{"filename":"a","filename":"b"}})",
       Reply{false, json::Value("invalid args `request` for command `take_request`: duplicate field `filename`")}},
      {"a key of a nested record twice, apart", R"({"request":{"filename":"a","path":"p","filename":"b"}})",
       Reply{false, json::Value("invalid args `request` for command `take_request`: duplicate field `filename`")}},
      {"an argument twice", R"({"request":{"filename":"a"},"request":{"filename":"b"}})",
       Reply{false, json::Value("invalid args `request` for command `take_request`: duplicate field `request`")}},
      {"an optional argument twice", R"({"request":{"filename":"a"},"note":null,"note":"x"})",
       Reply{false, json::Value("invalid args `note` for command `take_request`: duplicate field `note`")}},
  };
  return cases;
}

// The arguments are read in order, so a bad "request" is reported before "note" is looked at. A
// missing note is no error: the first case gives none and must succeed. The reply is the filename
// alone, which shows which copy was read if a repeat ever got through.
void add_take_request(Shell& shell) {
  shell.commands().add_inline("take_request", [](Invocation& inv) {
    auto request = inv.argument<FileRequest>("request");
    if (!request) {
      inv.resolver.reject(json::Value(request.error().message()));
      return;
    }
    auto note = inv.optional_argument<std::string>("note");
    if (!note) {
      inv.resolver.reject(json::Value(note.error().message()));
      return;
    }
    inv.resolver.resolve(json::Value(request->filename));
  });
}

// The page posts each call's text to the bridge as it stands (a page's object cannot hold a key
// twice, its text can) and emits the answer as it came.
std::string raw_calls_page() {
  std::string page = "const q = window.__QUORVINTA__;\nconst calls = [\n";
  for (const auto& c : sent_cases()) {
    // The arguments are pasted in as text, because building them as a JSON value could lose the
    // repeated key. Dumping the whole call as a JSON string then quotes and escapes it into a
    // literal the script can hold.
    std::string text = std::string(R"({"cmd":"take_request","args":)") + c.args + "}";
    page += "  " + json::Value(text).dump() + ",\n";
  }
  page += R"JS(];
(async () => {
  for (let i = 0; i < calls.length; i++) {
    const text = await window.webkit.messageHandlers.quorvinta.postMessage(calls[i]);
    await q.emit('answer', { i, reply: JSON.parse(text) });
  }
})();
)JS";
  return page;
}

TEST(Window, AKeyGivenTwiceIsRefusedOnThePagesBridge) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  std::mutex m;
  std::map<std::uint64_t, Reply> answers;
  RunningShell rs(true, nullptr, raw_calls_page(), [&](Shell& shell) {
    add_take_request(shell);
    shell.listen("answer", [&](const Event& e) {
      auto v = json::Value::parse(*e.payload);
      // An answer without its index or reply is skipped, so it shows up as a timeout of the wait
      // below and not as a null dereference here.
      if (!v || !v->find("i") || !v->find("reply")) return;
      const json::Value& reply = *v->find("reply");
      std::lock_guard lock(m);
      answers[v->find("i")->as_u64()] = Reply{reply.find("ok") && reply.find("ok")->as_bool(),
                                             reply.find("value") ? *reply.find("value") : json::Value()};
    });
    shell.on_setup([](Shell& s) { s.create_window(s.config().windows[0]); });
  });
  // The map is keyed by the case's index, so its size counts distinct cases answered; a second
  // answer to one case would not end the wait early.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(m);
        return answers.size() == sent_cases().size();
      },
      std::chrono::seconds(60)));
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < sent_cases().size(); ++i)
    EXPECT_EQ(answers[i], sent_cases()[i].expected) << sent_cases()[i].name;
}

TEST(Window, AKeyGivenTwiceIsRefusedInAnInvocationFromText) {
  // This route needs no page, so the test starts no X server.
  RunningShell rs(false, nullptr, "", add_take_request);
  for (const auto& c : sent_cases())
    EXPECT_EQ(rs.runtime().block_on(rs.shell().invoke_text("take_request", c.args)), c.expected) << c.name;
  // Text that is no JSON is refused with the parser's error.
  auto bad = rs.runtime().block_on(rs.shell().invoke_text("take_request", R"({"request":)"));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string());
}

TEST(Window, ClosingTheLastWindowEndsTheLoopWithCode0) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  RunningShell rs(true, nullptr, "", [](Shell& shell) {
    shell.on_setup([](Shell& s) { s.create_window(s.config().windows[0]); });
  });
  // The window is made in the setup handler, on the shell's side, so its label has to appear
  // before its X window can be asked for.
  ASSERT_TRUE(wait_until([&] { return rs.shell().window_labels().size() == 1; }));
  auto xid = rs.runtime().block_on(rs.shell().xid("main"));
  ASSERT_TRUE(xid) << xid.error().message();
  EXPECT_NE(*xid, 0u);
  rs.shell().close("main");
  // Nothing asks the shell to quit: closing its one window must be enough to end the loop.
  ASSERT_TRUE(wait_until([&] { return rs.ended(); }));
  EXPECT_EQ(rs.code(), 0);
}

}  // namespace
}  // namespace platform::shell
