// The dispatcher in a display-less shell: its vocabulary, the answers before and after the
// application state is managed, the shell's argument errors of every command it wires itself,
// and the recorder's request readers. The state managed here holds
// the stores and keys only; the commands that reach the engines are tested with them.
#include "Quorvinta/dispatcher/dispatcher.hpp"

#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/commands/studio/commands.hpp"
#include "Quorvinta/commands/recorder.hpp"
#include "Quorvinta/commands/studio/context.hpp"
#include "wired_commands.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quorvinta::dispatcher {
namespace {

namespace json = platform::json;
using platform::shell::Reply;
using platform::shell::testing::RunningShell;

class DispatcherTest : public ::testing::Test {
 protected:
  RunningShell rs{false, nullptr, "", [](platform::shell::Shell& shell) { shell.set_invoke_handler(invoke_handler); }};

  Reply call(std::string name, json::Value body = json::Value::object()) {
    return rs.runtime().block_on(rs.shell().invoke(std::move(name), std::move(body)));
  }

  void manage_state() {
    auto state = std::make_shared<app::AppState>();
    state->app_settings_store = store::open_app_settings_store(rs.shell());
    state->session_store = store::open_session_store(rs.shell(), nullptr);
    state->client_keys = store::load_or_create_client_keys(*state->session_store);
    state->system_info = app::SystemInfo{"de-CH", "Unsupported", 3600};
    rs.shell().manage(state);
  }
};

// Every name the pages may call: the commands wired by the dispatcher itself, then the studio's
// property and structure commands and the collaboration's chat.
const std::set<std::string_view>& expected_names() {
  static const std::set<std::string_view> names = [] {
    std::set<std::string_view> out;
    for (const auto& call : testing::wired_calls()) out.insert(call.name);
    for (std::string_view name : {
             "set_node_position", "set_node_rotation", "set_node_scale", "set_node_transform",
             "set_node_sort_order", "set_scene_sort_order", "set_banner_sort_order", "rebalance_node_sort_order",
             "rebalance_scene_sort_order", "rebalance_banner_sort_order", "set_node_crop", "set_node_corner_radius",
             "set_node_border", "set_node_effects", "set_node_alpha", "set_layout", "set_layout_settings",
             "set_scene_transition", "select_scene", "set_node_name", "set_node_lock_aspect_ratio",
             "set_node_active", "set_source_name", "set_text_text", "set_text_font_size", "set_text_font_color",
             "set_text_font_query", "set_shape_color", "set_shape_type", "set_audio_volume",
             "set_audio_echo_cancellation", "set_audio_noise_suppression", "set_audio_auto_gain_control",
             "set_file_playback_state", "set_file_looping", "set_file_restart_when_shown",
             "set_file_hide_when_done", "seek_file", "set_browser_size", "set_browser_url",
             "set_virtual_background", "get_studio_state", "create_private_chat_message", "remove_client",
             "add_banner", "remove_banner", "update_banner", "add_browser_source", "add_extra_camera_source",
             "add_file_source", "add_image_source", "add_shape_source", "add_text_source",
             "add_nested_scene_source", "add_extra_mic_source", "add_host_source", "add_placeholder_source",
             "add_graphics_node", "add_scene", "remove_source", "rename_client", "set_client_avatar",
             "remove_node", "set_video_mute", "set_audio_mute", "add_audio_source_mixer",
             "remove_audio_source_mixer", "set_camera_resolution", "set_active_banner", "set_active_comment",
             "set_display_names", "set_display_name_headlines", "switch_node_camera", "switch_node_microphone",
             "set_audio_device", "assign_source", "assign_source_to_new_placeholder", "unassign_source",
             "duplicate_source_node", "add_screen_share_source", "logout", "switch_node_screen_capture",
             "set_screen_show_cursor", "set_screen_enable_audio", "set_theme"})
      out.insert(name);
    return out;
  }();
  return names;
}

TEST(Vocabulary, OneHundredAndNineNamesSixInline) {
  const auto& table = commands();
  EXPECT_EQ(table.size(), 109u);
  EXPECT_EQ(expected_names().size(), 109u);
  std::set<std::string_view> names;
  std::set<std::string_view> inline_names;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.kind == CommandKind::Inline) inline_names.insert(c.name);
  }
  EXPECT_EQ(names, expected_names());
  // These run on the main thread.
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"get_client_keys", "get_auth_token", "set_auth_token",
                                                      "set_theme_mode", "bring_window_to_front",
                                                      "send_remote_command"}));
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"Set_layout", "set_layout ", "", "no_such_command"}) {
    auto reply = call(name);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.value, json::Value(platform::shell::command_not_found(name))) << name;
  }
}

TEST_F(DispatcherTest, BeforeTheStateOnlyTheStatelessCommandsAnswer) {
  auto ready = call("is_app_state_ready");
  EXPECT_FALSE(ready.ok);
  EXPECT_TRUE(ready.value.is_null());
  for (const char* name : {"get_theme_mode", "get_client_keys", "set_layout", "get_recorder_state"}) {
    auto reply = call(name);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.value, json::Value(platform::shell::state_not_managed(name))) << name;
  }
  manage_state();
  EXPECT_TRUE(call("is_app_state_ready").ok);
  auto theme = call("get_theme_mode");
  ASSERT_TRUE(theme.ok);
  EXPECT_EQ(theme.value, json::Value("dark"));
}

TEST_F(DispatcherTest, AppCommandsAnswerFromTheState) {
  manage_state();
  auto info = call("get_system_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value.dump(), R"({"locale":"de-CH","targetOs":"Unsupported","timezoneOffsetSecs":3600})");

  auto keys = call("get_client_keys");
  ASSERT_TRUE(keys.ok);
  EXPECT_EQ(keys.value.find("clientId")->as_string().size(), 24u);

  EXPECT_TRUE(call("get_auth_token").value.is_null());
  json::Value token = json::Value::object();
  token["token"] = "t-1";
  EXPECT_TRUE(call("set_auth_token", token).ok);
  EXPECT_EQ(call("get_auth_token").value, json::Value("t-1"));
  json::Value cleared = json::Value::object();
  cleared["token"] = json::Value();
  EXPECT_TRUE(call("set_auth_token", cleared).ok);
  EXPECT_TRUE(call("get_auth_token").value.is_null());

  json::Value light = json::Value::object();
  light["themeMode"] = "light";
  EXPECT_TRUE(call("set_theme_mode", light).ok);
  EXPECT_EQ(call("get_theme_mode").value, json::Value("light"));
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndKeyAndChangeNothing) {
  manage_state();
  struct Case {
    const char* name;
    const char* body;
    const char* expected_part;
  };
  for (const auto& c : {Case{"set_theme_mode", R"({"themeMode":"Dark"})", "themeMode"},
                        Case{"set_theme_mode", R"({})", "themeMode"},
                        Case{"send_remote_command", R"({"command":{"type":"mute"}})", "command"},
                        Case{"remove_output", R"({"id":7})", "id"}}) {
    auto reply = call(c.name, *json::Value::parse(c.body));
    EXPECT_FALSE(reply.ok) << c.name << " " << c.body;
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_NE(reply.value.as_string().find(c.expected_part), std::string::npos) << reply.value.as_string();
    EXPECT_NE(reply.value.as_string().find(c.name), std::string::npos) << reply.value.as_string();
  }
  EXPECT_EQ(call("get_theme_mode").value, json::Value("dark"));
}

// Each command the dispatcher wires itself, called without its required argument (in the
// recorder's case with the keys of the request at the top level, the form it once read): the
// shell's argument error naming the command and the key, before anything runs.
TEST_F(DispatcherTest, EachWiredCommandRefusesAMissingArgument) {
  manage_state();
  const std::vector<std::pair<std::string, std::string>> values{{"dir", "/nonexistent"}, {"audio", "{}"},
                                                                {"video", "{}"}};
  int checked = 0;
  for (const auto& c : testing::wired_calls()) {
    if (c.missing_key == nullptr) continue;
    const std::string body = testing::filled(c.missing_body, values);
    auto reply = call(c.name, *json::Value::parse(body));
    EXPECT_FALSE(reply.ok) << c.name << " " << body;
    const auto expected =
        json::invalid_args_error(c.name, c.missing_key, json::missing_argument_error(c.name, c.missing_key));
    EXPECT_EQ(reply.value, json::Value(expected.message())) << c.name << " " << body;
    ++checked;
  }
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(call("get_theme_mode").value, json::Value("dark"));
}

// The request readers of the recorder's commands, given the text of a page: a key given twice is
// refused, other keys are ignored, the settings may come as a two-element array and the status
// as an object whose one key names it.
TEST(RecorderRequests, ReadAsThePageWritesThem) {
  namespace rec = Quorvinta::commands::recorder;
  EXPECT_FALSE(json::from_text<rec::AddRtmpOutputRequest>(R"({"id":"a","id":"b","url":"rtmp://h/l"})"));
  EXPECT_FALSE(json::from_text<rec::AddFileOutputRequest>(R"({"filename":"a.mp4","filename":"b.mp4"})"));
  auto file = json::from_text<rec::AddFileOutputRequest>(R"({"filename":"a.mp4","extra":[1],"path":null})");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->filename, "a.mp4");
  EXPECT_FALSE(file->path);
  for (const char* status : {R"("live")", R"({"ended":null})"})
    EXPECT_TRUE(json::from_text<::recorder::RecorderStatus>(status)) << status;
  for (const char* status : {R"("Live")", R"({"live":null,"ended":null})", R"({"live":1})"})
    EXPECT_FALSE(json::from_text<::recorder::RecorderStatus>(status)) << status;
  const std::string audio = json::to_text(shared_lib::media_types::AudioSettings{});
  const std::string video = json::to_text(shared_lib::media_types::VideoSettings{});
  EXPECT_TRUE(json::from_text<rec::UpdateRecorderConfigRequest>("[" + audio + "," + video + "]"));
  EXPECT_FALSE(json::from_text<rec::UpdateRecorderConfigRequest>("[" + audio + "]"));
  EXPECT_FALSE(json::from_text<rec::UpdateRecorderConfigRequest>(R"({"audioSettings":)" + audio +
                                                                  R"(,"audioSettings":)" + audio +
                                                                  R"(,"videoSettings":)" + video + "}"));
}

TEST_F(DispatcherTest, StudioCommandsRunOnTheirOwnContext) {
  manage_state();
  // The application state alone is not the studio commands' state.
  auto before = call("set_node_position", *json::Value::parse(R"({"id":"n","x":1,"y":2,"finished":true})"));
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.value, json::Value(platform::shell::state_not_managed("set_node_position")));

  auto context = std::make_shared<commands::studio::StudioCommandContext>();
  context->studio = std::make_shared<platform::runtime::RwLock<shared_lib::studio::StudioState>>(
      shared_lib::studio::StudioState::new_default());
  rs.shell().manage(context);
  auto reply = call("set_node_position", *json::Value::parse(R"({"id":"n","x":1,"y":2,"finished":true})"));
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("No node found"), std::string::npos) << reply.value.dump();
  auto bad = call("set_node_position", *json::Value::parse(R"({"id":"n","x":"1","y":2,"finished":true})"));
  ASSERT_TRUE(bad.value.is_string()) << bad.value.dump();
  EXPECT_NE(bad.value.as_string().find("`x`"), std::string::npos) << bad.value.as_string();
}

}  // namespace
}  // namespace Quorvinta::dispatcher
