// The commands whose engine step fails, or never answers, after the document changed: the change
// stays, its record reaches the other clients in its place, and the command answers the
// engine's error (a time-out past the engine deadline).
#include "everything_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "Quorvinta/commands/studio/commands.hpp"

#include "platform/shell/testing/test_context.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using S = sl::StateChange;
using namespace std::chrono_literals;

template <class Op>
bool is(const S& record) {
  return record.get_if<Op>() != nullptr;
}

// The edit records the commands shared (the link's own announcement left out), once there are
// at least `n` of them (10 s at most).
std::vector<S> edits(StudioHarness& h, std::size_t n) {
  auto commands_only = [&h] {
    std::vector<S> out;
    for (auto& r : h.records()) {
      if (!is<S::AddClient>(r)) out.push_back(std::move(r));
    }
    return out;
  };
  (void)platform::shell::testing::wait_until([&] { return commands_only().size() >= n; });
  return commands_only();
}

std::string with_scene(const std::string& body, const std::string& scene) {
  std::string out = body;
  const std::string mark = "{scene}";
  if (auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), scene);
  return out;
}

// A studio command that changes the document and then awaits an engine: its call, the record it
// shares, and how to see that its change stayed.
struct Row {
  const char* command;
  std::string body;
  bool (*record)(const S&);
  std::function<bool(const sl::StudioState&)> changed;
  // Run first with the engines answering (what the command then undoes), or none.
  const char* before_command = nullptr;
  const char* before_body = nullptr;
  // False where the engine's failure is only logged; the engines the command awaits are
  // named here when they cannot be found by its time-out alone.
  bool answers_error = true;
  std::vector<Engine> engines{};
  // Records the command shares (the first is `record`'s).
  std::size_t records = 1;
  // The compositor measures texts (and takes uploaded pictures) before the change.
  bool measures = false;
  // A file of the resources the user picked for the call, or none.
  const char* picks = nullptr;
};

// A source or a node the fixture's document does not hold is in the document.
bool added_something(const sl::StudioState& d) {
  static const sl::StudioState fixture = studio_with_everything().document;
  for (const auto& [id, source] : d.graph.sources) {
    if (!fixture.graph.sources.contains(id)) return true;
  }
  for (const auto& [id, node] : d.graph.nodes) {
    if (!fixture.graph.nodes.contains(id)) return true;
  }
  return false;
}

bool key_renewed(const sl::StudioState& d, const char* id) {
  const sl::Source* source = d.graph.get_source(id);
  return source != nullptr && source->key() != "k";
}

std::vector<Row> rows() {
  const auto renewed = [](const char* id) {
    return [id](const sl::StudioState& d) { return key_renewed(d, id); };
  };
  return {
      {"remove_source", R"({"id":"mic"})", is<S::RemoveSource>,
       [](const sl::StudioState& d) { return d.graph.get_source("mic") == nullptr; }},
      {"remove_node", R"({"id":"text_n"})", is<S::RemoveNode>,
       [](const sl::StudioState& d) { return d.graph.get_node("text_n") == nullptr; }},
      {"set_active_banner", R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})", is<S::SetActiveBanner>,
       [](const sl::StudioState& d) { return !d.graph.node_ids_of_source("b1").empty(); }, nullptr, nullptr, true,
       {Engine::Media}},
      {"set_active_comment", comment_body("shown"), is<S::SetActiveComment>,
       [](const sl::StudioState& d) { return d.settings.active_comment_id == std::optional<std::string>("shown"); },
       nullptr, nullptr, true, {Engine::Media}},
      {"set_active_banner", R"({"bannerType":"banner","sceneId":"{scene}"})", is<S::SetActiveBanner>,
       [](const sl::StudioState& d) { return d.graph.node_ids_of_source("b1").empty(); }, "set_active_banner",
       R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})"},
      {"set_active_comment", R"({"args":null})", is<S::SetActiveComment>,
       [](const sl::StudioState& d) { return !d.settings.active_comment_id && d.graph.get_source("first") == nullptr; },
       "set_active_comment", nullptr},
      {"assign_source", R"({"prevSourceId":"seat","nextSourceId":"cam","swap":false})", is<S::AssignSource>,
       [](const sl::StudioState& d) { return d.graph.get_node("seat_n")->source_id == "cam"; }},
      {"assign_source_to_new_placeholder", R"({"prevSourceId":"text","name":"P","linkId":"l"})",
       is<S::AssignSourceToNewPlaceholder>,
       [](const sl::StudioState& d) { return d.graph.get_node("text_n")->source_id != "text"; }},
      {"unassign_source", R"({"id":"text"})", is<S::UnassignSource>,
       [](const sl::StudioState& d) { return d.graph.get_node("text_n")->source_id != "text"; }},
      {"set_audio_mute", R"({"id":"mic","mute":true})", is<S::SetAudioMute>,
       [](const sl::StudioState& d) { return d.graph.get_source("mic")->audio()->mute; }},
      {"set_video_mute", R"({"id":"cam","mute":true})", is<S::SetVideoMute>,
       [](const sl::StudioState& d) { return d.graph.get_source("cam")->video()->mute; }},
      {"add_audio_source_mixer", R"({"sourceId":"mic","audioMixerId":"twitch"})", is<S::SetAudioSourceMixers>,
       [](const sl::StudioState& d) { return d.graph.get_source("mic")->audio()->mixers.contains(sl::AudioMixerId::Twitch); }},
      {"remove_audio_source_mixer", R"({"sourceId":"mic","audioMixerId":"vod"})", is<S::SetAudioSourceMixers>,
       [](const sl::StudioState& d) { return !d.graph.get_source("mic")->audio()->mixers.contains(sl::AudioMixerId::Vod); }},
      {"set_screen_show_cursor", R"({"id":"desk","showCursor":true})", is<S::SetScreenShowCursor>,
       [](const sl::StudioState& d) { return d.graph.get_source("desk")->get_if<sl::ScreenSource>()->show_cursor; }},
      {"set_screen_enable_audio", R"({"id":"desk","enableAudio":false})", is<S::SetScreenEnableAudio>,
       [](const sl::StudioState& d) { return !d.graph.get_source("desk")->get_if<sl::ScreenSource>()->audio; }},
      {"set_audio_device",
       R"({"id":"cam","args":{"deviceName":"Mic B","audioConstraints":{"sampleRate":8000,"channels":1}}})",
       is<S::SetAudioDevice>, [](const sl::StudioState& d) { return d.graph.get_source("cam")->audio()->device_name == "Mic B"; }},
      {"set_camera_resolution", R"({"sourceId":"cam","width":640,"height":480})", is<S::SetCameraResolution>,
       [](const sl::StudioState& d) { return d.graph.get_source("cam")->video()->width == 640; }},
      {"switch_node_camera",
       R"({"nodeId":"cam_n","device":{"deviceName":"Cam A","videoConstraints":{"width":640,"height":480,"framerate":1}},"allScenes":false})",
       is<S::SwitchNodeDevice>, [](const sl::StudioState& d) {
         // The node took the switch (its key), whichever source shows the camera now.
         return d.graph.get_node("cam_n")->key != "k";
       }},
      {"switch_node_microphone",
       R"({"nodeId":"cam_n","device":{"deviceName":"Mic B","audioConstraints":{"sampleRate":8000,"channels":1}},"allScenes":false})",
       is<S::SwitchNodeDevice>,
       [](const sl::StudioState& d) { return d.graph.get_source("cam")->audio()->device_name == "Mic B"; }},
      {"switch_node_screen_capture", R"({"nodeId":"desk_n","captureType":"window","captureId":"/usr/bin/app","name":"App"})",
       is<S::SwitchNodeDevice>,
       [](const sl::StudioState& d) { return d.graph.get_source("desk")->get_if<sl::ScreenSource>()->capture_id == "/usr/bin/app"; }},
      {"rename_client", R"({"clientId":"me","name":"Grace"})", is<S::RenameClient>,
       [](const sl::StudioState& d) { return d.clients.at("me").display_name == "Grace"; }},
      {"set_client_avatar", R"({"clientId":"me","url":"https://img.example/a.png"})", is<S::SetClientAvatar>,
       [](const sl::StudioState& d) { return d.clients.at("me").avatar_url == std::optional<std::string>("https://img.example/a.png"); }},
      {"set_display_names", R"({"displayNames":false})", is<S::SetDisplayNames>,
       [](const sl::StudioState& d) { return !d.settings.display_names; }},
      {"set_display_name_headlines", R"({"displayNameHeadlines":true})", is<S::SetDisplayNameHeadlines>,
       [](const sl::StudioState& d) { return d.settings.display_name_headlines; }},
      {"set_theme", R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter",
         "border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})",
       is<S::SetTheme>, [](const sl::StudioState& d) { return d.settings.theme.corner_radius == 12u; }},
      {"set_audio_volume", R"({"id":"mic","volume":0.5})", is<S::SetAudioVolume>,
       [](const sl::StudioState& d) { return d.graph.get_source("mic")->audio()->volume == 0.5; }},
      {"set_audio_echo_cancellation", R"({"id":"mic","enabled":false})", is<S::SetAudioEchoCancellation>,
       renewed("mic")},
      {"set_audio_noise_suppression", R"({"id":"mic","enabled":false})", is<S::SetAudioNoiseSuppression>,
       renewed("mic")},
      {"set_audio_auto_gain_control", R"({"id":"mic","enabled":false})", is<S::SetAudioAutoGainControl>,
       renewed("mic")},
      {"set_text_text", R"({"id":"text","text":"bye"})", is<S::SetTextText>,
       [](const sl::StudioState& d) { return d.graph.get_source("text")->get_if<sl::TextSource>()->text == "bye"; },
       nullptr, nullptr, true, {}, 1, true},
      {"set_text_font_size", R"({"id":"text","fontSize":48})", is<S::SetTextFontSize>,
       [](const sl::StudioState& d) { return d.graph.get_source("text")->get_if<sl::TextSource>()->font_size == 48; },
       nullptr, nullptr, true, {}, 1, true},
      {"set_text_font_query", R"({"id":"text","fontQuery":{"familyName":"Inter","weight":"bold","style":"italic","stretch":"normal"}})",
       is<S::SetTextFontQuery>, renewed("text"), nullptr, nullptr, true, {}, 1, true},
      {"set_text_font_color", R"({"id":"text","fontColor":[1,0,0,1]})", is<S::SetTextFontColor>, renewed("text")},
      {"set_shape_color", R"({"id":"shape","color":[0.2,0.4,0.6,1]})", is<S::SetShapeColor>, renewed("shape")},
      {"set_shape_type", R"({"id":"shape","shapeType":"circle"})", is<S::SetShapeType>, renewed("shape")},
      {"set_node_scale", R"({"id":"text_n","originX":0,"originY":0,"scaleX":2,"scaleY":2,"finished":true})",
       is<S::SetTextNodeScale>,
       [](const sl::StudioState& d) { return d.graph.get_source("text")->get_if<sl::TextSource>()->font_size == 80; },
       nullptr, nullptr, true, {}, 2, true},
      {"set_node_border", R"({"id":"shape_n","border":{"width":4,"color":[1,0,0]}})", is<S::SetNodeBorder>,
       [](const sl::StudioState& d) { return d.graph.get_node("shape_n")->key != "k"; }},
      {"set_node_corner_radius", R"({"id":"shape_n","cornerRadius":[0.25,0.25,0,1]})", is<S::SetNodeCornerRadius>,
       [](const sl::StudioState& d) { return d.graph.get_node("shape_n")->key != "k"; }},
      {"set_node_effects", R"({"id":"shape_n","effects":[{"type":"blur","radius":8}]})", is<S::SetNodeEffects>,
       [](const sl::StudioState& d) { return d.graph.get_node("shape_n")->key != "k"; }},
      {"set_browser_size", R"({"id":"browser","width":800,"height":600})", is<S::SetVideoDimensions>,
       [](const sl::StudioState& d) { return d.graph.get_source("browser")->video()->width == 800; }},
      {"set_browser_url", R"({"id":"browser","url":"https://example.org/page"})", is<S::SetBrowserUrl>,
       [](const sl::StudioState& d) { return d.graph.get_source("browser")->get_if<sl::BrowserSource>()->url == "https://example.org/page"; }},
      {"set_virtual_background", R"({"sourceId":"cam","virtualBackgroundData":{"type":"Image","path":"{resources}/bg.png"}})",
       is<S::SetVirtualBackground>, renewed("cam")},
      {"set_file_playback_state", R"({"id":"file","playbackState":"paused"})", is<S::SetFilePlaybackState>,
       [](const sl::StudioState& d) { return d.graph.get_source("file")->get_if<sl::FileSource>()->playback_state == sl::PlaybackState::Paused; }},
      {"set_file_looping", R"({"id":"file","looping":true})", is<S::SetFileLooping>,
       [](const sl::StudioState& d) { return d.graph.get_source("file")->get_if<sl::FileSource>()->looping; }},
      // The insertions: the subgraph is in and shared, and the push's failure is the answer.
      {"add_host_source", R"({})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_extra_camera_source", R"({"args":{"deviceName":"Cam A","videoConstraints":{"width":640,"height":480,"framerate":30}}})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_extra_mic_source", R"({"args":{"deviceName":"Mic B","audioConstraints":{"sampleRate":44100,"channels":1}}})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_screen_share_source", R"({"args":{"info":{"id":"d","type":"display","name":"Screen 1","isActive":true,"displayInfo":{"name":"Screen 1","type":"displaySource","id":"Screen 1","dedupeId":"Screen 1","api":"Unknown","isLoopback":false,"isDefault":false}},"showCursor":true,"enableAudio":false}})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_browser_source", R"({"args":{"url":"https://a.example/","width":1280,"height":720}})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_file_source", R"({"filePath":"{resources}/tone.wav","isRemote":false})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false, "tone.wav"},
      {"add_image_source", R"({"filePath":"{resources}/logo.png","teamId":"team"})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, true, "logo.png"},
      {"add_shape_source", R"({"args":["rectangle",[0,0,1,1],400,300,0]})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_text_source", R"({"args":["hi",40,[0,0,0,1]]})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, true},
      {"add_placeholder_source", R"({"name":"Seat 2","assigned":false,"linkId":"g2","sceneId":"{scene}"})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_graphics_node", R"({"sourceId":"shape"})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_scene", R"({"name":"Top","dynamic":false})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"add_nested_scene_source", R"({"sceneId":"second"})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"duplicate_source_node", R"({"nodeId":"text_n","parentSourceId":"{scene}"})", is<S::AddSubgraph>, added_something, nullptr, nullptr, true, {Engine::Media}, 1, false},
      {"remove_banner", R"({"id":"b1"})", is<S::RemoveBanner>,
       [](const sl::StudioState& d) { return !d.banners.contains("b1") && d.graph.node_ids_of_source("b1").empty(); },
       "set_active_banner", R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})", true, {Engine::Media}},
      {"update_banner", R"({"id":"b1","content":"Later","bannerType":"banner"})", is<S::AddBanner>,
       [](const sl::StudioState& d) { return d.banners.at("b1").content == "Later"; }, "set_active_banner",
       R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})"},
  };
}

// The studio commands that await no engine once they changed the document, and why.
const std::map<std::string, const char*>& awaiting_no_engine_after_the_change() {
  static const std::map<std::string, const char*> names = {
      {"add_banner", "changes the banner list, which no engine draws"},
      {"set_banner_sort_order", "changes the banner list only"},
      {"rebalance_banner_sort_order", "changes the banner list only"},
      {"set_source_name", "the compositor draws names from the document"},
      {"set_node_position", "the compositor reads transforms every frame"},
      {"set_node_transform", "the compositor reads transforms every frame"},
      {"set_node_rotation", "the compositor reads transforms every frame"},
      {"set_node_crop", "the compositor reads crops every frame"},
      {"set_node_alpha", "the compositor reads the node every frame"},
      {"set_node_name", "a name only"},
      {"set_node_lock_aspect_ratio", "a flag the pages read"},
      {"set_node_active", "the transitions are queued, not awaited"},
      {"set_node_sort_order", "the transitions are queued, not awaited"},
      {"rebalance_node_sort_order", "no engine told"},
      {"set_scene_sort_order", "no engine told"},
      {"rebalance_scene_sort_order", "no engine told"},
      {"set_layout", "the transitions are queued, not awaited"},
      {"set_layout_settings", "the transitions are queued, not awaited"},
      {"set_scene_transition", "no engine told"},
      {"select_scene", "the media layer and the audio engine are told, not awaited"},
      {"set_file_restart_when_shown", "a flag the media layer reads when the node shows"},
      {"set_file_hide_when_done", "a flag the listener reads when the file ends"},
      {"remove_client", "shared at once, no engine told"},
      {"get_studio_state", "changes no document"},
      {"create_private_chat_message", "changes no document"},
  };
  return names;
}

// The studio commands that await an engine with no record to share, bounded by the engine
// deadline, and why.
const std::map<std::string, const char*>& awaiting_an_engine_with_no_record() {
  static const std::map<std::string, const char*> names = {
      {"seek_file", "the media layer seeks before any change; the edit follows its answer"},
      {"logout", "shares nothing (the link is closed first); the engines drop the old document, their failure logged"},
  };
  return names;
}

std::vector<std::string> studio_command_names() {
  platform::shell::CommandTable table;
  register_studio_property_commands(table);
  register_studio_structure_commands(table);
  return table.names();
}

// The tables above against the studio's whole command list (the dispatcher registers the same
// two groups): a command added later is in one of them, or this fails naming it.
TEST(EngineFailures, EveryStudioCommandHasARowOrAReasonForNone) {
  std::set<std::string> with_rows;
  for (const auto& row : rows()) with_rows.insert(row.command);
  const auto& none = awaiting_no_engine_after_the_change();
  const auto names = studio_command_names();
  ASSERT_GT(names.size(), 60u);
  for (const auto& name : names) {
    const int places = int{with_rows.contains(name)} + int{none.contains(name)} +
                       int{awaiting_an_engine_with_no_record().contains(name)};
    EXPECT_EQ(places, 1) << name << ": give it a row in rows(), or name it in awaiting_no_engine_after_the_change() "
                         << "or awaiting_an_engine_with_no_record()";
  }
  const std::set<std::string> known(names.begin(), names.end());
  for (const auto& name : with_rows) EXPECT_TRUE(known.contains(name)) << name << " is no studio command";
  for (const auto& [name, why] : none) EXPECT_TRUE(known.contains(name)) << name << " is no studio command";
  for (const auto& [name, why] : awaiting_an_engine_with_no_record()) {
    EXPECT_TRUE(known.contains(name)) << name << " is no studio command";
  }
}

bool timed_out(const Reply& reply) { return !reply.ok && reply.value.dump().find(R"("errorCode":"Timeout")") != std::string::npos; }

// Each command named as awaiting no engine once it changed the document, run as the page calls
// it with every engine silent and an engine deadline far past the wait here: it answers, with
// its change made, all the same. The name is thereby checked, not only declared.
class AwaitingNoEngine : public ::testing::TestWithParam<std::string> {};

TEST_P(AwaitingNoEngine, AnswersWithEveryEngineSilent) {
  const Resources resources;
  std::size_t ran = 0;
  for (const Call& c : every_call()) {
    if (c.command != GetParam()) continue;
    ++ran;
    SCOPED_TRACE(c.command + " " + c.body);
    StudioHarness h(studio_with_everything());
    serve_devices(h, devices());
    ASSERT_TRUE(set_up_call(h, c, resources));
    h.context()->engine_deadline = std::chrono::hours(1);
    const Engine engines[] = {Engine::Compositor, Engine::Media, Engine::Audio};
    for (Engine engine : engines) h.script(engine, Answer::Keep);
    auto body = platform::json::Value::parse(with_places(c.body, active_scene(h.document()), resources.dir));
    ASSERT_TRUE(body);
    auto answer = h.invoke_async(c.command, std::move(*body));
    const bool answered = answer.wait_for(20s) == std::future_status::ready;
    // The kept messages are answered before the harness goes, whatever was seen.
    for (Engine engine : engines) h.release_kept(engine);
    ASSERT_TRUE(answered) << c.command << " awaits a silent engine: give it a row in rows()";
    const Reply reply = answer.get();
    EXPECT_TRUE(reply.ok) << reply.value.dump();
  }
  EXPECT_GT(ran, 0u) << GetParam() << " has no call in every_call()";
}

std::vector<std::string> names_awaiting_no_engine() {
  std::vector<std::string> out;
  for (const auto& [name, why] : awaiting_no_engine_after_the_change()) out.push_back(name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Listed, AwaitingNoEngine, ::testing::ValuesIn(names_awaiting_no_engine()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Each command named as awaiting an engine with no record to share, run with every engine
// silent: it answers within the engine deadline, a time-out or success, and shares nothing.
class AwaitingWithNoRecord : public ::testing::TestWithParam<std::string> {};

TEST_P(AwaitingWithNoRecord, AnswersWithinTheDeadlineAndSharesNothing) {
  const Resources resources;
  std::size_t ran = 0;
  for (const Call& c : every_call()) {
    if (c.command != GetParam()) continue;
    ++ran;
    SCOPED_TRACE(c.command + " " + c.body);
    StudioHarness h(studio_with_everything());
    serve_devices(h, devices());
    ASSERT_TRUE(set_up_call(h, c, resources));
    const std::size_t earlier = edits(h, 0).size();
    h.context()->engine_deadline = 200ms;
    const Engine engines[] = {Engine::Compositor, Engine::Media, Engine::Audio};
    for (Engine engine : engines) h.script(engine, Answer::Keep);
    auto body = platform::json::Value::parse(with_places(c.body, active_scene(h.document()), resources.dir));
    ASSERT_TRUE(body);
    auto answer = h.invoke_async(c.command, std::move(*body));
    const bool answered = answer.wait_for(20s) == std::future_status::ready;
    for (Engine engine : engines) h.release_kept(engine);
    ASSERT_TRUE(answered) << c.command << " waits past the engine deadline";
    const Reply reply = answer.get();
    EXPECT_TRUE(reply.ok || timed_out(reply)) << reply.value.dump();
    EXPECT_EQ(edits(h, 0).size(), earlier);
  }
  EXPECT_GT(ran, 0u) << GetParam() << " has no call in every_call()";
}

std::vector<std::string> names_awaiting_with_no_record() {
  std::vector<std::string> out;
  for (const auto& [name, why] : awaiting_an_engine_with_no_record()) out.push_back(name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Listed, AwaitingWithNoRecord, ::testing::ValuesIn(names_awaiting_with_no_record()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// What one call made of the row did, with `engine` answering as `answer` says (the others
// answering success).
struct Outcome {
  Reply reply;
  bool changed = false;
  std::vector<S> shared;  // the records the call itself shared
};

Outcome call(const Row& row, Engine engine, Answer answer, const std::filesystem::path& resources) {
  HarnessOptions options = studio_with_everything();
  StudioHarness h(std::move(options));
  serve_devices(h, devices());
  if (row.measures) h.on_compositor(measure_and_upload);
  h.context()->resource_dir = resources;
  if (row.picks != nullptr) h.shell().record_pick((resources / row.picks).string());
  const std::string scene = active_scene(h.document());
  std::size_t earlier = 0;
  if (row.before_command != nullptr) {
    const std::string body =
        row.before_body != nullptr ? with_places(row.before_body, scene, resources) : comment_body("first");
    Reply set_up = h.invoke(row.before_command, body);
    EXPECT_TRUE(set_up.ok) << set_up.value.dump();
    earlier = edits(h, 1).size();
    EXPECT_EQ(earlier, 1u);
  }
  if (answer == Answer::Keep) h.context()->engine_deadline = 200ms;
  h.script(engine, answer);
  Outcome out;
  out.reply = h.invoke(row.command, with_places(row.body, scene, resources));
  out.changed = row.changed(h.document());
  auto shared = edits(h, earlier + row.records);
  out.shared.assign(shared.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, shared.size())), shared.end());
  // The kept messages are answered before the harness goes.
  if (answer == Answer::Keep) h.release_kept(engine);
  return out;
}


// Each command with each engine it awaits (found by keeping that engine's messages unanswered:
// the command then answers a time-out) failing, then never answering, once the document
// changed: the change stays, its records reach the link in their place, and the command answers
// the engine's error or the time-out. A test of its own for each row: a row builds a studio for
// each call, and the whole table at once outlasts a test's time on a loaded machine.
class EngineFailureRows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EngineFailureRows, TheChangeIsSharedAndTheEnginesErrorAnswered) {
  const Resources resources;
  const auto all = rows();
  ASSERT_LT(GetParam(), all.size());
  const Row& row = all[GetParam()];
  std::size_t awaited = 0;
  for (Engine engine : {Engine::Compositor, Engine::Media, Engine::Audio}) {
    SCOPED_TRACE(std::string(row.command) + " " + row.body + " engine " + std::to_string(static_cast<int>(engine)));
    const bool listed = std::find(row.engines.begin(), row.engines.end(), engine) != row.engines.end();
    const Outcome silent = call(row, engine, Answer::Keep, resources.dir);
    if (!listed && !(row.answers_error && timed_out(silent.reply))) continue;
    ++awaited;
    EXPECT_TRUE(silent.changed) << "the change stays while the engine is silent";
    ASSERT_EQ(silent.shared.size(), row.records) << "the record reaches the link";
    EXPECT_TRUE(row.record(silent.shared.front()));

    const Outcome failing = call(row, engine, Answer::Error, resources.dir);
    if (row.answers_error) {
      ASSERT_FALSE(failing.reply.ok) << "the engine's failure is the answer";
      EXPECT_NE(failing.reply.value.dump().find(kScriptedFailure), std::string::npos) << failing.reply.value.dump();
    }
    EXPECT_TRUE(failing.changed) << "the change stays";
    ASSERT_EQ(failing.shared.size(), row.records) << "the record reaches the link";
    EXPECT_TRUE(row.record(failing.shared.front()));
  }
  EXPECT_GT(awaited, 0u) << row.command << " awaits no engine: name it in awaiting_no_engine_after_the_change()";
}

INSTANTIATE_TEST_SUITE_P(EveryRow, EngineFailureRows, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(rows()[info.param].command) + "_" + std::to_string(info.param);
                         });

// An engine that never answers: past the engine deadline the command answers a time-out, and
// the record of a change made meanwhile, waiting behind its record, still leaves after it.
TEST(EngineFailures, AnEngineThatNeverAnswersTimesOutAndLaterRecordsStillLeave) {
  struct Row {
    const char* what;
    Engine engine;
    const char* message;  // the trace note of the engine's message
    const char* command;
    const char* body;
    bool (*record)(const S&);
  };
  const Row rows[] = {
      {"the media layer", Engine::Media, "media:SyncMediaStreams", "remove_node", R"({"id":"text_n"})", is<S::RemoveNode>},
      {"the compositor", Engine::Compositor, "compositor:SetNodeEffects", "set_node_effects",
       R"({"id":"shape_n","effects":[{"type":"blur","radius":8}]})", is<S::SetNodeEffects>},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(studio_with_everything());
    h.context()->engine_deadline = 300ms;
    h.script(row.engine, Answer::Keep);

    auto hung = h.invoke_async(row.command, *platform::json::Value::parse(row.body));
    ASSERT_TRUE(h.wait_traced(row.message));
    // A change made while the first command waits: its record queues behind the first one's.
    auto later = h.invoke_async("set_node_alpha", *platform::json::Value::parse(R"({"id":"shape_n","alpha":0.5})"));

    ASSERT_EQ(hung.wait_for(10s), std::future_status::ready) << "no answer past the deadline";
    const Reply reply = hung.get();
    ASSERT_FALSE(reply.ok);
    const std::string text = reply.value.dump();
    EXPECT_THAT(text, ::testing::HasSubstr(R"("errorCode":"Timeout")")) << text;
    EXPECT_THAT(text, ::testing::HasSubstr("Timed out waiting for notification")) << text;
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
    const auto shared = edits(h, 2);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_TRUE(row.record(shared[0]));
    EXPECT_TRUE(is<S::SetNodeAlpha>(shared[1]));
    // The engine answers late: nothing more is shared, and later commands go on.
    h.release_kept(row.engine);
    ASSERT_TRUE(h.invoke("set_node_alpha", R"({"id":"shape_n","alpha":0.25})").ok);
    EXPECT_EQ(edits(h, 3).size(), 3u);
  }
}

// An insertion's record is on the link from its change on, before the media layer answers the
// push: while it is pending there, a whole document the service sends meanwhile is not taken
// over this one's (the link skips syncs with edits unacknowledged), so the source the command
// then answers for is still in the document.
TEST(EngineFailures, AnInsertionsRecordIsOnTheLinkBeforeTheMediaLayerAnswers) {
  const Resources resources;
  for (const char* command : {"add_extra_mic_source", "add_shape_source"}) {
    SCOPED_TRACE(command);
    const Call* call = nullptr;
    const auto calls = every_call();
    for (const auto& c : calls) {
      if (c.command == command) call = &c;
    }
    ASSERT_NE(call, nullptr);
    StudioHarness h(studio_with_everything());
    serve_devices(h, devices());
    ASSERT_TRUE(set_up_call(h, *call, resources));
    h.context()->engine_deadline = 60s;
    h.script(Engine::Media, Answer::Keep);
    auto answer = h.invoke_async(command, *platform::json::Value::parse(with_places(call->body, active_scene(h.document()), resources.dir)));
    ASSERT_TRUE(h.wait_traced("media:SyncMediaStreams"));
    const auto shared = edits(h, 1);
    const bool on_the_link = shared.size() == 1 && is<S::AddSubgraph>(shared.front());
    h.release_kept(Engine::Media);
    EXPECT_TRUE(on_the_link) << "the record waits for the media layer";
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    const Reply reply = answer.get();
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(added_something(h.document()));
  }
}

// Without a compositor (the program closing, or one that never started) a comment still
// hides the banners, is shown and is shared.
TEST(EngineFailures, ACommentShownWithoutACompositorIsSharedAndHidesTheBanners) {
  StudioHarness h(studio_with_everything());
  const std::string scene = active_scene(h.document());
  ASSERT_TRUE(h.invoke("set_active_banner", with_scene(R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})", scene)).ok);
  h.context()->graphics.reset();
  Reply reply = h.invoke("set_active_comment", comment_body("first"));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto doc = h.document();
  EXPECT_EQ(doc.settings.active_comment_id, std::optional<std::string>("first"));
  const auto banners = doc.graph.node_ids_of_source("b1");
  ASSERT_FALSE(banners.empty());
  for (const auto& id : banners) EXPECT_FALSE(doc.graph.get_node(id)->active);
  const auto shared = edits(h, 2);
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_TRUE(is<S::SetActiveComment>(shared[1]));
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
