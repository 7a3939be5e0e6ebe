// Renaming a source and changing a text source's text, size, colour and font, through the
// shell on the studio harness. The compositor stand-in measures a text as 10 pixels per byte
// wide and its font size high, and resolves only the family "Inter", in its normal stretch.
#include <gtest/gtest.h>

#include <cmath>

#include "source_property_cases.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace gm = graphics_engine::message;

sl::StudioState text_document() {
  sl::StudioState doc = sl::StudioState::new_default();
  const std::string scene = doc.settings.active_scene_id;
  sl::TextSource t;
  t.id = "t1", t.key = "k", t.name = "Title", t.text = "hello", t.font_size = 40;
  t.font_color = {1, 1, 1, 1}, t.width = 50, t.height = 40;
  put(doc, sl::Source{t});
  // A size only a peer's edit could have stored.
  sl::TextSource zero = t;
  zero.id = "t0", zero.font_size = 0;
  put(doc, sl::Source{zero});
  sl::ShapeSource shape;
  shape.id = "s1", shape.key = "k", shape.name = "Box";
  put(doc, sl::Source{shape});
  sl::BannerSource banner;
  banner.id = "b1", banner.key = "k", banner.content = "Breaking";
  put(doc, sl::Source{banner});
  doc.graph.insert_node(showing("t1_n", "t1", scene, 0x1000000u));
  return doc;
}

bool measure(graphics_engine::GraphicsMessage& message) {
  if (auto* text = std::get_if<gm::UpdateTextSource>(&message.value)) {
    const auto width = static_cast<std::uint32_t>(10 * text->text.size());
    const auto height = static_cast<std::uint32_t>(std::lround(text->font_size));
    text->reply.send(shared_lib::Result<graphics_engine::TextMeasurement>(
        graphics_engine::TextMeasurement{text->id.value_or(""), width, height, text->font_size}));
    return true;
  }
  if (auto* query = std::get_if<gm::ResolveFontQuery>(&message.value)) {
    std::optional<sl::FontQuery> resolved;
    if (query->query.family_name == "Inter") {
      resolved = query->query;
      resolved->stretch = sl::FontStretch::Normal;
    }
    query->reply.send(shared_lib::Result<std::optional<sl::FontQuery>>(resolved));
    return true;
  }
  return false;
}

void measuring(StudioHarness& harness) { harness.on_compositor(measure); }

const sl::TextSource& text_of(const sl::StudioState& doc, const std::string& id) {
  return *doc.graph.get_source(id)->get_if<sl::TextSource>();
}

const std::string kMeasured = "compositor:UpdateTextSource@- compositor:RefreshSource@- event@R";

std::vector<Case> cases() {
  const sl::FontQuery bold_italic{"Inter", sl::FontWeight::Bold, sl::FontStyle::Italic, sl::FontStretch::Normal};
  return {
      {.label = "rename",
       .command = "set_source_name",
       .body = R"({"id":"t1","name":"Lower third"})",
       .trace = "event@W",
       .renewed = "t1",
       .record = [](const std::string& key) { return S{S::SetSourceName{"t1", key, "Lower third"}}; },
       .check = [](StudioHarness&, const sl::StudioState&, const sl::StudioState& after) {
         EXPECT_EQ(text_of(after, "t1").name, "Lower third");
       }},
      {.label = "rename_banner_keeps_its_text",
       .command = "set_source_name",
       .body = R"({"id":"b1","name":"Ignored"})",
       .trace = "event@W",
       .renewed = "b1",
       .record = [](const std::string& key) { return S{S::SetSourceName{"b1", key, "Ignored"}}; },
       .check = [](StudioHarness&, const sl::StudioState& before, const sl::StudioState& after) {
         auto banner = *before.graph.get_source("b1")->get_if<sl::BannerSource>();
         banner.key = after.graph.get_source("b1")->key();
         EXPECT_EQ(*after.graph.get_source("b1")->get_if<sl::BannerSource>(), banner);
       }},
      {.label = "rename_unknown",
       .command = "set_source_name",
       .body = R"({"id":"nope","name":"x"})",
       .error = graph_failure(ErrorCode::NotFound, "No source found", "nope")},
      {.label = "rename_empty_id",
       .command = "set_source_name",
       .body = R"({"id":"","name":"x"})",
       .error = generic_failure(ErrorCode::InvalidType, "Invalid id", "")},
      {.label = "rename_overlong_id",
       .command = "set_source_name",
       .body = R"({"id":")" + std::string(257, 'i') + R"(","name":"x"})",
       .error = generic_failure(ErrorCode::InvalidType, "Invalid id", std::string(256, 'i'))},
      {.label = "text",
       .command = "set_text_text",
       .body = R"({"id":"t1","text":"hi there"})",
       .prepare = measuring,
       .trace = kMeasured,
       .renewed = "t1",
       .record = [](const std::string& key) { return S{S::SetTextText{"t1", key, "hi there", 80, 40}}; },
       .check = [](StudioHarness& h, const sl::StudioState&, const sl::StudioState& after) {
         const auto& t = text_of(after, "t1");
         EXPECT_EQ(t.text, "hi there");
         EXPECT_EQ(std::pair(t.width, t.height), std::pair(80u, 40u));
         auto asked = h.compositor_messages<gm::UpdateTextSource>();
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(asked[0]->id, "t1");
         EXPECT_EQ(asked[0]->font_size, 40.0f);
         EXPECT_EQ(asked[0]->color, (textbrush::Color{1, 1, 1, 1}));
         EXPECT_EQ(h.compositor_messages<gm::RefreshSource>()[0]->source_id, "t1");
       }},
      {.label = "text_over_one_mebibyte",
       .command = "set_text_text",
       .body = R"({"id":"t1","text":")" + std::string((1u << 20) + 1, 'a') + R"("})",
       .error = generic_failure(ErrorCode::InvalidType, "Text too long: text")},
      {.label = "text_of_a_shape",
       .command = "set_text_text",
       .body = R"({"id":"s1","text":"x"})",
       .error = graph_failure(ErrorCode::InvalidType, "Source is not a text", "s1")},
      {.label = "text_with_a_stored_size_of_zero",
       .command = "set_text_text",
       .body = R"({"id":"t0","text":"x"})",
       .error = graphics_failure(ErrorCode::InvalidType, "Invalid font size", "t0")},
      {.label = "text_the_compositor_cannot_lay_out",
       .command = "set_text_text",
       .body = R"({"id":"t1","text":"x"})",
       .compositor = Answer::Error,
       .error = generic_failure(ErrorCode::Error, std::string(kScriptedFailure)),
       .trace = "compositor:UpdateTextSource@-"},
      {.label = "text_refresh_dropped",
       .command = "set_text_text",
       .body = R"({"id":"t1","text":"x"})",
       .compositor = Answer::Drop,
       .prepare = measuring,
       .error = generic_failure(ErrorCode::Error, "Failed to receive notification, channel closed"),
       // The text is stored: its record is shared and the event emitted all the same.
       .trace = kMeasured,
       .renewed = "t1",
       .record = [](const std::string& key) { return S{S::SetTextText{"t1", key, "x", 10, 40}}; },
       .check = [](StudioHarness&, const sl::StudioState&, const sl::StudioState& after) {
         EXPECT_EQ(text_of(after, "t1").text, "x");
       }},
      {.label = "font_size",
       .command = "set_text_font_size",
       .body = R"({"id":"t1","fontSize":48})",
       .prepare = measuring,
       .trace = kMeasured,
       .renewed = "t1",
       .record = [](const std::string& key) { return S{S::SetTextFontSize{"t1", key, 48.0f, 50, 48}}; },
       .check = [](StudioHarness& h, const sl::StudioState&, const sl::StudioState& after) {
         EXPECT_EQ(text_of(after, "t1").font_size, 48.0f);
         EXPECT_EQ(h.compositor_messages<gm::UpdateTextSource>()[0]->text, "hello");
       }},
      {.label = "font_size_zero",
       .command = "set_text_font_size",
       .body = R"({"id":"t1","fontSize":0})",
       .error = graphics_failure(ErrorCode::InvalidType, "Invalid font size", "t1")},
      {.label = "font_size_negative",
       .command = "set_text_font_size",
       .body = R"({"id":"t1","fontSize":-3})",
       .error = graphics_failure(ErrorCode::InvalidType, "Invalid font size", "t1")},
      {.label = "font_size_over_4096",
       .command = "set_text_font_size",
       .body = R"({"id":"t1","fontSize":4096.5})",
       .error = graphics_failure(ErrorCode::InvalidType, "Invalid font size", "t1")},
      {.label = "font_size_as_text",
       .command = "set_text_font_size",
       .body = R"({"id":"t1","fontSize":"48"})",
       .shell_text = invalid_args("fontSize", "set_text_font_size")},
      {.label = "font_colour_unchecked_values",
       .command = "set_text_font_color",
       .body = R"({"id":"t1","fontColor":[2,0,-1,0.5]})",
       .trace = "compositor:RefreshSource@- event@R",
       .renewed = "t1",
       .record = [](const std::string& key) { return S{S::SetTextFontColor{"t1", key, {2, 0, -1, 0.5f}}}; },
       .check = [](StudioHarness&, const sl::StudioState&, const sl::StudioState& after) {
         const auto& t = text_of(after, "t1");
         EXPECT_EQ(t.font_color, (sl::Rgba{2, 0, -1, 0.5f}));
         EXPECT_EQ(std::pair(t.width, t.height), std::pair(50u, 40u));
       }},
      {.label = "font_colour_of_three",
       .command = "set_text_font_color",
       .body = R"({"id":"t1","fontColor":[1,1,1]})",
       .shell_text = invalid_args("fontColor", "set_text_font_color")},
      {.label = "font_colour_of_five",
       .command = "set_text_font_color",
       .body = R"({"id":"t1","fontColor":[1,1,1,1,1]})",
       .shell_text = invalid_args("fontColor", "set_text_font_color")},
      {.label = "font_colour_compositor_closed",
       .command = "set_text_font_color",
       .body = R"({"id":"t1","fontColor":[0,0,0,1]})",
       .closed = {Engine::Compositor},
       .error = graphics_failure(ErrorCode::Error, "Failed to send graphics message, channel closed"),
       // Changed all the same: announced and shared.
       .trace = "event@R",
       .renewed = "t1",
       .record = [](const std::string& key) { return S{S::SetTextFontColor{"t1", key, {0, 0, 0, 1}}}; },
       .check = [](StudioHarness& h, const sl::StudioState&, const sl::StudioState& after) {
         EXPECT_EQ(text_of(after, "t1").font_color, (sl::Rgba{0, 0, 0, 1}));
         EXPECT_EQ(h.events().size(), 1u);
       }},
      {.label = "font_query_substituted",
       .command = "set_text_font_query",
       .body = R"({"id":"t1","fontQuery":{"familyName":"Inter","weight":"bold","style":"italic","stretch":"condensed"}})",
       .prepare = measuring,
       .trace = "compositor:ResolveFontQuery@- " + kMeasured,
       .renewed = "t1",
       .record = [bold_italic](const std::string& key) {
         return S{S::SetTextFontQuery{"t1", key, bold_italic, 50, 40}};
       },
       .check = [bold_italic](StudioHarness& h, const sl::StudioState&, const sl::StudioState& after) {
         EXPECT_EQ(text_of(after, "t1").font_query, bold_italic);
         EXPECT_EQ(h.compositor_messages<gm::UpdateTextSource>()[0]->font, bold_italic);
       }},
      {.label = "font_query_as_array",
       .command = "set_text_font_query",
       .body = R"({"id":"t1","fontQuery":["Inter","bold","italic","normal"]})",
       .prepare = measuring,
       .trace = "compositor:ResolveFontQuery@- " + kMeasured,
       .renewed = "t1",
       .record = [bold_italic](const std::string& key) {
         return S{S::SetTextFontQuery{"t1", key, bold_italic, 50, 40}};
       }},
      {.label = "font_query_without_stretch",
       .command = "set_text_font_query",
       .body = R"({"id":"t1","fontQuery":{"familyName":"Inter","weight":"bold","style":"italic"}})",
       .shell_text = invalid_args("fontQuery", "set_text_font_query")},
      {.label = "font_query_unknown_family_before_lookup",
       .command = "set_text_font_query",
       .body = R"({"id":"nope","fontQuery":["Nowhere Sans","normal","normal","normal"]})",
       .prepare = measuring,
       .error = generic_failure(ErrorCode::InvalidType, "The requested font query is invalid", "nope"),
       .trace = "compositor:ResolveFontQuery@-"},
  };
}

class TextCommands : public ::testing::TestWithParam<Case> {};

TEST_P(TextCommands, Call) { run_case(GetParam(), text_document()); }

INSTANTIATE_TEST_SUITE_P(Table, TextCommands, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

// The source goes while the compositor lays the text out: the store's second lookup fails, and
// nothing is stored, redrawn, shared or emitted.
TEST(TextCommandsRace, SourceRemovedWhileMeasured) {
  HarnessOptions options;
  options.document = text_document();
  StudioHarness harness(std::move(options));
  harness.script(Engine::Compositor, Answer::Keep);

  auto pending = harness.invoke_async("set_text_text", *platform::json::Value::parse(R"({"id":"t1","text":"x"})"));
  ASSERT_TRUE(harness.wait_traced("compositor:UpdateTextSource"));
  harness.edit([](sl::StudioState& doc) { doc.graph.sources.erase("t1"); });
  {
    auto asked = harness.compositor_messages<gm::UpdateTextSource>();
    ASSERT_EQ(asked.size(), 1u);
    asked[0]->reply.send(shared_lib::Result<graphics_engine::TextMeasurement>(graphics_engine::TextMeasurement{"t1", 10, 40, 40}));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto reply = pending.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.dump(), graph_failure(ErrorCode::NotFound, "No source found", "t1")().into_invoke_error().dump());
  EXPECT_EQ(harness.trace_text(), "compositor:UpdateTextSource@-");
  EXPECT_TRUE(harness.records().empty());
}

// Every command of the three groups binds through the shell: before the context is managed the
// shell's state text answers, and a byte body is refused at its first key; nothing reaches the
// engines or the link.
TEST(SourcePropertyBinding, NoStateAndByteBodiesTouchNothing) {
  const std::vector<std::string> names{
      "set_source_name",   "set_text_text",   "set_text_font_size",          "set_text_font_color",
      "set_text_font_query", "set_shape_color", "set_shape_type",            "set_audio_volume",
      "set_audio_echo_cancellation", "set_audio_noise_suppression", "set_audio_auto_gain_control"};
  HarnessOptions options;
  options.document = text_document();
  options.manage = false;
  StudioHarness harness(std::move(options));
  const sl::StudioState before = harness.document();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto unmanaged = harness.invoke(name, R"({"id":"t1"})");
    EXPECT_FALSE(unmanaged.ok);
    EXPECT_EQ(unmanaged.value, platform::json::Value(platform::shell::state_not_managed(name)));
  }
  harness.manage();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto bytes = harness.invoke_body(name, platform::shell::Bytes{1, 2, 3});
    EXPECT_FALSE(bytes.ok);
    EXPECT_EQ(bytes.value, platform::json::Value(platform::json::bytes_payload_error(name, "id").message()));
  }
  EXPECT_EQ(harness.trace_text(), "");
  EXPECT_EQ(harness.queued_on_link(), 0u);
  EXPECT_EQ(harness.document(), before);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
