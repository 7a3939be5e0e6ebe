// Reading edit records straight from their text gives what reading the parsed content gives;
// only syntax errors (and errors of the tag) carry a position.
#include <gtest/gtest.h>

#include "shared_lib/studio/state_change.hpp"
#include "state_change_samples.hpp"

namespace shared_lib::studio {
namespace {

namespace pj = platform::json;

TEST(EditRecordText, SameResultsAsFromContent) {
  for (const auto& g : edit_samples::one_of_each()) {
    auto r = pj::from_text<StateChange>(g.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, g.change);
  }
  auto bad = pj::from_text<StateChange>(R"({"type":"setNodeAlpha","id":"n","key":"k"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `alpha`");
  auto syntax = pj::from_text<StateChange>(R"({"type":"removeNode","id":"n",})");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find(" at line 1 column "), std::string::npos)
      << syntax.error().message();
  auto trailing = pj::from_text<StateChange>(R"({"type":"removeNode","id":"n"} x)");
  EXPECT_FALSE(trailing);
}

}  // namespace
}  // namespace shared_lib::studio
