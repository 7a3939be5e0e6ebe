/*
 * Exercises track keys, the broadcast of internal events, the JSON form of UI events and the
 * handler that turns GStreamer bus messages into both kinds of event. A recording sink takes the
 * place of the UI and keeps event names and bodies in order, so tests can compare them exactly.
 * The bus tests run real pipelines, pop their messages on the test's own thread and pass them to
 * the handler one at a time. Failures to send come back as log lines and not as return values,
 * which is why several tests capture the log.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/log/capture.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "test_support.hpp"

namespace shared_lib::media_stream {
namespace {

namespace ie = events::internal_events;
namespace testing = gst::testing;

// The variable exists to make the call happen during static initialisation, before the tests run.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// Fixes client "c1", the Devices source and no stream id, so tests vary just the kind and name and
// set a stream id afterwards where they need one.
MediaTrackKey devices_key(MediaTrackKind kind, std::string name) {
  return MediaTrackKey{.name = std::move(name), .client_id = "c1",
                       .source_type = MediaStreamSourceType::Devices, .kind = kind,
                       .stream_id = std::nullopt};
}

// ---- keys ----

TEST(TrackKey, ChannelAndPipelineNames) {
  struct Case {
    MediaTrackKey key;
    std::string channel;
  };
  auto with_stream = devices_key(MediaTrackKind::Video, "Cam");
  with_stream.stream_id = "s9";
  // For an inbound WebRTC track the channel is built from client and stream id; this name must not
  // show up in it.
  MediaTrackKey remote{.name = "ignored", .client_id = "c2",
                       .source_type = MediaStreamSourceType::InboundWebrtc,
                       .kind = MediaTrackKind::Audio, .stream_id = "s1"};
  auto remote_image = remote;
  // Image has no name of its own in a channel and comes out as "unknown".
  remote_image.kind = MediaTrackKind::Image;
  // Device channels read client, kind, source, name, and then the stream id if there is one.
  // Inbound ones start with a fixed prefix and put the kind before the client. The separator is
  // not escaped, so the name "a::b" adds what looks like another part. An empty client id still
  // leaves its separator, which is why one name begins with "::".
  const std::vector<Case> cases{
      {devices_key(MediaTrackKind::Video, "Cam"), "c1::video::devices::Cam"},
      {with_stream, "c1::video::devices::Cam::s9"},
      {devices_key(MediaTrackKind::Audio, "a::b"), "c1::audio::devices::a::b"},
      {remote, "webrtc_subscriber::audio::c2::s1"},
      {remote_image, "webrtc_subscriber::unknown::c2::s1"},
      {static_track_key(), "::video::internal::recorder_video_input::recorder_video_input"},
      {static_track_key_for("vod"), "vod::audio::internal::recorder_audio_input::recorder_audio_input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.to_channel_name(), c.channel);

  // A missing half is written as "None", and the audio half comes first: a key with just a video
  // track has "None" before the dashes.
  EXPECT_EQ(MediaStreamKey{}.to_pipeline_name(), "MediaStream::None--None");
  MediaStreamKey video_only{std::nullopt, devices_key(MediaTrackKind::Video, "V")};
  EXPECT_EQ(video_only.to_pipeline_name(), "MediaStream::None--c1::video::devices::V");
  EXPECT_EQ(track_kind_name(MediaTrackKind::AudioVideo), "audio_video");
  EXPECT_EQ(source_type_name(MediaStreamSourceType::InboundWebrtc), "inbound_webrtc");
}

TEST(TrackKey, EqualityAndHashCoverEveryField) {
  auto a = devices_key(MediaTrackKind::Audio, "Mic");
  auto b = a;
  EXPECT_EQ(a, b);
  // Equal keys must hash alike for use in hashed containers. Unequal keys may collide, so no test
  // demands different hashes.
  EXPECT_EQ(std::hash<MediaTrackKey>{}(a), std::hash<MediaTrackKey>{}(b));
  b.stream_id = "";
  EXPECT_NE(a, b) << "an absent stream id equals only an absent one";
  EXPECT_EQ(utils::debug::to_debug(a),
            "MediaTrackKey { name: \"Mic\", client_id: \"c1\", source_type: Devices, kind: Audio, "
            "stream_id: None }");
}

// ---- broadcast ----

ie::InternalMediaStreamEvent remove_event(const std::string& name) {
  return ie::RemoveTextureStream{devices_key(MediaTrackKind::Video, name)};
}

// Reads back the name that `remove_event` put in as a marker. With any other kind of event
// std::get throws, which fails the test.
std::string removed_name(const ie::InternalMediaStreamEvent& event) {
  return std::get<ie::RemoveTextureStream>(event).key.name;
}

TEST(Broadcast, AnEventBeforeAnySubscriberIsLostWithOneLogLine) {
  platform::log::ScopedCapture capture;
  // Built with a null sink: these broadcast tests need subscribers but no UI.
  ie::MediaStreamEmitter emitter(nullptr);
  ie::send(emitter, remove_event("early"));
  auto late = emitter.subscribe();
  EXPECT_EQ(late.try_receive().error(), platform::runtime::RecvError::empty)
      << "a late subscriber never sees earlier events";
  std::vector<std::string> lines;
  // Other code may log while the capture is open, so only lines from the event module's own target
  // are counted.
  for (const auto& r : capture.records())
    if (r.target == "shared_lib::media_stream::events::internal_events") lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Failed to send internal media stream event: SendError(RemoveTextureStream("
            "RemoveTextureStream { key: MediaTrackKey { name: \"early\", client_id: \"c1\", "
            "source_type: Devices, kind: Video, stream_id: None } }))");
  // The emitter is still usable after a send that nobody received: the same subscriber that missed
  // "early" gets "seen".
  ie::send(emitter, remove_event("seen"));
  auto got = late.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(removed_name(*got), "seen");
}

// Sending 1100 events into a queue of 1024 pushes out 1100 - 1024 = 76, numbered 0 to 75. The
// subscriber is told of the loss once, with that count, and then reads on from number 76 without a
// gap.
TEST(Broadcast, AnUndrainedSubscriberLagsOnceThenGetsTheNewest1024OldestFirst) {
  ie::MediaStreamEmitter emitter(nullptr);
  auto slow = emitter.subscribe();
  for (int i = 0; i < 1100; ++i) ie::send(emitter, remove_event(std::to_string(i)));
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), platform::runtime::RecvError::lagged);
  EXPECT_EQ(lag.lagged_by(), 76u);
  for (int i = 76; i < 1100; ++i) {
    auto got = slow.try_receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(removed_name(*got), std::to_string(i));
  }
  EXPECT_EQ(slow.try_receive().error(), platform::runtime::RecvError::empty);
}

TEST(Broadcast, ConcurrentSendersAreTotallyOrderedForEverySubscriber) {
  ie::MediaStreamEmitter emitter(nullptr);
  auto first = emitter.subscribe();
  auto second = emitter.subscribe();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&emitter, s] {
      // Packs sender and sequence into one number: 3007 is event 7 of sender 3, recovered with /
      // 1000 and % 1000. This stays unambiguous as long as a sender sends fewer than 1000 events.
      for (int i = 0; i < 200; ++i) ie::send(emitter, remove_event(std::to_string(s * 1000 + i)));
    });
  }
  for (auto& t : senders) t.join();
  std::vector<std::string> a, b;
  while (auto got = first.try_receive()) a.push_back(removed_name(*got));
  while (auto got = second.try_receive()) b.push_back(removed_name(*got));
  // Nothing is read until all senders have joined, which works because 4 * 200 = 800 events fit
  // within the 1024 a subscriber can fall behind. Raising the counts past that would make the
  // first receive report a lag and end the loops above at once.
  EXPECT_EQ(a.size(), 800u);
  EXPECT_EQ(a, b) << "both subscribers see one order";
  // Starts at -1 so that sequence 0 of each sender passes the strict comparison below.
  std::vector<int> last(4, -1);
  for (const auto& name : a) {
    int value = std::stoi(name);
    EXPECT_GT(value % 1000, last[value / 1000]) << "a sender's own events keep their order";
    last[value / 1000] = value % 1000;
  }
}

// ---- UI events: writing and reading ----

TEST(AppEvents, GoldenTextPerKind) {
  ie::SourceTextureUpdate resized{
      .id = {.canvas_key = {.canvas_id = "main", .source_id = std::nullopt, .node_id = std::nullopt},
             .source_id = "s1", .device_id = 3},
      .key = "ABCDEFGHIJKLMNOPQRSTUVWX", .width = 1280, .height = 720};
  media_types::SerializableMediaDevice device{.name = "Mic", .type = media_types::DeviceType::AudioSource,
                                              .id = "m", .dedupe_id = "m",
                                              .api = media_types::DeviceApi::Unknown,
                                              .audio_caps = std::nullopt, .video_caps = std::nullopt,
                                              .is_loopback = false, .is_default = true};
  // The absent capabilities are left out of the text altogether, unlike the absent canvas ids
  // below, which are written as null.
  const std::string device_text =
      R"({"name":"Mic","type":"audioSource","id":"m","dedupeId":"m","api":"Unknown","isLoopback":false,"isDefault":true})";
  struct Case {
    ie::AppMediaStreamEvent event;
    std::string text;
  };
  // The exact spelling matters, because it is mixed: the resize event uses `canvas_key` and
  // `source_id` inside its id, but camel case within the canvas key and in the other events.
  // Whole-number levels keep a decimal, so 1 is written as 1.0.
  const std::vector<Case> cases{
      {resized,
       R"({"sourceResized":{"id":{"canvas_key":{"canvasId":"main","sourceId":null,"nodeId":null},"source_id":"s1","device_id":3},"key":"ABCDEFGHIJKLMNOPQRSTUVWX","width":1280,"height":720}})"},
      {ie::DeviceRemovedEvent{device, {"a", "b"}, std::nullopt},
       R"({"deviceRemoved":{"device":)" + device_text + R"(,"sourceIds":["a","b"],"error":null}})"},
      {ie::DeviceRemovedEvent{device, {}, ie::SourceError::DeviceRemovedError},
       R"({"deviceRemoved":{"device":)" + device_text + R"(,"sourceIds":[],"error":"deviceRemovedError"}})"},
      {device, R"({"deviceAdded":)" + device_text + "}"},
      {ie::FileSourcePlaybackUpdateEvent{{"a", "b"}, 900, ie::PlaybackState::Playing},
       R"({"fileSourcePlaybackUpdate":{"sourceIds":["a","b"],"positionMs":900,"state":"playing"}})"},
      {ie::AudioLevel{{0.5, 1}, {0.25, 0}, {0.125, 1}, "mic"},
       R"({"audioLevel":{"rms":[0.5,1.0],"peak":[0.25,0.0],"decay":[0.125,1.0],"sourceId":"mic"}})"},
  };
  for (const auto& c : cases) {
    std::string text = ie::app_event_text(c.event);
    EXPECT_EQ(text, c.text);
    auto back = ie::read_app_event(text);
    // GoogleTest evaluates the streamed part only when the assertion fails, so `error()` is not
    // called on a successful read.
    ASSERT_TRUE(back) << text << ": " << back.error().what();
    EXPECT_EQ(*back, c.event);
  }
}

// Fixes what the reader tolerates and what it refuses. Accepted cases have no expected text; for
// refused ones the text has to appear somewhere in the error.
TEST(AppEvents, ReaderEdgeCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string level = R"({"rms":[1],"peak":[1],"decay":[1],"sourceId":"x"})";
  // Accepted: a struct given as an array in field order, a state written as an object with null,
  // unknown fields, repeated source ids and canvas ids left out. Refused: negative or fractional
  // positions, a field given twice, a second key beside the event's name, and a name in the wrong
  // case. The width 4294967296 is one more than 32 unsigned bits can hold.
  const std::vector<Case> cases{
      {R"( {"fileSourcePlaybackUpdate": [["a"], 1000, "paused"]} )", ""},
      {R"({"fileSourcePlaybackUpdate":{"state":{"paused":null},"positionMs":1,"sourceIds":["a","a"],"extra":{}}})", ""},
      {R"({"fileSourcePlaybackUpdate":{"sourceIds":[],"positionMs":-1,"state":"paused"}})", "invalid"},
      {R"({"fileSourcePlaybackUpdate":{"sourceIds":[],"positionMs":1.5,"state":"paused"}})", "invalid"},
      {R"({"fileSourcePlaybackUpdate":{"sourceIds":[],"positionMs":1,"positionMs":2,"state":"paused"}})", "duplicate field `positionMs`"},
      {R"({"fileSourcePlaybackUpdate":[["a"], 1000]})", "invalid length 2, expected struct FileSourcePlaybackUpdateEvent with 3 elements"},
      {R"({"sourceResized":{"id":{"canvas_key":{"canvasId":"c"},"source_id":"s","device_id":0},"key":"k","width":4294967296,"height":1}})", "invalid"},
      {R"({"sourceResized":{"id":{"canvas_key":{"canvasId":"c"},"source_id":"s","device_id":0},"key":"k","width":1,"height":1}})", ""},
      {R"({"audioLevel":)" + level + R"(,"x":1})", "x"},
      {R"("audioLevel")", "invalid type"},
      {R"({"AudioLevel":)" + level + "}", "unknown variant `AudioLevel`, expected one of `sourceResized`, `deviceRemoved`, `deviceAdded`, `fileSourcePlaybackUpdate`, `audioLevel`"},
      {R"({"audioLevel":{"rms":[null],"peak":[1],"decay":[1],"sourceId":"x"}})", "invalid type"},
      {R"({"audioLevel":)" + level + "} x", "trailing characters"},
      {R"({"audioLevel":{"rms":[1],"peak":[1],"decay":[1]}})", "missing field `sourceId`"},
  };
  for (const auto& c : cases) {
    auto read = ie::read_app_event(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().what();
    } else {
      ASSERT_FALSE(read) << c.text;
      // "x" marks the case where any error will do; its wording is not checked.
      if (c.error != "x") {
        EXPECT_NE(std::string(read.error().what()).find(c.error), std::string::npos)
            << c.text << ": " << read.error().what();
      }
    }
  }
  // A non-finite level is written as null, which does not read back.
  auto text = ie::app_event_text(ie::AudioLevel{{NAN}, {INFINITY}, {0}, "x"});
  EXPECT_EQ(text, R"({"audioLevel":{"rms":[null],"peak":[null],"decay":[0.0],"sourceId":"x"}})");
  EXPECT_FALSE(ie::read_app_event(text));
}

// Kept apart from the sink and shared by pointer, so a test can go on reading after handing the
// sink to an emitter. The mutex guards `events`.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, body
};

// Records every event it is given, like the shell's in-process listeners.
class RecordingSink : public studio::EventSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
  // Reports success every time. An event whose sending fails in these tests was therefore turned
  // down before it reached the sink, and leaves no entry.
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(into_->mutex);
    into_->events.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }

 private:
  std::shared_ptr<Recorded> into_;
};

TEST(AppEvents, PositionUpdatesOnePerSourceAndABadIdFailsOnlyItsOwn) {
  auto recorded = std::make_shared<Recorded>();
  RecordingSink sink(recorded);
  platform::log::ScopedCapture capture;
  // The id "b c" contains a space and cannot form an event name. It sits between two good ids, so
  // the test also shows that the loop goes on to "d" after the failure.
  ie::emit_position_update({{"a", "b c", "d"}, 900, ie::PlaybackState::Paused}, &sink);
  // With no source ids there is nobody to address: this call must add neither an event nor a log
  // line.
  ie::emit_position_update({{}, 1, ie::PlaybackState::Paused}, &sink);
  std::vector<std::pair<std::string, std::string>> expected{
      {"file-source-position-update::a", R"({"positionMs":900})"},
      {"file-source-position-update::d", R"({"positionMs":900})"}};
  EXPECT_EQ(recorded->events, expected);
  int failures = 0;
  for (const auto& r : capture.records()) {
    // `rfind` with position 0 matches only at the start, so this is a prefix test.
    if (r.target == "shared_lib::media_stream::events::internal_events::file_update" &&
        r.message.rfind("Error emitting file position update event: ", 0) == 0)
      ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST(AppEvents, ATextureSourcesResizeIsSourceResizedWithAFreshChangeKeyPerCanvas) {
  auto recorded = std::make_shared<Recorded>();
  auto emitter = std::make_shared<const ie::MediaStreamEmitter>(std::make_shared<RecordingSink>(recorded));
  auto resized = ie::source_resized_events(emitter);
  ASSERT_TRUE(resized);
  const media_types::VideoTextureKey main{{"main", std::nullopt, std::nullopt}, "cam", 0};
  // Same source as `main` but on another canvas and device, so the two resizes differ in their id
  // and must produce two separate updates.
  const media_types::VideoTextureKey preview{{"preview", "cam", std::nullopt}, "cam", 1};
  resized(main, 640, 480);
  resized(preview, 640, 480);

  std::vector<ie::SourceTextureUpdate> updates;
  for (const auto& [name, body] : recorded->events) {
    EXPECT_EQ(name, ie::kAppEventName);
    auto read = ie::read_app_event(body);
    ASSERT_TRUE(read) << body;
    ASSERT_TRUE(std::holds_alternative<ie::SourceTextureUpdate>(*read)) << body;
    updates.push_back(std::get<ie::SourceTextureUpdate>(*read));
  }
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].id, main);
  EXPECT_EQ(updates[1].id, preview);
  for (const auto& update : updates) {
    EXPECT_EQ(update.width, 640u);
    EXPECT_EQ(update.height, 480u);
    // Checked before the characters: std::all_of would also accept an empty key.
    ASSERT_EQ(update.key.size(), 24u);
    EXPECT_TRUE(std::all_of(update.key.begin(), update.key.end(), [](char c) { return std::isalnum(c) != 0; }))
        << update.key;
  }
  EXPECT_NE(updates[0].key, updates[1].key);

  // Without an emitter there is no one to tell.
  EXPECT_FALSE(ie::source_resized_events(nullptr));
}

// ---- bus handler on real pipelines ----

TEST(BusHandler, LevelValuesAreNormalised) {
  struct Case {
    double db;
    double level;
  };
  // The scale is linear from -60 dB to 0 dB and clamped at both ends: -30 gives (-30 + 60) / 60 =
  // 0.5, -80 gives 0 and 3 gives 1. A NaN must become 0 and not pass through.
  for (auto c : std::vector<Case>{{-80, 0}, {-60, 0}, {-30, 0.5}, {0, 1}, {3, 1}, {NAN, 0}})
    EXPECT_DOUBLE_EQ(ie::normalise_level(c.db), c.level) << c.db;
}

// Feeds a live pipeline's bus to the handler. The emitter here has the recording sink, so a test
// can watch the UI side through `events()` and the broadcast side through a subscription.
struct BusHandlerTest : ::testing::Test {
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::shared_ptr<ie::MediaStreamEmitter> emitter =
      std::make_shared<ie::MediaStreamEmitter>(std::make_shared<RecordingSink>(recorded));

  // Runs `description` and hands its bus messages to the handler until `done` holds.
  template <class Done>
  bool run(const std::string& description, const std::set<std::string>& ids, Done&& done) {
    auto made = gst::pipeline::GstreamerPipeline::create({.name = "levels", .use_shared_clock = true});
    EXPECT_TRUE(made);
    // FALSE means no ghost pads: the descriptions are complete chains from source to sink, with
    // nothing left to link outside the bin.
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), FALSE, nullptr);
    // The pipeline takes over the new bin's floating reference, so the bin is not unreferenced
    // here.
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    // Returns a new reference, given back once polling has ended.
    GstBus* bus = gst_element_get_bus(made->pipeline());
    (void)made->set_state(GST_STATE_PLAYING);
    // The handler gets a weak handle; `made` is what keeps the pipeline alive throughout the run.
    auto weak = made->downgrade();
    // An unsynchronised source can post faster than this drains: `done` is checked after every
    // message, not only once the bus is empty.
    bool ok = testing::poll_until([&] {
      while (GstMessage* message = gst_bus_pop(bus)) {
        ie::handle_pipeline_message(*emitter, weak, ids, message);
        // A popped message belongs to the caller, and the handler does not take it over. It is
        // released before `done` is asked, so the early return leaks nothing.
        gst_message_unref(message);
        if (done()) return true;
      }
      return done();
    });
    gst_object_unref(bus);
    (void)made->set_state(GST_STATE_NULL);
    return ok;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    // Returns a copy taken under the lock, so callers can index and trim it freely.
    std::lock_guard lock(recorded->mutex);
    return recorded->events;
  }
};

TEST_F(BusHandlerTest, AStereoLevelMessageGivesEachSourceItsLevelThenItsAppEvent) {
  // One level message with two source ids yields four events, two per id, so waiting for four
  // means waiting for one complete message. The interval is in nanoseconds: 20 ms.
  ASSERT_TRUE(run("audiotestsrc volume=0.5 ! audio/x-raw,channels=2 ! level name=level0 "
                  "interval=20000000 ! fakesink sync=false",
                  {"mic-a", "mic-b"}, [&] { return events().size() >= 4; }));
  auto got = events();
  got.resize(4);
  const std::vector<std::string> names{"audio_level::mic-a", "internal-media-stream-events",
                                       "audio_level::mic-b", "internal-media-stream-events"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].first, names[i]);
    ie::AudioLevel level;
    // Even entries carry the bare level under a per-source name, odd ones the same level wrapped
    // as a UI event. Writing the unwrapped level out again must give exactly the text of the entry
    // before it.
    if (i % 2 == 0) {
      auto read = platform::json::from_text<ie::AudioLevel>(got[i].second);
      ASSERT_TRUE(read) << got[i].second;
      level = *read;
    } else {
      auto read = ie::read_app_event(got[i].second);
      ASSERT_TRUE(read) << got[i].second;
      level = std::get<ie::AudioLevel>(*read);
      EXPECT_EQ(platform::json::to_text(level), got[i - 1].second) << "the same level";
    }
    EXPECT_EQ(level.source_id, i < 2 ? "mic-a" : "mic-b");
    // Two channels give two peaks. Half amplitude is 20 * log10(0.5) = -6.02 dB, and (60 - 6.02) /
    // 60 = 0.8997 on the normalised scale.
    ASSERT_EQ(level.peak.size(), 2u);
    // A sine at half amplitude peaks at -6.02 dBFS.
    for (double peak : level.peak) EXPECT_NEAR(peak, 0.8997, 0.001);
  }
}

TEST_F(BusHandlerTest, AnIdWithASpaceFailsItsLevelEventButKeepsItsAppEvent) {
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(run("audiotestsrc ! level ! fakesink sync=false", {"my mic"},
                  [&] { return !events().empty(); }));
  // The per-source event would normally come first; with the space in the id it is dropped, and
  // the UI event, which carries the id in its body, takes first place.
  EXPECT_EQ(events()[0].first, "internal-media-stream-events");
  bool logged = false;
  for (const auto& r : capture.records())
    logged |= r.message.rfind(R"(Failed to send source audio level event for "my mic": )", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(BusHandlerTest, AnErrorBecomesOnePipelineErrorWithTheSourceIds) {
  platform::log::ScopedCapture capture;
  // Subscribed before the pipeline starts, since an event sent with no subscriber is lost.
  auto subscription = emitter->subscribe();
  std::vector<ie::PipelineErrorEvent> errors;
  ASSERT_TRUE(run("filesrc location=/nonexistent/file ! fakesink", {"f1", "f2"}, [&] {
    // Empties the subscription on every check and skips other kinds of event, so that errors are
    // collected across polls.
    while (auto got = subscription.try_receive())
      if (auto* e = std::get_if<ie::PipelineErrorEvent>(&*got)) errors.push_back(*e);
    return !errors.empty();
  }));
  EXPECT_EQ(errors[0].source_ids, (std::set<std::string>{"f1", "f2"}));
  EXPECT_EQ(errors[0].pipeline.name(), "levels");
  EXPECT_FALSE(errors[0].error.domain.empty());
  int lines = 0;
  for (const auto& r : capture.records()) {
    if (r.message.rfind("Pipeline error: levels - PipelineErrorEvent { source_ids: {\"f1\", \"f2\"}, "
                        "pipeline: \"levels\", error: \"", 0) == 0)
      ++lines;
  }
  // Every error event has its own log line. The count is compared with the events received and not
  // with 1, so it holds however many errors the pipeline posts.
  EXPECT_EQ(lines, static_cast<int>(errors.size()));
}

}  // namespace
}  // namespace shared_lib::media_stream
