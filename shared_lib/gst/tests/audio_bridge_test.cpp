/*
 * Tests audio bridges by running real GStreamer pipelines: samples or a test tone go in at the
 * source, pass the bridge's tee and come out of named channels. The fixture supplies a coroutine
 * runtime and helpers to create sources, activate channels and read settings. Pusher plays the
 * part of a live producer on its own thread, ChannelReader listens at a channel's far end, and
 * TeeProbe records buffers at the tee. Since pipelines run on their own threads, most checks on
 * running data poll for a condition instead of sleeping for a fixed time.
 */
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "audio_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::audio::bridge {
namespace {

using errors::ErrorCode;
using media_types::AudioCodec;
using media_types::AudioLayout;
using media_types::SampleFormat;
using testing::ChannelReader;
using testing::poll_until;

// Registered during static initialisation, before main runs the tests; googletest takes ownership
// of the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// The value of a result, or none for an error (results have no equality).
template <class T>
std::optional<T> ok(const Result<T>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

const AudioSettings kBrowserSettings{AudioCodec::Raw, 48000, 2, 128000, AudioLayout::Interleaved,
                                     SampleFormat::F32LE, std::nullopt};

// Pushes 10 ms sine chunks into a source at about real time until it goes.
class Pusher {
 public:
  // The thread works on its own copy of the source handle. Destroying the Pusher requests a stop
  // and joins, so it can block until the current push and wait are over.
  Pusher(const AppSrcAudioSource& source, double hz)
      : thread_([this, source = AppSrcAudioSource(source), hz](std::stop_token stop) {
          std::size_t offset = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            (void)source.push_samples(testing::sine_chunk(hz, 480, offset));
            // Carries the phase on from one chunk to the next, so the chunks form one unbroken
            // sine. At 48000 Hz, 480 frames last 10 ms.
            offset += 480;
            // Advances from the previous deadline and not from the current time, so late wake-ups
            // do not add up to a slower rate.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);  // pacing the producer, not a test wait
          }
        }) {}

 private:
  std::jthread thread_;
};

struct AudioBridgeTest : ::testing::Test {
  // Started and stopped around each test. Locals of a test body are destroyed before TearDown, so
  // bridges and channels go while the runtime still runs.
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "abridge"}};
  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  AppSrcAudioSource appsrc(const std::string& name) {
    auto made = create_appsrc_source(name, kBrowserSettings);
    // A fatal ASSERT needs a function returning void, so the helpers that return a value use
    // EXPECT.
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on with its failure
  // recorded.
  void activate(AudioBridgeSource& source) { ASSERT_TRUE(runtime.block_on(source.activate())); }
  ChannelPtr channel(const AudioBridgeSource& source, const std::string& name) {
    auto made = source.create_sink_bin(name);
    EXPECT_TRUE(made);
    EXPECT_TRUE(runtime.block_on((*made)->activate()));
    return *made;
  }
  AudioSettings settings_of(const AudioBridgeSource& source) {
    auto handle = source.settings();
    // The handle is a parameter, so it lives in the coroutine frame while the read lock is awaited
    // and held. The settings are copied out before the guard goes.
    auto read = [](SettingsHandle h) -> boost::asio::awaitable<AudioSettings> {
      auto guard = co_await h->read();
      co_return *guard;
    };
    return runtime.block_on(read(std::move(handle)));
  }
};

TEST_F(AudioBridgeTest, PushedSineReachesAConsumerAndVolumeOrMuteSilenceIt) {
  auto source = appsrc("mic-1");
  EXPECT_FALSE(source.is_active());
  activate(source);
  EXPECT_TRUE(poll_until([&] { return source.is_active(); }));
  auto link = channel(source, "bridge-test::mic-1");
  ChannelReader reader("bridge-test::mic-1");
  Pusher pusher(source, 440);

  // The tone test looks for energy at 440 Hz alone, so other noise does not pass for the sine,
  // while the silence test accepts nothing but exact zeros.
  auto tone = [](const std::vector<float>& w) { return testing::goertzel(w, 440) > 0.01; };
  auto silent = [](const std::vector<float>& w) { return testing::peak(w) == 0.0f; };
  ASSERT_TRUE(reader.read_until(tone)) << "the sine never arrived";

  // Each silencing step is followed by one that brings the tone back, so a pipeline that had
  // simply stopped could not pass for a muted one.
  ASSERT_TRUE(source.set_volume(0));
  ASSERT_TRUE(reader.read_until(silent, 2400)) << "volume 0 is not silent";
  ASSERT_TRUE(source.set_volume(1));
  ASSERT_TRUE(reader.read_until(tone));

  // Mute acts on every clone: they share the elements.
  auto clone = source.clone_box();
  ASSERT_EQ(ok(clone->set_mute(true)), std::optional<bool>(true));
  EXPECT_EQ(ok(source.is_muted()), std::optional<bool>(true));
  ASSERT_TRUE(reader.read_until(silent, 2400)) << "mute is not silent";
  ASSERT_EQ(ok(source.set_mute(false)), std::optional<bool>(false));
  ASSERT_TRUE(reader.read_until(tone));

  ASSERT_TRUE(runtime.block_on(source.deactivate()));
  // Read at once, without polling: deactivation has to be in effect when the call completes,
  // unlike activation above, which is polled for.
  EXPECT_FALSE(source.is_active());
}

// Consumers come and go while a bridge plays: none of them may stop it.
TEST_F(AudioBridgeTest, ChannelsJoiningAPlayingBridgeNeverStopIt) {
  auto source = appsrc("joined");
  // Atomic because the probe counts on a streaming thread while the test reads here.
  std::atomic<long> flowed{0};
  // Counting at the tee's input sees the flow ahead of the branches, so a branch that blocks the
  // tee shows up as a count that stands still.
  GstPad* tee_sink = gst_element_get_static_pad(source.tee().get(), "sink");
  gst_pad_add_probe(
      tee_sink, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        ++*static_cast<std::atomic<long>*>(data);
        return GST_PAD_PROBE_OK;
      },
      &flowed, nullptr);
  // Gives back only the reference from the lookup; the tee still owns the pad, and the probe stays
  // on it.
  gst_object_unref(tee_sink);
  activate(source);
  Pusher pusher(source, 440);
  std::vector<ChannelPtr> channels;
  for (int i = 0; i < 40; ++i) {
    auto made = source.create_sink_bin();
    ASSERT_TRUE(made);
    ASSERT_TRUE(runtime.block_on((*made)->activate()));
    // Kept so that earlier channels remain attached: the last round runs with 40 branches on the
    // tee.
    channels.push_back(*made);
    // Read after the channel has joined, so the four further buffers waited for below must pass
    // with the new branch in place.
    const long before = flowed.load();
    ASSERT_TRUE(poll_until([&] { return flowed.load() > before + 3; }))
        << "the bridge stopped after channel " << i;
  }
}

// A live bridge has no queue: its source's thread runs the chain, and its pushed channels hold
// the intersink alone, on that thread; its interaudiosink channels, whose sinks wait on the
// clock, hold a leaky queue of their own, as an app-fed bridge's channels hold a queue. Two
// channels of each kind joining the playing live bridge at once both carry its tone, their bins
// reach Playing, and each waiting sink gets the producer's latency; when one goes, the other
// plays on.
TEST_F(AudioBridgeTest, ChannelsOfALiveBridgeRunOnItsSourceThreadAndCarryItWithItsLatency) {
  GstElement* tone = gst_element_factory_make("audiotestsrc", nullptr);
  // "freq" is a double property read through varargs, so the literal has to be 440.0; a plain 440
  // would be passed as an int and misread.
  g_object_set(tone, "is-live", TRUE, "freq", 440.0, nullptr);
  auto live = create_bridge_pipeline("live-tone", tone);
  ASSERT_TRUE(live);
  activate(*live);
  for (GList* child = GST_BIN(live->pipeline().pipeline())->children; child; child = child->next) {
    EXPECT_STRNE(GST_OBJECT_NAME(gst_element_get_factory(GST_ELEMENT(child->data))), "queue")
        << "the live bridge's chain holds a queue";
  }
  auto fed = appsrc("app-fed");
  struct Case {
    const char* what;
    const AudioBridgeSource* source;
    // With no kind given the bridge makes its default channel, which the test expects to be Audio.
    std::optional<BridgeChannelKind> sink;
    std::vector<std::string> factories;  // of the bin's children, sorted
  };
  // The four combinations of live or app-fed bridge with default or pushed channel. Only the
  // pushed channel of the live bridge goes without a queue.
  const std::vector<Case> cases = {
      {"live bridge", &*live, std::nullopt, {"interaudiosink", "queue"}},
      {"app-fed bridge", &fed, std::nullopt, {"interaudiosink", "queue"}},
      {"live bridge, pushed", &*live, BridgeChannelKind::Video, {"intersink"}},
      {"app-fed bridge, pushed", &fed, BridgeChannelKind::Video, {"intersink", "queue"}},
  };
  for (const auto& c : cases) {
    auto made = c.source->create_sink_bin(std::string("layout::") + c.what, c.sink);
    ASSERT_TRUE(made) << c.what;
    EXPECT_EQ((*made)->kind(), c.sink.value_or(BridgeChannelKind::Audio)) << c.what;
    // A pushed channel hands each buffer on as it comes: its reader's mix keeps the time.
    if (c.sink) {
      EXPECT_FALSE(gst_base_sink_get_sync(GST_BASE_SINK((*made)->channel_element().get()))) << c.what;
    }
    std::vector<std::string> factories;
    for (GList* child = GST_BIN((*made)->sink_bin().get())->children; child; child = child->next) {
      factories.push_back(GST_OBJECT_NAME(gst_element_get_factory(GST_ELEMENT(child->data))));
    }
    // The order of a bin's child list is not part of what is tested, so the names are sorted to
    // match the sorted lists in the table.
    std::sort(factories.begin(), factories.end());
    EXPECT_EQ(factories, c.factories) << c.what;
    // Shared means that the channel runs on the bridge's source thread, which applies just to the
    // pushed channel of the live bridge.
    const bool shared = c.source == &*live && c.sink;
    EXPECT_EQ((*made)->queue(), shared ? ChannelQueue::Shared : ChannelQueue::Own) << c.what;
    if (c.source == &*live && !c.sink) {
      for (GList* child = GST_BIN((*made)->sink_bin().get())->children; child; child = child->next) {
        GstElement* element = GST_ELEMENT(child->data);
        if (std::string_view(GST_OBJECT_NAME(gst_element_get_factory(element))) != "queue") continue;
        gint leaky = 0;
        g_object_get(element, "leaky", &leaky, nullptr);
        // The value 2 makes a full queue drop its oldest buffers, so a sink waiting on the clock
        // does not hold up the source's thread.
        EXPECT_EQ(leaky, 2) << c.what << ": the queue before the waiting sink is not leaky downstream";
      }
    }
  }

  auto tone_heard = [](const std::vector<float>& w) { return testing::goertzel(w, 440) > 0.01; };
  for (bool pushed : {false, true}) {
    const std::string kind = pushed ? "pushed" : "audio";
    std::vector<ChannelPtr> channels;
    for (const char* name : {"::a", "::b"}) {
      auto made = live->create_sink_bin("live-tone::" + kind + name,
                                        pushed ? std::optional(BridgeChannelKind::Video) : std::nullopt);
      ASSERT_TRUE(made);
      channels.push_back(*made);
    }
    // Activated in a loop of their own, after both exist, so that the two channels join the
    // playing bridge back to back.
    for (const auto& made : channels) ASSERT_TRUE(runtime.block_on(made->activate()));
    for (const auto& made : channels) {
      const std::string name = made->channel_name();
      ChannelReader reader(name, pushed);
      EXPECT_TRUE(reader.read_until(tone_heard)) << name << " never carried the tone";
      EXPECT_TRUE(poll_until([&] { return GST_STATE(made->sink_bin().get()) == GST_STATE_PLAYING; }))
          << name << " never reached Playing";
      // A pushed channel's sink does not sync: it takes no part in the producer's latency.
      if (pushed) continue;
      // Polled because the latency reaches the sink some time after activation; until then it
      // reads 0.
      EXPECT_TRUE(poll_until([&] {
        return gst_base_sink_get_latency(GST_BASE_SINK(made->channel_element().get())) > 0;
      })) << name << " was never given the producer's latency";
    }
    // A channel that goes, its sink perhaps on the bridge's thread, leaves the other playing.
    const std::string kept = channels[1]->channel_name();
    // Drops the test's reference to the first channel; the loop variables that also held it are
    // out of scope by now.
    channels[0].reset();
    // A new reader has to hear the tone afresh, so samples buffered before the first channel went
    // cannot satisfy the check.
    ChannelReader reader(kept, pushed);
    EXPECT_TRUE(reader.read_until(tone_heard)) << kept << " stopped when the other channel went";
  }
}

// The accepted range is 0 to 10: -1 is raised to 0, 25 is lowered to 10, and both ends pass
// unchanged. The setter returns the value really applied, and the getter has to agree with it.
TEST_F(AudioBridgeTest, VolumeIsClampedAndNonFiniteValuesAreRefused) {
  auto source = appsrc("clamp");
  struct Case {
    float given;
    float set;
  };
  for (Case c : {Case{-1, 0}, Case{25, 10}, Case{1.5f, 1.5f}, Case{0, 0}, Case{10, 10}}) {
    EXPECT_EQ(ok(source.set_volume(c.given)), std::optional<float>(c.set)) << c.given;
    EXPECT_EQ(ok(source.volume()), std::optional<float>(c.set)) << c.given;
  }
  // The clamp cases end at 10, and the check after each refusal relies on that, so a new last case
  // there would change the value expected here.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    auto refused = source.set_volume(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().inner().error_code, ErrorCode::InvalidType);
    EXPECT_EQ(ok(source.volume()), std::optional<float>(10.0f)) << "a refused value changed the volume";
  }
}

TEST_F(AudioBridgeTest, NamesFollowTheSource) {
  auto source = appsrc("mic-1");
  EXPECT_EQ(source.pipeline().name(), "audio_bridge::mic-1");
  EXPECT_EQ(source.name(), "mic-1");
  // gst_bin_get_by_name returns a new reference for each element, released further down.
  GstElement* level = gst_bin_get_by_name(GST_BIN(source.pipeline().pipeline()), "level::mic-1");
  GstElement* volume = gst_bin_get_by_name(GST_BIN(source.pipeline().pipeline()), "volume::mic-1");
  EXPECT_NE(level, nullptr);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(source.volume_element()->get(), volume);
  // Both variables start at values the test does not expect, so a property that was never read
  // cannot pass by accident.
  gboolean posting = TRUE;
  guint64 interval = 0;
  g_object_get(level, "post-messages", &posting, "interval", &interval, nullptr);
  // Level messages are off on a new bridge; the test on monitored pipelines below sees them flow
  // once the pipeline is in a table.
  EXPECT_FALSE(posting);
  EXPECT_EQ(interval, 35 * GST_MSECOND);
  gst_object_unref(level);
  gst_object_unref(volume);
  EXPECT_EQ(::shared_lib::utils::debug::to_debug(static_cast<const AudioBridgeSource&>(source)),
            "AudioBridge { name: \"mic-1\" }");

  auto inter = create_inter_audio_source("file-1", "names::file-1");
  ASSERT_TRUE(inter);
  EXPECT_EQ(inter->pipeline().name(), "audio_bridge::file-1");
  gboolean timestamps = FALSE;
  g_object_get(inter->source().get(), "do-timestamp", &timestamps, nullptr);
  // An inter source stamps its buffers on arrival, where an app-fed one gets its timestamps with
  // the pushes.
  EXPECT_TRUE(timestamps);
  EXPECT_TRUE(inter->volume_element());
}

TEST_F(AudioBridgeTest, UnnamedSinkBinsGetDifferentUuidsFromOneTee) {
  auto source = appsrc("two-consumers");
  auto first = source.create_sink_bin();
  auto second = source.create_sink_bin();
  ASSERT_TRUE(first && second);
  // The form of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match((*first)->channel_name(), uuid));
  EXPECT_TRUE(std::regex_match((*second)->channel_name(), uuid));
  EXPECT_NE((*first)->channel_name(), (*second)->channel_name());
  EXPECT_EQ((*first)->source_tee().get(), source.tee().get());
  EXPECT_EQ((*second)->source_tee().get(), source.tee().get());
  // Creating a sink bin is enough to take a source pad on the tee; neither channel has been
  // activated here.
  EXPECT_EQ(GST_ELEMENT(source.tee().get())->numsrcpads, 2);
}

TEST_F(AudioBridgeTest, LevelMessagesFlowOnceThePipelineIsMonitored) {
  auto source = appsrc("levels");
  activate(source);
  Pusher pusher(source, 440);
  pipeline::MonitoredPipelines table;
  ASSERT_TRUE(pipeline::add_to_table(table, source.pipeline(), "levels"));
  std::atomic<int> levels{0};
  auto handler = [&](const pipeline::WeakGstreamerPipeline&, const std::set<std::string>& ids,
                     GstMessage* message) {
    // The bus carries other messages as well, such as state changes; element messages are then
    // told apart by the name of the level element that posted them.
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT) return;
    if (object_name(GST_MESSAGE_SRC(message)) == "level::levels" && ids.contains("levels")) ++levels;
  };
  // Polling the table inside the condition is what delivers messages to the handler, so the count
  // moves only while this loop runs.
  ASSERT_TRUE(poll_until([&] {
    pipeline::poll_table(table, handler);
    return levels >= 3;
  }));
  pipeline::clear_table(table);
}

// Buffers captured on the tee's input.
struct TeeProbe {
  // Guards `buffers`, which the probe fills on a streaming thread while the test reads it.
  std::mutex mutex;
  std::vector<std::tuple<GstClockTime, GstClockTime, bool>> buffers;  // pts, duration, discont

  void attach(const ElementRef& tee) {
    GstPad* pad = gst_element_get_static_pad(tee.get(), "sink");
    // The probe looks at the buffers and lets them pass, so measuring does not change the flow.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* self = static_cast<TeeProbe*>(data);
          GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
          std::lock_guard lock(self->mutex);
          self->buffers.emplace_back(GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b),
                                     GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return buffers.size();
  }
};

// Running time is the clock's time minus the element's base time. The element has a clock only
// once its pipeline has been set playing, so call this after the source is active.
GstClockTime running_time(const AppSrcAudioSource& source) {
  GstClock* clock = gst_element_get_clock(source.app_src().get());
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now - gst_element_get_base_time(source.app_src().get());
}

TEST_F(AudioBridgeTest, BurstsOfPushesGetContiguousTimestampsAndLargeGapsReanchor) {
  auto source = appsrc("burst");
  TeeProbe probe;
  probe.attach(source.tee());
  activate(source);
  ASSERT_TRUE(poll_until([&] { return source.is_active(); }));

  // Taken before the first push, so it is a lower bound for the first timestamp.
  const GstClockTime before = running_time(source);
  // Pushed back to back, far faster than the 50 ms of sound they hold. Stamping by arrival would
  // bunch them together, so this shows that timestamps follow the sample count.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(source.push_samples(testing::sine_chunk(440, 480, 480 * i)));
  ASSERT_TRUE(poll_until([&] { return probe.count() >= 5; }));
  {
    // The scope ends before the next poll: count() locks the same mutex, which cannot be locked
    // twice by one thread.
    std::lock_guard lock(probe.mutex);
    auto [first_pts, first_duration, first_discont] = probe.buffers[0];
    EXPECT_GE(first_pts, before);
    for (int i = 0; i < 5; ++i) {
      auto [pts, duration, discont] = probe.buffers[i];
      EXPECT_EQ(duration, 10 * GST_MSECOND) << i;
      // Buffer i starts i * 10 ms after the first, so the fifth starts 40 ms after it, without gap
      // or overlap.
      EXPECT_EQ(pts, first_pts + GstClockTime(i) * 10 * GST_MSECOND) << i;
      if (i > 0) {
        EXPECT_FALSE(discont) << i;
      }
    }
  }

  // Nothing pushed for 200 ms of running time: the next push starts again at the running time.
  const GstClockTime resumed_after = running_time(source) + 200 * GST_MSECOND;
  // Waits on the pipeline's running time and not on wall time, as that is the scale the timestamps
  // are compared on.
  ASSERT_TRUE(poll_until([&] { return running_time(source) >= resumed_after; }));
  ASSERT_TRUE(source.push_samples(testing::sine_chunk(440, 480, 0)));
  ASSERT_TRUE(poll_until([&] { return probe.count() >= 6; }));
  std::lock_guard lock(probe.mutex);
  auto [pts, duration, discont] = probe.buffers[5];
  EXPECT_GE(pts, resumed_after);
  // After the gap the timestamps no longer continue from the previous buffer, and the flag tells
  // elements downstream about the jump.
  EXPECT_TRUE(discont);
  EXPECT_EQ(duration, 10 * GST_MSECOND);
}

TEST_F(AudioBridgeTest, RefreshReadsTheTeeCaps) {
  auto source = appsrc("refresh");
  TeeProbe probe;
  probe.attach(source.tee());
  activate(source);
  ASSERT_TRUE(source.push_samples(testing::sine_chunk(440, 480, 0)));
  // One buffer has to reach the tee first, because its caps are known only after the caps event
  // that travels ahead of the data.
  ASSERT_TRUE(poll_until([&] { return probe.count() >= 1; }));
  runtime.block_on(source.refresh_settings());
  auto settings = settings_of(source);
  EXPECT_EQ(settings.format, SampleFormat::F32LE);
  EXPECT_EQ(settings.sample_rate, 48000u);
  EXPECT_EQ(settings.channels, 2u);
  EXPECT_EQ(settings.layout, AudioLayout::Interleaved);
  EXPECT_EQ(settings.mimetype, AudioCodec::Raw);
  // The source was created with a bitrate of 128000. Raw audio caps carry none, so 0 shows that
  // the refresh replaced the settings with what the caps say.
  EXPECT_EQ(settings.bitrate, 0u);
}

TEST_F(AudioBridgeTest, AnInterSourceKnowsNoFormatUntilRefreshed) {
  // The producer side of the channel: S16 mono at 32000 Hz.
  auto producer = pipeline::GstreamerPipeline::create({.name = "inter-producer"});
  ASSERT_TRUE(producer);
  GstElement* bin = gst_parse_bin_from_description(
      "audiotestsrc is-live=true ! audio/x-raw,format=S16LE,rate=32000,channels=1 ! "
      "interaudiosink channel=inter-refresh",
      FALSE, nullptr);
  // The pipeline takes over the new bin's floating reference, so the test does not unref it.
  gst_bin_add(GST_BIN(producer->pipeline()), bin);
  ASSERT_TRUE(producer->set_state(GST_STATE_PLAYING));

  auto made = create_inter_audio_source("remote-1", "inter-refresh");
  ASSERT_TRUE(made);
  InterAudioSource& source = *made;
  TeeProbe probe;
  probe.attach(source.tee());
  activate(source);
  // Data is already flowing when the settings are read, so the zeros below show that they do not
  // update by themselves; it takes refresh_settings.
  ASSERT_TRUE(poll_until([&] { return probe.count() >= 3; }));
  auto before = settings_of(source);
  EXPECT_EQ(before.sample_rate, 0u);
  EXPECT_EQ(before.channels, 0u);
  EXPECT_EQ(before.format, SampleFormat::Unknown);

  runtime.block_on(source.refresh_settings());
  auto after = settings_of(source);
  EXPECT_GT(after.sample_rate, 0u);
  EXPECT_GT(after.channels, 0u);
  EXPECT_NE(after.format, SampleFormat::Unknown);
  EXPECT_EQ(after.layout, AudioLayout::Interleaved);
  // Stopped by hand before the handles go, as the producer is a pipeline of the test's own and no
  // bridge controls it.
  EXPECT_TRUE(producer->set_state(GST_STATE_NULL));
}

// The echo reference: the bridge first, then the monitor mix's intersink.
TEST_F(AudioBridgeTest, DspProviderCarriesTheMonitorMixAsS16Stereo) {
  auto made = runtime.block_on(create_dsp_provider_bridge());
  ASSERT_TRUE(made);
  InterAudioSource& bridge = *made;
  EXPECT_EQ(bridge.pipeline().name(), "audio_bridge::AudioDspProvider");
  // The bridge has to play before anything feeds it, since consumers may attach before a mix
  // exists.
  EXPECT_TRUE(poll_until([&] { return bridge.is_active(); })) << "active before any producer";
  EXPECT_EQ(settings_of(bridge), media_types::DEFAULT_AUDIO_SETTINGS);

  // The volume part answers for the missing element with the bridge's id.
  for (auto failed : {bridge.set_volume(1).error(), bridge.volume().error(),
                      bridge.set_mute(true).error(), bridge.is_muted().error()}) {
    // This bridge has no volume element, so all four volume and mute calls have to fail in the
    // same way and carry the bridge's id.
    EXPECT_EQ(failed.inner().message, "Volume element not found");
    EXPECT_EQ(failed.inner().error_code, ErrorCode::NotFound);
    EXPECT_EQ(failed.inner().id, std::optional<std::string>("AudioDspProvider"));
  }

  // Two microphones' echo probes: two channels, two sink bins, one tee.
  auto first = channel(bridge, "AudioDspProvider::mic-a");
  auto second = channel(bridge, "AudioDspProvider::mic-b");
  // Every microphone gets its own bin and channel, while one tee serves both, which the pad count
  // below confirms.
  EXPECT_NE(first->sink_bin().get(), second->sink_bin().get());
  EXPECT_EQ(first->source_tee().get(), second->source_tee().get());
  EXPECT_EQ(GST_ELEMENT(bridge.tee().get())->numsrcpads, 2);
  // The readers exist before the mix starts, so both ends are listening when the first tone
  // arrives.
  ChannelReader reader_a("AudioDspProvider::mic-a");
  ChannelReader reader_b("AudioDspProvider::mic-b");

  auto mix = pipeline::GstreamerPipeline::create(
      {.name = "monitor-mix", .use_shared_clock = true, .disable_start_time = true});
  ASSERT_TRUE(mix);
  GstElement* bin = gst_parse_bin_from_description(
      "audiotestsrc is-live=true freq=440 volume=0.5 ! "
      "audio/x-raw,format=F32LE,rate=48000,channels=2 ! intersink producer-name=AudioDspProvider",
      FALSE, nullptr);
  gst_bin_add(GST_BIN(mix->pipeline()), bin);
  // The mix's intersink and the bridge meet through the producer name alone; the two pipelines
  // share no elements.
  ASSERT_TRUE(mix->set_state(GST_STATE_PLAYING));

  auto tone = [](const std::vector<float>& w) { return testing::goertzel(w, 440) > 0.01; };
  EXPECT_TRUE(reader_a.read_until(tone));
  EXPECT_TRUE(reader_b.read_until(tone));

  runtime.block_on(bridge.refresh_settings());
  auto refreshed = settings_of(bridge);
  // The mix sends F32LE, so S16LE at the tee shows that the bridge converted the samples on the
  // way.
  EXPECT_EQ(refreshed.format, SampleFormat::S16LE);
  EXPECT_EQ(refreshed.sample_rate, 48000u);
  EXPECT_EQ(refreshed.channels, 2u);
  EXPECT_EQ(refreshed.layout, AudioLayout::Interleaved);
  EXPECT_EQ(refreshed.bitrate, 0u);
  EXPECT_TRUE(mix->set_state(GST_STATE_NULL));
}

// Caps structures are read in order and a later one overwrites the fields it names. The first sets
// S16LE, 44100 Hz, one channel and interleaved; the second changes the type to Opus and the rate
// to 48000; the third names a format and layout that both map to Unknown. The channel count
// survives from the first.
TEST(AudioBridgeSettings, CapsStructuresOverrideInTurn) {
  GstCaps* caps = gst_caps_from_string(
      "audio/x-raw,format=S16LE,rate=44100,channels=1,layout=interleaved;"
      "audio/x-opus,rate=48000;audio/x-nothing-we-know,format=S8,layout=odd");
  auto settings = settings_from_caps(caps, std::string("stream-7"));
  gst_caps_unref(caps);
  EXPECT_EQ(settings.mimetype, AudioCodec::Opus);  // the unknown name keeps the one before
  EXPECT_EQ(settings.sample_rate, 48000u);
  EXPECT_EQ(settings.channels, 1u);
  EXPECT_EQ(settings.format, SampleFormat::Unknown);
  EXPECT_EQ(settings.layout, AudioLayout::Unknown);
  EXPECT_EQ(settings.stream_id, std::optional<std::string>("stream-7"));
  EXPECT_EQ(settings.bitrate, 0u);
}

// Uses plain TEST with no runtime, because creating the bridge fails before there is anything to
// activate.
TEST(AudioBridgeSettings, CreationStopsAtTheFirstFailure) {
  // Video cannot link to the volume element: the link error comes back and the half-built
  // pipeline goes with it.
  auto made = create_bridge_pipeline("video-only", gst_element_factory_make("videotestsrc", nullptr));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().inner().message, "Failed to link elements");
}

}  // namespace
}  // namespace shared_lib::gst::audio::bridge
