// Managed windows on a real shell under a private X server: creation, placement from the UI's
// messages, the order rule and the visibility messages.
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/windowing/gpu_window.hpp"
#include "shared_lib/windowing/window.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace shared_lib::windowing {
namespace {

using platform::shell::testing::RunningShell;
using platform::shell::testing::wait_until;

constexpr const char* kRect = R"({"x":X,"y":Y,"width":W,"height":H,"top":0,"right":0,"bottom":0,"left":0})";

std::string rect(double x, double y, double w, double h) {
  std::string r = kRect;
  auto put = [&](const char* key, double v) {
    auto at = r.find(key);
    std::string text = std::to_string(v);
    r.replace(at, 1, text);
  };
  put("X", x);
  put("Y", y);
  put("W", w);
  put("H", h);
  return r;
}

class ManagedWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    shell_ = std::make_unique<RunningShell>(true, nullptr, "", [this](platform::shell::Shell& shell) {
      for (const char* name : {"wodal-outbound-event", "gpu-outbound-event"})
        shell.listen(name, [this, name](const platform::shell::Event& e) {
          std::lock_guard lock(mutex_);
          heard_.push_back(std::string(name) + " " + *e.payload);
        });
      shell.on_setup([](platform::shell::Shell& s) { s.create_window(s.config().windows[0]); });
    });
    ASSERT_TRUE(wait_until([&] { return shell().window_labels().size() == 1; }));
  }
  void TearDown() override { shell_.reset(); }

  platform::shell::Shell& shell() { return shell_->shell(); }

  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  bool heard_count(std::size_t n) {
    return wait_until([&] { return heard().size() >= n; });
  }
  std::optional<platform::shell::Geometry> bounds(const std::string& label) {
    auto p = shell().child_placement_blocking(label);
    if (!p) return std::nullopt;
    return p->bounds;
  }
  bool placed_at(const std::string& label, platform::shell::Geometry want) {
    return wait_until([&] { return bounds(label) == want; });
  }
  Result<ManagedWindow> create(std::string label, std::string url = "child.html",
                               std::optional<ShellWindow> parent = std::nullopt) {
    return window::create_managed_window(shell(), std::move(parent), {std::move(label), std::move(url), false, false, false},
                                         platform::shell::Theme::Dark, GpuContext{});
  }
  void from_main(const std::string& name, const std::string& payload) {
    ASSERT_TRUE(shell().emit_from("main", name, payload));
  }
  void from_wodal(const std::string& label, const std::string& payload) {
    ASSERT_TRUE(shell().emit_from("wodal-" + label, "wodal-inbound-event", payload));
  }

  platform::shell::testing::Xvfb x_;
  std::unique_ptr<RunningShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(ManagedWindows, CreationMakesTwoChildrenOutOfSightThenTheUiPlacesThem) {
  auto made = create("abc");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->container.label, "window-abc-ui");
  EXPECT_EQ(made->webview_window.label, "wodal-abc");
  EXPECT_EQ(made->parent.label, "main");
  EXPECT_TRUE(std::regex_match(made->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto container = shell().child_placement_blocking("window-abc-ui");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->parent, "main");
  EXPECT_TRUE(placed_at("window-abc-ui", {-2, -2, 3, 3}));
  auto view = shell().child_placement_blocking("wodal-abc");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->parent, "window-abc-ui");

  // The UI reports the placeholder: the container covers it, the page fits the container.
  from_main(made->id, R"({"type":"ready","index":1,"transform":)" + rect(10.9, 20, 300, 200) + "}");
  EXPECT_TRUE(placed_at("window-abc-ui", {10, 20, 300, 200}));
  EXPECT_TRUE(wait_until([&] {
    auto b = bounds("wodal-abc");
    return b && b->width == 296 && b->height == 197;
  }));

  // The same event name from the wodal's own page is not the UI's: ignored, and it does not
  // move the order on (index 2 from the UI is still accepted after it).
  from_wodal("abc", "{}");
  ASSERT_TRUE(shell().emit_from("wodal-abc", made->id, R"({"type":"transform","index":5,"transform":)" + rect(50, 60, 10, 10) + "}"));
  from_main(made->id, R"({"type":"transform","index":2,"transform":)" + rect(70, 80, 100, 50) + "}");
  EXPECT_TRUE(placed_at("window-abc-ui", {70, 80, 100, 50}));
  // Out of order, then NaN and a size below 1.
  from_main(made->id, R"({"type":"transform","index":2,"transform":)" + rect(1, 1, 1, 1) + "}");
  from_main(made->id, R"({"type":"transform","index":3,"transform":{"x":-0.5,"y":7,"width":0,"height":-4,"top":0,"right":0,"bottom":0,"left":0}})");
  EXPECT_TRUE(placed_at("window-abc-ui", {0, 7, 1, 1}));
}

TEST_F(ManagedWindows, RefusedRequestsLeaveNothingBehind) {
  for (const char* url : {"https://example.invalid/x.html", "../child.html", "/child.html"}) {
    auto bad = create("bad", url);
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().inner().message, "Invalid managed window url");
  }
  auto orphan = create("orphan", "child.html", ShellWindow{&shell(), "no-such-window"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().inner().message, "Failed to get parent window handle");
  for (const char* label : {"window-bad-ui", "wodal-bad", "window-orphan-ui", "wodal-orphan"})
    EXPECT_FALSE(shell().child_placement_blocking(label)) << label;
  // The label stays usable.
  auto good = create("bad");
  EXPECT_TRUE(good) << good.error().to_string();
}

TEST_F(ManagedWindows, VisibilityMessagesFollowBothChannelsInOrder) {
  auto made = create("v");
  ASSERT_TRUE(made) << made.error().to_string();
  const std::string show = R"(wodal-outbound-event {"wodalId":"w1","visible":true})";
  const std::string hide = R"(wodal-outbound-event {"visible":false})";

  from_wodal("v", R"({"type":"webviewReady"})");  // nothing shown yet: hides
  ASSERT_TRUE(heard_count(1));
  from_main(made->id, R"({"type":"show","wodalId":"w1","index":0})");   // index 0 is not after 0
  from_main(made->id, R"({"type":"show","wodalId":"w1","index":1})");
  ASSERT_TRUE(heard_count(2));
  from_main(made->id, R"({"type":"hide","index":1})");                  // repeated index
  from_main(made->id, "not json");
  from_main(made->id, R"({"type":"scroll","deltaX":1,"deltaY":2,"index":2})");  // only advances the order
  from_main(made->id, R"({"type":"hide","index":2})");                  // so this one is late
  from_wodal("v", R"({"type":"webviewReady"})");                        // re-applies the recorded show
  ASSERT_TRUE(heard_count(3));
  from_wodal("v", R"({"type":"hide","index":1})");                      // its own order starts over
  from_wodal("v", R"({"type":"webviewReady"})");
  ASSERT_TRUE(heard_count(5));
  // A failed GPU window still answers gpuReady, with the error; gpuDestroy of an unknown id is
  // quiet and resets the order, so index 0 passes afterwards.
  from_wodal("v", R"({"type":"gpu","resourceId":"r1","index":-1,"visible":true,"transform":)" + rect(0, 0, 20, 20) + "}");
  ASSERT_TRUE(heard_count(6));
  from_wodal("v", R"({"type":"gpuDestroy","resourceId":"nobody"})");
  from_wodal("v", R"({"type":"show","wodalId":"w1","index":0})");
  ASSERT_TRUE(heard_count(7));
  auto all = heard();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], hide);
  EXPECT_EQ(all[1], show);
  EXPECT_EQ(all[2], show);
  EXPECT_EQ(all[3], hide);
  EXPECT_EQ(all[4], hide);
  EXPECT_EQ(all[5].rfind(R"(gpu-outbound-event {"type":"gpuReady","resourceId":"r1","error":")", 0), 0u) << all[5];
  EXPECT_EQ(all[6], show);
  EXPECT_FALSE(shell().child_placement_blocking("window-gpu_window-r1")) << "the failed window was closed";
}

}  // namespace
}  // namespace shared_lib::windowing
