// The text commands against the real compositor message handler on llvmpipe with the test fonts:
// the stored size is the compositor's own measurement, a family it has resolves, one it lacks
// and a stored size of zero are refused. The handler serves the commands' queue from the test
// thread, as the compositor loop would between frames, over the harness's own document.
#include <gtest/gtest.h>

#include <chrono>

#include "../../../../graphics_engine/tests/message_fixture.hpp"
#include "source_property_cases.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace gm = graphics_engine::message;
using platform::shell::Reply;

class TextOnTheCompositor : public graphics_engine::testing::AssetMessagesTest {
 protected:
  void SetUp() override {
    AssetMessagesTest::SetUp();
    if (HasFatalFailure()) return;
    HarnessOptions options;
    options.document = sl::StudioState::new_default();
    sl::TextSource t;
    t.id = "t1", t.key = "k", t.name = "Title", t.text = "hello", t.font_size = 40;
    t.font_query = sl::FontQuery{"Inter"}, t.font_color = {1, 1, 1, 1}, t.width = 1, t.height = 1;
    put(options.document, sl::Source{t});
    sl::TextSource zero = t;
    zero.id = "t0", zero.font_size = 0;
    put(options.document, sl::Source{zero});
    harness_.emplace(std::move(options));
    // The compositor reads the commands' document.
    main().studio = harness_->context()->studio;
    harness_->context()->graphics = std::make_shared<graphics_engine::GraphicsSender>(*sender_);
  }
  void TearDown() override {
    harness_.reset();
    AssetMessagesTest::TearDown();
  }

  // Invokes the command and runs the handler until it answers (at most 10 s).
  Reply served(const std::string& name, std::string_view body) {
    auto pending = harness_->invoke_async(name, *platform::json::Value::parse(body));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return Reply{false, platform::json::Value("no answer")};
      runtime_.block_on(graphics_engine::message_handler(state_, context_));
    }
    return pending.get();
  }

  // The compositor's own measurement of the text as the source now holds it.
  std::pair<std::uint32_t, std::uint32_t> measured_directly(const sl::TextSource& t) {
    auto measured = ask<graphics_engine::TextMeasurement>(
        gm::UpdateTextSource{std::nullopt, t.text, t.font_query, t.font_color, t.font_size, {}});
    EXPECT_TRUE(measured);
    return measured ? std::pair(measured->width, measured->height) : std::pair(0u, 0u);
  }

  sl::TextSource text(const std::string& id) {
    return *harness_->document().graph.get_source(id)->get_if<sl::TextSource>();
  }

  std::optional<StudioHarness> harness_;
};

TEST_F(TextOnTheCompositor, StoredSizesAreTheCompositorsMeasurement) {
  struct Step {
    std::string command;
    std::string body;
  };
  for (const auto& step : {Step{"set_text_text", R"({"id":"t1","text":"Hello, studio"})"},
                           Step{"set_text_font_size", R"({"id":"t1","fontSize":72})"},
                           Step{"set_text_font_query",
                                R"({"id":"t1","fontQuery":["Inter","bold","normal","normal"]})"}}) {
    SCOPED_TRACE(step.command);
    const Reply reply = served(step.command, step.body);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    const sl::TextSource t = text("t1");
    EXPECT_GT(t.width, 1u);
    EXPECT_EQ(std::pair(t.width, t.height), measured_directly(t));
  }
  const sl::TextSource t = text("t1");
  EXPECT_EQ(t.text, "Hello, studio");
  EXPECT_EQ(t.font_size, 72.0f);
  EXPECT_EQ(t.font_query.family_name, "Inter");
  EXPECT_EQ(t.font_query.weight, sl::FontWeight::Bold);
  EXPECT_EQ(harness_->wait_records(3).size(), 3u);
}

TEST_F(TextOnTheCompositor, UnknownFamilyAndStoredZeroSizeAreRefused) {
  const sl::StudioState before = harness_->document();
  const Reply unknown =
      served("set_text_font_query", R"({"id":"t1","fontQuery":["No Such Family","normal","normal","normal"]})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value.dump(),
            ApplicationError::generic(ErrorCode::InvalidType, "The requested font query is invalid", "t1")
                .into_invoke_error()
                .dump());
  const Reply zero = served("set_text_text", R"({"id":"t0","text":"x"})");
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(zero.value.dump(),
            ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size", "t0").into_invoke_error().dump());
  EXPECT_EQ(harness_->document(), before);
  EXPECT_EQ(harness_->queued_on_link(), 0u);
  EXPECT_TRUE(harness_->events().empty());
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
