// A start-up that fails is shown on the programme page: the program's own pages (Quorvinta/ui)
// in the main window of a run in this process, whose page host's helper is not where the
// start-up looks for it. The page's status, as the page itself reads it, reaches the test
// through the bridge: a small script beside the page emits it whenever it is asked.
#include <gtest/gtest.h>

#include "Quorvinta/testing/in_process.hpp"
#include "Quorvinta/testing/in_process_suite.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/gst/init.hpp"
#include "test_support.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using Quorvinta::testing::InProcessProgram;
using platform::shell::testing::wait_until;
using shared_lib::gst::testing::kSanitized;

constexpr int kStretch = kSanitized ? 5 : 1;
constexpr auto kStartLimit = 120s * kStretch;  // a fresh cache builds the media registry first
constexpr auto kStopLimit = 60s * kStretch;

// Reports the bar's status to the program, now and on every change; and again on each tick, so
// a report sent before the test listened is not the last.
constexpr const char* kProbe = R"JS(
(() => {
  const report = () => {
    const status = document.getElementById('status');
    window.__QUORVINTA__.emit('test-page-status',
        { text: status.textContent, failed: status.classList.contains('failed') }).catch(() => {});
  };
  new MutationObserver(report).observe(document.getElementById('status'),
      { childList: true, characterData: true, subtree: true, attributes: true });
  setInterval(report, 200);
  report();
})();
)JS";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The program's pages as it embeds them, with the probe loaded after the page's own script.
std::string pages_with_probe() {
  const std::filesystem::path ui = QUORVINTA_UI_DIR;
  std::string index = read_file(ui / "index.html");
  const std::string page_script = R"(<script src="app.js" defer></script>)";
  const auto at = index.find(page_script);
  if (at == std::string::npos) return {};
  index.insert(at + page_script.size(), R"(<script src="probe.js" defer></script>)");
  return platform::shell::pack_assets({
      {"index.html", "text/html", index},
      {"app.js", "text/javascript", read_file(ui / "app.js")},
      {"style.css", "text/css", read_file(ui / "style.css")},
      {"probe.js", "text/javascript", kProbe},
  });
}

struct PageStatus {
  std::string text;
  bool failed = false;
};

class StartUpFailure : public Quorvinta::testing::InProcessSuite {
 protected:
  static void SetUpTestSuite() { prepare_process(QUORVINTA_TEST_HOME); }

  std::optional<PageStatus> last_status() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  platform::shell::testing::Xvfb x_{1, "1920x1080x24"};
  platform::shell::testing::TempDir root_;
  std::mutex mutex_;
  std::optional<PageStatus> last_;
};

TEST_F(StartUpFailure, ThePageShowsTheProgramsErrorText) {
  ASSERT_TRUE(x_.ok()) << x_.error();
  const std::string pages = pages_with_probe();
  ASSERT_FALSE(pages.empty()) << "the page's index no longer loads app.js as the probe expects";
  const std::string helper = (root_.path / "no-helper-here").string();

  Quorvinta::testing::InProcessOptions options;
  options.root = root_.path;
  options.media_dir = media_dir();
  options.assets = pages;
  options.helper_path = helper;
  InProcessProgram program(std::move(options));
  program.shell().listen("test-page-status", [this](const platform::shell::Event& event) {
    auto payload = json::Value::parse(*event.payload);
    if (!payload || !payload->is_object()) return;
    const auto* text = payload->find("text");
    const auto* failed = payload->find("failed");
    if (text == nullptr || !text->is_string() || failed == nullptr || !failed->is_bool()) return;
    std::lock_guard lock(mutex_);
    last_ = PageStatus{text->as_string(), failed->as_bool()};
  });

  // The page is up and waiting for the state.
  ASSERT_TRUE(wait_until([&] { return last_status().has_value(); }, kStartLimit)) << "the page never reported";
  // Then it shows the start-up's failure as the program wrote it, and stops waiting.
  ASSERT_TRUE(wait_until([&] { return last_status()->failed; }, kStartLimit))
      << "the page still shows: " << last_status()->text;
  EXPECT_EQ(last_status()->text, "Subprocess binary not found at path: " + helper);
  EXPECT_EQ(program.shell().state<Quorvinta::app::AppState>(), nullptr);

  EXPECT_TRUE(program.stop(kStopLimit)) << "the run did not end";
}

}  // namespace
