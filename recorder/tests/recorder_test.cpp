// The recording pipeline with real test sources: its elements, the recorder's transitions, file
// outputs added and removed while recording, and files cut off by a killed process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "support.hpp"

// POSIX leaves this declaration to the program. The crash test copies the list for its child
// process.
extern char** environ;

namespace {

using namespace recorder;
using namespace recorder::testing;
using shared_lib::gst::testing::kSanitized;
using shared_lib::gst::testing::poll_until;
using namespace std::chrono_literals;

::testing::Environment* const media_env =
    ::testing::AddGlobalTestEnvironment(new shared_lib::gst::testing::MediaEnvironment);

// Reads a property back as text, so that one table can compare caps, enums, numbers and strings
// alike. A missing element or property gives a marker in angle brackets, which shows up in the
// failed comparison instead of ending the test in a crash.
std::string property_text(GstBin* bin, const char* element_name, const char* property) {
  // The search goes into nested bins and returns a reference, which the later ways out of the
  // function have to give back.
  GstElement* element = gst_bin_get_by_name(bin, element_name);
  if (!element) return "<no element>";
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!param) {
    gst_object_unref(element);
    return "<no property>";
  }
  GValue value = G_VALUE_INIT;
  // The value takes the property's own type, since the branches below choose the text form by that
  // type.
  g_value_init(&value, param->value_type);
  g_object_get_property(G_OBJECT(element), property, &value);
  std::string text;
  if (G_VALUE_HOLDS(&value, GST_TYPE_CAPS)) {
    gchar* s = gst_caps_to_string(gst_value_get_caps(&value));
    text = s ? s : "";
    g_free(s);
  } else if (G_VALUE_HOLDS_ENUM(&value)) {
    // A peek is enough and needs no unref, as the property's spec holds the enum class. The nick
    // is the short name, such as "cbr" or "downstream".
    GEnumValue* e = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(param->value_type)),
                                     g_value_get_enum(&value));
    text = e ? e->value_nick : "?";
  } else {
    // Serializing quotes and escapes a string that holds special characters. That is why the table
    // below expects the text "scenecut\=0", quotes and backslash included, for an option string of
    // scenecut=0.
    gchar* s = gst_value_serialize(&value);
    text = s ? s : "";
    g_free(s);
  }
  g_value_unset(&value);
  gst_object_unref(element);
  return text;
}

// Every pad of every element in the recorder's pipeline.
int pipeline_pads(const std::shared_ptr<Recorder>& recorder) {
  // The read guard is held until the count is done, and the pipeline pointer taken from it is used
  // no longer than that.
  auto guard = run(recorder->state()->read());
  GstBin* pipeline = GST_BIN(guard->pipeline.pipeline());
  int pads = 0;
  // The iterator goes down into nested bins and yields the bins too, so ghost pads on a bin count
  // as well as the pads inside it. A ghost pad left behind by a removed output therefore changes
  // the number.
  GstIterator* it = gst_bin_iterate_recurse(pipeline);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    // The GValue holds the reference to the element, so the pointer is good only until the reset
    // at the end of the round. The pad count is read under the object lock, because streaming
    // threads and the recorder may change the pads meanwhile.
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GST_OBJECT_LOCK(element);
    pads += element->numpads;
    GST_OBJECT_UNLOCK(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return pads;
}

// The factory comes without a reference of its own, so its name is copied into a string before the
// element is let go.
std::string factory_of(GstBin* bin, const char* element_name) {
  GstElement* element = gst_bin_get_by_name(bin, element_name);
  if (!element) return "<no element>";
  std::string name = GST_OBJECT_NAME(gst_element_get_factory(element));
  gst_object_unref(element);
  return name;
}

TEST(RecorderBuild, ElementsAndPropertiesAsTheTableSays) {
  LogLines log;
  auto built = build_pipeline(default_audio(), video_of(1920, 1080));
  ASSERT_TRUE(built);
  // These two lines, like the x264enc rows below, hold where no hardware encoder is found and the
  // software one is taken.
  EXPECT_EQ(log.count("No hardware encoders found on this system. Falling back to software encoder."), 1);
  EXPECT_EQ(log.count("Using software encoder for recording"), 1);
  EXPECT_EQ(built->id.rfind("recorder-pipeline::", 0), 0u);
  EXPECT_EQ(built->pipeline.name(), built->id);
  GstBin* video = built->video_input->bin.get();
  GstBin* audio = built->audio_input->bin.get();
  EXPECT_STREQ(GST_OBJECT_NAME(video), "Video encoder bin");
  EXPECT_STREQ(GST_OBJECT_NAME(audio), "Audio encoder bin");
  // Sound comes from the "vod" channel and the picture from the programme channel. The first video
  // row and the first audio row would both fail if the two keys were swapped.
  const std::string vod = shared_lib::media_stream::static_track_key_for("vod").to_channel_name();
  const std::string programme = shared_lib::media_stream::static_track_key().to_channel_name();
  const struct {
    GstBin* bin;
    const char *element, *factory, *property;
    std::string expected;
  } cases[] = {
      {video, "video_encoder_input", "intersrc", "producer-name", programme},
      {video, "video_encoder_convert", "videoscale", nullptr, ""},
      {video, "video_encoder_download", "videoconvert", nullptr, ""},
      {video, "video_encoder-software", "x264enc", "bitrate", "2000"},
      {video, "video_encoder-software", "x264enc", "pass", "cbr"},
      {video, "video_encoder-software", "x264enc", "key-int-max", "60"},
      {video, "video_encoder-software", "x264enc", "speed-preset", "veryfast"},
      {video, "video_encoder-software", "x264enc", "option-string", R"("scenecut\=0")"},
      {video, "h264_parser", "h264parse", "config-interval", "1"},
      {video, "h264_parser", "h264parse", "update-timecode", "true"},
      {video, "video_encoder_tee", "tee", "allow-not-linked", "true"},
      {audio, "audio_encoder_input", "interaudiosrc", "channel", vod},
      {audio, "audio_encoder_input", "interaudiosrc", "buffer-time", "60000000"},
      {audio, "audio_encoder_input", "interaudiosrc", "latency-time", "40000000"},
      {audio, "audio_encoder_input", "interaudiosrc", "period-time", "10000000"},
      {audio, "audio_encoder_resample", "audioresample", nullptr, ""},
      {audio, "audio_encoder_convert", "audioconvert", nullptr, ""},
      {audio, "audio_encoder", "voaacenc", "bitrate", "128000"},
      {audio, "aac_parser", "aacparse", nullptr, ""},
      {audio, "audio_encoder_queue", "queue", "max-size-time", "10000000000"},
      {audio, "audio_encoder_queue", "queue", "max-size-buffers", "2000"},
      {audio, "audio_encoder_queue", "queue", "max-size-bytes", "52428800"},
      {audio, "audio_encoder_queue", "queue", "flush-on-eos", "false"},
      {audio, "audio_encoder_queue", "queue", "leaky", "downstream"},
      {audio, "audio_encoder_tee", "tee", "allow-not-linked", "true"},
  };
  // A row without a property checks just which factory made the element; the others check the
  // factory and the value.
  for (const auto& c : cases) {
    EXPECT_EQ(factory_of(c.bin, c.element), c.factory) << c.element;
    if (c.property) {
      EXPECT_EQ(property_text(c.bin, c.element, c.property), c.expected) << c.element << "." << c.property;
    }
  }
  // The tune flags hold zerolatency alone.
  EXPECT_EQ(property_text(video, "video_encoder-software", "tune"), "Zero latency")
      << property_text(video, "video_encoder-software", "tune");
  const struct {
    GstBin* bin;
    const char* element;
    const char* expected;
  } caps[] = {
      {video, "video_encoder_caps",
       "video/x-h264, framerate=(fraction)30/1, profile=(string)main, stream-format=(string)avc, "
       "width=(int)1920, height=(int)1080, alignment=(string)au"},
      {audio, "audio_encoder_caps",
       "audio/mpeg, rate=(int)48000, channels=(int)2, mpegversion=(int)4, stream-format=(string)raw, "
       "level=(string)2, base-profile=(string)lc, profile=(string)lc, framed=(boolean)true"},
  };
  // Compared as text, so the order of the caps fields is part of what is expected, not just their
  // values.
  for (const auto& c : caps) EXPECT_EQ(property_text(c.bin, c.element, "caps"), c.expected);
  // Nothing was started: the pipeline is built in Null, no outputs.
  GstState current = GST_STATE_VOID_PENDING;
  // A timeout of zero reads the state as it is now, without waiting for a change. The start value
  // is one that differs from NULL, so the check cannot pass by the variable's own start value.
  gst_element_get_state(built->pipeline.pipeline(), &current, nullptr, 0);
  EXPECT_EQ(current, GST_STATE_NULL);
  EXPECT_TRUE(built->outputs.empty());
  // The monitoring table finds the pipeline under its name, which is the same text as the id.
  EXPECT_EQ(built->monitored_pipelines.count(built->id), 1u);
}

// The choice goes by preference and not by the order of mention: Quicksync stands first in the
// second set, yet Nvidia is taken. An empty set is an error with a message for the user, not a
// silent fall back to software.
TEST(RecorderBuild, EncoderChoiceFollowsTheSets) {
  using shared_lib::gst::EncoderKind;
  EXPECT_EQ(*inputs::video::choose_encoder({EncoderKind::Software}), EncoderKind::Software);
  EXPECT_EQ(*inputs::video::choose_encoder({EncoderKind::Quicksync, EncoderKind::Nvidia,
                                            EncoderKind::Software}),
            EncoderKind::Nvidia);
  auto none = inputs::video::choose_encoder({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().inner().message,
            "No encoders found on this system. Please install the latest drivers for your GPU.");
}

TEST(RecorderBuild, BadSettingsAreRefusedAndTheOldRecorderStays) {
  struct Case {
    const char* what;
    mt::AudioSettings audio;
    mt::VideoSettings video;
  };
  // Both helpers start from good settings and change one field, so a refusal can come from that
  // field alone. 641, for example, lies within the allowed sizes and fails just for being odd.
  auto audio_with = [](auto change) { auto a = default_audio(); change(a); return a; };
  auto video_with = [](auto change) { auto v = video_of(640, 360); change(v); return v; };
  const Case cases[] = {
      {"96 kHz", audio_with([](auto& a) { a.sample_rate = 96000; }), video_of(640, 360)},
      {"0 Hz", audio_with([](auto& a) { a.sample_rate = 0; }), video_of(640, 360)},
      {"6 channels", audio_with([](auto& a) { a.channels = 6; }), video_of(640, 360)},
      {"0 channels", audio_with([](auto& a) { a.channels = 0; }), video_of(640, 360)},
      {"audio bitrate", audio_with([](auto& a) { a.bitrate = 10'000'000; }), video_of(640, 360)},
      {"odd width", default_audio(), video_with([](auto& v) { v.width = 641; })},
      {"tiny", default_audio(), video_with([](auto& v) { v.height = 8; })},
      {"huge", default_audio(), video_with([](auto& v) { v.width = 8192; })},
      {"0 fps", default_audio(), video_with([](auto& v) { v.framerate = 0; })},
      {"NaN fps", default_audio(), video_with([](auto& v) { v.framerate = std::nan(""); })},
      {"240 fps", default_audio(), video_with([](auto& v) { v.framerate = 240; })},
      {"0 kbit/s", default_audio(), video_with([](auto& v) { v.bitrate = 0; })},
  };
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  auto dir = fresh_dir("bad-settings");
  // Gives the recorder something to lose: a recreate that took the old recorder apart before
  // checking the settings would show as a missing output below.
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "kept.mp4", std::nullopt},
                                       "kept")));
  // Each row is tried two ways: by a direct build, which shows the kind of error, and through the
  // recorder that already exists, which has to survive the failure.
  for (const auto& c : cases) {
    auto built = build_pipeline(c.audio, c.video);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().kind()->tag, shared_lib::errors::ErrorKind::Tag::InvalidType) << c.what;
    auto recreated = run(recorder->recreate(c.audio, c.video, true));
    ASSERT_FALSE(recreated) << c.what;
  }
  // Untouched: same settings, its output, still stopped, and it still starts.
  auto state = run(recorder->serialized_state());
  EXPECT_EQ(state.status, RecorderStatus::Stopped);
  EXPECT_EQ(state.video_settings, video_of(640, 360));
  ASSERT_EQ(state.outputs.size(), 1u);
  EXPECT_EQ(state.outputs[0].id, "kept");
  EXPECT_TRUE(run(recorder->start()));
  EXPECT_TRUE(run(recorder->destroy()));
}

// Takes one recorder through Stopped, Live, Stopped, Live and Ended. Each step relies on the state
// the one before it left, so the steps cannot be reordered.
TEST(RecorderLifecycle, TransitionTable) {
  LogLines log;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  auto dir = fresh_dir("lifecycle");
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "a.mp4", std::nullopt}, "a")));
  // Asks the recorder anew at each call, so the checks see the present status and not a copy from
  // the beginning.
  auto status = [&] { return run(recorder->serialized_state()).status; };
  EXPECT_EQ(status(), RecorderStatus::Stopped);

  // Stopped: an ending stop finishes nothing and lists the outputs.
  auto listed = run(recorder->stop(true));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state, OutputState::Active);
  EXPECT_EQ(status(), RecorderStatus::Stopped);

  ASSERT_TRUE(run(recorder->start()));
  EXPECT_EQ(status(), RecorderStatus::Live);
  ASSERT_TRUE(run(recorder->start()));  // warns, succeeds
  EXPECT_EQ(log.count("Recorder already recording"), 1);
  EXPECT_EQ(status(), RecorderStatus::Live);

  // A stop that does not end the recording keeps the output listed and goes back to Stopped, from
  // where the start further down works again.
  auto paused = run(recorder->stop(false));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->size(), 1u);
  EXPECT_EQ(status(), RecorderStatus::Stopped);
  {
    auto guard = run(recorder->state()->read());
    // The target is the state last asked for. A request to pause would show here even while the
    // change itself was still under way.
    EXPECT_EQ(GST_STATE_TARGET(guard->pipeline.pipeline()), GST_STATE_PLAYING);  // never paused
  }
  ASSERT_TRUE(run(recorder->start()));

  // Ending from Live finishes the outputs: they come back as Ended and are gone from the state.
  // The same call from Stopped, above, left the output Active and in place.
  auto ended = run(recorder->stop(true));
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].state, OutputState::Ended);
  EXPECT_EQ(status(), RecorderStatus::Ended);
  EXPECT_TRUE(run(recorder->serialized_state()).outputs.empty());

  // Ended is final. A start is refused with an error that carries the recorder's id, while a
  // further stop still succeeds, gives an empty list and logs one line.
  auto refused = run(recorder->start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().message, "Recorder already ended");
  EXPECT_EQ(refused.error().inner().id, recorder->id());
  auto again = run(recorder->stop(false));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(log.count("Recorder " + recorder->id() + " already ended"), 1);
  EXPECT_TRUE(run(recorder->destroy()));
}

TEST(RecorderLifecycle, RecreateKeepsTheOutputsOfAStoppedRecorder) {
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  auto dir = fresh_dir("recreate");
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "a.mp4", std::nullopt}, "a")));
  ASSERT_TRUE(run(recorder->start()));
  // Waits until the first file holds playable media; with an empty file the decode further down
  // would say nothing about whether it was finished properly.
  ASSERT_TRUE(poll_until([&] { return probed_seconds((dir / "a.mp4").string()) > 0; }, 60s));
  ASSERT_TRUE(run(recorder->stop(false)));
  auto recreated = run(recorder->recreate(std::nullopt, std::nullopt, true));
  ASSERT_TRUE(recreated) << recreated.error().to_string();
  // The state is read from the recorder that recreate returned, not from the old one. It has to be
  // Stopped again, with the output under its old id.
  auto state = run(recreated->recorder->serialized_state());
  EXPECT_EQ(state.status, RecorderStatus::Stopped);
  ASSERT_EQ(state.outputs.size(), 1u);
  EXPECT_EQ(state.outputs[0].id, "a");
  // The carried-over file never overwrites the first one.
  EXPECT_EQ(std::get<output_kind::File>(state.outputs[0].output).filename, "a (1).mp4");
  // The first file was finished before its successor started.
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote((dir / "a.mp4").string()) + " -f null - 2>&1").out, "");
  EXPECT_TRUE(run(recreated->recorder->destroy()));
}

// The time stays at -1 when no packet or no readable time was found. The tests expect a value
// within 0.1 of zero, so -1 fails them without a separate error path.
struct FirstPacket {
  double pts = -1;
  bool key = false;
};

// Has ffprobe read a single video packet and print its time and flags on one line, such as
// "0.000000,K__". The time is what stands before the comma; a K after it marks a keyframe.
FirstPacket first_video_packet(const std::string& file) {
  auto ran = shell("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                   "packet=pts_time,flags -of csv=p=0 " + quote(file));
  FirstPacket first;
  auto comma = ran.out.find(',');
  // No comma means that ffprobe printed no packet, for instance for a missing or empty file.
  if (comma == std::string::npos) return first;
  try {
    first.pts = std::stod(ran.out.substr(0, comma));
  } catch (...) {
  }
  // Searched from the comma on, so that just the flags are looked at. This runs even if the time
  // could not be read.
  first.key = ran.out.find('K', comma) != std::string::npos;
  return first;
}

TEST(RecorderFile, AddedMidRecordingStartsCleanAndRemovalFinishesIt) {
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("mid");
  const auto early = (dir / "early.mp4").string();
  const auto late = (dir / "late.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "early.mp4", std::nullopt}, "early")));
  // The second output joins well after the first keyframe of the recording.
  ASSERT_TRUE(poll_until([&] { return probed_seconds(early) >= 2.5; }, 60s));
  // Taken with "early" in place and "late" not yet added. The same number after the removal means
  // that the pads made for "late" are gone again, ghost pads on the input bins included.
  const int pads_before = pipeline_pads(recorder);
  auto added = run(recorder->add_output(output_kind::File{dir.string(), "late.mp4", std::nullopt}, "late"));
  ASSERT_TRUE(added);
  // The reply is compared as exact text: the order of the keys counts, and a duration that is not
  // known yet is left out instead of being written as null.
  EXPECT_EQ(serialize_reply(*added),
            R"({"id":"late","output":{"type":"file","path":")" + dir.string() +
                R"(","filename":"late.mp4"},"state":"Active"})");
  // Waits for the same 4 seconds that the check after the removal asks for, so that one can fail
  // only if the removal lost recorded media.
  ASSERT_TRUE(poll_until([&] { return probed_seconds(late) >= 4.0; }, 60s));

  auto removed = run(recorder->remove_output("late"));
  ASSERT_TRUE(removed) << removed.error().to_string();
  // An output that was removed is reported as Active; Ended is what an ending stop gives, as the
  // transition test shows.
  EXPECT_EQ(removed->state, OutputState::Active);
  const auto& file = std::get<output_kind::File>(removed->output);
  ASSERT_TRUE(file.duration_ms.has_value());
  const double probed = probed_seconds(late);
  // The output carries milliseconds and ffprobe gives seconds: 4200 ms against 4.1 s passes,
  // against 4.6 s it does not.
  EXPECT_NEAR(double(*file.duration_ms) / 1000.0, probed, 0.3);
  EXPECT_GE(probed, 4.0);
  // Nothing of the removed output is left in the pipeline, on the input bins neither.
  EXPECT_EQ(pipeline_pads(recorder), pads_before);

  // The output joined at least 2.5 s into the recording, yet its file has to begin near its own
  // zero. It also has to begin with a keyframe, as a decoder can show nothing before one.
  auto first = first_video_packet(late);
  EXPECT_TRUE(first.key);
  EXPECT_NEAR(first.pts, 0.0, 0.1);
  // Decodes the whole file and throws the result away. With -v error ffmpeg prints errors alone,
  // and 2>&1 brings them into the captured text.
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote(late) + " -f null - 2>&1").status, 0);
  EXPECT_NE(probed_streams(late).find("h264,Main,640,360,30/1"), std::string::npos)
      << probed_streams(late);
  EXPECT_NE(probed_streams(late).find("aac,LC,48000,2"), std::string::npos);

  // The other output went on meanwhile.
  const double before = probed_seconds(early);
  // Two more seconds in "early" show that taking "late" off the tees did not stop the stream for
  // the output that stayed.
  ASSERT_TRUE(poll_until([&] { return probed_seconds(early) >= before + 2.0; }, 60s));
  EXPECT_TRUE(run(recorder->destroy()));
}

// Outputs added one right after the other while the recording runs: neither takes the live
// pipeline back to paused (a sink that prerolled there held the one added next from its first
// buffer, and the recording stopped for good), and both files grow.
TEST(RecorderFile, OutputsAddedTogetherLeaveThePipelinePlayingAndBothRecord) {
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("together");
  // Playing has to mean settled: no change under way, PLAYING reached and nothing pending. With a
  // timeout of zero this is a snapshot, so a pipeline that is merely on its way back to PLAYING
  // does not pass.
  auto playing = [&] {
    auto guard = run(recorder->state()->read());
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn got = gst_element_get_state(guard->pipeline.pipeline(), &current, &pending, 0);
    return got != GST_STATE_CHANGE_ASYNC && current == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING;
  };
  // Checked right after each add and not just at the end, since a short fall back to paused could
  // be over by the time the files have grown.
  for (const char* id : {"one", "two", "three"}) {
    ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), std::string(id) + ".mp4", std::nullopt}, id)));
    EXPECT_TRUE(playing()) << "after adding " << id;
  }
  // Fragments last two seconds, so a file that reaches 2.5 s holds more than a first fragment. An
  // output that stopped after its first buffers would never get there.
  for (const char* id : {"one", "two", "three"}) {
    const auto file = (dir / (std::string(id) + ".mp4")).string();
    EXPECT_TRUE(poll_until([&] { return probed_seconds(file) >= 2.5; }, 60s)) << id;
  }
  EXPECT_TRUE(playing());
  EXPECT_TRUE(run(recorder->destroy()));
}

TEST(RecorderFile, RefusedOutputsChangeNothing) {
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  auto dir = fresh_dir("refused");
  // This accepted output gives the "duplicate id" row its clash, and it is the one output that may
  // be left in the state at the end.
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "a.mp4", std::nullopt}, "a")));
  { std::ofstream(dir / "existing.mp4") << "keep me"; }
  { std::ofstream(dir / "plain-file") << "not a directory"; }
  // Each row breaks one rule, and its tag and message tell which check refused it. The two rows
  // for length use an id of 257 characters and a URL of 12 + 2048 = 2060.
  const struct {
    const char* what;
    OutputKind kind;
    std::string id;
    shared_lib::errors::ErrorKind::Tag tag;
    std::string message;
  } cases[] = {
      {"duplicate id", output_kind::File{dir.string(), "b.mp4", std::nullopt}, "a",
       shared_lib::errors::ErrorKind::Tag::NotFound, "Output already exists"},
      {"existing file", output_kind::File{dir.string(), "existing.mp4", std::nullopt}, "e",
       shared_lib::errors::ErrorKind::Tag::Error, "File already exists"},
      {"missing directory", output_kind::File{(dir / "nowhere").string(), "x.mp4", std::nullopt},
       "m", shared_lib::errors::ErrorKind::Tag::Error, "Directory does not exist"},
      {"file as directory", output_kind::File{(dir / "plain-file").string(), "x.mp4", std::nullopt},
       "f", shared_lib::errors::ErrorKind::Tag::Error, "Directory does not exist"},
      {"slash in name", output_kind::File{dir.string(), "../x.mp4", std::nullopt}, "s",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid file name"},
      {"empty id", output_kind::Rtmp{"rtmp://127.0.0.1/live/k"}, "",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid output id"},
      {"long id", output_kind::Rtmp{"rtmp://127.0.0.1/live/k"}, std::string(257, 'i'),
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid output id"},
      {"http url", output_kind::Rtmp{"http://127.0.0.1/live/k"}, "h",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid RTMP URL"},
      {"no host", output_kind::Rtmp{"rtmp:///live/k"}, "n",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid RTMP URL"},
      {"space", output_kind::Rtmp{"rtmp://host/live/k x"}, "w",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid RTMP URL"},
      {"control", output_kind::Rtmp{"rtmp://host/live/k\n"}, "c",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid RTMP URL"},
      {"too long", output_kind::Rtmp{"rtmp://host/" + std::string(2048, 'k')}, "l",
       shared_lib::errors::ErrorKind::Tag::InvalidType, "Invalid RTMP URL"},
  };
  // All rows go to the same recorder, so a refusal that left something behind could also upset the
  // rows after it.
  for (const auto& c : cases) {
    auto added = run(recorder->add_output(c.kind, c.id));
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().variant(), shared_lib::errors::ApplicationError::Variant::Recorder) << c.what;
    // The tag and the message are checked apart because the tag alone says little: a duplicate id
    // is tagged NotFound, and an existing file shares the tag Error with a missing directory.
    EXPECT_EQ(added.error().kind()->tag, c.tag) << c.what;
    EXPECT_EQ(added.error().inner().message, c.message) << c.what;
  }
  // Read back from disk, because an output that opened the file for writing before it was refused
  // would have emptied it.
  std::ifstream kept(dir / "existing.mp4");
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "keep me");
  auto state = run(recorder->serialized_state());
  ASSERT_EQ(state.outputs.size(), 1u);
  // No bin of a refused output is left in the pipeline.
  {
    auto guard = run(recorder->state()->read());
    // The id "a" is not looked for, as it belongs to the accepted output, whose bin has to stay.
    for (const char* id : {"e", "m", "f", "s", "h"}) {
      GstElement* left = gst_bin_get_by_name(GST_BIN(guard->pipeline.pipeline()),
                                             (std::string("output_muxer::") + id).c_str());
      EXPECT_EQ(left, nullptr) << id;
      // The lookup returns a reference when it finds a bin, so it is given back even though the
      // check has failed by then.
      if (left) gst_object_unref(left);
    }
  }
  // Removing an id that does not exist is an error as well, not a quiet success.
  auto missing = run(recorder->remove_output("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().inner().message, "Cannot find output");
  EXPECT_TRUE(run(recorder->destroy()));
}

// The timestamp of the first buffer through a pad, noted once.
struct FirstBuffer {
  // The probe writes on a streaming thread while the test reads on its own, so both sides take
  // this mutex.
  std::mutex mutex;
  std::optional<GstClockTime> pts;

  static GstPadProbeReturn note(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<FirstBuffer*>(data);
    std::lock_guard lock(self->mutex);
    // Keeps the first time even if another buffer gets through before the probe is gone.
    if (!self->pts) self->pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    // Takes the probe off the pad; the buffer itself still goes on, so watching does not change
    // what is recorded.
    return GST_PAD_PROBE_REMOVE;
  }
  // The pad gets a bare pointer to this object and no destroy callback. The object therefore has
  // to outlive the probe: until a buffer has passed or the pad is gone.
  void watch(GstPad* pad) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note, this, nullptr);
  }
  std::optional<GstClockTime> get() {
    std::lock_guard lock(mutex);
    return pts;
  }
};

// An output added before the start begins with the recording's very first frame, a keyframe
// that the programme channel's offset puts just before the segment's start.
TEST(RecorderFile, AddedBeforeTheStartKeepsTheFirstFrame) {
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  auto dir = fresh_dir("first-frame");
  const auto file = (dir / "first.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "first.mp4", std::nullopt}, "first")));
  FirstBuffer encoded, muxed;
  {
    // The probes are placed after the output is added and before the start, so no buffer can pass
    // unseen. The block also ends the read lock before start() is called.
    auto guard = run(recorder->state()->read());
    GstBin* pipeline = GST_BIN(guard->pipeline.pipeline());
    GstElement* tee = gst_bin_get_by_name(pipeline, "video_encoder_tee");
    GstElement* muxer = gst_bin_get_by_name(pipeline, "file_muxer::first");
    ASSERT_TRUE(tee && muxer);
    GstPad* tee_sink = gst_element_get_static_pad(tee, "sink");
    GstPad* muxer_video = gst_element_get_static_pad(muxer, "video_0");
    ASSERT_TRUE(tee_sink && muxer_video);
    encoded.watch(tee_sink);
    muxed.watch(muxer_video);
    // Just the references taken here are given back. The pipeline still holds the elements and
    // their pads, and the probes stay on them.
    for (GstObject* object : {GST_OBJECT(tee_sink), GST_OBJECT(muxer_video), GST_OBJECT(tee),
                              GST_OBJECT(muxer)}) {
      gst_object_unref(object);
    }
  }
  ASSERT_TRUE(run(recorder->start()));
  ASSERT_TRUE(poll_until([&] { return probed_seconds(file) >= 2.5; }, 60s));
  ASSERT_TRUE(encoded.get() && muxed.get());
  // The two times must match to the nanosecond. If the first keyframe were dropped between the tee
  // and the muxer, the file would have to begin at a later one: with 60 frames between keyframes
  // at 30 frames a second, that is two seconds further on.
  EXPECT_EQ(*muxed.get(), *encoded.get())
      << "first muxed " << double(*muxed.get()) / GST_SECOND << " s, first encoded "
      << double(*encoded.get()) / GST_SECOND << " s";
  ASSERT_TRUE(run(recorder->remove_output("first")));
  // Although the frame lies just before the segment's start in the pipeline, the file has to show
  // it as a keyframe at about zero.
  auto first = first_video_packet(file);
  EXPECT_TRUE(first.key);
  EXPECT_NEAR(first.pts, 0.0, 0.1);
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1").out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

// The track id of each fragment ('moof' box) of an MP4 file, in file order.
std::vector<std::uint32_t> fragment_tracks(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  // MP4 numbers are big-endian: the bytes 00 00 01 08 give 264. The cast to an unsigned byte keeps
  // values above 127 from being sign-extended into the result. Nothing is checked against the
  // file's length here, so a caller has to make sure that four bytes are there.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(data[at + i]);
    return v;
  };
  // The offset of the first box of `type` in [begin, end), and its end; none when absent.
  auto find_box = [&](std::size_t begin, std::size_t end,
                      std::string_view type) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // A box begins with four bytes of size, header included, and four bytes of type. The loop goes
    // from box to box by size and does not look inside them: after a 24-byte box and an 800-byte
    // one, it stands at 0, 24 and then 824.
    for (std::size_t at = begin; at + 8 <= end;) {
      std::uint64_t size = u32(at);
      // A size of 1 says that the real one follows the type as 64 bits.
      if (size == 1 && at + 16 <= end) size = (std::uint64_t(u32(at + 8)) << 32) | u32(at + 12);
      // A size of 0 stands for a box that reaches to the end of what holds it.
      if (size == 0) size = end - at;
      // A box smaller than its own header or longer than the space left ends the search as if the
      // type were absent. This covers a box cut off at the end of the file, and it keeps the later
      // reads within the data.
      if (size < 8 || size > end - at) return std::nullopt;
      if (std::string_view(data).substr(at + 4, 4) == type) return std::pair{at, at + size};
      at += size;
    }
    return std::nullopt;
  };
  std::vector<std::uint32_t> tracks;
  // Each round goes on from the end of the fragment header just found, so the tracks come out in
  // file order, and the media data in between is stepped over as a box of another type.
  for (std::size_t at = 0;;) {
    auto moof = find_box(at, data.size(), "moof");
    if (!moof) break;
    // The 8 steps over the header of the moof to the boxes inside it; the next line does the same
    // within the traf. The first traf is the one read, so a fragment counts for one track.
    auto traf = find_box(moof->first + 8, moof->second, "traf");
    // A fragment without a readable tfhd is listed as track 0. MP4 does not use that number for a
    // track, so the test can tell such a fragment from a real one.
    auto tfhd = traf ? find_box(traf->first + 8, traf->second, "tfhd") : std::nullopt;
    // A full box: version and flags, then the track id.
    tracks.push_back(tfhd && tfhd->first + 16 <= tfhd->second ? u32(tfhd->first + 12) : 0);
    at = moof->second;
  }
  return tracks;
}

// The muxer starts a video fragment at every keyframe, so the fragments last their two seconds
// only while the encoder keeps to its key interval: also through a picture that changes
// throughout, which an encoder left to itself takes for scene cuts.
TEST(RecorderFile, FragmentsLastTheirDurationAlsoThroughSceneCuts) {
  Feeds feeds(640, 360, "pattern=smpte horizontal-speed=12");
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("fragments");
  const auto file = (dir / "f.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "f.mp4", std::nullopt}, "f")));
  ASSERT_TRUE(poll_until([&] { return probed_seconds(file) >= 8.0; }, 60s));
  ASSERT_TRUE(run(recorder->remove_output("f")));
  // Measured after the removal, so that the length and the fragments counted below belong to the
  // same finished file.
  const double seconds = probed_seconds(file);
  ASSERT_GE(seconds, 8.0);

  std::map<std::uint32_t, int> per_track;
  for (std::uint32_t track : fragment_tracks(file)) ++per_track[track];
  // One track for the picture and one for the sound. No entry for 0 means that the track id of
  // every fragment could be read.
  ASSERT_EQ(per_track.size(), 2u);
  EXPECT_EQ(per_track.count(0), 0u);
  // For 8.4 s the bounds are int(4.2) - 1 = 3 and ceil(4.2) + 1 = 6 fragments for each track. An
  // encoder that added keyframes at scene cuts would push the video track over the upper one.
  for (const auto& [track, count] : per_track) {
    // One fragment per two seconds begun; a file cut off keeps all but its last one.
    EXPECT_LE(count, int(std::ceil(seconds / 2.0)) + 1) << "track " << track << ", " << seconds << " s";
    EXPECT_GE(count, int(seconds / 2.0) - 1) << "track " << track << ", " << seconds << " s";
  }
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1").out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

// ---- Crash safety: a process recording a file is killed ------------------------------------

// Runs only as the child of the crash test: records into $QV_CRASH_FILE until killed.
TEST(RecorderCrashChild, RecordsUntilKilled) {
  const char* target = std::getenv("QV_CRASH_FILE");
  // In an ordinary run the variable is not set and the test skips itself; otherwise it would hold
  // up the whole run for its two minutes.
  if (!target) GTEST_SKIP() << "run by RecorderCrash";
  // The parent passes one full path, which is split again below because a file output takes its
  // directory and its name apart.
  std::filesystem::path file(target);
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  ASSERT_TRUE(run(recorder->add_output(
      output_kind::File{file.parent_path().string(), file.filename().string(), std::nullopt}, "crash")));
  // The parent kills this process long before the deadline.
  EXPECT_FALSE(poll_until([] { return false; }, 120s));
}

// For each moment a new process records one file and is ended by SIGKILL. That signal cannot be
// caught, so none of the recorder's finishing steps run and the file is just what the muxer had
// written by then.
TEST(RecorderCrash, KilledRecordingPlaysToItsLastFragment) {
  auto dir = fresh_dir("crash");
  // Moments within a fragment, near its end and just past it (2 s fragments). The slower
  // sanitizer build kills at two of them.
  const std::vector<double> moments =
      kSanitized ? std::vector<double>{3.9, 6.5} : std::vector<double>{2.5, 3.9, 5.1, 6.5, 8.0};
  for (double seconds : moments) {
    // Tenths of a second keep the names apart: 2.5 gives killed-25.mp4 and 6.5 gives
    // killed-65.mp4. Each round thus starts without a file, which the wait for the first bytes
    // depends on.
    const auto file = (dir / ("killed-" + std::to_string(int(seconds * 10)) + ".mp4")).string();
    const std::string env_text = "QV_CRASH_FILE=" + file;
    // The killed child removes nothing: its temporary directory lies in this test's.
    const std::string tmpdir_text = "TMPDIR=" + dir.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      // The inherited TMPDIR is left out of the copy, as two entries of one name would leave it
      // open which of them the child reads.
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
    }
    // The list holds pointers into these two strings and no copies, so both have to live until the
    // spawn is done. The cast is there just for the type of the list, which wants char*.
    env.push_back(const_cast<char*>(env_text.c_str()));
    env.push_back(const_cast<char*>(tmpdir_text.c_str()));
    // The list has no length of its own; posix_spawn reads it up to the null pointer, and argv
    // below likewise.
    env.push_back(nullptr);
    // The child is this same test program started again, with a filter that leaves just the
    // recording test to run.
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=RecorderCrashChild.RecordsUntilKilled";
    char* argv[] = {exe, filter, nullptr};
    pid_t child = -1;
    // posix_spawn returns the error number itself, so 0 means that the child was started.
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    // The recording starts when the muxer writes its first bytes.
    ASSERT_TRUE(poll_until([&] {
      // For a file that is not there yet, file_size returns the largest value of its type and sets
      // ec. The size test alone would take that for a full file, so ec has to be looked at too.
      std::error_code ec;
      return std::filesystem::file_size(file, ec) > 0 && !ec;
    }, 60s));
    // Counted from the first bytes and not from the spawn, so the time the child needs to start up
    // does not shorten the recording.
    const auto started = std::chrono::steady_clock::now();
    const auto run_for = std::chrono::duration<double>(seconds);
    // The recording runs for its time; a killed child ends the wait early and fails below.
    poll_until([&] { return std::chrono::steady_clock::now() - started >= run_for; }, 60s);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child leaves no zombie behind, and it makes sure that nothing writes to the
    // file any more when it is decoded.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only if a signal ended the child. One that had already left by itself, after a failed
    // start for instance, can still be sent the signal without an error and is found out here.
    EXPECT_TRUE(WIFSIGNALED(status)) << seconds;

    auto decoded = shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << seconds << ": " << decoded.out;
    // Every fragment the muxer finished is whole in the file: not even the end is cut off.
    EXPECT_EQ(decoded.out, "") << seconds;
    // Up to three seconds may be missing: the two-second fragment in progress at the kill, and one
    // more second for whatever was still on its way. After 8.0 s of recording at least 5.0 s have
    // to be there.
    EXPECT_GE(probed_seconds(file), seconds - 3.0) << seconds;
  }
}

}  // namespace
