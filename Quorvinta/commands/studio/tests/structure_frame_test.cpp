// The structure commands' frame: a missing or ill-typed argument, or a state not yet managed,
// answers the shell's own text and leaves everything untouched (no hold taken, nothing emitted,
// sent or told); a record keeps its place among the edits while its command awaits an engine.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Quorvinta/commands/studio/testing/harness.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;

struct BindingRow {
  const char* command;
  const char* body;  // one argument missing or of the wrong JSON type
  const char* key;   // the argument the answer names
};

// Every structure command of this group, each with a body that fails at its named argument.
const BindingRow kRows[] = {
    {"remove_source", R"({})", "id"},
    {"remove_node", R"({"id":3})", "id"},
    {"add_graphics_node", R"({"sceneId":"s"})", "sourceId"},
    {"add_scene", R"({"name":"S"})", "dynamic"},
    {"add_nested_scene_source", R"({"sceneId":null})", "sceneId"},
    {"duplicate_source_node", R"({"nodeId":"shape_n","parentSourceId":true})", "parentSourceId"},
    {"add_placeholder_source", R"({"name":"P","assigned":"yes","linkId":"l","sceneId":"s"})", "assigned"},
    {"assign_source", R"({"prevSourceId":"a","nextSourceId":"b"})", "swap"},
    {"assign_source_to_new_placeholder", R"({"prevSourceId":"a","name":"P","headline":1,"linkId":"l"})",
     "headline"},
    {"unassign_source", R"({"id":"shape","sceneId":5})", "sceneId"},
    {"set_audio_mute", R"({"id":"mic","mute":"true"})", "mute"},
    {"set_video_mute", R"({"mute":true})", "id"},
    {"add_audio_source_mixer", R"({"sourceId":"mic","audioMixerId":"radio"})", "audioMixerId"},
    {"remove_audio_source_mixer", R"({"sourceId":"mic"})", "audioMixerId"},
    {"set_screen_show_cursor", R"({"id":"s","showCursor":1})", "showCursor"},
    {"set_screen_enable_audio", R"({"id":"s"})", "enableAudio"},
    {"rename_client", R"({"clientId":"me"})", "name"},
    {"set_client_avatar", R"({"clientId":"me","url":false})", "url"},
    {"set_active_banner", R"({"bannerId":"b","bannerType":"crawl","sceneId":"s"})", "bannerType"},
    {"set_display_names", R"({"displayNames":null})", "displayNames"},
    {"set_display_name_headlines", R"({})", "displayNameHeadlines"},
    {"set_theme", R"({"theme":{"primaryColor":[0,0,0],"variant":"flat","fontName":"Inter",
        "border":{"enabled":false,"width":0,"color":[0,0,0]},"cornerRadius":0,"applyToMedia":false}})", "theme"},
    {"set_active_comment", R"({"args":{"author":{"id":"a","name":"A"},"commentId":"c","commentType":"text",
        "fragments":[],"id":"c1","platform":"myspace"}})", "args"},
};

HarnessOptions options(bool manage) {
  HarnessOptions o;
  o.document = test_document();
  o.manage = manage;
  return o;
}

TEST(StructureFrame, ABadArgumentAnswersTheShellsTextNamingItAndTouchesNothing) {
  StudioHarness h(options(true));
  const std::string before = document_json(h.document());
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.command);
    Reply reply = h.invoke(row.command, row.body);
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_NE(reply.value.as_string().find(row.key), std::string::npos) << reply.value.as_string();
    EXPECT_NE(reply.value.as_string().find(row.command), std::string::npos) << reply.value.as_string();
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.trace().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

TEST(StructureFrame, BeforeTheStateIsManagedEveryCommandAnswersTheShellsStateText) {
  StudioHarness h(options(false));
  const std::string before = document_json(h.document());
  std::vector<std::string> names;
  for (const auto& row : kRows) names.emplace_back(row.command);
  names.emplace_back("logout");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Reply reply = h.invoke(name, "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, platform::json::Value(platform::shell::state_not_managed(name)));
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.trace().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// A command that awaits an engine between its change and its record keeps the record's place:
// the record of a later change waits behind it, so every other copy applies the two in the
// order this document took them.
TEST(StructureFrame, ARecordKeepsItsPlaceWhileItsCommandAwaitsAnEngine) {
  using S = sl::StateChange;
  struct Row {
    const char* command;
    const char* body;
    Engine engine;
    const char* awaited;  // the trace entry of the engine message the command waits for
  };
  const Row rows[] = {
      {"set_audio_mute", R"({"id":"mic","mute":true})", Engine::Media, "media:"},
      {"remove_node", R"({"id":"mic_n"})", Engine::Media, "media:"},
      {"remove_source", R"({"id":"mic"})", Engine::Media, "media:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    StudioHarness h(options(true));
    h.script(row.engine, Answer::Keep);
    auto first = h.invoke_async(row.command, *platform::json::Value::parse(row.body));
    ASSERT_TRUE(h.wait_traced(row.awaited)) << h.trace_text();
    ASSERT_TRUE(h.invoke("set_node_alpha", R"({"id":"text_n","alpha":0.5})").ok);
    EXPECT_EQ(h.queued_on_link(), 0u) << "a later change's record overtook an earlier one: " << h.trace_text();
    h.release_kept(row.engine);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Reply reply = first.get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto records = h.wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.front().get_if<S::SetNodeAlpha>(), nullptr);
    EXPECT_NE(records.back().get_if<S::SetNodeAlpha>(), nullptr);
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
