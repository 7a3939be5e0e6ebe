// The commands whose engine step fails, or never answers, after the document changed: the change
// stays, its record reaches the other clients in its place, and the command answers the
// engine's error (a time-out past the engine deadline).
#include "source_commands_fixture.hpp"

#include <chrono>
#include <future>

#include "platform/shell/testing/test_context.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using S = sl::StateChange;
using namespace std::chrono_literals;

sl::Client person(const std::string& id, const std::string& name) {
  sl::Client c;
  c.id = id, c.key = "k", c.display_name = name, c.role = sl::ClientRole::Owner;
  return c;
}

sl::BannerSource banner(const std::string& id) {
  sl::BannerSource b;
  b.id = id, b.key = "k", b.content = "<b>" + id + "</b>", b.width = 1920, b.height = 200;
  b.banner_type = sl::BannerType::Banner;
  return b;
}

// The harness's document with: the local client "me"; the banner "b1"; this client's camera
// "cam" (picture and sound) shown by "cam_n"; its screen "desk" shown by "desk_n"; and the
// placeholder "seat" shown by "seat_n".
HarnessOptions studio_with_everything() {
  HarnessOptions o;
  o.document = test_document();
  const std::string scene = active_scene(o.document);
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
  return o;
}

DeviceList devices() {
  DeviceList list;
  list.devices.push_back(camera_device("Cam A", {{1280, 720}, {640, 480}}));
  list.devices.push_back(mic_device("Mic A", 48000, 2));
  list.devices.push_back(mic_device("Mic B", 44100, 1));
  return list;
}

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

std::string comment_body(const std::string& id) {
  return R"({"args":{"author":{"id":"a","name":"Viewer"},"commentId":"c-)" + id +
         R"(","commentType":"text","fragments":[{"type":"text","text":"hi"}],"id":")" + id +
         R"(","isExampleComment":null,"platform":"youtube"}})";
}

std::string with_scene(const std::string& body, const std::string& scene) {
  std::string out = body;
  const std::string mark = "{scene}";
  if (auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), scene);
  return out;
}

// Each command with the media layer failing every request once the document changed.
TEST(EngineFailures, TheChangeIsSharedAndTheEnginesErrorAnswered) {
  struct Row {
    const char* command;
    const char* body;
    bool (*record)(const S&);
    std::function<bool(const sl::StudioState&)> changed;
    // Run first with the engines answering (what the command then undoes), or none.
    const char* before_command = nullptr;
    const char* before_body = nullptr;
    // False where the failed push is an insertion's, which logs it and answers success as
    // every added source does.
    bool answers_error = true;
  };
  const Row rows[] = {
      {"remove_source", R"({"id":"mic"})", is<S::RemoveSource>,
       [](const sl::StudioState& d) { return d.graph.get_source("mic") == nullptr; }},
      {"remove_node", R"({"id":"text_n"})", is<S::RemoveNode>,
       [](const sl::StudioState& d) { return d.graph.get_node("text_n") == nullptr; }},
      {"set_active_banner", R"({"bannerId":"b1","bannerType":"banner","sceneId":"{scene}"})", is<S::SetActiveBanner>,
       [](const sl::StudioState& d) { return !d.graph.node_ids_of_source("b1").empty(); }, nullptr, nullptr, false},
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
      {"set_screen_show_cursor", R"({"id":"desk","showCursor":true})", is<S::SetScreenShowCursor>,
       [](const sl::StudioState& d) { return d.graph.get_source("desk")->get_if<sl::ScreenSource>()->show_cursor; }},
      {"set_screen_enable_audio", R"({"id":"desk","enableAudio":false})", is<S::SetScreenEnableAudio>,
       [](const sl::StudioState& d) { return !d.graph.get_source("desk")->get_if<sl::ScreenSource>()->audio; }},
      {"set_audio_device",
       R"({"id":"cam","args":{"deviceName":"Mic B","audioConstraints":{"sampleRate":8000,"channels":1}}})",
       is<S::SetAudioDevice>, [](const sl::StudioState& d) { return d.graph.get_source("cam")->audio()->device_name == "Mic B"; }},
      {"set_camera_resolution", R"({"sourceId":"cam","width":640,"height":480})", is<S::SetCameraResolution>,
       [](const sl::StudioState& d) { return d.graph.get_source("cam")->video()->width == 640; }},
      {"switch_node_screen_capture", R"({"nodeId":"desk_n","captureType":"window","captureId":"/usr/bin/app","name":"App"})",
       is<S::SwitchNodeDevice>,
       [](const sl::StudioState& d) { return d.graph.get_source("desk")->get_if<sl::ScreenSource>()->capture_id == "/usr/bin/app"; }},
      {"rename_client", R"({"clientId":"me","name":"Grace"})", is<S::RenameClient>,
       [](const sl::StudioState& d) { return d.clients.at("me").display_name == "Grace"; }},
      {"set_display_names", R"({"displayNames":false})", is<S::SetDisplayNames>,
       [](const sl::StudioState& d) { return !d.settings.display_names; }},
      {"set_display_name_headlines", R"({"displayNameHeadlines":true})", is<S::SetDisplayNameHeadlines>,
       [](const sl::StudioState& d) { return d.settings.display_name_headlines; }},
      {"set_theme", R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter",
         "border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})",
       is<S::SetTheme>, [](const sl::StudioState& d) { return d.settings.theme.corner_radius == 12u; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.body);
    StudioHarness h(studio_with_everything());
    serve_devices(h, devices());
    const std::string scene = active_scene(h.document());
    std::size_t earlier = 0;
    if (row.before_command != nullptr) {
      const std::string body = row.before_body != nullptr ? with_scene(row.before_body, scene) : comment_body("first");
      Reply set_up = h.invoke(row.before_command, body);
      ASSERT_TRUE(set_up.ok) << set_up.value.dump();
      earlier = edits(h, 1).size();
      ASSERT_EQ(earlier, 1u);
    }
    h.script(Engine::Media, Answer::Error);

    Reply reply = h.invoke(row.command, with_scene(row.body, scene));
    if (row.answers_error) {
      ASSERT_FALSE(reply.ok) << "the engine's failure is the answer";
      EXPECT_NE(reply.value.dump().find(kScriptedFailure), std::string::npos) << reply.value.dump();
    }
    EXPECT_TRUE(row.changed(h.document())) << "the change stays";
    const auto shared = edits(h, earlier + 1);
    ASSERT_EQ(shared.size(), earlier + 1) << "the record reaches the link";
    EXPECT_TRUE(row.record(shared.back()));
  }
}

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
