// The engine with real mix pipelines, fed by test-tone bridges; no sound server is reachable,
// so the monitor plays into its fallback sink.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "platform/log/capture.hpp"

namespace audio_engine::testing {
namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::gst::testing::ChannelReader;
using shared_lib::gst::testing::goertzel;
using shared_lib::gst::testing::poll_until;

struct NoSoundServer : shared_lib::gst::testing::MediaEnvironment {
  void SetUp() override {
    setenv("PULSE_SERVER", "unix:/nonexistent/quorvinta-no-server", 1);
    MediaEnvironment::SetUp();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

std::size_t count(platform::log::ScopedCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& record : capture.records()) n += record.message.find(text) != std::string::npos;
  return n;
}

GstState state_of(GstElement* pipeline) {
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &current, nullptr, 5 * GST_SECOND);
  return current;
}

// ---- Mixes --------------------------------------------------------------------------------

struct MixesTest : EngineFixture {};

TEST_F(MixesTest, FourPipelinesInOrderWithTheirStatesCapsAndBranches) {
  platform::log::ScopedCapture capture;
  start_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(count(capture, "Audio engine started"), 1u);
  EXPECT_EQ(count(capture, "No sound server for the monitor output"), 1u);

  inspect([](const AudioEngineState& s) {
    std::vector<std::string> names;
    for (AudioMixerId id : kMixerIds) names.push_back(s.mixer(id)->pipeline.name());
    EXPECT_EQ(names, (std::vector<std::string>{"AudioMixer::vod", "AudioMixer::streaming",
                                               "AudioMixer::twitch", "AudioMixer::monitor"}));
    EXPECT_EQ(state_of(s.mixer(AudioMixerId::Vod)->pipeline.pipeline()), GST_STATE_PLAYING);
    EXPECT_EQ(state_of(s.mixer(AudioMixerId::Monitor)->pipeline.pipeline()), GST_STATE_PLAYING);
    EXPECT_NE(state_of(s.mixer(AudioMixerId::Streaming)->pipeline.pipeline()), GST_STATE_PLAYING);
    EXPECT_NE(state_of(s.mixer(AudioMixerId::Twitch)->pipeline.pipeline()), GST_STATE_PLAYING);
    EXPECT_EQ(s.monitored_pipelines.size(), 4u);

    // The caps text of every mix.
    for (const auto& [id, mix] : s.mixers) {
      GstPad* src = gst_element_get_static_pad(mix->mixer.get(), "src");
      GstPad* peer = gst_pad_get_peer(src);
      GstElement* filter = gst_pad_get_parent_element(peer);
      GstCaps* caps = nullptr;
      g_object_get(filter, "caps", &caps, nullptr);
      gchar* text = gst_caps_to_string(caps);
      EXPECT_STREQ(text, "audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
                         "layout=(string)interleaved");
      g_free(text);
      gst_caps_unref(caps);
      gst_object_unref(filter);
      gst_object_unref(peer);
      gst_object_unref(src);
      EXPECT_EQ(mix->is_monitor, id == AudioMixerId::Monitor);
      EXPECT_EQ(bool(mix->output_bin), id != AudioMixerId::Monitor);
      guint64 block = 0;
      g_object_get(mix->mixer.get(), "output-buffer-duration", &block, nullptr);
      EXPECT_EQ(block, guint64((id == AudioMixerId::Monitor ? 10 : 20) * GST_MSECOND))
          << mixer_name(id);
    }

    // The monitor's tee feeds exactly the local output and the echo reference.
    const AudioMixer& monitor = *s.mixer(AudioMixerId::Monitor);
    std::vector<std::string> ends;
    GstIterator* pads = gst_element_iterate_src_pads(monitor.tee.get());
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      GstPad* pad = GST_PAD(g_value_get_object(&item));
      GstPad* queue_sink = gst_pad_get_peer(pad);
      GstElement* queue = gst_pad_get_parent_element(queue_sink);
      GstPad* queue_src = gst_element_get_static_pad(queue, "src");
      GstPad* sink_pad = gst_pad_get_peer(queue_src);
      GstElement* sink = gst_pad_get_parent_element(sink_pad);
      std::string end = GST_OBJECT_NAME(gst_element_get_factory(sink));
      if (end == "intersink") {
        gchar* producer = nullptr;
        g_object_get(sink, "producer-name", &producer, nullptr);
        end += std::string(":") + producer;
        g_free(producer);
      } else {
        end += std::string(":") + GST_OBJECT_NAME(sink);
      }
      ends.push_back(end);
      gst_object_unref(sink);
      gst_object_unref(sink_pad);
      gst_object_unref(queue_src);
      gst_object_unref(queue);
      gst_object_unref(queue_sink);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"fakesink:monitor_sink", "intersink:AudioDspProvider"}));
    return 0;
  });

  // Activating a mix that the engine never starts changes nothing.
  auto activate_streaming = [](StateHandle state) -> boost::asio::awaitable<Result<void>> {
    auto guard = co_await state->write();
    auto activating = guard->mixer(AudioMixerId::Streaming)->activate();
    co_return co_await std::move(activating);
  };
  EXPECT_TRUE(runtime.block_on(activate_streaming(engine->state())));
  inspect([](const AudioEngineState& s) {
    EXPECT_NE(state_of(s.mixer(AudioMixerId::Streaming)->pipeline.pipeline()), GST_STATE_PLAYING);
    return 0;
  });
}

// The mixes run at the shared clock's running time from their activation, inputs or none: a
// mix that began at 0 would race to catch up and every input would be heard that much later.
TEST_F(MixesTest, AnEmptyMixOutputsAtTheRunningTimeOfItsActivation) {
  start_engine();
  struct Seen {
    std::mutex mutex;
    std::optional<GstClockTime> pts;
  };
  for (AudioMixerId id : {AudioMixerId::Vod, AudioMixerId::Monitor}) {
    auto seen = std::make_shared<Seen>();
    auto [pad, start_time] = inspect([id](const AudioEngineState& s) {
      GstElement* mixer = s.mixer(id)->mixer.get();
      guint64 start = 0;
      g_object_get(mixer, "start-time", &start, nullptr);
      return std::make_pair(shared_lib::gst::PadRef::adopt(gst_element_get_static_pad(mixer, "src")), start);
    });
    const gulong probe = gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto& into = *static_cast<Seen*>(data);
          std::lock_guard lock(into.mutex);
          if (!into.pts) into.pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
          return GST_PAD_PROBE_OK;
        },
        seen.get(), nullptr);
    ASSERT_TRUE(poll_until([&] {
      std::lock_guard lock(seen->mutex);
      return seen->pts.has_value();
    }));
    gst_pad_remove_probe(pad.get(), probe);
    std::lock_guard lock(seen->mutex);
    EXPECT_GT(start_time, 0u);
    EXPECT_GE(*seen->pts, start_time) << mixer_name(id);
  }
}

TEST_F(MixesTest, MessagesAreHandledInOrderAndAClosedQueueAnswersAtOnce) {
  start_engine();
  platform::log::ScopedCapture capture;
  // Queued together: handled in the order sent.
  std::vector<ReplyReceiver> replies;
  for (const char* id : {"first", "second", "third"}) {
    replies.push_back(engine->send_message(message::AddMonitoredSource{id}));
  }
  std::vector<std::string> answered;
  for (auto& reply : replies) {
    auto result = runtime.block_on(shared_lib::errors::events::receive_notification<void>(std::move(reply)));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().graph());
    answered.push_back(*result.error().inner().id);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"first", "second", "third"}));
  // Each error is its answer: making it wrote nothing.
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find("No source found"), std::string::npos);

  // A sender that dropped its receiver does not disturb the next message.
  (void)engine->send_message(message::SyncNodeRefs{});
  EXPECT_TRUE(send(message::SyncNodeRefs{}));

  runtime.block_on(engine->destroy());
  auto closed = send(message::SyncNodeRefs{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().variant(), ApplicationError::Variant::Audio);
  EXPECT_EQ(closed.error().inner().message, "Failed to send audio message, channel closed");
  engine.reset();
}

// The idle loop's wait ends with work marked before it or meanwhile, or at its bound; each
// case's wait runs on a thread of its own and must return within ten seconds.
TEST(WorkSignalTest, TheWaitEndsWithWorkMarkedBeforeOrMeanwhileOrAtItsBound) {
  struct Case {
    const char* what;
    bool notify_before;
    bool notify_meanwhile;
    std::chrono::steady_clock::duration bound;
    bool work;
  };
  const std::vector<Case> cases = {
      {"work marked before the wait", true, false, std::chrono::hours(1), true},
      {"work marked meanwhile", false, true, std::chrono::hours(1), true},
      {"no work within the bound", false, false, std::chrono::milliseconds(20), false},
  };
  for (const auto& c : cases) {
    WorkSignal signal;
    if (c.notify_before) signal.notify();
    std::packaged_task<bool()> waiting([&signal, bound = c.bound] { return signal.wait_for(bound); });
    auto returned = waiting.get_future();
    std::thread waiter(std::move(waiting));
    if (c.notify_meanwhile) signal.notify();
    const bool done = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!done) {
      signal.notify();  // let the waiter go before it is joined
      waiter.join();
      ADD_FAILURE() << c.what << ": the wait did not return";
      continue;
    }
    waiter.join();
    EXPECT_EQ(returned.get(), c.work) << c.what;
  }
  // The mark is taken by the wait that saw it: the next one waits for its bound.
  WorkSignal signal;
  signal.notify();
  EXPECT_TRUE(signal.wait_for(std::chrono::hours(1)));
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(1)));
}

// ---- Inputs -------------------------------------------------------------------------------

struct InputsTest : EngineFixture {
  void SetUp() override {
    EngineFixture::SetUp();
    media->add_tone("mic", 440);
    set_document(document("scene", {scene("scene"), devices("mic")}, {node("n1", "mic", "scene")}));
    start_engine();
  }
  template <class F>
  Result<void> on_mix(AudioMixerId id, F f) {
    auto task = [](StateHandle state, AudioMixerId mix_id, F fn, MediaEvents events)
        -> boost::asio::awaitable<Result<void>> {
      auto guard = co_await state->write();
      auto running = fn(*guard->mixer(mix_id), events);
      co_return co_await std::move(running);
    };
    return runtime.block_on(task(engine->state(), id, std::move(f), MediaEvents{media->sender(), {}}));
  }
  Result<void> add(AudioMixerId id, const studio::Source& source) {
    return on_mix(id, [source](AudioMixer& mix, MediaEvents events) {
      return add_then_keep(mix, source, std::move(events));
    });
  }
  static boost::asio::awaitable<Result<void>> add_then_keep(AudioMixer& mix, studio::Source source,
                                                            MediaEvents events) {
    auto adding = mix.add_source(source, events);
    co_return co_await std::move(adding);
  }
  std::size_t mixer_sink_pads(AudioMixerId id) {
    return inspect([id](const AudioEngineState& s) {
      return std::size_t(s.mixer(id)->mixer.get()->numsinkpads);
    });
  }
  std::size_t children(AudioMixerId id) {
    return inspect([id](const AudioEngineState& s) {
      return std::size_t(GST_BIN(s.mixer(id)->pipeline.pipeline())->numchildren);
    });
  }
};

TEST_F(InputsTest, NewInputsAreMutedExceptOnTheMonitorAndDuplicatesWarn) {
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(add(AudioMixerId::Vod, devices("mic")));
  ASSERT_TRUE(add(AudioMixerId::Monitor, devices("mic")));
  {
    platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
    ASSERT_TRUE(add(AudioMixerId::Vod, devices("mic")));
  }
  {
    // A peer's edits can bring a source again as often as they like: the line is limited.
    platform::log::ScopedLimiterInterval one_line(std::chrono::hours(1));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(add(AudioMixerId::Vod, devices("mic")));
  }
  EXPECT_EQ(count(capture, "Audio track with source ID \"mic\" already exists in mixer vod"), 1u);
  EXPECT_EQ(count(capture, "already exists in mixer"), 1u);
  auto listed = inputs();
  EXPECT_EQ(listed["vod"], (std::map<std::string, bool>{{"mic", true}}));
  EXPECT_EQ(listed["monitor"], (std::map<std::string, bool>{{"mic", false}}));
  EXPECT_EQ(mixer_sink_pads(AudioMixerId::Vod), 1u);

  // The vod input's channel carries the mix name before the id it was handed over with.
  const std::string original = key_for("mic").to_channel_name() + "::";
  inspect([&](const AudioEngineState& s) {
    const std::string channel = s.mixer(AudioMixerId::Vod)->sources.at("mic")->channel->channel_name();
    EXPECT_EQ(channel.rfind("vod::" + original, 0), 0u) << channel;
    return 0;
  });

  // Adding to the never-started streaming mix activates (which does nothing) and warns once.
  // (The monitor mix may have warned too: without a sound server it starts on a fakesink.)
  const auto warned_before = count(capture, "Mixer is not active, activating before adding source");
  ASSERT_TRUE(add(AudioMixerId::Streaming, devices("mic")));
  EXPECT_EQ(count(capture, "Mixer is not active, activating before adding source"), warned_before + 1);

  // Removing: the input, its pad and its bin go; a missing id succeeds.
  const std::size_t before = children(AudioMixerId::Vod);
  EXPECT_TRUE(on_mix(AudioMixerId::Vod, [](AudioMixer& mix, MediaEvents) -> boost::asio::awaitable<Result<void>> {
    co_return mix.remove_source("mic");
  }));
  EXPECT_EQ(mixer_sink_pads(AudioMixerId::Vod), 0u);
  EXPECT_EQ(children(AudioMixerId::Vod), before - 1);
  EXPECT_TRUE(on_mix(AudioMixerId::Vod, [](AudioMixer& mix, MediaEvents) -> boost::asio::awaitable<Result<void>> {
    co_return mix.remove_source("nobody");
  }));
}

// An input whose reader never delivers: waited for, it fails and leaves nothing behind; not
// waited for (the engine's way), it is added at once and is silence in the mix until it delivers.
TEST_F(InputsTest, AnInputWithoutFirstDataFailsWhenWaitedForAndIsSilenceOtherwise) {
  const std::size_t before = children(AudioMixerId::Vod);
  // A reader that never pushes anything, and the wait of the case.
  auto silent_reader = [](std::chrono::milliseconds wait) {
    return [wait](AudioMixer& mix, MediaEvents) -> boost::asio::awaitable<Result<void>> {
      mix.consumer = [](const shared_lib::gst::bridge_channel::GstBridgeChannel&)
          -> Result<shared_lib::gst::ElementRef> {
        // Nothing feeds its sink pad, so nothing ever leaves its source pad.
        GstElement* never = gst_element_factory_make("identity", nullptr);
        return shared_lib::gst::ElementRef::share(never);
      };
      mix.first_data_wait = wait;
      co_return Result<void>{};
    };
  };
  ASSERT_TRUE(on_mix(AudioMixerId::Vod, silent_reader(kFirstDataWait)));
  auto added = add(AudioMixerId::Vod, devices("mic"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().variant(), ApplicationError::Variant::Audio);
  EXPECT_EQ(added.error().inner().message, "Failed to link source to mixer");
  EXPECT_EQ(inputs()["vod"].size(), 0u);
  EXPECT_EQ(mixer_sink_pads(AudioMixerId::Vod), 0u);
  EXPECT_EQ(children(AudioMixerId::Vod), before);

  ASSERT_TRUE(on_mix(AudioMixerId::Vod, silent_reader(std::chrono::milliseconds(0))));
  ASSERT_TRUE(add(AudioMixerId::Vod, devices("mic")));
  EXPECT_EQ(inputs()["vod"].size(), 1u);
  EXPECT_EQ(mixer_sink_pads(AudioMixerId::Vod), 1u);
  EXPECT_EQ(state_of(inspect([](const AudioEngineState& s) { return s.mixer(AudioMixerId::Vod)->pipeline.pipeline(); })),
            GST_STATE_PLAYING);
  EXPECT_TRUE(on_mix(AudioMixerId::Vod, [](AudioMixer& mix, MediaEvents) -> boost::asio::awaitable<Result<void>> {
    co_return mix.remove_source("mic");
  }));
  EXPECT_EQ(mixer_sink_pads(AudioMixerId::Vod), 0u);
  EXPECT_EQ(children(AudioMixerId::Vod), before);
}

TEST_F(InputsTest, ALinkFailureInTheFirstDataProbeFailsTheActivation) {
  // The mixer pad belongs to an unrelated pipeline: the probe cannot link to it.
  auto other = shared_lib::gst::pipeline::GstreamerPipeline::create({.name = "elsewhere"});
  ASSERT_TRUE(other);
  GstElement* foreign_mixer = gst_element_factory_make("audiomixer", nullptr);
  gst_bin_add(GST_BIN(other->pipeline()), foreign_mixer);
  auto pad = shared_lib::gst::PadRef::adopt(gst_element_request_pad_simple(foreign_mixer, "sink_%u"));

  auto task = [](StateHandle state, std::shared_ptr<mse::Sender> sender, shared_lib::gst::PadRef foreign)
      -> boost::asio::awaitable<Result<void>> {
    auto guard = co_await state->read();
    AudioMixer& mix = *guard->mixer(AudioMixerId::Vod);
    auto requesting = request_audio_track(devices("mic"), MediaEvents{sender, {}});
    auto track = co_await std::move(requesting);
    if (!track) co_return std::move(track).error();
    auto activating = track->second->activate();
    if (auto active = co_await std::move(activating); !active) co_return active;
    auto bin = shared_lib::gst::BinRef::share(GST_BIN(gst_bin_new("probe-failure")));
    gst_bin_add(GST_BIN(mix.pipeline.pipeline()), GST_ELEMENT(gst_object_ref(bin.get())));
    MixerSource input(track->first, mix.pipeline.downgrade(), track->second, foreign, bin);
    auto starting = input.activate(default_consumer);
    auto started = co_await std::move(starting);
    gst_element_set_state(GST_ELEMENT(bin.get()), GST_STATE_NULL);
    gst_bin_remove(GST_BIN(mix.pipeline.pipeline()), GST_ELEMENT(bin.get()));
    co_return started;
  };
  platform::log::ScopedCapture capture;
  auto result = runtime.block_on(task(engine->state(), media->sender(), pad));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().inner().message, "Failed to link source to mixer");
  EXPECT_EQ(count(capture, "Failed to link source to mixer: "), 1u);
  gst_element_release_request_pad(foreign_mixer, pad.get());
}

TEST_F(InputsTest, NodeReferencesMuteAndUnmuteOncePerChange) {
  ASSERT_TRUE(add(AudioMixerId::Vod, devices("mic")));
  platform::log::ScopedFilter debug("debug");
  platform::log::ScopedCapture capture;
  auto set_refs = [&](std::set<std::string> refs) {
    return on_mix(AudioMixerId::Vod, [refs](AudioMixer& mix, MediaEvents) -> boost::asio::awaitable<Result<void>> {
      mix.sources.at("mic")->set_node_refs(refs);
      co_return Result<void>{};
    });
  };
  ASSERT_TRUE(set_refs({}));  // muted already: nothing
  ASSERT_TRUE(set_refs({"n1"}));
  ASSERT_TRUE(set_refs({"n1"}));
  EXPECT_FALSE(inputs()["vod"]["mic"]);
  ASSERT_TRUE(set_refs({}));
  EXPECT_TRUE(inputs()["vod"]["mic"]);
  EXPECT_EQ(count(capture, "Unmuting mixer source "), 1u);
  EXPECT_EQ(count(capture, "Muting mixer source "), 1u);
}

// ---- Studio changes -----------------------------------------------------------------------

struct StudioDiffTest : EngineFixture {
  void SetUp() override {
    EngineFixture::SetUp();
    for (const char* id : {"a", "b", "c"}) media->add_tone(id, 440);
  }
};

TEST_F(StudioDiffTest, ChangedSourcesJoinTheirMixesAndLeaveTheOthers) {
  with_publisher = true;
  set_document(document("scene", {scene("scene"), devices("a"), devices("b")},
                        {node("na", "a", "scene"), node("nb", "b", "scene")}));
  start_engine();
  using M = AudioMixerId;
  ASSERT_TRUE(diff({devices("a", {M::Vod, M::Streaming}), devices("b", {M::Twitch})}, {}, {"a"}));
  ASSERT_TRUE(joined());
  auto listed = inputs();
  EXPECT_EQ(listed["vod"], (std::map<std::string, bool>{{"a", false}}));
  EXPECT_EQ(listed["streaming"], (std::map<std::string, bool>{{"a", false}}));
  EXPECT_EQ(listed["twitch"], (std::map<std::string, bool>{{"b", false}}));
  EXPECT_EQ(listed["monitor"], (std::map<std::string, bool>{{"a", false}}));
  {
    // Each source's joins run on their own: the two publications come in either order, and may
    // come after the mixes list their inputs.
    auto publications = [&] {
      std::lock_guard lock(published_mutex);
      return published.size();
    };
    EXPECT_TRUE(poll_until([&] { return publications() >= 2; }));
    std::lock_guard lock(published_mutex);
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"a|stream-a|channel", "b|stream-b|channel"}));
  }

  // a now feeds vod only and is no longer monitored.
  ASSERT_TRUE(diff({devices("a", {M::Vod})}));
  listed = inputs();
  EXPECT_EQ(listed["streaming"].size(), 0u);
  EXPECT_EQ(listed["monitor"].size(), 0u);
  EXPECT_EQ(listed["vod"].size(), 1u);

  // A text source, a removed device and a removed source leave every mix.
  ASSERT_TRUE(diff({devices("a", {M::Vod, M::Twitch}, true)}));
  EXPECT_EQ(inputs()["vod"].size(), 0u);
  studio::Source b_as_text = text("b");
  ASSERT_TRUE(diff({b_as_text}));
  EXPECT_EQ(inputs()["twitch"].size(), 0u);
  ASSERT_TRUE(diff({devices("c")}, {devices("c"), devices("never-added")}));
  for (const auto& [mix, row] : inputs()) EXPECT_TRUE(row.empty()) << mix;
}

TEST_F(StudioDiffTest, ASourceWithoutAnAudioTrackYetIsSkipped) {
  set_document(document("scene", {scene("scene"), devices("a"), devices("silent")},
                        {node("na", "a", "scene")}));
  start_engine();
  ASSERT_TRUE(diff({devices("a")}));
  ASSERT_TRUE(joined());
  ASSERT_TRUE(diff({devices("silent"), devices("a", {studio::AudioMixerId::Vod})}));
  ASSERT_TRUE(joined());
  EXPECT_EQ(inputs()["vod"], (std::map<std::string, bool>{{"a", false}}));
  // No channel was asked for the source without a track, nor any for publishing (no publisher).
  auto asked = media->requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "open:silent"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "open:a"), 1);
}

// Which inputs are heard after a recomputation, by the document's shape.
struct VisibilityCase {
  const char* name;
  studio::StudioState doc;
  std::map<std::string, bool> vod_muted;
};

TEST_F(StudioDiffTest, OnlyActiveNodesOfTheActiveSceneAreHeard) {
  const std::vector<VisibilityCase> cases = {
      {"inactive node mutes",
       document("scene", {scene("scene"), devices("a"), devices("b")},
                {node("na", "a", "scene", false), node("nb", "b", "scene")}),
       {{"a", true}, {"b", false}, {"c", true}}},
      {"nested scene counts",
       document("scene", {scene("scene"), scene("inner"), devices("a"), devices("b"), devices("c")},
                {node("ni", "inner", "scene"), node("na", "a", "inner")}),
       {{"a", false}, {"b", true}, {"c", true}}},
      {"active node below an inactive one counts",
       document("scene", {scene("scene"), scene("inner"), devices("a"), devices("b"), devices("c")},
                {node("ni", "inner", "scene", false), node("nb", "b", "inner")}),
       {{"a", true}, {"b", false}, {"c", true}}},
      {"other scenes stay muted",
       document("scene", {scene("scene"), scene("other"), devices("a"), devices("b"), devices("c")},
                {node("nc", "c", "other"), node("na", "a", "scene")}),
       {{"a", false}, {"b", true}, {"c", true}}},
      {"empty active scene mutes everything",
       document("scene", {scene("scene"), scene("other"), devices("a"), devices("b"), devices("c")},
                {node("na", "a", "other")}),
       {{"a", true}, {"b", true}, {"c", true}}},
  };
  set_document(document("scene", {scene("scene")}, {}));
  start_engine();
  ASSERT_TRUE(diff({devices("a"), devices("b"), devices("c")}, {}, {"a", "b", "c"}));
  ASSERT_TRUE(joined());
  for (const auto& c : cases) {
    set_document(c.doc);
    ASSERT_TRUE(send(message::SyncNodeRefs{})) << c.name;
    auto listed = inputs();
    EXPECT_EQ(listed["vod"], c.vod_muted) << c.name;
    // The monitor follows the same references.
    EXPECT_EQ(listed["monitor"], c.vod_muted) << c.name;
  }
}

// A source whose channel the manager refuses stays out of the mix, logged; the rest of its
// change set is applied all the same.
TEST_F(StudioDiffTest, AJoinThatFailsCostsOnlyItsSource) {
  set_document(document("scene", {scene("scene"), devices("a"), devices("b"), devices("c")},
                        {node("na", "a", "scene"), node("nb", "b", "scene"), node("nc", "c", "scene")}));
  start_engine();
  ASSERT_TRUE(diff({devices("b")}));
  ASSERT_TRUE(joined());
  ASSERT_FALSE(inputs()["vod"]["b"]);
  media->refuse_open_for("a");
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(diff({devices("a"), devices("c")}, {devices("b")}));
  ASSERT_TRUE(joined());
  EXPECT_EQ(inputs()["vod"], (std::map<std::string, bool>{{"c", false}}));
  EXPECT_EQ(count(capture, "The audio of source \"a\" did not join mix vod: "), 1u);
}

// ---- Sound --------------------------------------------------------------------------------

TEST_F(StudioDiffTest, TheVodChannelCarriesAShownSourceAndGoesSilentWhenItIsHidden) {
  set_document(document("scene", {scene("scene"), devices("a")}, {node("na", "a", "scene")}));
  start_engine();
  ChannelReader vod(shared_lib::media_stream::static_track_key_for("vod").to_channel_name());
  ASSERT_TRUE(diff({devices("a")}));
  EXPECT_TRUE(vod.read_until([](const std::vector<float>& w) { return goertzel(w, 440) > 0.01; }));
  set_document(document("scene", {scene("scene"), devices("a")}, {node("na", "a", "scene", false)}));
  ASSERT_TRUE(send(message::SyncNodeRefs{}));
  EXPECT_TRUE(vod.read_until([](const std::vector<float>& w) { return goertzel(w, 440) < 1e-5; }));
  // The source's own volume reaches the mix.
  set_document(document("scene", {scene("scene"), devices("a")}, {node("na", "a", "scene")}));
  ASSERT_TRUE(send(message::SyncNodeRefs{}));
  EXPECT_TRUE(vod.read_until([](const std::vector<float>& w) { return goertzel(w, 440) > 0.01; }));
  ASSERT_TRUE(media->tone("a")->set_volume(0.0f));
  EXPECT_TRUE(vod.read_until([](const std::vector<float>& w) { return goertzel(w, 440) < 1e-5; }));
}

// An input whose source stops delivering does not hold the live mix: the others play on without
// it, and it is heard again once it delivers again.
TEST_F(StudioDiffTest, AnInputWhoseSourceStopsDeliveringDoesNotHoldTheMix) {
  media->add_tone("d", 660);
  set_document(document("scene", {scene("scene"), devices("a"), devices("d")},
                        {node("na", "a", "scene"), node("nd", "d", "scene")}));
  start_engine();
  ChannelReader vod(shared_lib::media_stream::static_track_key_for("vod").to_channel_name());
  ASSERT_TRUE(diff({devices("a"), devices("d")}));
  const auto both = [](const std::vector<float>& w) { return goertzel(w, 440) > 0.01 && goertzel(w, 660) > 0.01; };
  const auto d_alone = [](const std::vector<float>& w) { return goertzel(w, 440) < 1e-5 && goertzel(w, 660) > 0.01; };
  ASSERT_TRUE(vod.read_until(both));
  struct Stop {
    const char* how;
    GstState state;
  };
  for (const Stop& stop : {Stop{"paused", GST_STATE_PAUSED}, Stop{"stopped", GST_STATE_NULL}}) {
    GstElement* source = media->tone("a")->pipeline().pipeline();
    ASSERT_NE(gst_element_set_state(source, stop.state), GST_STATE_CHANGE_FAILURE) << stop.how;
    EXPECT_TRUE(vod.read_until(d_alone)) << stop.how;
    ASSERT_NE(gst_element_set_state(source, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << stop.how;
    EXPECT_TRUE(vod.read_until(both)) << stop.how << ", then playing again";
  }
}

// A media stream manager that does not answer holds neither the mix nor the engine: the change
// set is answered at once, the mix plays on, other changes are applied meanwhile, and the new
// source joins once the manager answers.
TEST_F(StudioDiffTest, ASilentMediaLayerHoldsNeitherTheMixNorTheOtherChanges) {
  media->add_tone("d", 660);
  media->add_tone("e", 880);
  set_document(document("scene", {scene("scene"), devices("a"), devices("d"), devices("e")},
                        {node("na", "a", "scene"), node("nd", "d", "scene"), node("ne", "e", "scene")}));
  start_engine();
  ChannelReader vod(shared_lib::media_stream::static_track_key_for("vod").to_channel_name());
  ASSERT_TRUE(diff({devices("a"), devices("e")}));
  ASSERT_TRUE(joined());
  const auto both_heard = [](const std::vector<float>& w) { return goertzel(w, 440) > 0.01 && goertzel(w, 880) > 0.01; };
  ASSERT_TRUE(vod.read_until(both_heard));

  media->go_silent(true);
  ASSERT_TRUE(diff({devices("d")}));
  ASSERT_TRUE(poll_until([&] { return media->unanswered() == 1; })) << "d's track was not asked for";
  // While d waits: the mix plays on, e leaves, a is hidden.
  EXPECT_TRUE(vod.read_until(both_heard));
  ASSERT_TRUE(diff({}, {devices("e")}));
  EXPECT_EQ(inputs()["vod"], (std::map<std::string, bool>{{"a", false}}));
  set_document(document("scene", {scene("scene"), devices("a"), devices("d")},
                        {node("na", "a", "scene", false), node("nd", "d", "scene")}));
  ASSERT_TRUE(send(message::SyncNodeRefs{}));
  EXPECT_TRUE(inputs()["vod"]["a"]);
  EXPECT_TRUE(vod.read_until([](const std::vector<float>& w) { return goertzel(w, 440) < 1e-5 && goertzel(w, 880) < 1e-5; }));

  media->go_silent(false);
  ASSERT_TRUE(joined());
  EXPECT_EQ(inputs()["vod"], (std::map<std::string, bool>{{"a", true}, {"d", false}}));
  EXPECT_TRUE(vod.read_until([](const std::vector<float>& w) { return goertzel(w, 660) > 0.01 && goertzel(w, 440) < 1e-5; }));
}

// A join answered after its source left the mix is dropped: the source does not come back.
TEST_F(StudioDiffTest, AnAnswerForASourceThatLeftMeanwhileIsDropped) {
  set_document(document("scene", {scene("scene"), devices("a")}, {node("na", "a", "scene")}));
  start_engine();
  media->go_silent(true);
  ASSERT_TRUE(diff({devices("a")}));
  ASSERT_TRUE(poll_until([&] { return media->unanswered() == 1; }));
  ASSERT_TRUE(diff({}, {devices("a")}));
  platform::log::ScopedFilter debug("debug");
  platform::log::ScopedCapture capture;
  media->go_silent(false);
  ASSERT_TRUE(poll_until([&] { return count(capture, "Dropped an answer for source a, no longer joining mix vod") == 1; }));
  for (const auto& [mix, row] : inputs()) EXPECT_TRUE(row.empty()) << mix;
}

}  // namespace
}  // namespace audio_engine
