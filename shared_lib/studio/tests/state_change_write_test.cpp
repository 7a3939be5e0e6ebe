// Writing edit records: the exact text of every operation, and reading it back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/json/testing.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "state_change_samples.hpp"

namespace shared_lib::studio {
namespace {

namespace pj = platform::json;
using edit_samples::Golden;

// Read-backs made with this helper go through read_content rather than from_text. A failed read
// comes back inside the Result, so callers assert success before they dereference it.
pj::Result<StateChange> read_text(std::string_view text) {
  return pj::testing::read_content<StateChange>(text);
}

TEST(EditRecordWrite, OneOfEachOperationInOrder) {
  auto goldens = edit_samples::one_of_each();
  ASSERT_EQ(goldens.size(), StateChange::kOperationCount);
  for (std::size_t i = 0; i < goldens.size(); ++i) {
    const Golden& g = goldens[i];
    // The operation index must equal the sample's position, so an operation added in the middle
    // needs its sample at the same place in the list.
    EXPECT_EQ(g.change.index(), i);
    EXPECT_EQ(pj::to_text(g.change), g.text) << g.change.name();
  }
}

TEST(EditRecordWrite, OptionalAndNestedShapes) {
  for (const Golden& g : edit_samples::filled_variants())
    EXPECT_EQ(pj::to_text(g.change), g.text) << g.change.name();
}

TEST(EditRecordWrite, TagsAndNamesFollowTheOperationOrder) {
  auto goldens = edit_samples::one_of_each();
  std::set<std::string_view> tags;
  for (const Golden& g : goldens) {
    tags.insert(g.change.tag());
    // The text before the tag is 9 characters long, then come the tag and its closing quote: for
    // setNodeAlpha, 9 + 12 + 1 = 22. Taking the quote in makes a tag that is only the start of the
    // written one fail.
    EXPECT_EQ(g.text.substr(0, 9 + g.change.tag().size() + 1),
              std::string(R"({"type":")") + std::string(g.change.tag()) + "\"");
  }
  // A set drops duplicates, so a full count means that no two operations share a tag.
  EXPECT_EQ(tags.size(), StateChange::kOperationCount);
  // Positions count from 0; adding or removing an operation before this one moves it away from 33.
  EXPECT_EQ(goldens[33].change.name(), "SetNodeAlpha");
  EXPECT_EQ(goldens[33].change.tag(), "setNodeAlpha");
}

TEST(EditRecordWrite, RoundTripOfEveryOperation) {
  auto all = edit_samples::one_of_each();
  for (auto& g : edit_samples::filled_variants()) all.push_back(std::move(g));
  for (const Golden& g : all) {
    std::string text = pj::to_text(g.change);
    auto back = read_text(text);
    ASSERT_TRUE(back) << g.change.name() << ": " << back.error().message();
    EXPECT_EQ(*back, g.change) << text;
    // The value writer gives the same record (keys sorted, read back from the value tree).
    auto from_value = pj::from_value<StateChange>(pj::to_value(g.change));
    ASSERT_TRUE(from_value) << g.change.name() << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, g.change) << text;
  }
}

TEST(EditRecordWrite, RoundTripOfLargerGraphs) {
  SourceGraph g = edit_samples::one_node_graph();
  for (int i = 0; i < 20; ++i) {
    Node n = edit_samples::sample_node();
    // Ids run from n2 to n21. emplace keeps the entry already there when a key repeats, so a
    // clashing id would quietly leave the graph smaller.
    n.id = "n" + std::to_string(i + 2);
    n.graphics = GraphicsNodeData{};
    // Thirds such as 1/3 have no exact binary form, so the equality at the end holds only if the
    // written digits lead back to the very same float.
    n.graphics->x = static_cast<float>(i) / 3.0f;
    n.graphics->effects.push_back(BlurEffect{1.5f * static_cast<float>(i), i % 2 == 0});
    g.nodes.emplace(n.id, n);
    g.sources.emplace("t" + std::to_string(i), Source{TextSource{"t" + std::to_string(i),
                                                                 "k",
                                                                 "T",
                                                                 "hello",
                                                                 FontQuery{},
                                                                 12.25f,
                                                                 {1, 1, 1, 1},
                                                                 10,
                                                                 20}});
  }
  StateChange change = StateChange::AddSubgraph{g, LayoutChange{"l", "k", LayoutName::Group}};
  auto back = read_text(pj::to_text(change));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, change);
}

TEST(EditRecordWrite, FloatsThatAreNotFiniteAreWrittenAsNullAndRefused) {
  // NaN is unequal even to itself, so comparing records could not prove a round trip. The test
  // fixes the text and the refusal instead: such a record can be written but not read back.
  StateChange alpha = StateChange::SetNodeAlpha{"n1", "k", std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(pj::to_text(alpha), R"({"type":"setNodeAlpha","id":"n1","key":"k","alpha":null})");
  auto back = read_text(pj::to_text(alpha));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "invalid type: null, expected f32");

  StateChange volume =
      StateChange::SetAudioVolume{"m", "k", -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(pj::to_text(volume), R"({"type":"setAudioVolume","id":"m","key":"k","volume":null})");
  EXPECT_FALSE(read_text(pj::to_text(volume)));
}

TEST(EditRecordWrite, FloatsKeepTheirWidth) {
  // Shortest digits of the 32-bit value, not of its 64-bit widening.
  StateChange t = StateChange::SetNodeTransform{"n", "k", 0.1f, 1e-7f, 1e13f, 16777217.0f, -0.0f};
  std::string text = pj::to_text(t);
  EXPECT_EQ(text, R"({"type":"setNodeTransform","id":"n","key":"k","x":0.1,"y":1e-7,)"
                  R"("rotation":1e13,"scaleX":16777216.0,"scaleY":-0.0})");
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error().message();
  // Floats treat -0.0 and 0.0 as equal, so a lost sign would pass here; the exact text above is
  // what catches it.
  EXPECT_EQ(*back, t);
}

// The largest finite 32-bit float is written as 3.4028235e38, whose 64-bit value lies just above
// it; the reader must round it back to the float, not refuse it as out of range.
TEST(EditRecordWrite, LargestFloatReadsBack) {
  const float max = std::numeric_limits<float>::max();
  StateChange t = StateChange::SetNodeTransform{"n", "k", max, -max, 0, 1, 1};
  std::string text = pj::to_text(t);
  EXPECT_EQ(text, R"({"type":"setNodeTransform","id":"n","key":"k","x":3.4028235e38,)"
                  R"("y":-3.4028235e38,"rotation":0.0,"scaleX":1.0,"scaleY":1.0})");
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace shared_lib::studio
