#include "Quorvinta/dispatcher/dispatcher.hpp"

#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/app/controller_server.hpp"
#include "Quorvinta/commands/app.hpp"
#include "Quorvinta/commands/audio_engine_settings.hpp"
#include "Quorvinta/commands/media_stream.hpp"
#include "Quorvinta/commands/recorder.hpp"
#include "Quorvinta/commands/studio/commands.hpp"
#include "platform/shell/shell.hpp"

#include <functional>
#include <unordered_map>

namespace Quorvinta::dispatcher {

namespace {

namespace json = platform::json;
using platform::shell::Invocation;
using Quorvinta::app::AppState;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
namespace rec = Quorvinta::commands::recorder;
namespace aes = Quorvinta::commands::audio_engine_settings;
namespace cap = Quorvinta::commands::media_stream;

using Task = std::function<boost::asio::awaitable<void>(Invocation)>;
using Inline = std::function<void(Invocation&)>;

struct Entry {
  CommandInfo info;
  Task task;
  Inline inline_fn;
};

// A landed command's body: the state and the arguments it reads, and its JSON text or error.
using Body = std::function<boost::asio::awaitable<Result<std::string>>(std::shared_ptr<AppState>, const Invocation&)>;

// An argument that cannot be read: the page gets the shell's text, and nothing runs.
struct ArgumentRefused {
  std::string text;
};

// The shape every landed command shares: the state (or the shell's error), then the body.
Task with_state(Body body) {
  return [body = std::move(body)](Invocation invocation) -> boost::asio::awaitable<void> {
    auto state = invocation.shell->state_for<AppState>(invocation.name);
    if (!state) {
      invocation.resolver.reject(json::Value(state.error().message()));
      co_return;
    }
    std::optional<std::string> refused;
    std::optional<Result<std::string>> reply;
    try {
      auto running = body(std::move(*state), invocation);
      reply.emplace(co_await std::move(running));
    } catch (const ArgumentRefused& refusal) {
      refused = refusal.text;
    }
    if (refused) {
      invocation.resolver.reject(json::Value(std::move(*refused)));
    } else {
      Quorvinta::commands::app::answer(invocation.resolver, *reply);
    }
  };
}

// Commands of the studio, the collaboration and the controller that this build does not have.
Task not_built() {
  return with_state([](std::shared_ptr<AppState>, const Invocation& invocation) -> boost::asio::awaitable<Result<std::string>> {
    co_return ApplicationError::generic(ErrorCode::NotImplemented, invocation.name + " is not built yet");
  });
}

rec::RecorderCommandContext recorder_context(const AppState& state) {
  return *Quorvinta::app::make_recorder_command_context(state);
}

aes::AudioEngineSettingsContext audio_settings_context(const AppState& state) {
  return aes::AudioEngineSettingsContext{state.audio_engine, state.audio_engine_settings_store};
}

cap::MediaStreamCommandContext capture_context(Invocation const& invocation, const AppState& state) {
  return cap::MediaStreamCommandContext{&invocation.shell->runtime().blocking_pool(),
                                       *state.media->device_manager_sender};
}

template <class T>
T read(const Invocation& invocation, std::string_view key) {
  auto value = invocation.argument<T>(key);
  if (!value) throw ArgumentRefused{value.error().message()};
  return std::move(*value);
}

template <class T>
std::optional<T> read_optional(const Invocation& invocation, std::string_view key) {
  auto value = invocation.optional_argument<T>(key);
  if (!value) throw ArgumentRefused{value.error().message()};
  return std::move(*value);
}

std::vector<Entry> landed() {
  std::vector<Entry> out;
  auto add = [&](std::string_view name, Body body) {
    out.push_back({{name, CommandKind::Task, true}, with_state(std::move(body)), {}});
  };
  using S = std::shared_ptr<AppState>;
  using Awaitable = boost::asio::awaitable<Result<std::string>>;
  // The recorder.
  add("get_recorder_state", [](S s, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    co_return co_await rec::get_recorder_state(context);
  });
  add("update_recorder_status", [](S s, const Invocation& inv) -> Awaitable {
    auto status = read<::recorder::RecorderStatus>(inv, "status");
    auto context = recorder_context(*s);
    co_return co_await rec::update_recorder_status(context, status);
  });
  add("add_file_output", [](S s, const Invocation& inv) -> Awaitable {
    auto filename = read<std::string>(inv, "filename");
    auto path = read_optional<std::string>(inv, "path");
    auto context = recorder_context(*s);
    co_return co_await rec::add_file_output(context, rec::AddFileOutputRequest{std::move(filename), std::move(path)});
  });
  add("add_rtmp_output", [](S s, const Invocation& inv) -> Awaitable {
    auto id = read<std::string>(inv, "id");
    auto url = read<std::string>(inv, "url");
    auto context = recorder_context(*s);
    co_return co_await rec::add_rtmp_output(context, rec::AddRtmpOutputRequest{std::move(id), std::move(url)});
  });
  add("remove_output", [](S s, const Invocation& inv) -> Awaitable {
    auto id = read<std::string>(inv, "id");
    auto context = recorder_context(*s);
    co_return co_await rec::remove_output(context, std::move(id));
  });
  add("restart_recorder", [](S s, const Invocation&) -> Awaitable {
    auto context = recorder_context(*s);
    co_return co_await rec::restart_recorder(context);
  });
  add("update_config", [](S s, const Invocation& inv) -> Awaitable {
    auto audio = read<shared_lib::media_types::AudioSettings>(inv, "audioSettings");
    auto video = read<shared_lib::media_types::VideoSettings>(inv, "videoSettings");
    auto context = recorder_context(*s);
    co_return co_await rec::update_config(context, rec::UpdateRecorderConfigRequest{std::move(audio), std::move(video)});
  });
  // The monitored sources.
  add("get_monitored_audio_source_ids", [](S s, const Invocation&) -> Awaitable {
    auto context = audio_settings_context(*s);
    co_return co_await aes::get_monitored_audio_source_ids(context);
  });
  add("add_audio_source_monitor", [](S s, const Invocation& inv) -> Awaitable {
    auto id = read<std::string>(inv, "sourceId");
    auto context = audio_settings_context(*s);
    co_return co_await aes::add_audio_source_monitor(context, std::move(id));
  });
  add("remove_audio_source_monitor", [](S s, const Invocation& inv) -> Awaitable {
    auto id = read<std::string>(inv, "sourceId");
    auto context = audio_settings_context(*s);
    co_return co_await aes::remove_audio_source_monitor(context, std::move(id));
  });
  // Capture discovery.
  add("get_all_devices", [](S s, const Invocation& inv) -> Awaitable {
    auto context = capture_context(inv, *s);
    co_return co_await cap::get_all_devices(context);
  });
  add("get_screen_capture_sources", [](S s, const Invocation& inv) -> Awaitable {
    auto filter = read_optional<std::string>(inv, "filterType");
    auto thumbnails = read_optional<bool>(inv, "generateThumbnails");
    auto context = capture_context(inv, *s);
    co_return co_await cap::get_screen_capture_sources(
        context, cap::GetScreenCaptureSourcesRequest{std::move(filter), std::move(thumbnails)});
  });
  return out;
}

std::vector<Entry> application() {
  namespace app = Quorvinta::commands::app;
  auto task = [](std::string_view name, Task fn) { return Entry{{name, CommandKind::Task, true}, std::move(fn), {}}; };
  auto inline_entry = [](std::string_view name, Inline fn) {
    return Entry{{name, CommandKind::Inline, true}, {}, std::move(fn)};
  };
  return {
      task("get_system_info", app::get_system_info),
      task("ensure_window_focus", app::ensure_window_focus),
      task("get_system_fonts", app::get_system_fonts),
      task("is_app_state_ready", app::is_app_state_ready),
      task("create_managed_window", app::create_managed_window),
      task("get_theme_mode", app::get_theme_mode),
      inline_entry("get_auth_token", app::get_auth_token),
      inline_entry("set_auth_token", app::set_auth_token),
      inline_entry("set_theme_mode", app::set_theme_mode),
      inline_entry("bring_window_to_front", app::bring_window_to_front),
      inline_entry("get_client_keys", app::get_client_keys),
      inline_entry("send_remote_command", app::send_remote_command),
  };
}

// The studio's property and structure commands and the collaboration's chat.
constexpr std::string_view kNotBuilt[] = {
    "set_node_position", "set_node_rotation", "set_node_scale", "set_node_transform", "set_node_sort_order",
    "set_scene_sort_order", "set_banner_sort_order", "rebalance_node_sort_order", "rebalance_scene_sort_order",
    "rebalance_banner_sort_order", "set_node_crop", "set_node_corner_radius", "set_node_border", "set_node_effects",
    "set_node_alpha", "set_layout", "set_layout_settings", "set_scene_transition", "select_scene", "set_node_name",
    "set_node_lock_aspect_ratio", "set_node_active", "set_source_name", "set_text_text", "set_text_font_size",
    "set_text_font_color", "set_text_font_query", "set_shape_color", "set_shape_type", "set_audio_volume",
    "set_audio_echo_cancellation", "set_audio_noise_suppression", "set_audio_auto_gain_control",
    "set_file_playback_state", "set_file_looping", "set_file_restart_when_shown", "set_file_hide_when_done",
    "seek_file", "set_browser_size", "set_browser_url", "set_virtual_background", "get_studio_state",
    "create_private_chat_message", "remove_client", "add_banner", "remove_banner", "update_banner",
    "add_browser_source", "add_extra_camera_source", "add_file_source", "add_image_source", "add_shape_source",
    "add_text_source", "add_nested_scene_source", "add_extra_mic_source", "add_host_source",
    "add_placeholder_source", "add_graphics_node", "add_scene", "remove_source", "rename_client",
    "set_client_avatar", "remove_node", "set_video_mute", "set_audio_mute", "add_audio_source_mixer",
    "remove_audio_source_mixer", "set_camera_resolution", "set_active_banner", "set_active_comment",
    "set_display_names", "set_display_name_headlines", "switch_node_camera", "switch_node_microphone",
    "set_audio_device", "assign_source", "assign_source_to_new_placeholder", "unassign_source",
    "duplicate_source_node", "add_screen_share_source", "logout", "switch_node_screen_capture",
    "set_screen_show_cursor", "set_screen_enable_audio", "set_theme",
};

struct Table {
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, const Entry*> by_name;
  std::vector<CommandInfo> infos;
};

// The studio's commands that are built, as tasks by name.
platform::shell::CommandTable studio_commands() {
  platform::shell::CommandTable studio;
  Quorvinta::commands::studio::register_studio_property_commands(studio);
  Quorvinta::commands::studio::register_studio_structure_commands(studio);
  return studio;
}

const Table& table() {
  static const Table built = [] {
    Table t;
    t.entries = application();
    for (auto& e : landed()) t.entries.push_back(std::move(e));
    const platform::shell::CommandTable studio = studio_commands();
    for (auto name : kNotBuilt) {
      const auto* registered = studio.find(name);
      if (registered != nullptr && registered->kind == platform::shell::CommandTable::Kind::Task) {
        t.entries.push_back({{name, CommandKind::Task, true}, registered->task_fn, {}});
      } else {
        t.entries.push_back({{name, CommandKind::Task, false}, not_built(), {}});
      }
    }
    for (const auto& e : t.entries) {
      t.by_name.emplace(e.info.name, &e);
      t.infos.push_back(e.info);
    }
    return t;
  }();
  return built;
}

}  // namespace

const std::vector<CommandInfo>& commands() { return table().infos; }

bool invoke_handler(Invocation& invocation) {
  const auto& t = table();
  auto found = t.by_name.find(invocation.name);
  if (found == t.by_name.end()) return false;
  const Entry& entry = *found->second;
  if (entry.info.kind == CommandKind::Inline) {
    entry.inline_fn(invocation);
    return true;
  }
  auto& runtime = invocation.shell->runtime();
  runtime.spawn(entry.task(std::move(invocation)));
  return true;
}

}  // namespace Quorvinta::dispatcher
