// Reading the managed pages' messages: every variant in both forms, and the exact errors.
#include "shared_lib/windowing/events.hpp"

#include <gtest/gtest.h>

namespace shared_lib::windowing {
namespace {

std::string outcome(std::string_view text) {
  auto r = ManagedWindowEvent::deserialize(text);
  return r ? "ok" : r.error().message();
}

constexpr const char* kRect = R"({"x":1.5,"y":-2,"width":3,"height":4,"top":5,"right":6,"bottom":7,"left":8})";

TEST(ManagedWindowEvents, ReadsEveryVariant) {
  std::string rect = kRect;
  DomRect want{1.5, -2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::string text;
    ManagedWindowEvent event;
    std::int64_t index;
  };
  const Case cases[] = {
      {R"({"type":"gpu","resourceId":"r1","transform":)" + rect + R"(,"index":4,"visible":true})",
       {GpuSurfaceEvent{"r1", want, 4, true}}, 4},
      {R"({"type":"gpuDestroy","resourceId":"r1"})" "\n\t ", {GpuDestroyEvent{"r1"}}, -1},
      {R"({"type":"gpuReady","resourceId":"r2"})", {GpuReadyEvent{"r2"}}, -1},
      {R"({"type":"ready","transform":)" + rect + R"(,"index":2})", {ReadyEvent{want, 2}}, 2},
      {R"({"type":"scroll","deltaX":-3,"deltaY":2147483647,"index":9})", {ScrollEvent{-3, 2147483647, 9}}, 9},
      {R"({"type":"transform","transform":)" + rect + R"(,"index":0})", {WindowTransformEvent{want, 0}}, 0},
      {R"({"type":"hide","index":3})", {HideEvent{3}}, 3},
      {R"({"index":3,"extra":true,"type":"hide"})", {HideEvent{3}}, 3},
      {R"(["show","abc",7])", {ShowEvent{"abc", 7}}, 7},
      {R"({"type":"show","wodalId":"w","index":-5})", {ShowEvent{"w", -5}}, -5},
      {R"({"type":"webviewReady"})", {WebviewReady{}}, -1},
      {R"({"type":"webviewReady","index":4})", {WebviewReady{}}, -1},
      {R"(["webviewReady"])", {WebviewReady{}}, -1},
  };
  for (const auto& c : cases) {
    auto r = ManagedWindowEvent::deserialize(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.event) << c.text;
    EXPECT_EQ(r->index(), c.index) << c.text;
  }
}

TEST(ManagedWindowEvents, RefusesWithExactErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["show","abc"])", "invalid length 1, expected struct ShowEvent with 2 elements"},
      {R"(["hide"])", "invalid length 0, expected struct HideEvent with 1 element"},
      {R"({"type":"hide","index":1,"index":2})", "duplicate field `index`"},
      {R"({"type":"hide","type":"hide","index":1})", "duplicate field `type` at line 1 column 21"},
      {R"({"index":1})", "missing field `type` at line 1 column 11"},
      {R"({"type":"gpu","resourceId":"r","transform":{"x":0,"y":0,"width":0,"height":0,"top":0,"right":0,"bottom":0,"left":0},"index":1})",
       "missing field `visible`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ManagedWindowEvent at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;
  // Refused without pinning the reader's own wording.
  for (const char* text : {R"({"type":"Gpu","resourceId":"r"})", R"({"type":"hide","index":9223372036854775808})",
                           R"({"type":"hide","index":1.0})", R"({"type":"scroll","deltaX":2.5,"deltaY":0,"index":1})",
                           R"({"type":"scroll","deltaX":2147483648,"deltaY":0,"index":1})",
                           R"(["webviewReady",4])", R"({"type":"gpuDestroy","resourceId":"r1"} x)",
                           R"({"type":"gpu","resourceId":"r","transform":{"x":0,"y":0,"width":0,"height":0,"top":0,"right":0,"bottom":0,"left":0},"index":1,"visible":1})"})
    EXPECT_NE(outcome(text), "ok") << text;
  EXPECT_NE(outcome(R"({"type":"Gpu"})").find("unknown variant `Gpu`"), std::string::npos) << outcome(R"({"type":"Gpu"})");
}

TEST(ManagedWindowEvents, RefusesOversizedMessages) {
  std::string big = R"({"type":"show","wodalId":")" + std::string(70 * 1024, 'a') + R"(","index":1})";
  EXPECT_NE(outcome(big), "ok");
}

}  // namespace
}  // namespace shared_lib::windowing
