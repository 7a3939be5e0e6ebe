// The dispatcher in a display-less shell: its vocabulary, the answers before and after the
// application state is managed, and the shell's argument errors. The state managed here holds
// the stores and keys only; the commands that reach the engines are tested with them.
#include "Quorvinta/dispatcher/dispatcher.hpp"

#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/commands/studio/commands.hpp"
#include "Quorvinta/commands/studio/context.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <set>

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

TEST(Vocabulary, OneHundredAndNineNamesSixInline) {
  const auto& table = commands();
  EXPECT_EQ(table.size(), 109u);
  std::set<std::string_view> names;
  std::set<std::string_view> inline_names;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.kind == CommandKind::Inline) inline_names.insert(c.name);
  }
  EXPECT_EQ(names.size(), 109u) << "a name appears twice";
  // These run on the main thread.
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"get_client_keys", "get_auth_token", "set_auth_token",
                                                      "set_theme_mode", "bring_window_to_front",
                                                      "send_remote_command"}));
  // The application's, the recorder's, the monitored sources', capture discovery's, and every
  // studio command that is registered.
  platform::shell::CommandTable studio;
  commands::studio::register_studio_property_commands(studio);
  commands::studio::register_studio_structure_commands(studio);
  int built = 0;
  int studio_built = 0;
  for (const auto& c : table) {
    built += c.built ? 1 : 0;
    if (studio.find(c.name) != nullptr) {
      ++studio_built;
      EXPECT_TRUE(c.built) << c.name;
    }
  }
  EXPECT_GE(studio_built, 1);
  EXPECT_EQ(built, 12 + 7 + 3 + 2 + studio_built);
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

TEST_F(DispatcherTest, CommandsNotBuiltAnswerNotImplemented) {
  manage_state();
  const CommandInfo* missing = nullptr;
  for (const auto& c : commands())
    if (!c.built) missing = &c;
  if (missing == nullptr) GTEST_SKIP() << "every command is built";
  const std::string name(missing->name);
  auto reply = call(name);
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find(name + " is not built yet"), std::string::npos) << reply.value.dump();
  EXPECT_NE(reply.value.dump().find("NotImplemented"), std::string::npos) << reply.value.dump();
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
