// The echo-cancelled microphone on a PulseAudio daemon of the test's own: a null sink's monitor
// is the microphone, and what is played into the sink is what it hears.
#include <gtest/gtest.h>

#include <cstdlib>

#include "manager_support.hpp"
#include "pulse_server.hpp"

namespace shared_lib::media_stream {
namespace {

using namespace testing;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new gst::testing::MediaEnvironment);

constexpr const char* kMicrophone = "Monitor of Test_Mic";

// A pipeline of the test's own, stopped and released at the end.
struct Player {
  GstElement* pipeline = nullptr;
  explicit Player(const std::string& description) {
    GError* error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Player() {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

studio::Source microphone_source(bool echo_cancellation) {
  studio::DevicesSource devices;
  devices.id = "mic";
  devices.key = "mic";
  devices.name = "Microphone";
  devices.client_id = "client";
  devices.stream_id = "stream-mic";
  devices.audio = studio::AudioSourceData::make(kMicrophone);
  devices.audio->echo_cancellation = echo_cancellation;
  return studio::Source{devices};
}

struct Microphone : ManagerFixture {
  void SetUp() override {
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_until([] { return std::system("pactl info > /dev/null 2>&1") == 0; }));
    ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=micsink "
                          "sink_properties=device.description=Test_Mic > /dev/null"),
              0);
    ManagerFixture::SetUp();
    start();
    ASSERT_TRUE(poll_until([&] {
      auto found = runtime.block_on(events::device_manager_events::get_device(
          *manager->device_manager_sender, kMicrophone, media_types::DeviceType::AudioSource));
      return static_cast<bool>(found);
    }));
  }

  // The level (dBFS) of the next `seconds` of the microphone's audio.
  double level_over(PadWatch& watch, double seconds) {
    watch.reset_level();
    const auto wanted = static_cast<std::size_t>(seconds * 48000 * 2);
    EXPECT_TRUE(poll_until([&] { return watch.samples() >= wanted; }, std::chrono::seconds(30)));
    return watch.level_db();
  }

  PulseServer server;
};

TEST_F(Microphone, ANullSinkMonitorHearsAPlayedTone) {
  auto source = microphone_source(false);
  ASSERT_TRUE(sync(studio_of({source})));
  auto audio = watch_audio(source);
  ASSERT_TRUE(audio);
  const double silence = level_over(*audio, 0.5);
  Player tone("audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! pulsesink device=micsink");
  ASSERT_TRUE(poll_until([&] { return level_over(*audio, 0.2) > -30; }));
  EXPECT_LT(silence, -60) << "nothing played, nothing heard";
}

// What the program plays (the echo reference, through "AudioDspProvider") and what the
// microphone hears are the same noise: echo cancellation switched on in place makes the
// microphone quieter. (Switched on a running chain without a restart, the canceller finds no
// echo probe and nothing changes.)
TEST_F(Microphone, EchoCancellationSwitchedOnTakesThePlayedSoundOut) {
  Player noise(
      "audiotestsrc is-live=true wave=pink-noise volume=0.5 ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! tee name=t "
      "t. ! queue ! pulsesink device=micsink buffer-time=40000 latency-time=10000 "
      "t. ! queue ! intersink producer-name=AudioDspProvider");
  auto source = microphone_source(false);
  ASSERT_TRUE(sync(studio_of({source})));
  auto audio = watch_audio(source);
  ASSERT_TRUE(audio);
  level_over(*audio, 1);
  const double off = level_over(*audio, 2);

  ASSERT_TRUE(sync(studio_of({microphone_source(true)})));
  level_over(*audio, 3);  // the canceller adapts
  const double on = level_over(*audio, 2);
  EXPECT_GT(off, -40) << "the microphone hears the noise";
  EXPECT_GE(off - on, 3) << "off " << off << " dB, on " << on << " dB";
}

}  // namespace
}  // namespace shared_lib::media_stream
