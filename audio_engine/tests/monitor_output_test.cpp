// The engine end to end on a PulseAudio daemon of the test's own: the monitor mix plays into its
// null sink (heard through the sink's monitor), the vod mix reaches its channel, and the echo
// reference reaches the microphones' DSP bridge.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_support.hpp"
#include "pulse_server.hpp"

namespace audio_engine::testing {
namespace {

using shared_lib::gst::testing::poll_until;

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new shared_lib::gst::testing::MediaEnvironment);

// "<source> ! audioconvert ! level ! fakesink": the RMS of each 50 ms, in dBFS, of the loudest
// channel, read on the streaming thread as it is posted.
class LevelMeter {
 public:
  explicit LevelMeter(const std::string& source) {
    const std::string description =
        source + " ! audioconvert ! level name=meter interval=50000000 ! fakesink sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!pipeline_) return;
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &LevelMeter::on_message, this, nullptr);
    gst_object_unref(bus);
    EXPECT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~LevelMeter() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
  }
  LevelMeter(const LevelMeter&) = delete;
  LevelMeter& operator=(const LevelMeter&) = delete;

  using Clock = std::chrono::steady_clock;

  // The last reading; −200 before the first.
  double latest_db() const {
    std::lock_guard lock(mutex_);
    return history_.empty() ? -200 : history_.back().second;
  }
  std::size_t readings_since(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [at, db] : history_) n += at >= since;
    return n;
  }
  // The loudest reading that arrived after `since`; −200 when none.
  double loudest_since(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    double loudest = -200;
    for (const auto& [at, db] : history_) {
      if (at >= since) loudest = std::max(loudest, db);
    }
    return loudest;
  }
  // When the last reading above `db` arrived.
  std::optional<Clock::time_point> last_above(double db) const {
    std::lock_guard lock(mutex_);
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->second > db) return it->first;
    }
    return std::nullopt;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  static GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer data) {
    auto& self = *static_cast<LevelMeter*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::lock_guard lock(self.mutex_);
      self.error_ = error ? error->message : "error";
      if (error) g_error_free(error);
    }
    const GstStructure* s = gst_message_get_structure(message);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || !s || !gst_structure_has_name(s, "level")) {
      return GST_BUS_DROP;
    }
    const GValue* rms = gst_structure_get_value(s, "rms");
    // level still posts the deprecated GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!rms || !G_VALUE_HOLDS(rms, g_value_array_get_type())) return GST_BUS_DROP;
    auto* channels = static_cast<GValueArray*>(g_value_get_boxed(rms));
    double loudest = -200;
    for (guint i = 0; channels && i < channels->n_values; ++i) {
      const double db = g_value_get_double(g_value_array_get_nth(channels, i));
      if (!std::isnan(db)) loudest = std::max(loudest, db);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::lock_guard lock(self.mutex_);
    if (self.history_.size() >= 2000) self.history_.erase(self.history_.begin(), self.history_.begin() + 1000);
    self.history_.emplace_back(Clock::now(), loudest);
    return GST_BUS_DROP;
  }

  GstElement* pipeline_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> history_;  // arrival, dBFS
  std::string error_;
};

std::string reader_of(const std::string& channel) {
  return "interaudiosrc channel=\"" + channel + "\"";
}

// The daemon is up and its null sink the default before the engine builds its monitor sink.
struct MonitorOutputTest : EngineFixture {
  void SetUp() override {
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_until([] { return std::system("pactl info > /dev/null 2>&1") == 0; }));
    EngineFixture::SetUp();
    auto made = runtime.block_on(shared_lib::gst::audio::bridge::create_dsp_provider_bridge());
    ASSERT_TRUE(made) << made.error().to_string();
    dsp.emplace(std::move(*made));
    auto channel = dsp->create_sink_bin(kEchoChannel);
    ASSERT_TRUE(channel) << channel.error().to_string();
    echo_channel = *channel;
    ASSERT_TRUE(runtime.block_on(echo_channel->activate()));
  }
  void TearDown() override {
    echo_channel.reset();
    dsp.reset();
    EngineFixture::TearDown();
  }

  static constexpr const char* kEchoChannel = "AudioDspProvider::echo-test";
  shared_lib::media_stream::testing::PulseServer server;
  std::optional<shared_lib::gst::audio::bridge::InterAudioSource> dsp;
  ChannelPtr echo_channel;
};

// Waits until every meter's latest reading satisfies `wanted`, within `limit`.
template <class Wanted>
bool all_reach(std::initializer_list<const LevelMeter*> meters, Wanted wanted,
               std::chrono::milliseconds limit) {
  return poll_until(
      [&] {
        for (const LevelMeter* meter : meters) {
          if (!wanted(meter->latest_db())) return false;
        }
        return true;
      },
      limit);
}

TEST_F(MonitorOutputTest, AShownMonitoredToneIsHeardUntilItsNodeGoesInactive) {
  media->add_tone("tone", 440);
  set_document(document("scene", {scene("scene"), devices("tone")}, {node("n", "tone", "scene")}));
  start_engine();
  ASSERT_TRUE(engine);
  inspect([](const AudioEngineState& s) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(s.mixer(AudioMixerId::Monitor)->pipeline.pipeline()),
                                           kMonitorSinkName.data());
    EXPECT_NE(sink, nullptr);
    if (sink) {
      EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(sink)), "pulsesink");
      gst_object_unref(sink);
    }
    return 0;
  });

  LevelMeter heard("pulsesrc device=testsink.monitor");
  LevelMeter vod(reader_of(shared_lib::media_stream::static_track_key_for("vod").to_channel_name()));
  LevelMeter echo(reader_of(kEchoChannel));
  ASSERT_TRUE(diff({devices("tone")}, {}, {"tone"}));

  const auto loud = [](double db) { return db >= -30; };
  EXPECT_TRUE(all_reach({&heard}, loud, std::chrono::seconds(20)))
      << "null sink monitor " << heard.latest_db() << " dBFS " << heard.error();
  EXPECT_TRUE(all_reach({&vod}, loud, std::chrono::seconds(20)))
      << "vod " << vod.latest_db() << " dBFS " << vod.error();
  EXPECT_TRUE(all_reach({&echo}, loud, std::chrono::seconds(20)))
      << "echo reference " << echo.latest_db() << " dBFS " << echo.error();

  // The node goes inactive: all three fall silent within a second and stay so. (A path may
  // drop out for a moment and then deliver what it still held, so it is the last loud reading
  // that counts, not the first quiet one.)
  set_document(document("scene", {scene("scene"), devices("tone")}, {node("n", "tone", "scene", false)}));
  const auto sent = LevelMeter::Clock::now();
  ASSERT_TRUE(send(message::SyncNodeRefs{}));
  const auto settled = sent + std::chrono::seconds(1);
  ASSERT_TRUE(poll_until([&] {
    return heard.readings_since(settled) >= 10 && vod.readings_since(settled) >= 10 &&
           echo.readings_since(settled) >= 10;
  })) << heard.error() << vod.error() << echo.error();
  for (const auto& [name, meter] : {std::pair{"null sink monitor", &heard}, std::pair{"vod", &vod},
                                    std::pair{"echo reference", &echo}}) {
    const auto loud_until = meter->last_above(-60);
    ASSERT_TRUE(loud_until) << name << " was never heard";
    EXPECT_LE(*loud_until, settled)
        << name << " still heard "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*loud_until - sent).count()
        << " ms after the change";
  }
}

// A shown source that is not monitored is in the programme but not in the host's ears nor in the
// echo reference.
TEST_F(MonitorOutputTest, AnUnmonitoredSourceIsRecordedButNotPlayedLocally) {
  media->add_tone("tone", 440);
  set_document(document("scene", {scene("scene"), devices("tone")}, {node("n", "tone", "scene")}));
  start_engine();
  ASSERT_TRUE(engine);
  LevelMeter heard("pulsesrc device=testsink.monitor");
  LevelMeter vod(reader_of(shared_lib::media_stream::static_track_key_for("vod").to_channel_name()));
  LevelMeter echo(reader_of(kEchoChannel));
  ASSERT_TRUE(diff({devices("tone")}));

  EXPECT_TRUE(all_reach({&vod}, [](double db) { return db >= -30; }, std::chrono::seconds(20)))
      << "vod " << vod.latest_db() << " dBFS " << vod.error();
  // From when vod carries the tone, the monitor's two outputs stay silent.
  const auto vod_loud = LevelMeter::Clock::now();
  ASSERT_TRUE(poll_until([&] { return heard.readings_since(vod_loud) >= 10 && echo.readings_since(vod_loud) >= 10; }))
      << "readings: null sink monitor " << heard.readings_since(vod_loud) << ", echo "
      << echo.readings_since(vod_loud) << "; " << heard.error() << echo.error();
  EXPECT_LE(heard.loudest_since(vod_loud), -60);
  EXPECT_LE(echo.loudest_since(vod_loud), -60);

  // Monitored later: heard then.
  ASSERT_TRUE(send(message::AddMonitoredSource{"tone"}));
  EXPECT_TRUE(all_reach({&heard, &echo}, [](double db) { return db >= -30; }, std::chrono::seconds(20)))
      << "null sink monitor " << heard.latest_db() << ", echo " << echo.latest_db() << " dBFS";
}

}  // namespace
}  // namespace audio_engine::testing
