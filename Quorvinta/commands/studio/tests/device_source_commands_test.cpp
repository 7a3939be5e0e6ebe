// The client's devices in the studio: the main source, extra microphones and cameras, switched
// devices, camera resolutions and screen sources, on a device manager stand-in.
#include "source_commands_fixture.hpp"

#include "Quorvinta/store/local_sources.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using S = sl::StateChange;

// Four devices whose sizes and rates the expected values below are computed from: changing one,
// say Cam A's 1280x720, changes the scales, sample rates and refusals that the tests check. Screen
// 1 sits in the same list with type VideoSource, so the screen share test can find it by name.
DeviceList desk() {
  DeviceList list;
  list.devices.push_back(camera_device("Cam A", {{1280, 720}, {640, 480}}));
  list.devices.push_back(camera_device("Cam B", {{1920, 1080}}));
  list.devices.push_back(mic_device("Mic A", 96000, 2));
  list.devices.push_back(camera_device("Screen 1", {{2560, 1440}}, 60, mt::DeviceType::VideoSource));
  list.default_camera = "Cam A";
  list.default_mic = "Mic A";
  return list;
}

// Null when the source is of another kind, so callers check before reading fields. The result
// points into `s`, which has to stay alive while the pointer is used.
const sl::DevicesSource* devices_of(const sl::Source& s) { return s.get_if<sl::DevicesSource>(); }

// Runs add_host_source on a fresh harness for each mix of default devices, then calls it a second
// time to show that the main source is created once and merely gains another node.
TEST(DeviceSources, HostSourceFromTheDefaultDevices) {
  struct Row {
    const char* what;
    bool camera;
    bool mic;
  };
  const Row rows[] = {{"camera and microphone", true, true}, {"microphone only", false, true}, {"camera only", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SourceHarness h;
    // The counts of one new source and one new node below are taken with display names switched
    // off.
    h.edit([](sl::StudioState& doc) { doc.settings.display_names = false; });
    DeviceList list = desk();
    // Only the default is cleared and Cam A stays in the device list. The missing video expected
    // below therefore shows that the host follows the defaults and does not pick the first camera
    // it finds.
    if (!row.camera) list.default_camera.reset();
    if (!row.mic) list.default_mic.reset();
    serve_devices(h, list);
    const sl::StudioState before = h.document();
    Reply reply = h.invoke("add_host_source", "{}");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The difference between the two snapshots, so whatever the default document already holds is
    // not counted.
    Added fresh = added(before, h.document());
    ASSERT_EQ(fresh.sources.size(), 1u);
    ASSERT_EQ(fresh.nodes.size(), 1u);
    const auto* host = devices_of(fresh.sources[0]);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->name, "Host");
    EXPECT_EQ(host->client_id, "me");
    EXPECT_EQ(host->is_extra, false);
    EXPECT_EQ(host->video.has_value(), row.camera);
    EXPECT_EQ(host->audio.has_value(), row.mic);
    if (row.camera) {
      EXPECT_EQ(host->video->device_name, "Cam A");
      EXPECT_EQ(host->video->width, 1280u);
      EXPECT_EQ(host->video->framerate, 30);
      // Fitted into the scene's full-size layout; a camera's overflow is hidden.
      ASSERT_TRUE(fresh.nodes[0].graphics);
      // Cam A's 1280x720 times 1.5 fills 1920x1080.
      EXPECT_FLOAT_EQ(fresh.nodes[0].graphics->scale_x, 1.5f);
      EXPECT_EQ(fresh.nodes[0].graphics->overflow, sl::Overflow::Hidden);
    } else {
      // A host without a camera is heard only.
      EXPECT_FALSE(fresh.nodes[0].graphics);
    }
    if (row.mic) {
      EXPECT_EQ(host->audio->device_name, "Mic A");
      // Mic A is listed with 96000 Hz, yet the source gets 48000: the rate is capped, not copied
      // from the device.
      EXPECT_EQ(host->audio->sample_rate, 48000u);
      EXPECT_TRUE(host->audio->echo_cancellation && host->audio->noise_suppression && host->audio->auto_gain_control);
    }
    EXPECT_EQ(h.events().size(), 1u);
    EXPECT_EQ(command_records(h, 1).size(), 1u);

    // A second call shows the same source once more.
    const sl::StudioState between = h.document();
    // The snapshot is taken again after the first call, so the difference covers the second call
    // alone: no source, one node, and that node refers to the first call's host.
    ASSERT_TRUE(h.invoke("add_host_source", "{}").ok);
    Added again = added(between, h.document());
    EXPECT_TRUE(again.sources.empty());
    ASSERT_EQ(again.nodes.size(), 1u);
    EXPECT_EQ(again.nodes[0].source_id, host->id);
  }
}

// Another call puts this client's main source in while this one waits for its devices: the
// search repeats under the insertion's write lock, and that source is shown, not a second one.
TEST(DeviceSources, AMainSourceAddedMeanwhileIsShownNotDoubled) {
  SourceHarness h;
  h.edit([](sl::StudioState& doc) { doc.settings.display_names = false; });
  DeviceList list = desk();
  sl::DevicesSource raced;
  raced.id = "raced", raced.key = "k", raced.name = "Host", raced.client_id = "me", raced.stream_id = "raced";
  // A main source is a devices source of this client that is not extra. Were this true, the
  // command would have no main source to find in its repeated search.
  raced.is_extra = false;
  // Runs inside the command's microphone lookup, which places the insertion between the command's
  // start and its own write. The lambda holds its own copy of `raced`.
  list.on_mic_lookup = [studio = h.context()->studio, raced] {
    // A lock attempt that does not block: if the command held the lock while waiting, this would
    // fail the assertion where a blocking call could hang the test. A failed assertion here leaves
    // only the lambda, and the command then carries on.
    auto guard = studio->try_write();
    ASSERT_TRUE(guard) << "the command holds no lock while it waits";
    (*guard)->graph.sources.emplace(raced.id, sl::Source{raced});
  };
  serve_devices(h, list);
  // Taken before the callback has run, so the raced source counts as added. One new source with
  // the id "raced" means the command made none itself; a doubled host would give two.
  const sl::StudioState before = h.document();
  Reply reply = h.invoke("add_host_source", "{}");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  Added fresh = added(before, h.document());
  ASSERT_EQ(fresh.sources.size(), 1u);
  EXPECT_EQ(fresh.sources[0].id(), "raced");
  ASSERT_EQ(fresh.nodes.size(), 1u);
  EXPECT_EQ(fresh.nodes[0].source_id, "raced");
}

// Adds a microphone, then a camera, then the same camera again in one harness, with a new snapshot
// before each step so that earlier additions do not show up in later differences.
TEST(DeviceSources, ExtraMicrophonesAndCameras) {
  SourceHarness h;
  serve_devices(h, desk());
  const sl::StudioState start = h.document();

  // Constraints below the device's best: the capped capability's settings.
  ASSERT_TRUE(h.invoke("add_extra_mic_source",
                       R"({"args":{"deviceName":"Mic A","audioConstraints":{"sampleRate":44100,"channels":1}}})")
                  .ok);
  Added mic = added(start, h.document());
  ASSERT_EQ(mic.sources.size(), 1u);
  const auto* extra_mic = devices_of(mic.sources[0]);
  ASSERT_NE(extra_mic, nullptr);
  EXPECT_EQ(extra_mic->name, "Mic A");
  EXPECT_EQ(extra_mic->is_extra, true);
  // The request asked for 44100 Hz and one channel, and neither appears in the source. Mic A's
  // 96000 Hz capped to 48000 and its two channels do, so the constraints select a capability and
  // are not stored themselves.
  EXPECT_EQ(extra_mic->audio->sample_rate, 48000u);
  EXPECT_EQ(extra_mic->audio->channels, 2u);
  // A source that is only heard has a node without graphics, as with the host that has no camera.
  EXPECT_FALSE(mic.nodes[0].graphics);
  EXPECT_EQ(mic.nodes[0].parent_source_id, start.settings.active_scene_id);

  const sl::StudioState before_camera = h.document();
  // One body serves both calls, so the second request names the same device with the same
  // constraints and has to land on the existing extra source.
  const char* cam = R"({"args":{"deviceName":"Cam B","videoConstraints":{"width":1920,"height":1080,"framerate":25}}})";
  ASSERT_TRUE(h.invoke("add_extra_camera_source", cam).ok);
  Added camera = added(before_camera, h.document());
  ASSERT_EQ(camera.sources.size(), 1u);
  const auto* extra_cam = devices_of(camera.sources[0]);
  EXPECT_EQ(extra_cam->video->device_name, "Cam B");
  EXPECT_EQ(extra_cam->video->width, 1920u);
  EXPECT_FALSE(extra_cam->audio);

  // The same camera again reuses its extra source.
  const sl::StudioState before_again = h.document();
  ASSERT_TRUE(h.invoke("add_extra_camera_source", cam).ok);
  Added again = added(before_again, h.document());
  EXPECT_TRUE(again.sources.empty());
  ASSERT_EQ(again.nodes.size(), 1u);
  // `extra_cam` points into `camera`, which is still in scope here; the later document snapshots
  // do not affect it.
  EXPECT_EQ(again.nodes[0].source_id, extra_cam->id);
}

TEST(DeviceSources, LookupFailuresChangeNothing) {
  struct Row {
    const char* command;
    const char* body;
    const char* message;
  };
  // Each request fails for a different reason. 192000 Hz is above Mic A's 96000. 1000x1000 is
  // narrower than Cam A's 1280x720 but taller, and larger than 640x480, so no capability covers
  // it. Cam A exists but is a camera, so the microphone lookup does not find it, even with
  // constraints as low as 1 Hz.
  const Row rows[] = {
      {"add_extra_mic_source", R"({"args":{"deviceName":"Mic A","audioConstraints":{"sampleRate":192000,"channels":2}}})",
       "No compatible audio device found"},
      {"add_extra_camera_source",
       R"({"args":{"deviceName":"Cam A","videoConstraints":{"width":1000,"height":1000,"framerate":30}}})",
       "No compatible video device caps found"},
      {"add_extra_mic_source", R"({"args":{"deviceName":"Cam A","audioConstraints":{"sampleRate":1,"channels":1}}})",
       "Device not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    SourceHarness h;
    serve_devices(h, desk());
    const sl::StudioState before = h.document();
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_FALSE(reply.ok);
    EXPECT_THAT(reply.value.dump(), ::testing::HasSubstr(row.message));
    // A refusal has to leave the harness as it was before the call, not merely return an error.
    expect_untouched(h, before);
  }
}

// A camera source of `client` shown by one node with the given placement.
sl::StudioState with_camera(const std::string& client, float scale_x, float scale_y) {
  sl::StudioState doc = sl::StudioState::new_default();
  sl::DevicesSource cam;
  cam.id = "cam", cam.key = "k", cam.name = "Cam", cam.client_id = client, cam.stream_id = "s";
  cam.video = sl::VideoSourceData{"Cam A", 1280, 720, 30, false, std::nullopt};
  cam.audio = sl::AudioSourceData::make("Mic A");
  // Volume, mute and mixers are set explicitly so that the audio device test can tell whether they
  // survive a device change.
  cam.audio->volume = 0.25;
  cam.audio->mute = true;
  cam.audio->mixers = {sl::AudioMixerId::Vod, sl::AudioMixerId::Monitor};
  doc.graph.sources.emplace("cam", sl::Source{cam});
  sl::GraphicsNodeData g;
  g.scale_x = scale_x;
  g.scale_y = scale_y;
  doc.graph.insert_node(sl::Node{"cam_n", "k", "Cam", true, 0x100000u, "cam", doc.settings.active_scene_id, g});
  return doc;
}

TEST(DeviceSettings, CameraResolutionKeepsTheDisplayedSize) {
  struct Row {
    std::uint32_t width, height;
    float sx, sy;       // before
    float nsx, nsy, x;  // after
  };
  // The camera starts at 1280x720. In the first row 960x720 keeps its height and is not stretched,
  // so the narrower picture is centred: (1280 - 960) / 2 = 160. In the second, 1280x720 at 1.5
  // covers 1920x1080, which the new size fills at scale 1. In the third, a node already scaled
  // unevenly covers 1280x1440, and each axis gets its own scale: 1280 / 640 = 2 and 1440 / 480 =
  // 3.
  const Row rows[] = {
      {960, 720, 1, 1, 1, 1, 160},
      {1920, 1080, 1.5f, 1.5f, 1, 1, 0},
      {640, 480, 1, 2, 2, 3, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height);
    HarnessOptions options;
    options.document = with_camera("me", row.sx, row.sy);
    SourceHarness h(std::move(options));
    Reply reply = h.invoke("set_camera_resolution",
                           R"({"sourceId":"cam","width":)" + std::to_string(row.width) + R"(,"height":)" +
                               std::to_string(row.height) + "}");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const sl::StudioState after = h.document();
    // A reference into the local snapshot `after`, which has to outlive it; calling h.document()
    // directly in this expression would leave nothing to refer to.
    const auto& g = *after.graph.get_node("cam_n")->graphics;
    EXPECT_FLOAT_EQ(g.scale_x, row.nsx);
    EXPECT_FLOAT_EQ(g.scale_y, row.nsy);
    EXPECT_FLOAT_EQ(g.x, row.x);
    const std::string key = after.graph.get_source("cam")->key();
    const auto records = command_records(h, 1);
    ASSERT_EQ(records.size(), 1u);
    // The record names the source, its key and the new size. The node's recomputed scale and
    // position are not part of it.
    EXPECT_EQ(records[0], S{(S::SetCameraResolution{"cam", key, row.width, row.height})});
  }
}

TEST(DeviceSettings, RefusedCallsChangeNothing) {
  struct Row {
    const char* what;
    const char* owner;
    const char* command;
    const char* body;
    const char* code;
    const char* message;
    const char* id;
  };
  // The size rows cover both ends, zero and one more than 8192. The "guest" rows ask for devices
  // and sizes that the desk does offer, so ownership is the only thing that can refuse them. In
  // the last row the owner is right, but Cam B's single 1920x1080 capability does not match 7x7.
  const Row rows[] = {
      {"zero width", "me", "set_camera_resolution", R"({"sourceId":"cam","width":0,"height":720})", "InvalidType",
       "Invalid camera resolution", "cam"},
      {"too high", "me", "set_camera_resolution", R"({"sourceId":"cam","width":1280,"height":8193})", "InvalidType",
       "Invalid camera resolution", "cam"},
      {"no such source", "me", "set_camera_resolution", R"({"sourceId":"none","width":1280,"height":720})",
       "NotFound", "No source video found", "none"},
      {"another client's camera", "guest", "set_camera_resolution", R"({"sourceId":"cam","width":640,"height":480})",
       "InvalidType", "Source belongs to another client", "cam"},
      {"another client's microphone", "guest", "set_audio_device",
       R"({"id":"cam","args":{"deviceName":"Mic A","audioConstraints":{"sampleRate":48000,"channels":2}}})",
       "InvalidType", "Source belongs to another client", "cam"},
      {"another client's camera switched", "guest", "switch_node_camera",
       R"({"nodeId":"cam_n","device":{"deviceName":"Cam B","videoConstraints":{"width":1920,"height":1080,"framerate":1}},"allScenes":false})",
       "InvalidType", "Cannot switch device source for a node that does not belong to the current client", nullptr},
      {"a camera it does not offer", "me", "switch_node_camera",
       R"({"nodeId":"cam_n","device":{"deviceName":"Cam B","videoConstraints":{"width":7,"height":7,"framerate":1}},"allScenes":false})",
       "Error", "No compatible video device caps found", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HarnessOptions options;
    options.document = with_camera(row.owner, 1, 1);
    SourceHarness h(std::move(options));
    serve_devices(h, desk());
    const sl::StudioState before = h.document();
    Reply reply = h.invoke(row.command, row.body);
    // A null id in the table means that the error carries none. The choice is made explicitly
    // because building a std::string from a null pointer is undefined.
    expect_error(reply, row.code, row.message, row.id ? std::optional<std::string>(row.id) : std::nullopt);
    expect_untouched(h, before);
  }
}

TEST(DeviceSettings, AudioDeviceReplacesOnlyTheDevice) {
  HarnessOptions options;
  options.document = with_camera("me", 1, 1);
  SourceHarness h(std::move(options));
  DeviceList list = desk();
  // Added to the desk for this test: its 44100 Hz and single channel differ from Mic A's values,
  // so each replaced field is visible.
  list.devices.push_back(mic_device("Mic B", 44100, 1));
  serve_devices(h, list);
  // The request asks for 8000 Hz, but Mic B offers 44100, and 44100 is what both the source and
  // the shared record hold afterwards.
  Reply reply =
      h.invoke("set_audio_device", R"({"id":"cam","args":{"deviceName":"Mic B","audioConstraints":{"sampleRate":8000,"channels":1}}})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const sl::StudioState after = h.document();
  const auto& audio = *after.graph.get_source("cam")->audio();
  EXPECT_EQ(audio.device_name, "Mic B");
  EXPECT_EQ(audio.sample_rate, 44100u);
  EXPECT_EQ(audio.channels, 1u);
  EXPECT_EQ(audio.volume, 0.25);
  EXPECT_TRUE(audio.mute);
  // Routing belongs to the source and not to the device, so the mixers set in with_camera remain,
  // as do volume and mute.
  EXPECT_EQ(audio.mixers, (sl::AudioMixers{sl::AudioMixerId::Vod, sl::AudioMixerId::Monitor}));
  const std::string key = after.graph.get_source("cam")->key();
  EXPECT_EQ(h.events().size(), 1u);
  const auto records = command_records(h, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], S{(S::SetAudioDevice{"cam", key, "Mic B", 44100, 1})});
}

// A screen source of `client` shown by two nodes, and a text source.
sl::StudioState with_screen(const std::string& client) {
  sl::StudioState doc = sl::StudioState::new_default();
  const std::string scene = doc.settings.active_scene_id;
  sl::ScreenSource screen;
  screen.id = "scr", screen.key = "k", screen.client_id = client, screen.stream_id = "s1";
  screen.capture_id = "Screen 1", screen.name = "Screen 1";
  screen.video = sl::VideoSourceData{"Screen 1", 1920, 1080, 60, false, std::nullopt};
  doc.graph.sources.emplace("scr", sl::Source{screen});
  sl::TextSource text;
  text.id = "txt", text.key = "k", text.name = "Text", text.width = 10, text.height = 10;
  doc.graph.sources.emplace("txt", sl::Source{text});
  doc.graph.insert_node(sl::Node{"scr_1", "k", "S", true, 0x100000u, "scr", scene, sl::GraphicsNodeData{}});
  doc.graph.insert_node(sl::Node{"scr_2", "k", "S", true, 0x200000u, "scr", scene, sl::GraphicsNodeData{}});
  doc.graph.insert_node(sl::Node{"txt_n", "k", "T", true, 0x300000u, "txt", scene, sl::GraphicsNodeData{}});
  return doc;
}

// The call names only scr_2, but the capture is stored in the source that scr_1 shows too, so both
// nodes have to be part of the shared update.
TEST(ScreenCapture, SwitchRetargetsEveryNodeOfTheSource) {
  HarnessOptions options;
  options.document = with_screen("me");
  SourceHarness h(std::move(options));
  Reply reply = h.invoke("switch_node_screen_capture",
                         R"({"nodeId":"scr_2","captureType":"window","captureId":"/usr/bin/app","name":"App"})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const sl::StudioState after = h.document();
  const auto* screen = after.graph.get_source("scr")->get_if<sl::ScreenSource>();
  EXPECT_EQ(screen->capture_id, "/usr/bin/app");
  EXPECT_EQ(screen->capture_type, sl::CaptureType{sl::source::capture_type::Window{}});
  EXPECT_EQ(screen->name, "App");
  // The source keeps its id "scr" while its stream id is replaced: the new capture does not
  // continue under the old stream.
  EXPECT_NE(screen->stream_id, "s1");
  // The size stays at the old screen's 1920 after the switch to a window.
  EXPECT_EQ(screen->video.width, 1920u);
  const auto records = command_records(h, 1);
  ASSERT_EQ(records.size(), 1u);
  const auto* shared = records[0].get_if<S::SwitchNodeDevice>();
  ASSERT_NE(shared, nullptr);
  // The source is changed in place, so the record is not marked as bringing a new one. Its
  // subgraph holds that one source and both of its nodes.
  EXPECT_FALSE(shared->new_source);
  EXPECT_EQ(shared->updated_subgraph.sources.size(), 1u);
  EXPECT_EQ(shared->updated_subgraph.nodes.size(), 2u);
}

TEST(ScreenCapture, SwitchRefusals) {
  struct Row {
    const char* what;
    const char* owner;
    const char* node;
    const char* code;
    const char* message;
    const char* id;
  };
  // The reported id depends on the check that fails: the node's id when the node is missing or
  // shows the wrong kind of source, and the source's id "scr" when the owner is wrong.
  const Row rows[] = {
      {"a text node", "me", "txt_n", "InvalidType", "Expected screen source for node", "txt_n"},
      {"no such node", "me", "none", "NotFound", "No node found", "none"},
      {"another client's screen", "guest", "scr_1", "InvalidType", "Source belongs to another client", "scr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HarnessOptions options;
    options.document = with_screen(row.owner);
    SourceHarness h(std::move(options));
    const sl::StudioState before = h.document();
    Reply reply = h.invoke("switch_node_screen_capture", std::string(R"({"nodeId":")") + row.node +
                                                             R"(","captureType":"display","captureId":"x","name":"x"})");
    expect_error(reply, row.code, row.message, row.id);
    expect_untouched(h, before);
  }
}

// Covers the reuse of an existing share, a new display share, and the capture infos that are
// refused. Whether "Screen 1" in the document may be reused depends on its owner.
TEST(ScreenShare, DisplaysAndExistingShares) {
  struct Row {
    const char* what;
    const char* owner;  // of the screen source "Screen 1" already in the document
    std::string info;
    bool ok;
    bool new_source;
    const char* message;
  };
  const std::string display =
      R"({"id":"d","type":"display","name":"Screen 1","isActive":true,"displayInfo":{"name":"Screen 1","type":"displaySource","id":"Screen 1","dedupeId":"Screen 1","api":"Unknown","isLoopback":false,"isDefault":false}})";
  // The first row has type "app", which the third row shows to be refused, yet it succeeds: the
  // search for this client's existing share comes before the type check. The match is on the name
  // "Screen 1", since the info's id "a" occurs nowhere in the source. With "guest" as owner the
  // same screen is passed over and a new source is made.
  const Row rows[] = {
      {"existing share, even as app", "me", R"({"id":"a","type":"app","name":"Screen 1","isActive":true})", true, false,
       nullptr},
      {"another client's share is not reused", "guest", display, true, true, nullptr},
      {"application capture", "guest", R"({"id":"a","type":"app","name":"App","isActive":true})", false, false,
       "Unsupported screen capture type"},
      {"window without its info", "guest", R"({"id":"w","type":"window","name":"W","isActive":true})", false, false,
       "Window info is required for window capture type."},
      {"display without its info", "guest", R"({"id":"d","type":"display","name":"D","isActive":true})", false, false,
       "Display info is required for display capture type."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HarnessOptions options;
    options.document = with_screen(row.owner);
    SourceHarness h(std::move(options));
    serve_devices(h, desk());
    const sl::StudioState before = h.document();
    // `info` is a complete JSON object and goes into the body without quotes around it.
    Reply reply = h.invoke("add_screen_share_source",
                           R"({"args":{"info":)" + row.info + R"(,"showCursor":true,"enableAudio":true}})");
    if (!row.ok) {
      expect_error(reply, "InvalidType", row.message);
      expect_untouched(h, before);
      continue;
    }
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    Added fresh = added(before, h.document());
    ASSERT_EQ(fresh.nodes.size(), 1u);
    // Checked before the branch on new_source, because a reused share and a new one get the same
    // overflow setting.
    EXPECT_EQ(fresh.nodes[0].graphics->overflow, sl::Overflow::Hidden);
    if (!row.new_source) {
      EXPECT_TRUE(fresh.sources.empty());
      EXPECT_EQ(fresh.nodes[0].source_id, "scr");
      continue;
    }
    ASSERT_EQ(fresh.sources.size(), 1u);
    const auto* screen = fresh.sources[0].get_if<sl::ScreenSource>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->client_id, "me");
    EXPECT_EQ(screen->capture_id, "Screen 1");
    // 2560 comes from the desk's Screen 1. The guest's share of the same name is 1920 wide, so
    // this also shows that nothing was copied from it.
    EXPECT_EQ(screen->video.width, 2560u);
    EXPECT_EQ(screen->video.framerate, 60);
    EXPECT_TRUE(screen->show_cursor);
    EXPECT_FALSE(screen->hide_current_app);
    ASSERT_TRUE(screen->audio);
    EXPECT_EQ(screen->audio->device_name, "Screen 1");
    // 2560x1440 times 0.75 gives 1920x1080, the same area that the host camera fills at scale 1.5.
    EXPECT_FLOAT_EQ(fresh.nodes[0].graphics->scale_x, 0.75f);
  }
}

// Every command that brings in a devices or screen source keeps its id as added here (only such
// sources are captured on this machine); removing the source here forgets it. A source of this
// client's id that the user did not add here is not kept.
TEST(DeviceSources, SourcesAddedHereAreKeptAsCapturesUntilRemoved) {
  const std::string display =
      R"({"id":"d","type":"display","name":"Screen 1","isActive":true,"displayInfo":{"name":"Screen 1","type":"displaySource","id":"Screen 1","dedupeId":"Screen 1","api":"Unknown","isLoopback":false,"isDefault":false}})";
  struct Row {
    const char* command;
    std::string body;
    bool stays;  // the client's main source outlives its last node
  };
  const Row rows[] = {
      {"add_host_source", "{}", true},
      {"add_extra_mic_source", R"({"args":{"deviceName":"Mic A","audioConstraints":{"sampleRate":48000,"channels":2}}})",
       false},
      {"add_extra_camera_source",
       R"({"args":{"deviceName":"Cam B","videoConstraints":{"width":1920,"height":1080,"framerate":25}}})", false},
      {"add_screen_share_source", R"({"args":{"info":)" + display + R"(,"showCursor":true,"enableAudio":false}})",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    SourceHarness h;
    h.edit([](sl::StudioState& doc) {
      doc.settings.display_names = false;
      // Written straight into the document, so no add command has seen it, although its client id
      // is "me". It is extra, so the host row does not take it for the main source; it also names
      // Mic A, and the microphone row still has to create a source of its own.
      sl::DevicesSource claimed;
      claimed.id = "claimed", claimed.key = "k", claimed.name = "Claimed", claimed.client_id = "me";
      claimed.stream_id = "claimed-stream", claimed.is_extra = true;
      claimed.audio = sl::AudioSourceData::make("Mic A");
      doc.graph.sources.emplace("claimed", sl::Source{claimed});
    });
    serve_devices(h, desk());
    const sl::StudioState before = h.document();
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    Added fresh = added(before, h.document());
    ASSERT_EQ(fresh.sources.size(), 1u);
    // Copied out because the source is looked up by id again after the removal.
    const std::string id = fresh.sources[0].id();
    auto& store = *h.context()->settings_store;
    EXPECT_TRUE(Quorvinta::store::is_local_capture(store, fresh.sources[0]));
    // The client id alone is not enough to make a source a local capture: this one has the right
    // id and is still not listed.
    EXPECT_FALSE(Quorvinta::store::is_local_capture(store, *h.document().graph.get_source("claimed")));

    // Its one node removed here takes the source with it.
    ASSERT_EQ(fresh.nodes.size(), 1u);
    Reply removed = h.invoke("remove_node", R"({"id":")" + fresh.nodes[0].id + R"("})");
    // The main source stays in the document without a node, which is why a later add_host_source
    // can show it again; the extra and screen sources go with their last node.
    EXPECT_EQ(h.document().graph.get_source(id) != nullptr, row.stays) << removed.value.dump();
    // The store's entry follows the source: kept for the host, dropped for the others. An entry
    // left behind would list a capture for a source that no longer exists.
    EXPECT_EQ(Quorvinta::store::read_local_sources(store).captures.contains(id), row.stays);
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
