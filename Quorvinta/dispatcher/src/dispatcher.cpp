#include "Quorvinta/dispatcher/dispatcher.hpp"

#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/app/controller_server.hpp"
#include "Quorvinta/commands/app.hpp"
#include "Quorvinta/commands/audio_engine_settings.hpp"
#include "Quorvinta/commands/media_stream.hpp"
#include "Quorvinta/commands/recorder.hpp"
#include "Quorvinta/commands/studio/commands.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/source_command_args.hpp"
#include "platform/shell/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace Quorvinta::dispatcher {

namespace {

namespace json = platform::json;
using platform::shell::CommandTable;
using platform::shell::Invocation;
using Quorvinta::app::AppState;
using Quorvinta::records::NoArgs;
using shared_lib::Result;
namespace rec = Quorvinta::commands::recorder;
namespace aes = Quorvinta::commands::audio_engine_settings;
namespace cap = Quorvinta::commands::media_stream;

// ---- The arguments of the commands wired here, one field per JSON key ----------------------

// The one argument "request" of the recorder's add and update commands.
template <class T>
struct RequestArgs {
  T request;
};
// "id" of `remove_output`.
struct OutputIdArgs {
  std::string id;
};
// "sourceId" of the monitored-source commands.
struct SourceIdArgs {
  std::string source_id;
};

template <class T>
constexpr auto json_description(json::type_tag<RequestArgs<T>>) {
  using namespace json::describe;
  return record<RequestArgs<T>>("RequestArgs", field("request", &RequestArgs<T>::request));
}
constexpr auto json_description(json::type_tag<OutputIdArgs>) {
  using namespace json::describe;
  return record<OutputIdArgs>("OutputIdArgs", field("id", &OutputIdArgs::id));
}
constexpr auto json_description(json::type_tag<SourceIdArgs>) {
  using namespace json::describe;
  return record<SourceIdArgs>("SourceIdArgs", field("sourceId", &SourceIdArgs::source_id));
}

// ---- One mechanism for every command wired here ---------------------------------------------

using Awaitable = boost::asio::awaitable<Result<std::string>>;
using State = std::shared_ptr<AppState>;

// A command's body: the state and its bound arguments in, its JSON text or error out.
template <class Args>
using Body = std::function<Awaitable(State, Args, const Invocation&)>;

// Takes the state, binds the arguments (the first failure is the shell's text, and nothing
// runs), runs the body and answers. Every body makes its task a named local and then awaits it,
// so nothing with a destructor is built inside a co_await expression (g++ 12 can destroy such a
// temporary twice).
template <class Args>
void add(CommandTable& table, std::string name, Body<Args> body) {
  table.add_task(std::move(name), [body = std::move(body)](Invocation invocation) -> boost::asio::awaitable<void> {
    auto state = invocation.shell->state_for<AppState>(invocation.name);
    if (!state) {
      invocation.resolver.reject(json::Value(state.error().message()));
      co_return;
    }
    auto args = Quorvinta::commands::studio::bind_arguments<Args>(invocation);
    if (!args) {
      invocation.resolver.reject(json::Value(args.error().message()));
      co_return;
    }
    auto running = body(std::move(*state), std::move(*args), invocation);
    auto reply = co_await std::move(running);
    Quorvinta::commands::app::answer(invocation.resolver, reply);
  });
}

rec::RecorderCommandContext recorder_context(const AppState& state) {
  return *rec::make_recorder_command_context(state.recorder, state.graphics->sender, state.graphics->sender_mutex,
                                            *state.media->ephemeral_stream_sender);
}

aes::AudioEngineSettingsContext audio_settings_context(const AppState& state) {
  return aes::AudioEngineSettingsContext{state.audio_engine, state.audio_engine_settings_store};
}

cap::MediaStreamCommandContext capture_context(const Invocation& invocation, const AppState& state) {
  return cap::MediaStreamCommandContext{&invocation.shell->runtime().blocking_pool(),
                                       *state.media->device_manager_sender};
}

// ---- The command groups -----------------------------------------------------------------------

// Readiness, system information, fonts, managed windows, the theme, the window focus, the auth
// token, the client keys and the remote command: each reads its own arguments.
void register_application_commands(CommandTable& table) {
  namespace app = Quorvinta::commands::app;
  table.add_task("get_system_info", app::get_system_info);
  table.add_task("ensure_window_focus", app::ensure_window_focus);
  table.add_task("get_system_fonts", app::get_system_fonts);
  table.add_task("is_app_state_ready", app::is_app_state_ready);
  table.add_task("create_managed_window", app::create_managed_window);
  table.add_task("get_theme_mode", app::get_theme_mode);
  table.add_inline("get_auth_token", app::get_auth_token);
  table.add_inline("set_auth_token", app::set_auth_token);
  table.add_inline("set_theme_mode", app::set_theme_mode);
  table.add_inline("bring_window_to_front", app::bring_window_to_front);
  table.add_inline("get_client_keys", app::get_client_keys);
  table.add_inline("send_remote_command", app::send_remote_command);
}

// The recorder's outputs and state: "request" for the adds and updates, "id" for the removal.
void register_recorder_commands(CommandTable& table) {
  using StatusArgs = RequestArgs<::recorder::RecorderStatus>;
  using FileArgs = RequestArgs<rec::AddFileOutputRequest>;
  using RtmpArgs = RequestArgs<rec::AddRtmpOutputRequest>;
  using ConfigArgs = RequestArgs<rec::UpdateRecorderConfigRequest>;
  add<NoArgs>(table, "get_recorder_state", [](State s, NoArgs, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto reading = rec::get_recorder_state(context);
    co_return co_await std::move(reading);
  });
  add<StatusArgs>(table, "update_recorder_status", [](State s, StatusArgs args, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto updating = rec::update_recorder_status(context, args.request);
    co_return co_await std::move(updating);
  });
  add<FileArgs>(table, "add_file_output", [](State s, FileArgs args, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto adding = rec::add_file_output(context, std::move(args.request));
    co_return co_await std::move(adding);
  });
  add<RtmpArgs>(table, "add_rtmp_output", [](State s, RtmpArgs args, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto adding = rec::add_rtmp_output(context, std::move(args.request));
    co_return co_await std::move(adding);
  });
  add<OutputIdArgs>(table, "remove_output", [](State s, OutputIdArgs args, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto removing = rec::remove_output(context, std::move(args.id));
    co_return co_await std::move(removing);
  });
  add<NoArgs>(table, "restart_recorder", [](State s, NoArgs, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto restarting = rec::restart_recorder(context);
    co_return co_await std::move(restarting);
  });
  add<ConfigArgs>(table, "update_config", [](State s, ConfigArgs args, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    auto updating = rec::update_config(context, std::move(args.request));
    co_return co_await std::move(updating);
  });
}

// The audio sources the audio engine monitors: "sourceId" for the add and the removal.
void register_monitor_commands(CommandTable& table) {
  add<NoArgs>(table, "get_monitored_audio_source_ids", [](State s, NoArgs, const Invocation&) -> Awaitable {
    auto context = audio_settings_context(*s);
    auto reading = aes::get_monitored_audio_source_ids(context);
    co_return co_await std::move(reading);
  });
  add<SourceIdArgs>(table, "add_audio_source_monitor", [](State s, SourceIdArgs args, const Invocation&) -> Awaitable {
    auto context = audio_settings_context(*s);
    auto adding = aes::add_audio_source_monitor(context, std::move(args.source_id));
    co_return co_await std::move(adding);
  });
  add<SourceIdArgs>(table, "remove_audio_source_monitor",
                    [](State s, SourceIdArgs args, const Invocation&) -> Awaitable {
                      auto context = audio_settings_context(*s);
                      auto removing = aes::remove_audio_source_monitor(context, std::move(args.source_id));
                      co_return co_await std::move(removing);
                    });
}

// The media devices and the capture sources: the optional "filterType" and
// "generateThumbnails" are the listing request's own fields.
void register_device_commands(CommandTable& table) {
  using CaptureArgs = cap::GetScreenCaptureSourcesRequest;
  add<NoArgs>(table, "get_all_devices", [](State s, NoArgs, const Invocation& inv) -> Awaitable {
    auto context = capture_context(inv, *s);
    auto listing = cap::get_all_devices(context);
    co_return co_await std::move(listing);
  });
  add<CaptureArgs>(table, "get_screen_capture_sources", [](State s, CaptureArgs args, const Invocation& inv) -> Awaitable {
    auto context = capture_context(inv, *s);
    auto listing = cap::get_screen_capture_sources(context, std::move(args));
    co_return co_await std::move(listing);
  });
}

struct Table {
  CommandTable commands;
  std::vector<std::string> names;  // sorted; the infos' names point into it
  std::vector<CommandInfo> infos;
};

const Table& table() {
  static const Table built = [] {
    Table t;
    register_application_commands(t.commands);
    register_recorder_commands(t.commands);
    register_monitor_commands(t.commands);
    register_device_commands(t.commands);
    Quorvinta::commands::studio::register_studio_property_commands(t.commands);
    Quorvinta::commands::studio::register_studio_structure_commands(t.commands);
    t.names = t.commands.names();
    for (const auto& name : t.names) {
      const bool is_inline = t.commands.find(name)->kind == CommandTable::Kind::Inline;
      t.infos.push_back({name, is_inline ? CommandKind::Inline : CommandKind::Task});
    }
    return t;
  }();
  return built;
}

}  // namespace

const std::vector<CommandInfo>& commands() { return table().infos; }

bool invoke_handler(Invocation& invocation) {
  const auto* entry = table().commands.find(invocation.name);
  if (entry == nullptr) return false;
  if (entry->kind == CommandTable::Kind::Inline) {
    entry->inline_fn(invocation);
    return true;
  }
  auto& runtime = invocation.shell->runtime();
  runtime.spawn(entry->task_fn(std::move(invocation)));
  return true;
}

}  // namespace Quorvinta::dispatcher
