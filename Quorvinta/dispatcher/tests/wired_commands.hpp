// The commands the dispatcher wires itself (the application's, the recorder's, the monitored
// sources' and capture discovery's), each with one call in the form its arguments take and,
// where it has a required argument, one call without it. "{dir}" in a body stands for a
// directory of the test's own, "{audio}" and "{video}" for the recorder's current settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Quorvinta::dispatcher::testing {

struct WiredCall {
  const char* name;
  const char* valid;
  const char* missing_key = nullptr;   // none: no required argument
  const char* missing_body = nullptr;  // the call without it
};

// In the order a run may make them: the output added is the one removed.
inline const std::vector<WiredCall>& wired_calls() {
  static const std::vector<WiredCall> calls = {
      {"get_system_info", "{}"},
      {"ensure_window_focus", "{}"},
      {"get_system_fonts", "{}"},
      {"is_app_state_ready", "{}"},
      {"create_managed_window",
       R"({"config":{"center":false,"label":"side","url":"child.html","scrollY":false,"scrollX":false}})", "config",
       R"({"center":false,"label":"side","url":"child.html","scrollY":false,"scrollX":false})"},
      {"get_theme_mode", "{}"},
      {"get_auth_token", "{}"},
      {"set_auth_token", R"({"token":null})"},
      {"set_theme_mode", R"({"themeMode":"dark"})", "themeMode", R"({"theme":"dark"})"},
      {"bring_window_to_front", "{}"},
      {"get_client_keys", "{}"},
      {"send_remote_command", R"({"command":{"type":"unmute","audio":true,"video":true},"toClientId":null})",
       "command", R"({"type":"unmute","audio":true,"video":true})"},
      {"get_recorder_state", "{}"},
      {"update_recorder_status", R"({"request":"stopped"})", "request", R"({"status":"stopped"})"},
      {"add_file_output", R"({"request":{"filename":"wired.mp4","path":"{dir}"}})", "request",
       R"({"filename":"wired.mp4","path":"{dir}"})"},
      {"add_rtmp_output", R"({"request":{"id":"wired-rtmp","url":"rtmp://127.0.0.1:9/live/wired"}})", "request",
       R"({"id":"wired-rtmp","url":"rtmp://127.0.0.1:9/live/wired"})"},
      {"remove_output", R"({"id":"wired-rtmp"})", "id", R"({"request":{"id":"wired-rtmp"}})"},
      {"restart_recorder", "{}"},
      {"update_config", R"({"request":{"audioSettings":{audio},"videoSettings":{video}}})", "request",
       R"({"audioSettings":{audio},"videoSettings":{video}})"},
      {"get_monitored_audio_source_ids", "{}"},
      {"add_audio_source_monitor", R"({"sourceId":"wired-source"})", "sourceId", R"({"request":"wired-source"})"},
      {"remove_audio_source_monitor", R"({"sourceId":"wired-source"})", "sourceId", R"({"id":"wired-source"})"},
      {"get_all_devices", "{}"},
      {"get_screen_capture_sources", R"({"filterType":"display","generateThumbnails":false})"},
  };
  return calls;
}

// `body` with each "{name}" replaced by its text.
inline std::string filled(std::string body, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, text] : values) {
    const std::string mark = "{" + name + "}";
    for (std::size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + text.size()))
      body.replace(at, mark.size(), text);
  }
  return body;
}

}  // namespace Quorvinta::dispatcher::testing
