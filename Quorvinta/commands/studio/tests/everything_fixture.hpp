// A studio holding one of every kind of thing the studio commands act on, for the tables run
// over the whole command list: the document, the devices the media layer reports and a
// compositor stand-in that measures texts as the real one does.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "source_commands_fixture.hpp"

namespace Quorvinta::commands::studio::testing {

inline sl::Client person(const std::string& id, const std::string& name) {
  sl::Client c;
  c.id = id, c.key = "k", c.display_name = name, c.role = sl::ClientRole::Owner;
  return c;
}

inline sl::BannerSource banner(const std::string& id) {
  sl::BannerSource b;
  b.id = id, b.key = "k", b.content = "<b>" + id + "</b>", b.width = 1920, b.height = 200;
  b.banner_type = sl::BannerType::Banner;
  return b;
}

// The harness's document with: the local client "me"; the banner "b1"; this client's camera
// "cam" (picture and sound) shown by "cam_n"; its screen "desk" shown by "desk_n"; the
// placeholder "seat" shown by "seat_n"; this client's file "file" and page "browser"; the
// empty scene "second"; and the other client "guest".
inline HarnessOptions studio_with_everything() {
  HarnessOptions o;
  o.document = test_document();
  const std::string scene = active_scene(o.document);
  // Room below the lowest node: an insertion takes its place without re-spacing the siblings.
  o.document.graph.nodes.at("mic_n").sort_order = 0x1A0000u;
  o.document.graph.nodes.at("bare_n").sort_order = 0x1A0001u;
  o.document.insert_client("me", person("me", "Ada"));
  o.document.banners.emplace("b1", banner("b1"));
  sl::DevicesSource cam;
  cam.id = "cam", cam.key = "k", cam.name = "Cam", cam.client_id = "me", cam.stream_id = "s-cam";
  cam.video = sl::VideoSourceData{"Cam A", 1280, 720, 30, false, std::nullopt};
  cam.audio = sl::AudioSourceData::make("Mic A");
  o.document.graph.sources.emplace("cam", sl::Source{cam});
  sl::ScreenSource desk;
  desk.id = "desk", desk.key = "k", desk.name = "Desk", desk.client_id = "me", desk.stream_id = "s-desk";
  desk.capture_id = "Screen 1";
  desk.video = sl::VideoSourceData{"Screen 1", 1920, 1080, 60, false, std::nullopt};
  desk.audio = sl::AudioSourceData::make("desk");
  o.document.graph.sources.emplace("desk", sl::Source{desk});
  sl::PlaceholderSource seat;
  seat.id = "seat", seat.key = "k", seat.name = "Seat", seat.link_id = "guest-cam", seat.assigned = false;
  o.document.graph.sources.emplace("seat", sl::Source{seat});
  o.document.graph.insert_node(sl::Node{"cam_n", "k", "Cam", true, 0x400000u, "cam", scene, sl::GraphicsNodeData{}});
  o.document.graph.insert_node(sl::Node{"desk_n", "k", "Desk", true, 0x500000u, "desk", scene, sl::GraphicsNodeData{}});
  o.document.graph.insert_node(sl::Node{"seat_n", "k", "Seat", true, 0x600000u, "seat", scene, sl::GraphicsNodeData{}});
  sl::VideoSourceData video{"", 1280, 720, 30, false, std::nullopt};
  sl::FileSource file;
  file.id = "file", file.key = "k", file.name = "Clip", file.client_id = "me", file.stream_id = "s-file";
  file.video = video;
  o.document.graph.sources.emplace("file", sl::Source{file});
  sl::BrowserSource page;
  page.id = "browser", page.key = "k", page.name = "Page", page.client_id = "me", page.stream_id = "s-browser";
  page.url = "https://example.com/a", page.video = video;
  o.document.graph.sources.emplace("browser", sl::Source{page});
  sl::SceneSource second;
  second.id = "second", second.key = "k", second.name = "Second", second.width = 1920, second.height = 1080;
  second.sort_order = 7;
  o.document.graph.sources.emplace("second", sl::Source{second});
  o.document.insert_client("guest", person("guest", "Grace"));
  return o;
}

// The media layer's devices: the camera "Cam A", the microphones "Mic A" and "Mic B" and the
// screen "Screen 1".
inline DeviceList devices() {
  DeviceList list;
  list.devices.push_back(camera_device("Cam A", {{1280, 720}, {640, 480}}));
  list.devices.push_back(mic_device("Mic A", 48000, 2));
  list.devices.push_back(mic_device("Mic B", 44100, 1));
  list.devices.push_back(camera_device("Screen 1", {{2560, 1440}}, 60));
  return list;
}

// The body of a comment "set_active_comment" shows.
inline std::string comment_body(const std::string& id) {
  return R"({"args":{"author":{"id":"a","name":"Viewer"},"commentId":"c-)" + id +
         R"(","commentType":"text","fragments":[{"type":"text","text":"hi"}],"id":")" + id +
         R"(","isExampleComment":null,"platform":"youtube"}})";
}

// The compositor measures texts as the real one does (ten pixels a character, the font size
// high) and resolves "Inter"; its other messages are left to the script.
inline bool measure(graphics_engine::GraphicsMessage& message) {
  namespace gm = graphics_engine::message;
  if (auto* text = std::get_if<gm::UpdateTextSource>(&message.value)) {
    const auto width = static_cast<std::uint32_t>(10 * text->text.size());
    const auto height = static_cast<std::uint32_t>(text->font_size);
    text->reply.send(shared_lib::Result<graphics_engine::TextMeasurement>(
        graphics_engine::TextMeasurement{text->id.value_or(""), width, height, text->font_size}));
    return true;
  }
  if (auto* query = std::get_if<gm::ResolveFontQuery>(&message.value)) {
    query->reply.send(shared_lib::Result<std::optional<sl::FontQuery>>(std::optional<sl::FontQuery>(query->query)));
    return true;
  }
  return false;
}

// The files a call may name, in a temporary directory of the test's own, removed with it: the
// pictures "bg.png" and "logo.png" (never decoded here) and "tone.wav", a short sound file the
// probe reads for real.
struct Resources {
  Resources() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-studio-calls.XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "bg.png") << "png";
    std::ofstream(dir / "logo.png") << "png";
    gst_init(nullptr, nullptr);
    const std::string launch =
        "audiotestsrc num-buffers=10 ! audio/x-raw,rate=48000,channels=2 ! wavenc ! filesink location=\"" +
        (dir / "tone.wav").string() + "\"";
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
      GstBus* bus = gst_element_get_bus(pipeline);
      GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      sound_ready = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
      if (end != nullptr) gst_message_unref(end);
      gst_object_unref(bus);
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
  ~Resources() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  std::filesystem::path dir;
  bool sound_ready = false;
};

// The body with "{scene}" (the active scene's id) and "{resources}" (the resources' directory) filled in.
inline std::string with_places(const std::string& body, const std::string& scene, const std::filesystem::path& resources) {
  std::string out = body;
  for (auto [mark, value] : {std::pair<std::string, std::string>{"{scene}", scene}, {"{resources}", resources.string()}}) {
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark)) out.replace(at, mark.size(), value);
  }
  return out;
}

// The compositor stand-in of `measure`, also taking the pictures uploaded (as 1000 x 1000 at a
// fixed address).
inline bool measure_and_upload(graphics_engine::GraphicsMessage& message) {
  namespace gm = graphics_engine::message;
  if (auto* upload = std::get_if<gm::AddImageSource>(&message.value)) {
    upload->reply.send(shared_lib::Result<graphics_engine::assets::UploadedImage>(
        graphics_engine::assets::UploadedImage{"https://cdn.example/img/1", {}, 1000, 1000}));
    return true;
  }
  return measure(message);
}

// One call of a studio command that changes the fixture's document as the page would make it,
// with what it needs around it.
struct Call {
  std::string command;
  std::string body;
  // Run first, engines answering, as what the call then undoes or changes (none when empty).
  std::string setup_command{};
  std::string setup_body{};
  // A file of the resources the user picked for the call, or none.
  const char* picks = nullptr;
};

// A call of every studio command, some more than once (a shown banner removed besides a hidden
// one, a comment shown and hidden).
inline std::vector<Call> every_call() {
  const std::string show_banner = R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})";
  const std::string display =
      R"({"id":"d","type":"display","name":"Screen 1","isActive":true,"displayInfo":{"name":"Screen 1","type":"displaySource","id":"Screen 1","dedupeId":"Screen 1","api":"Unknown","isLoopback":false,"isDefault":false}})";
  return {
      {"add_audio_source_mixer", R"({"sourceId":"mic","audioMixerId":"twitch"})"},
      {"add_banner", R"({"content":"Breaking","bannerType":"ticker"})"},
      {"add_browser_source", R"({"args":{"url":"https://a.example/","width":1280,"height":720}})"},
      {"add_extra_camera_source", R"({"args":{"deviceName":"Cam A","videoConstraints":{"width":640,"height":480,"framerate":30}}})"},
      {"add_extra_mic_source", R"({"args":{"deviceName":"Mic B","audioConstraints":{"sampleRate":44100,"channels":1}}})"},
      {"add_file_source", R"({"filePath":"{resources}/tone.wav","isRemote":false})", "", "", "tone.wav"},
      {"add_graphics_node", R"({"sourceId":"shape"})"},
      {"add_host_source", R"({})"},
      {"add_image_source", R"({"filePath":"{resources}/logo.png","teamId":"team"})", "", "", "logo.png"},
      {"add_nested_scene_source", R"({"sceneId":"second"})"},
      {"add_placeholder_source", R"({"name":"Seat 2","assigned":false,"linkId":"g2","sceneId":"{scene}"})"},
      {"add_scene", R"({"name":"Top","dynamic":false})"},
      {"add_screen_share_source", R"({"args":{"info":)" + display + R"(,"showCursor":true,"enableAudio":false}})"},
      {"add_shape_source", R"({"args":["rectangle",[0,0,1,1],400,300,0]})"},
      {"add_text_source", R"({"args":["hi",40,[0,0,0,1]]})"},
      {"assign_source", R"({"prevSourceId":"seat","nextSourceId":"cam","swap":false})"},
      {"assign_source_to_new_placeholder", R"({"prevSourceId":"text","name":"P","linkId":"l"})"},
      {"create_private_chat_message", R"({"payload":{"displayName":"Ann","id":"chat-1","text":"hello there"}})"},
      {"duplicate_source_node", R"({"nodeId":"text_n","parentSourceId":"{scene}"})"},
      {"get_studio_state", R"({"id":"studio-1"})"},
      {"logout", R"({})"},
      {"rebalance_banner_sort_order", R"({})"},
      {"rebalance_node_sort_order", R"({"parentSourceId":"{scene}"})"},
      {"rebalance_scene_sort_order", R"({})"},
      {"remove_audio_source_mixer", R"({"sourceId":"mic","audioMixerId":"vod"})"},
      {"remove_banner", R"({"id":"b1"})"},
      {"remove_banner", R"({"id":"b1"})", "set_active_banner", show_banner},
      {"remove_client", R"({"id":"guest"})"},
      {"remove_node", R"({"id":"text_n"})"},
      {"remove_source", R"({"id":"mic"})"},
      {"rename_client", R"({"clientId":"me","name":"Grace"})"},
      {"seek_file", R"({"id":"file","positionMs":1500})"},
      {"select_scene", R"({"id":"second"})"},
      {"set_active_banner", show_banner},
      {"set_active_banner", R"({"bannerType":"banner","sceneId":"{scene}"})", "set_active_banner", show_banner},
      {"set_active_comment", comment_body("first")},
      {"set_active_comment", R"({"args":null})", "set_active_comment", comment_body("first")},
      {"set_audio_auto_gain_control", R"({"id":"mic","enabled":false})"},
      {"set_audio_device", R"({"id":"cam","args":{"deviceName":"Mic B","audioConstraints":{"sampleRate":8000,"channels":1}}})"},
      {"set_audio_echo_cancellation", R"({"id":"mic","enabled":false})"},
      {"set_audio_mute", R"({"id":"mic","mute":true})"},
      {"set_audio_noise_suppression", R"({"id":"mic","enabled":false})"},
      {"set_audio_volume", R"({"id":"mic","volume":0.5})"},
      {"set_banner_sort_order", R"({"id":"b1","sortOrder":1})"},
      {"set_browser_size", R"({"id":"browser","width":800,"height":600})"},
      {"set_browser_url", R"({"id":"browser","url":"https://example.org/page"})"},
      {"set_camera_resolution", R"({"sourceId":"cam","width":640,"height":480})"},
      {"set_client_avatar", R"({"clientId":"me","url":"https://img.example/a.png"})"},
      {"set_display_name_headlines", R"({"displayNameHeadlines":true})"},
      {"set_display_names", R"({"displayNames":true})"},
      {"set_display_names", R"({"displayNames":false})", "set_display_names", R"({"displayNames":true})"},
      {"set_file_hide_when_done", R"({"id":"file","hideWhenDone":true})"},
      {"set_file_looping", R"({"id":"file","looping":true})"},
      {"set_file_playback_state", R"({"id":"file","playbackState":"paused"})"},
      {"set_file_restart_when_shown", R"({"id":"file","restartWhenShown":true})"},
      {"set_layout", R"({"layoutName":"pipTop"})"},
      {"set_layout_settings", R"({"layouts":[{"name":"solo","group":"singleCam","isGroupDefault":true}]})"},
      {"set_node_active", R"({"id":"shape_n","active":false})"},
      {"set_node_alpha", R"({"id":"text_n","alpha":0.5})"},
      {"set_node_border", R"({"id":"shape_n","border":{"width":4,"color":[1,0,0]}})"},
      {"set_node_corner_radius", R"({"id":"shape_n","cornerRadius":[0.25,0.25,0,1]})"},
      {"set_node_crop", R"({"id":"shape_n","crop":{"type":"rect","x":0.25,"y":0,"width":0.5,"height":1}})"},
      {"set_node_effects", R"({"id":"shape_n","effects":[{"type":"blur","radius":8}]})"},
      {"set_node_lock_aspect_ratio", R"({"id":"shape_n","lockAspectRatio":true})"},
      {"set_node_name", R"({"id":"bare_n","name":"Renamed"})"},
      {"set_node_position", R"({"id":"shape_n","x":1,"y":2,"finished":true})"},
      {"set_node_rotation", R"({"id":"shape_n","rotation":30,"finished":true})"},
      {"set_node_scale", R"({"id":"text_n","originX":0,"originY":0,"scaleX":2,"scaleY":2,"finished":true})"},
      {"set_node_sort_order", R"({"id":"shape_n","sortOrder":2})"},
      {"set_node_transform", R"({"id":"text_n","x":1,"y":2,"scaleX":1,"scaleY":2,"rotation":45})"},
      {"set_scene_sort_order", R"({"id":"second","sortOrder":1})"},
      {"set_scene_transition", R"({"sceneTransition":{"type":"fade"}})"},
      {"set_screen_enable_audio", R"({"id":"desk","enableAudio":false})"},
      {"set_screen_show_cursor", R"({"id":"desk","showCursor":true})"},
      {"set_shape_color", R"({"id":"shape","color":[0.2,0.4,0.6,1]})"},
      {"set_shape_type", R"({"id":"shape","shapeType":"circle"})"},
      {"set_source_name", R"({"id":"text","name":"Lower third"})"},
      {"set_text_font_color", R"({"id":"text","fontColor":[1,0,0,1]})"},
      {"set_text_font_query", R"({"id":"text","fontQuery":{"familyName":"Inter","weight":"bold","style":"italic","stretch":"normal"}})"},
      {"set_text_font_size", R"({"id":"text","fontSize":48})"},
      {"set_text_text", R"({"id":"text","text":"bye"})"},
      {"set_theme", R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter",
         "border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})"},
      {"set_video_mute", R"({"id":"cam","mute":true})"},
      {"set_virtual_background", R"({"sourceId":"cam","virtualBackgroundData":{"type":"Image","path":"{resources}/bg.png"}})"},
      {"switch_node_camera",
       R"({"nodeId":"cam_n","device":{"deviceName":"Cam A","videoConstraints":{"width":640,"height":480,"framerate":1}},"allScenes":false})"},
      {"switch_node_microphone",
       R"({"nodeId":"cam_n","device":{"deviceName":"Mic B","audioConstraints":{"sampleRate":8000,"channels":1}},"allScenes":false})"},
      {"switch_node_screen_capture", R"({"nodeId":"desk_n","captureType":"window","captureId":"/usr/bin/app","name":"App"})"},
      {"unassign_source", R"({"id":"text"})"},
      {"update_banner", R"({"id":"b1","content":"Later","bannerType":"banner"})", "set_active_banner", show_banner},
  };
}

// Runs the call's set-up on the harness (the resources' file picked, the compositor measuring
// and taking uploads); false when the set-up failed.
inline bool set_up_call(StudioHarness& h, const Call& call, const Resources& resources) {
  h.on_compositor(measure_and_upload);
  h.context()->resource_dir = resources.dir;
  if (call.picks != nullptr) h.shell().record_pick((resources.dir / call.picks).string());
  if (call.setup_command.empty()) return true;
  const auto reply = h.invoke(call.setup_command, with_places(call.setup_body, active_scene(h.document()), resources.dir));
  return reply.ok;
}

}  // namespace Quorvinta::commands::studio::testing
