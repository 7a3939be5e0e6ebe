// Cameras and microphones through the manager: the tests' device provider stands in for the
// camera and sound-server providers; the device monitor, the builders, the echo-cancelled
// microphone chain, the studio synchronisation, device events and queries are the real ones.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_devices.hpp"
#include "manager_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/capture.hpp"

namespace shared_lib::media_stream {
namespace {

namespace dme = events::device_manager_events;
using media_types::DeviceType;
using namespace testing;

// A microphone or camera passed as nullopt leaves that record out of the source, so one helper
// makes camera-only, microphone-only and combined sources. The id also gives the key, the name
// ("Source cam" for "cam") and the stream id, and the tests below compare against these.
studio::Source devices_source(const std::string& id, std::optional<std::string> mic, std::optional<std::string> camera,
                              std::uint32_t width = 640, std::uint32_t height = 480) {
  studio::DevicesSource devices;
  devices.id = id;
  devices.key = id;
  devices.name = "Source " + id;
  // Part of the track key: the microphone test builds its expected channel name with this same
  // "client".
  devices.client_id = "client";
  devices.stream_id = "stream-" + id;
  if (mic) devices.audio = studio::AudioSourceData::make(*mic);
  if (camera) devices.video = studio::VideoSourceData{*camera, width, height, 30, false, std::nullopt};
  return studio::Source{devices};
}

// The source must hold a DevicesSource, as the pointer from get_if is dereferenced unchecked. The
// reference points into the caller's source, so an edit through it shows in the next studio built
// from that source.
studio::DevicesSource& as_devices(studio::Source& source) { return *source.get_if<studio::DevicesSource>(); }

// Reads a property as text whatever its type, so that enums, booleans and integers can all be
// compared as strings: an enum comes out as its nick ("high"), a boolean as "true" or "false". The
// element must have a property of this name, since its declared type initialises the value.
std::string property_text(GstElement* element, const char* name) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, g_object_class_find_property(G_OBJECT_GET_CLASS(element), name)->value_type);
  g_object_get_property(G_OBJECT(element), name, &value);
  gchar* text = gst_value_serialize(&value);
  // gst_value_serialize gives null for a value it cannot write, which becomes an empty string
  // here. Otherwise the text belongs to the caller and is freed below.
  std::string out = text ? text : "";
  g_free(text);
  g_value_unset(&value);
  return out;
}

// Starts each test with one camera and one microphone present, and wraps the device queries so
// that tests can compare plain lists of names.
struct DeviceStreams : ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    // Must come before start(): a provider reads the list when it starts, and set_fake_devices
    // reports nothing to providers already running.
    set_fake_devices({fake_camera("Test Camera", "/dev/video7"), fake_microphone("Test Mic", "test-mic")});
    start();
  }

  // Asks the device manager over its command channel and blocks until it answers. A nullopt
  // argument leaves that filter out.
  Result<std::vector<media_types::SerializableMediaDevice>> devices(std::optional<bool> in_use,
                                                                    std::optional<DeviceType> type) {
    return runtime.block_on(dme::get_devices(*manager->device_manager_sender, in_use, type));
  }
  // Keeps the names that begin with "Test" or "Other", so that real devices of the machine running
  // the tests do not disturb the comparisons. Sorted, because the tests compare whole lists and
  // should not depend on the order of discovery.
  std::vector<std::string> names(const std::vector<media_types::SerializableMediaDevice>& listed) {
    std::vector<std::string> out;
    for (const auto& d : listed) {
      if (d.name.rfind("Test", 0) == 0 || d.name.rfind("Other", 0) == 0) out.push_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // True when the name appears exactly once; a device listed twice counts as not listed, and so
  // does a failed query.
  bool listed(const std::string& name) {
    auto all = devices(std::nullopt, std::nullopt);
    if (!all) return false;
    const auto found = names(*all);
    return std::count(found.begin(), found.end(), name) == 1;
  }
};

// ---- camera ----

TEST_F(DeviceStreams, TheCameraTakesTheAskedCapsOrFallsBackToItsFirst) {
  struct Case {
    std::string name;
    std::uint32_t width, height;
    std::pair<int, int> frames;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"offered size", 320, 240, {320, 240}, false},
      {"size not offered: the first caps", 1280, 720, {640, 480}, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that the warning of one case is not counted in another.
    platform::log::ScopedCapture capture;
    auto source = devices_source("cam", std::nullopt, "Test Camera", c.width, c.height);
    ASSERT_TRUE(sync(studio_of({source}))) << c.name;
    // The values and a shared pointer to the texture source are copied out, so that the polling
    // below runs without holding the manager's state. Without a track the pointer is empty and the
    // assertion on it ends the test.
    auto [width, height, key_name, active] = with_state([&](MediaStreamManagerState& s) {
      const VideoTrack* track = state::video_track_of_source(s, source);
      return track ? std::tuple(track->settings.width, track->settings.height, track->key.name, track->source)
                   : std::tuple(0u, 0u, std::string(), std::shared_ptr<TextureSource>());
    });
    EXPECT_EQ((std::pair<int, int>(width, height)), c.frames) << c.name;
    EXPECT_EQ(key_name, "Test Camera") << c.name;
    ASSERT_TRUE(active) << c.name;
    EXPECT_TRUE(poll_until([&] { return active->is_active(); })) << c.name;
    // The test gives up its own reference to the texture source here, so that it is not what keeps
    // the source alive when the stream is released below.
    active.reset();
    auto frames = watch_video(source);
    ASSERT_TRUE(frames) << c.name;
    ASSERT_TRUE(poll_until([&] { return frames->buffers() > 3; })) << c.name;
    EXPECT_EQ(frames->size(), c.frames) << c.name;
    int warnings = 0;
    for (const auto& r : capture.records()) {
      // Adds 1 for each record whose whole text matches, so a reworded message would count as
      // none.
      warnings += r.message == "No compatible video settings found for device: Test Camera. Using default settings.";
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << c.name;
    // The watch ends before the sync that takes away the stream it is watching.
    frames.reset();
    ASSERT_TRUE(sync(studio_of({})));
    EXPECT_EQ(stream_count(), 0u) << c.name;
  }
}

TEST_F(DeviceStreams, AMutedCameraIsBuiltStoppedAndStartsWhenUnmuted) {
  auto source = devices_source("cam", std::nullopt, "Test Camera");
  as_devices(source).video->mute = true;
  ASSERT_TRUE(sync(studio_of({source})));
  // False both for a stopped camera and for a missing track; the stream count checked beside it
  // tells the two apart.
  auto active = [&] {
    return with_state([&](MediaStreamManagerState& s) {
      const VideoTrack* track = state::video_track_of_source(s, source);
      return track && track->source->is_active();
    });
  };
  EXPECT_EQ(stream_count(), 1u);
  EXPECT_FALSE(active());
  as_devices(source).video->mute = false;
  ASSERT_TRUE(sync(studio_of({source})));
  // Polled, since the camera need not be running yet at the moment the sync has been answered.
  EXPECT_TRUE(poll_until(active));
  EXPECT_EQ(stream_count(), 1u) << "the settings update keeps the stream";
}

// ---- microphone ----

TEST_F(DeviceStreams, TheMicrophoneRunsThroughTheEchoCancellerIntoItsBridge) {
  auto source = devices_source("mic", "Test Mic", std::nullopt);
  ASSERT_TRUE(sync(studio_of({source})));
  // A copy of the names and properties to check, taken in one visit to the state so that the
  // expectations run after it is released. The fields stay empty if the track or its DSP
  // controller is missing, and the comparisons then fail instead of crashing.
  struct Chain {
    std::string key_name, probe, bin, dsp_probe, reference_channel;
    std::string echo_cancel, suppression_level, agc_mode, delay_agnostic, extended_filter, caps;
    std::string reference_buffer, reference_period;
  };
  auto chain = with_state([&](MediaStreamManagerState& s) {
    Chain out;
    const AudioTrack* track = state::audio_track_of_source(s, source);
    if (!track || !track->dsp_controller) return out;
    const auto& dsp = *track->dsp_controller;
    out.key_name = track->key.name;
    out.probe = dsp.id;
    out.bin = GST_OBJECT_NAME(dsp.bin.get());
    out.dsp_probe = property_text(dsp.dsp_element.get(), "probe");
    out.reference_channel = dsp.dsp_channel->channel_name();
    out.echo_cancel = property_text(dsp.dsp_element.get(), "echo-cancel");
    out.suppression_level = property_text(dsp.dsp_element.get(), "echo-suppression-level");
    out.agc_mode = property_text(dsp.dsp_element.get(), "gain-control-mode");
    out.delay_agnostic = property_text(dsp.dsp_element.get(), "delay-agnostic");
    out.extended_filter = property_text(dsp.dsp_element.get(), "extended-filter");
    GstElement* capture = dsp.source_element.get();
    // Despite the field's name this is the capture element's own name. The probe's id is expected
    // to be "dsp_echo_probe::" followed by it, and the bin and the DSP element's probe property
    // must carry that same id.
    out.caps = std::string(GST_OBJECT_NAME(capture));
    // The reader of the echo reference inside the microphone's bin.
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(dsp.bin.get()));
    GValue item = G_VALUE_INIT;
    // The iterator puts a reference to each element into the value; resetting the value drops it
    // and makes room for the next, and the last unset leaves nothing held.
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      if (std::string_view(GST_OBJECT_NAME(gst_element_get_factory(element))) == "interaudiosrc") {
        out.reference_buffer = property_text(element, "buffer-time");
        out.reference_period = property_text(element, "period-time");
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return out;
  });
  EXPECT_EQ(chain.key_name, "Test Mic");
  EXPECT_EQ(chain.probe, "dsp_echo_probe::" + chain.caps);
  EXPECT_EQ(chain.bin, chain.probe);
  EXPECT_EQ(chain.dsp_probe, chain.probe);
  // The key as the manager should build it for this source: device name, client id, source type
  // and track kind. The echo reference's channel name derives from it, so the two sides meet only
  // if the key agrees in every part.
  const MediaTrackKey mic_key{"Test Mic", "client", MediaStreamSourceType::Devices, MediaTrackKind::Audio,
                              std::nullopt};
  EXPECT_EQ(chain.reference_channel, "AudioDspProvider::" + mic_key.to_channel_name());
  EXPECT_EQ(chain.echo_cancel, "false") << "the source's switch";
  EXPECT_EQ(chain.suppression_level, "high");
  EXPECT_EQ(chain.agc_mode, "adaptive-digital");
  EXPECT_EQ(chain.delay_agnostic, "true");
  EXPECT_EQ(chain.extended_filter, "true");
  // What the reference channel may hold is what the reference may lag: 60 ms, not the element's
  // second.
  EXPECT_EQ(chain.reference_buffer, "60000000");
  // In nanoseconds, like the buffer time: 20 ms periods, three of which fill the 60 ms buffer.
  EXPECT_EQ(chain.reference_period, "20000000");

  // The tone reaches the bridge's tee.
  auto audio = watch_audio(source);
  ASSERT_TRUE(audio);
  // A sine at volume 0.3 peaks near -10 dB, so -40 leaves ample room while still telling the tone
  // from silence. The buffer count alone would not do, as silent buffers count too.
  ASSERT_TRUE(poll_until([&] { return audio->buffers() > 20 && audio->level_db() > -40; }))
      << audio->level_db();

  // A settings update switches the processing on in place.
  as_devices(source).audio->echo_cancellation = true;
  as_devices(source).audio->noise_suppression = true;
  ASSERT_TRUE(sync(studio_of({source})));
  // Reads the properties back from the DSP element in the running chain, not from the settings, to
  // show that the update reached it. The unchanged stream count below shows that no second stream
  // was made.
  auto switched = with_state([&](MediaStreamManagerState& s) {
    const AudioTrack* track = state::audio_track_of_source(s, source);
    return track ? property_text(track->dsp_controller->dsp_element.get(), "echo-cancel") + "," +
                       property_text(track->dsp_controller->dsp_element.get(), "noise-suppression")
                 : std::string();
  });
  EXPECT_EQ(switched, "true,true");
  EXPECT_EQ(stream_count(), 1u);
}

// ---- sharing and teardown ----

TEST_F(DeviceStreams, ASharedMicrophoneLivesUntilItsLastSourceGoes) {
  // Three uses but two streams: a and b share the microphone's stream, and a alone has the
  // camera's. uses() maps each track, written as kind and device name, to the ids of the sources
  // holding it.
  auto a = devices_source("a", "Test Mic", "Test Camera");
  auto b = devices_source("b", "Test Mic", std::nullopt);
  ASSERT_TRUE(sync(studio_of({a, b})));
  EXPECT_EQ(uses(), (std::map<std::string, std::set<std::string>>{{"audio:Test Mic", {"a", "b"}},
                                                                     {"video:Test Camera", {"a"}}}));
  EXPECT_EQ(stream_count(), 2u);

  // a gives back its microphone; its camera stays.
  as_devices(a).audio.reset();
  ASSERT_TRUE(sync(studio_of({a, b})));
  EXPECT_EQ(uses(), (std::map<std::string, std::set<std::string>>{{"audio:Test Mic", {"b"}},
                                                                     {"video:Test Camera", {"a"}}}));
  // b goes: the microphone's stream with it.
  ASSERT_TRUE(sync(studio_of({a})));
  EXPECT_EQ(uses(), (std::map<std::string, std::set<std::string>>{{"video:Test Camera", {"a"}}}));
  EXPECT_EQ(stream_count(), 1u);
  // Test Mic is still plugged in, but no source holds it any more, so the in-use filter must leave
  // it out.
  auto in_use = devices(true, std::nullopt);
  ASSERT_TRUE(in_use);
  EXPECT_EQ(names(*in_use), std::vector<std::string>{"Test Camera"});
  ASSERT_TRUE(sync(studio_of({})));
  EXPECT_EQ(stream_count(), 0u);
  in_use = devices(true, std::nullopt);
  ASSERT_TRUE(in_use);
  EXPECT_TRUE(names(*in_use).empty());
}

// ---- missing devices ----

TEST_F(DeviceStreams, AMissingCameraIsReportedOnceAndItsReturnToo) {
  platform::log::ScopedCapture capture;
  auto source = devices_source("cam", std::nullopt, "Other Camera");
  auto warnings = [&] {
    int count = 0;
    for (const auto& r : capture.records()) {
      count += r.message ==
               "Cannot build media stream for source \"Source cam\" due to missing device \"Other Camera\"";
    }
    return count;
  };
  // The "deviceRemoved" events the UI got.
  auto removed_events = [&] {
    std::vector<events::internal_events::DeviceRemovedEvent> out;
    for (const auto& body : ui.bodies("internal-media-stream-events")) {
      auto read = events::internal_events::read_app_event(body);
      if (!read) continue;
      // The pointer looks into the event read in this round of the loop, so the event is copied
      // into the result before that goes away.
      if (auto* event = std::get_if<events::internal_events::DeviceRemovedEvent>(&*read)) out.push_back(*event);
    }
    return out;
  };
  auto removed = [&] { return removed_events().size(); };

  ASSERT_TRUE(sync(studio_of({source}))) << "a missing device does not fail the change";
  EXPECT_EQ(warnings(), 1);
  ASSERT_EQ(removed(), 1u);
  // removed_events() returns a new vector on each call, so the event is copied before a pointer to
  // it is taken.
  const auto first = removed_events()[0];
  const auto* event = &first;
  EXPECT_EQ(event->device.id, "Other Camera");
  EXPECT_EQ(event->source_ids, std::set<std::string>{"cam"});
  EXPECT_EQ(event->error, events::internal_events::SourceError::DeviceRemovedError);
  EXPECT_EQ(event->device.type, DeviceType::VideoSource);

  // The studio records the error: silent from then on.
  as_devices(source).error = studio::SourceError::DeviceRemovedError;
  ASSERT_TRUE(sync(studio_of({source})));
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(removed(), 1u);

  // The camera is plugged in: the next change builds it and tells the UI it is back.
  plug_fake_device(fake_camera("Other Camera", "/dev/video9"));
  // Plugging reaches the manager through the device monitor, so the test waits until a query lists
  // the camera; syncing earlier could still find it missing.
  ASSERT_TRUE(poll_until([&] { return listed("Other Camera"); }));
  // The recorded error is left in place and just the name changes, so the sync carries an ordinary
  // edit, not a request to retry the camera.
  as_devices(source).name = "Renamed";
  ASSERT_TRUE(sync(studio_of({source})));
  ASSERT_EQ(removed(), 2u);
  // A return uses the same event type as a removal; the empty error is what marks the device as
  // back.
  const auto back = removed_events()[1];
  EXPECT_EQ(back.source_ids, std::set<std::string>{"cam"});
  EXPECT_EQ(back.error, std::nullopt);
  EXPECT_EQ(stream_count(), 1u);
}

// ---- device watching ----

TEST_F(DeviceStreams, DeviceEventsReachTheUiAndAnUnpluggedDeviceTakesItsStreams) {
  // Two sources on one microphone and one on the camera: two streams, and two source ids to be
  // named when the microphone goes.
  auto a = devices_source("a", "Test Mic", std::nullopt);
  auto b = devices_source("b", "Test Mic", std::nullopt);
  auto c = devices_source("c", std::nullopt, "Test Camera");
  ASSERT_TRUE(sync(studio_of({a, b, c})));
  ASSERT_EQ(stream_count(), 2u);

  // A new microphone: its description, exactly.
  plug_fake_device(fake_microphone("Test Headset", "headset-1"));
  // Also guards the [0] below, which needs at least one matching event.
  ASSERT_TRUE(poll_until([&] { return !ui.with("device_manager_event", "Test Headset").empty(); }));
  // The description's value form writes its keys in order.
  EXPECT_EQ(ui.with("device_manager_event", "Test Headset")[0],
            R"({"deviceAdded":{"api":"Unknown","audioCaps":[{"channels":{"max":2,"min":2},"format":"S16LE",)"
            R"("mimetype":"Raw","sampleRate":{"max":48000,"min":48000}}],"dedupeId":"headset-1","id":"headset-1",)"
            R"("isDefault":false,"isLoopback":false,"name":"Test Headset","type":"audioSource"},"type":"deviceAdded"})");

  // Changed: the new and the old description.
  auto changed = fake_microphone("Test Headset", "headset-1");
  changed.caps = "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)16000, channels=(int)1";
  ASSERT_TRUE(change_fake_device("Test Headset", changed));
  ASSERT_TRUE(poll_until([&] { return !ui.with("device_manager_event", "deviceUpdated").empty(); }));
  auto updated = platform::json::Value::parse(ui.with("device_manager_event", "deviceUpdated")[0]);
  ASSERT_TRUE(updated);
  const auto& pair = updated->as_object().at("deviceUpdated").as_array();
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_NE(platform::json::to_text(pair[0]).find("16000"), std::string::npos) << "the new first";
  EXPECT_NE(platform::json::to_text(pair[1]).find("48000"), std::string::npos);

  // The shared microphone is unplugged: both users are told, and its stream goes.
  ASSERT_TRUE(unplug_fake_device("Test Mic"));
  ASSERT_TRUE(poll_until([&] { return !ui.with("device_manager_event", "deviceRemoved").empty(); }));
  auto removed = platform::json::Value::parse(ui.with("device_manager_event", "deviceRemoved")[0]);
  ASSERT_TRUE(removed);
  const auto& content = removed->as_object().at("deviceRemoved").as_object();
  EXPECT_EQ(platform::json::to_text(content.at("sourceIds")), R"(["a","b"])");
  EXPECT_EQ(platform::json::to_text(content.at("error")), R"("deviceRemovedError")");
  EXPECT_EQ(content.at("device").as_object().at("name").as_string(), "Test Mic");
  EXPECT_EQ(uses(), (std::map<std::string, std::set<std::string>>{{"video:Test Camera", {"c"}}}));
  EXPECT_EQ(stream_count(), 1u);
  EXPECT_FALSE(listed("Test Mic"));
}

// ---- device queries ----

TEST_F(DeviceStreams, QueriesDedupeMarkDefaultsAndFilter) {
  // The same camera reported twice (one path) is listed once.
  auto twin = fake_camera("Test Camera", "/dev/video7");
  plug_fake_device(twin);
  plug_fake_device(fake_camera("Test Camera 2", "/dev/video8"));
  // The second camera is plugged after the twin, so waiting for it keeps the query from running
  // before the twin has been reported, which would prove nothing about merging.
  ASSERT_TRUE(poll_until([&] { return listed("Test Camera 2"); }));
  auto all = devices(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"Test Camera", "Test Camera 2", "Test Mic"}));
  for (const auto& d : *all) EXPECT_FALSE(d.is_default) << "defaults are marked only within a class";

  auto cameras = devices(std::nullopt, DeviceType::VideoSource);
  ASSERT_TRUE(cameras);
  EXPECT_EQ(names(*cameras), (std::vector<std::string>{"Test Camera", "Test Camera 2"}));
  // Two layers to check: whether the query succeeded, and whether there is a default at all.
  auto fallback = runtime.block_on(dme::get_default_device(*manager->device_manager_sender, DeviceType::VideoSource));
  ASSERT_TRUE(fallback && *fallback);
  int defaults = 0;
  for (const auto& d : *cameras) {
    defaults += d.is_default;
    if (d.is_default) {
      // Compared with the answer of get_default_device and not with a fixed name, because a real
      // camera on the machine may be the default.
      EXPECT_EQ(d.id, (**fallback)->id());
    }
  }
  EXPECT_EQ(defaults, 1);

  // Looked up by display name, "Test Mic"; the id that comes back, "test-mic", is the one from the
  // device's properties.
  auto mic = runtime.block_on(dme::get_device(*manager->device_manager_sender, "Test Mic", DeviceType::AudioSource));
  ASSERT_TRUE(mic);
  EXPECT_EQ((*mic)->id(), "test-mic");
  // The name exists but belongs to a microphone, so the class must be part of the lookup.
  auto wrong_class =
      runtime.block_on(dme::get_device(*manager->device_manager_sender, "Test Mic", DeviceType::VideoSource));
  ASSERT_FALSE(wrong_class);
  EXPECT_EQ(wrong_class.error().inner().message, "Device not found");

  auto unused = devices(false, DeviceType::AudioSource);
  ASSERT_TRUE(unused);
  EXPECT_EQ(names(*unused), std::vector<std::string>{"Test Mic"});
  // The same query before and after a source takes the microphone: it moves out of the unused list
  // although it is still plugged in.
  ASSERT_TRUE(sync(studio_of({devices_source("m", "Test Mic", std::nullopt)})));
  unused = devices(false, DeviceType::AudioSource);
  ASSERT_TRUE(unused);
  EXPECT_TRUE(names(*unused).empty());
}

}  // namespace
}  // namespace shared_lib::media_stream
