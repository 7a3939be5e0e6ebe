// Pages in real web views: what they get back, what they are refused, and the plugins that need
// a desktop (keys, dialogs, clipboard, theme).
#include "page_session.hpp"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace platform::shell {
namespace {

namespace json = platform::json;
using testing::PageSession;
using testing::wait_until;

TEST(Page, RejectionsKeepTheirValueAndTheSecurityPolicyHolds) {
  // A loopback server the page must not reach: the policy allows no such connection.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(server, 0);
  // The port stays zero, so the system picks a free one at bind, and getsockname below reads back
  // which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here on the system completes connections by itself and queues them, so one made by the
  // page would still be there for the accept at the end.
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string js = R"JS(
const q = window.__QUORVINTA__;
(async () => {
  try { await q.invoke('reject_object'); } catch (e) { await q.emit('object', e); }
  try { await q.invoke('reject_null'); } catch (e) { await q.emit('null', { caught: true, value: e }); }
  await q.emit('inline', window.inlineRan === true);
  let fetched;
  try { await fetch('http://127.0.0.1:PORT/'); fetched = 'reached'; } catch (e) { fetched = 'refused'; }
  await q.emit('fetch', fetched);
  const asset = await fetch('data.txt');
  await q.emit('asset', (await asset.text()).length);
})();
)JS";
  // The port is known only after bind, so it is put into the script here. sin_port is in network
  // byte order, hence ntohs.
  js.replace(js.find("PORT"), 4, std::to_string(ntohs(addr.sin_port)));
  PageSession page({.app_js = js,
                    .events = {"object", "null", "inline", "fetch", "asset"},
                    .before_run = [](Shell& shell) {
                      // The page emits the caught value as it is, so the payload shows whether an
                      // object arrives as an object and not as its text.
                      shell.commands().add_inline("reject_object", [](Invocation& inv) {
                        json::Value e = json::Value::object();
                        e["code"] = 7;
                        e["message"] = "bad";
                        inv.resolver.reject(std::move(e));
                      });
                      // Rejects with a null value. The page wraps what it catches in an object
                      // with `caught`, so the payload proves that the catch ran even though the
                      // value is null.
                      shell.commands().add_inline("reject_null", [](Invocation& inv) { inv.resolver.reject({}); });
                    }});
  ASSERT_TRUE(page.ok()) << page.error();
  // The script awaits its steps one after another and emits "asset" last, so once that is heard
  // the other four can be checked without waiting. The value is the length of the text in
  // data.txt.
  ASSERT_EQ(page.wait_for("asset"), "100");
  EXPECT_EQ(page.heard("object"), std::vector<std::string>{"{\"code\":7,\"message\":\"bad\"}"});
  EXPECT_EQ(page.heard("null"), std::vector<std::string>{"{\"caught\":true,\"value\":null}"});
  EXPECT_EQ(page.heard("inline"), std::vector<std::string>{"false"});
  EXPECT_EQ(page.heard("fetch"), std::vector<std::string>{"\"refused\""});
  // The socket is non-blocking, so accept returns -1 at once when no connection is queued; on a
  // blocking socket a passing test would hang here.
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the page connected to the loopback server";
  ::close(server);
}

TEST(Page, AViewWithAnUnlistedLabelIsRefused) {
  // The child pages paint themselves green when refused with the shell's text, red otherwise;
  // the listed label's page may call and paints blue.
  constexpr const char* kChild = R"JS(
const paint = (c) => { document.documentElement.style.background = c; document.body.style.background = c; };
window.__QUORVINTA__.invoke('echo', {})
  .then(() => paint('rgb(0, 0, 255)'))
  .catch((e) => paint(typeof e === 'string' && e.startsWith('command echo not allowed in window ') ? 'rgb(0, 255, 0)' : 'rgb(255, 0, 0)'));
)JS";
  // The session is told not to create "main", because the set-up hook here creates it itself and
  // then adds the two child views.
  PageSession page({.child_js = kChild, .before_run = [](Shell& shell) {
                      shell.commands().add_inline("echo", [](Invocation& inv) { inv.resolver.resolve({}); });
                      shell.on_setup([](Shell& s) {
                        s.create_window(s.config().windows[0]);
                        s.create_child({.kind = ChildConfig::Kind::WebView, .label = "preview", .x = 10, .y = 10,
                                        .width = 100, .height = 100, .url = "child.html", .transparent = false});
                        s.create_child({.kind = ChildConfig::Kind::WebView, .label = "panel-probe", .x = 200, .y = 10,
                                        .width = 100, .height = 100, .url = "child.html", .transparent = false});
                      });
                    }, .create_main = false});
  ASSERT_TRUE(page.ok()) << page.error();
  // xid gives 0 when the shell has no id to return, so this waits until the window exists before
  // its pixels are read.
  ASSERT_TRUE(wait_until([&] { return page.xid("main") != 0; }));
  std::uint64_t main = page.xid("main");
  // Samples the middle of "preview", which spans 10 to 110 both ways. Green means its call was
  // refused with the expected text; red would mean some other error.
  ASSERT_TRUE(wait_until([&] { return page.x().pixel(main, 60, 60) == 0x00ff00u; }, std::chrono::seconds(60)))
      << std::hex << page.x().pixel(main, 60, 60).value_or(0);
  // Samples the middle of "panel-probe", which spans 200 to 300 across and 10 to 110 down. Blue
  // shows that the same page may call under a listed label, so the refusal above depends on the
  // label and not on the page.
  ASSERT_TRUE(wait_until([&] { return page.x().pixel(main, 250, 60) == 0x0000ffu; }, std::chrono::seconds(60)))
      << std::hex << page.x().pixel(main, 250, 60).value_or(0);
}

TEST(Page, ThemeFlipsPrefersColorScheme) {
  // No session bus: "system" falls back to the value the desktop had at the start (light).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvinta-test-bus", 1);
  PageSession page({.app_js = R"JS(
const q = window.__QUORVINTA__;
const mq = matchMedia('(prefers-color-scheme: dark)');
const report = () => q.emit('scheme', mq.matches ? 'dark' : 'light');
mq.addEventListener('change', report);
report();
)JS",
                    .events = {"scheme"}});
  ASSERT_TRUE(page.ok()) << page.error();
  // The page reports its scheme once on load and again on each change, so this dark report comes
  // before any set_theme call here.
  ASSERT_TRUE(page.wait_for_payload("scheme", "\"dark\"", std::chrono::seconds(60)));
  page.shell().set_theme(Theme::Light);
  ASSERT_TRUE(page.wait_for_payload("scheme", "\"light\""));
  page.shell().set_theme(Theme::Dark);
  // wait_for_payload searches everything heard so far and would be satisfied by the first "dark".
  // Looking at the last entry demands a new report; the list cannot be empty by now.
  ASSERT_TRUE(wait_until([&] { return page.heard("scheme").back() == "\"dark\""; }));
  // Coming from Dark, the return to System changes the media query and makes the page report.
  // Coming from Light, nothing would change and no report would follow.
  page.shell().set_theme(Theme::System);
  ASSERT_TRUE(wait_until([&] { return page.heard("scheme").back() == "\"light\""; }));
}

TEST(Page, ListedKeysAreDefaultPreventedCopyIsNot) {
  PageSession page({.app_js = R"JS(
const q = window.__QUORVINTA__;
window.addEventListener('keydown', (e) => {
  if (e.key === 'Control') return;
  q.emit('key', (e.ctrlKey ? 'Ctrl+' : '') + e.key + (e.defaultPrevented ? ' prevented' : ' passed'));
});
q.emit('ready', null);
)JS",
                    .events = {"ready", "key"}});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(page.wait_for("ready"));
  std::uint64_t main = page.xid("main");
  ASSERT_NE(main, 0u);
  auto type = [&](std::vector<std::string> keys) { page.x().type(main, keys); };
  // The window is mapped once it has an X id and the page runs; keys go to it from then on.
  ASSERT_TRUE(wait_until([&] {
    // Sent again on each round until the page reports a key, so F5 may be heard several times.
    // That is why the test later checks the first entry and not the whole list.
    type({"F5"});
    return !page.heard("key").empty();
  }, std::chrono::seconds(30)));
  type({"Control_L", "c"});
  type({"Control_L", "r"});
  type({"Control_L", "f"});
  // Ctrl+f is typed last and waited for first. The other chords are also looked up by payload, so
  // nothing depends on their position in the list.
  ASSERT_TRUE(page.wait_for_payload("key", "\"Ctrl+f prevented\"")) << ::testing::PrintToString(page.heard("key"));
  EXPECT_EQ(page.heard("key").front(), "\"F5 prevented\"");
  EXPECT_TRUE(page.wait_for_payload("key", "\"Ctrl+r prevented\""));
  EXPECT_TRUE(page.wait_for_payload("key", "\"Ctrl+c passed\""));
}

TEST(Page, FileChooserPickIsAnsweredAndRemembered) {
  testing::TempDir dir;
  auto file = dir.path / "clip.mov";
  std::ofstream(file) << "x";
  PageSession page({.app_js = R"JS(
const q = window.__QUORVINTA__;
q.invoke('plugin:dialog|open', { title: 'Pick a clip' }).then((p) => q.emit('picked', p), (e) => q.emit('picked', { error: e }));
)JS",
                    .events = {"picked"}});
  ASSERT_TRUE(page.ok()) << page.error();
  // Drives the chooser on the main thread as a user would: select the file, then accept.
  auto drive = [&]() -> bool {
    // GTK may be used only from the thread that runs its loop, so the whole step goes there as one
    // closure. An early round finds no chooser and gives false, and wait_until tries again.
    auto done = page.shell().main_thread().call_blocking([&] {
      GList* tops = gtk_window_list_toplevels();
      bool accepted = false;
      for (GList* t = tops; t != nullptr && !accepted; t = t->next) {
        // The list holds the shell's other top-level windows too, so anything that is not a file
        // chooser is skipped.
        if (!GTK_IS_FILE_CHOOSER_DIALOG(t->data)) continue;
        auto* chooser = GTK_FILE_CHOOSER(t->data);
        // The caller owns the returned name and must free it. It is null while nothing is
        // selected, which g_free accepts.
        char* current = gtk_file_chooser_get_filename(chooser);
        bool selected = current != nullptr && file == current;
        g_free(current);
        // Setting the file name takes effect later, not within this call. One round therefore asks
        // for the file and a later one finds it selected and accepts; accepting at once could
        // answer without the file.
        if (selected)
          gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_ACCEPT);
        else
          gtk_file_chooser_set_filename(chooser, file.c_str());
        // Ends the loop after the response. The list holds no references to its windows, and
        // answering a dialog may destroy it.
        accepted = selected;
      }
      // Frees only the list; the windows still belong to GTK.
      g_list_free(tops);
      return accepted;
    });
    return done && *done;
  };
  ASSERT_TRUE(wait_until(drive, std::chrono::seconds(60)));
  // Payloads are JSON text, so the path is dumped as a JSON string to get the same quotes and
  // escapes.
  ASSERT_EQ(page.wait_for("picked"), json::Value(file.string()).dump());
  EXPECT_TRUE(page.shell().user_picked(file.string()));
  // A neighbour in the same directory does not count as picked: choosing one file does not cover
  // its directory.
  EXPECT_FALSE(page.shell().user_picked((dir.path / "other.mov").string()));
}

TEST(Page, ClipboardTextReachesOtherClients) {
  PageSession page({.app_js = R"JS(
const q = window.__QUORVINTA__;
(async () => {
  await q.invoke('plugin:clipboard-manager|write_text', { text: 'copied from the page' });
  await q.emit('read', await q.invoke('plugin:clipboard-manager|read_text'));
})();
)JS",
                    .events = {"read"}});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page.wait_for("read"), "\"copied from the page\"");
  json::Value big = json::Value::object();
  // 2^20 + 1 = 1048577 characters, one past the 1 MiB limit named in the refusal.
  big["text"] = std::string((std::size_t{1} << 20) + 1, 'x');
  auto refused = page.running().runtime().block_on(page.shell().invoke("plugin:clipboard-manager|write_text", big));
  EXPECT_EQ(refused, (Reply{false, json::Value("clipboard text exceeds 1 MiB")}));
  // Reads the clipboard as a separate X client on the session's own display. The timeout stops
  // xclip from waiting for ever if nobody answers its request.
  std::string command = "DISPLAY=" + page.display() + " timeout 20 xclip -o -selection clipboard";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  // Still the page's text, so the refused write above did not touch the clipboard.
  EXPECT_EQ(out, "copied from the page");
}

}  // namespace
}  // namespace platform::shell
