// Headless Chromium as the web page a controller server must keep out: a page served from
// 127.0.0.1 and a file:// page open the controller's websocket and ask for select_scene. Their
// Origin is not listed, so the upgrade is refused and no action runs; once the page's origin is
// listed, the same page has its select_scene run and reads the answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "platform/shell/testing/chromium.hpp"

using namespace controller_testing;
namespace pt = platform::shell::testing;

namespace {

// What the page reported through the page server, and the actions that reached the server.
class Reports {
 public:
  std::string handle(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& page) {
    if (method == "GET" && target == "/") return page;
    if (method != "POST" || (target != "/reply" && target != "/closed")) return {};
    {
      std::lock_guard lock(mutex_);
      (target == "/reply" ? reply_ : closed_) = body;
    }
    changed_.notify_all();
    return "{}";
  }
  ctl::ActionHandler actions() {
    return [this](rec::ControllerRequest request) -> asio::awaitable<rec::ControllerResponse> {
      {
        std::lock_guard lock(mutex_);
        actions_.push_back(request.action + " " + (request.params ? request.params->dump() : ""));
      }
      co_return rec::ControllerResponse{"success", request.action, std::nullopt};
    };
  }
  // Until the page saw its socket close; false at the deadline.
  bool wait_closed(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !closed_.empty(); });
  }
  std::string reply() {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  std::string closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::string> actions_seen() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string reply_, closed_;
  std::vector<std::string> actions_;
};

// The page: one select_scene over the controller's socket; the answer and the close code go
// back to the page server.
std::string page(std::uint16_t controller_port, std::uint16_t page_port) {
  return R"(<!doctype html><html><body><script>
const report = (what, text) =>
  fetch('http://127.0.0.1:)" + std::to_string(page_port) + R"(/' + what, {method: 'POST', mode: 'no-cors', body: text});
const ws = new WebSocket('ws://127.0.0.1:)" + std::to_string(controller_port) + R"(/');
ws.onopen = () => ws.send(JSON.stringify({action: 'select_scene', params: {scene_id: 'scene-2'}}));
ws.onmessage = e => report('reply', e.data).then(() => ws.close(1000));
ws.onclose = e => report('closed', String(e.code));
</script></body></html>)";
}

}  // namespace

TEST(ControllerBrowser, AWebPageIsRefusedUntilItsOriginIsListed) {
  ASSERT_TRUE(std::filesystem::exists(pt::kChromium))
      << pt::kChromium << " is missing: scripts/install-deps installs the chromium package";
  struct Case {
    const char* what;
    bool from_file;
    bool listed;
  };
  for (const Case& c : {Case{"a page on 127.0.0.1", false, false}, Case{"a file:// page", true, false},
                        Case{"a page of a listed origin", false, true}}) {
    SCOPED_TRACE(c.what);
    LogLines logs;
    Reports reports;
    std::string text;
    pt::PageServer pages([&](const auto& m, const auto& t, const auto& b) { return reports.handle(m, t, b, text); });
    ASSERT_NE(pages.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());
    Server server(ctl::ControllerAccess{std::nullopt, c.listed ? std::vector<std::string>{origin}
                                                               : std::vector<std::string>{}},
                  Server::short_limits(), reports.actions());
    ASSERT_TRUE(server.server);
    text = page(server.port(), pages.port());
    std::string url = pages.url();
    const auto file = std::filesystem::temp_directory_path() / ("qv-controller-page-" + std::to_string(getpid()) + ".html");
    if (c.from_file) {
      std::ofstream(file) << text;
      url = "file://" + file.string();
    }
    pt::HeadlessChromium chromium;
    ASSERT_TRUE(chromium.start(url));

    if (c.listed) {
      ASSERT_TRUE(reports.wait_closed()) << chromium.log_tail();
      EXPECT_EQ(reports.reply(), reply("success", "select_scene"));
      EXPECT_EQ(reports.closed(), "1000");
      EXPECT_EQ(reports.actions_seen(), std::vector<std::string>{R"(select_scene {"scene_id":"scene-2"})"});
    } else {
      ASSERT_TRUE(wait_until([&] { return logs.count("origin not allowed") == 1; }, 60s))
          << logs.all() << chromium.log_tail();
      const std::string expected_origin = c.from_file ? "null" : origin;
      EXPECT_EQ(logs.count("from origin \"" + expected_origin + "\""), 1) << logs.all();
      EXPECT_TRUE(reports.actions_seen().empty());
      // The page saw its socket fail, never an answer.
      ASSERT_TRUE(reports.wait_closed()) << chromium.log_tail();
      EXPECT_EQ(reports.closed(), "1006");
      EXPECT_EQ(reports.reply(), "");
    }
    chromium.stop();
    std::filesystem::remove(file);
  }
}
