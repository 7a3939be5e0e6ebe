/*
 * Drives the pipeline monitor by hand: tests register real pipelines under source ids, call its
 * tick and stop hooks, and check the broadcast, the UI event bodies, the log and the table of
 * watched pipelines. The state sits behind an asynchronous lock, so tests reach it through the
 * runtime. One fixture uses a state with just the table; the other adds a file player, which scene
 * and node events must pause and play.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"
#include "test_support.hpp"

namespace shared_lib::media_stream {
namespace testing = gst::testing;
using gst::pipeline::GstreamerPipeline;
using gst::ElementRef;
namespace ie = events::internal_events;
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// The smallest state the monitor can be instantiated with here: just the table of watched
// pipelines.
struct RecorderState {
  MonitoredPipelines monitored_pipelines;
};
using Lock = platform::runtime::RwLock<RecorderState>;
using gst::demuxer::DemuxerState;

// Member order matters. The emitter's initialiser uses `app`, and its listener writes to `sent`
// under `sent_mutex`, so all three have to be constructed before it.
struct MonitorTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "monitor"}};
  std::shared_ptr<studio::InProcessEventSink> app = std::make_shared<studio::InProcessEventSink>();
  std::mutex sent_mutex;
  std::vector<std::string> sent;  // "internal-media-stream-events" bodies
  std::shared_ptr<ie::MediaStreamEmitter> emitter = [this] {
    app->listen(std::string(ie::kAppEventName), [this](std::string_view body) {
      std::lock_guard lock(sent_mutex);
      sent.emplace_back(body);
    });
    return std::make_shared<ie::MediaStreamEmitter>(app);
  }();
  std::shared_ptr<Lock> state = std::make_shared<Lock>();
  PipelineMonitor<RecorderState> monitor{"RecorderPipelineMonitor", MonitorKind::Recorder, emitter};

  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  // Builds the pipeline but does not start it, so a test can register it before the first message
  // is posted.
  GstreamerPipeline launch(const std::string& name, const std::string& description) {
    auto made = GstreamerPipeline::create({.name = name, .use_shared_clock = true});
    EXPECT_TRUE(made);
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), FALSE, nullptr);
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    return *made;
  }
  void add(const GstreamerPipeline& pipeline, const std::string& source_id) {
    // The write guard lasts until this helper returns, so the lock is free again by the time a
    // tick runs.
    auto guard = runtime.block_on(state->write());
    ASSERT_TRUE(PipelineMonitor<RecorderState>::add(*guard, pipeline, source_id));
  }
  void tick() {
    ASSERT_TRUE(runtime.block_on(monitor.post_tick(std::chrono::milliseconds(8), state)));
  }
  // The read guard is a temporary that lives to the end of the expression, long enough to cover
  // the call to size().
  std::size_t entries() { return runtime.block_on(state->read())->monitored_pipelines.size(); }
  // Asks the level element itself, so the tests see what the monitor did to the pipeline and not
  // what its table says.
  static bool posts_messages(GstElement* pipeline) {
    ElementRef level = gst::pipeline::find_level_element(pipeline);
    gboolean posting = FALSE;
    g_object_get(level.get(), "post-messages", &posting, nullptr);
    return posting;
  }
};

// The level element starts with its messages switched off, so no level can arrive unless
// registering the pipeline switches them on. Three registrations with two distinct ids must still
// make one table entry, and one message must reach both sources.
TEST_F(MonitorTest, LevelMessagesBecomeAudioLevelEventsForEverySource) {
  auto receiver = emitter->subscribe();
  auto pipeline = launch("levels", "audiotestsrc is-live=true ! level name=level0 post-messages=false "
                                   "interval=50000000 ! fakesink");
  add(pipeline, "mic-a");
  add(pipeline, "mic-b");
  add(pipeline, "mic-a");
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(posts_messages(pipeline.pipeline()));
  ASSERT_TRUE(pipeline.set_state(GST_STATE_PLAYING));

  std::set<std::string> level_sources;
  ASSERT_TRUE(testing::poll_until([&] {
    tick();
    // The body is empty on purpose: draining keeps the subscriber from lagging, while the check
    // itself uses the UI bodies.
    while (auto event = receiver.try_receive()) {
    }
    // Taken after the tick, never around it: the listener needs the same mutex while the tick
    // sends, and the tick is waited for, so holding it would block both.
    std::lock_guard lock(sent_mutex);
    // Goes over all bodies from the start on every poll; collecting the ids in a set makes the
    // repeats harmless.
    for (const auto& body : sent) {
      auto read = ie::read_app_event(body);
      EXPECT_TRUE(read) << body;
      if (!read) continue;
      if (auto* level = std::get_if<ie::AudioLevel>(&*read)) {
        level_sources.insert(level->source_id);
        EXPECT_EQ(level->rms.size(), 1u);  // one value per channel: mono
      }
    }
    return level_sources.size() == 2;
  }));
  EXPECT_EQ(level_sources, (std::set<std::string>{"mic-a", "mic-b"}));
  std::lock_guard lock(sent_mutex);
  EXPECT_FALSE(sent.empty());
}

TEST_F(MonitorTest, ErrorsReachTheSourcesAndGonePipelinesLeaveTheTable) {
  // Lets debug lines through, so the capture can count the monitor's clean-up messages.
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  auto receiver = emitter->subscribe();
  {
    // The inner scope ends this handle's life before the second tick. The first tick is inside it,
    // because the error has to be read from the bus while the pipeline still exists.
    auto pipeline = launch("broken", "filesrc location=/nonexistent/file ! fakesink");
    add(pipeline, "file-1");
    (void)pipeline.set_state(GST_STATE_PLAYING);
    tick();
  }
  bool error_seen = false;
  while (auto event = receiver.try_receive()) {
    if (auto* error = std::get_if<ie::PipelineErrorEvent>(&*event)) {
      error_seen = true;
      EXPECT_EQ(error->pipeline.name(), "broken");
      EXPECT_EQ(error->source_ids, std::set<std::string>{"file-1"});
    }
  }
  EXPECT_TRUE(error_seen);
  // Discards the first tick's lines, so the counts below belong to the clean-up alone.
  capture.clear();
  tick();  // the pipeline is gone: its entry goes
  EXPECT_EQ(entries(), 0u);
  int dropping = 0, deactivating = 0;
  for (const auto& r : capture.records()) {
    dropping += r.message == "Dropping pipeline monitor resources for broken";
    deactivating += r.message.rfind("Deactivating level element", 0) == 0;
  }
  EXPECT_EQ(dropping, 1);
  EXPECT_EQ(deactivating, 0);
}

TEST_F(MonitorTest, StopSwitchesLevelMessagesOffAndEmptiesTheTable) {
  auto pipeline = launch("stopping", "audiotestsrc ! level ! fakesink");
  add(pipeline, "mic");
  EXPECT_TRUE(posts_messages(pipeline.pipeline()));
  // The pipeline is still alive at this point, so stopping has to change the element itself and
  // not merely forget the entry.
  ASSERT_TRUE(runtime.block_on(monitor.on_tick_stop(state)));
  EXPECT_EQ(entries(), 0u);
  EXPECT_FALSE(posts_messages(pipeline.pipeline()));
}

TEST_F(MonitorTest, APipelineRebuiltUnderItsNameIsWatchedAgain) {
  auto receiver = emitter->subscribe();
  // Optional so that the test can destroy the first pipeline at a chosen moment, between creating
  // its namesake and registering it.
  std::optional<GstreamerPipeline> first = launch("rebuilt", "audiotestsrc ! fakesink");
  add(*first, "source-1");
  // Created while the first still exists: the two share a name but are certainly different
  // objects.
  auto second = launch("rebuilt", "filesrc location=/nonexistent/file ! fakesink");
  first.reset();
  add(second, "source-2");  // replaces the dead entry instead of joining it
  (void)second.set_state(GST_STATE_PLAYING);
  tick();
  EXPECT_EQ(entries(), 1u);
  bool error_seen = false;
  while (auto event = receiver.try_receive()) {
    if (auto* error = std::get_if<ie::PipelineErrorEvent>(&*event)) {
      error_seen = true;
      // Must include the new source, which shows that the error came through the replaced entry
      // and that the new pipeline's bus is being watched.
      EXPECT_TRUE(error->source_ids.count("source-2"));
    }
  }
  EXPECT_TRUE(error_seen);
}

// A hook's task starts after the call that made it has returned; the loop may have dropped
// the monitor by then.
TEST_F(MonitorTest, AHookTaskOutlivesTheMonitorThatMadeIt) {
  auto pipeline = launch("outlived", "audiotestsrc ! level ! fakesink");
  add(pipeline, "mic");
  auto doomed = std::make_unique<PipelineMonitor<RecorderState>>("RecorderPipelineMonitor",
                                                                  MonitorKind::Recorder, emitter);
  // Both tasks are created while the monitor exists but run after it is destroyed, so they must
  // own whatever they use and not reach back into the monitor.
  auto polled = doomed->post_tick(std::chrono::milliseconds(8), state);
  auto stopped = doomed->on_tick_stop(state);
  doomed.reset();
  ASSERT_TRUE(runtime.block_on(std::move(polled)));
  ASSERT_TRUE(runtime.block_on(std::move(stopped)));
  // The table is empty because the stop task did its work, not merely because it returned without
  // an error.
  EXPECT_EQ(entries(), 0u);
}

// The media-stream manager's loop state, reduced to one file source "file-1".
struct StreamState {
  MonitoredPipelines monitored_pipelines;
  std::shared_ptr<gst::demuxer::FileDemuxer> controller;
};
// Gives the same answer for every stream key, so playback updates can be attributed to "file-1"
// without any real tracks in the state.
std::set<std::string> track_source_ids(const StreamState&, const MediaStreamKey&) {
  return {"file-1"};
}
// Any id other than "file-1" has no player and gives null; "file-1" gives null too once the
// controller has been reset.
std::shared_ptr<gst::demuxer::FileDemuxer> playback_controller_for(StreamState& state,
                                                              const std::string& source_id) {
  return source_id == "file-1" ? state.controller : nullptr;
}

// Like MonitorTest, but with the MediaStream kind of monitor and a state that holds a player,
// which is why its teardown has more to do.
struct MediaMonitorTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "media"}};
  std::shared_ptr<studio::InProcessEventSink> app = std::make_shared<studio::InProcessEventSink>();
  std::mutex sent_mutex;
  std::vector<std::string> sent;  // "internal-media-stream-events" bodies
  std::shared_ptr<ie::MediaStreamEmitter> emitter = [this] {
    app->listen(std::string(ie::kAppEventName), [this](std::string_view body) {
      std::lock_guard lock(sent_mutex);
      sent.emplace_back(body);
    });
    return std::make_shared<ie::MediaStreamEmitter>(app);
  }();
  std::shared_ptr<platform::runtime::RwLock<StreamState>> state =
      std::make_shared<platform::runtime::RwLock<StreamState>>();
  PipelineMonitor<StreamState> monitor{"MediaStreamPipelineMonitor", MonitorKind::MediaStream,
                                       emitter};

  void SetUp() override { runtime.start(); }
  // As the program's teardown: the player is dropped, and every job handed to GStreamer's threads
  // has answered before the runtime whose tasks those answers resume goes.
  void TearDown() override {
    runtime.block_on(state->write())->controller.reset();
    runtime.stop();
    EXPECT_TRUE(gst::wait_for_background_work(std::chrono::seconds(20)));
  }
  void tick() {
    ASSERT_TRUE(runtime.block_on(monitor.post_tick(std::chrono::milliseconds(8), state)));
  }
  bool playback_update_sent() {
    std::lock_guard lock(sent_mutex);
    for (const auto& event : sent) {
      auto read = ie::read_app_event(event);
      if (!read) continue;
      const auto* update = std::get_if<ie::FileSourcePlaybackUpdateEvent>(&*read);
      // The set must be exactly {"file-1"}; an update with no ids or extra ones does not count.
      if (update && update->source_ids == std::set<std::string>{"file-1"}) return true;
    }
    return false;
  }
};

// Showing and hiding a file source's node plays and pauses its player. Those state changes
// block, so they run off the runtime's workers; the playback updates reach the web views.
TEST_F(MediaMonitorTest, VisibilityChangesDriveTheFileControllerOffTheWorkers) {
  platform::log::ScopedFilter log_filter("debug");
  // Records which thread logged each line, which is how the test tells worker threads from others.
  testing::WorkerThreadLines lines;
  std::shared_ptr<gst::demuxer::FileDemuxer> controller = testing::make_file_demuxer(
      testing::clip_uri(), testing::clip_duration(), /*looping=*/true,
      [emitter = emitter](std::uint64_t position_ms, DemuxerState state) {
        // Names no source itself. The id that `playback_update_sent` looks for is supplied on the
        // way to the UI, where `track_source_ids` answers "file-1".
        ie::send(*emitter, ie::InternalFileUpdateEvent{{}, position_ms, state});
      });
  controller->run_event_loop(runtime.executor());
  // The state shares the player with the test. The local pointer goes when the test body ends,
  // before TearDown resets this one.
  runtime.block_on(state->write())->controller = controller;

  studio::source::FileSource file_data;
  file_data.id = "file-1";
  studio::graph::SourceNode file{.node = {}, .source = {studio::source::SourceVariant(file_data)}, .rect = {}};
  file.node.id = "node-1";
  file.node.active = true;
  file.node.source_id = "file-1";
  // Two decoys with the player's id: a file node that is not active, and an active node whose
  // source is text. Treating either as a visible file would start the player, so it has to be
  // still paused after the tick.
  auto inactive = file;
  inactive.node.active = false;
  studio::source::TextSource text_data;
  text_data.id = "file-1";
  auto text = file;
  text.source = studio::source::Source{studio::source::SourceVariant(text_data)};
  ie::send(*emitter, ie::SceneChangedEvent{.deactivated = {}, .activated = {inactive, text}});
  tick();
  EXPECT_EQ(controller->state(), DemuxerState::Paused);

  ie::send(*emitter, ie::NodeActivationEvent{file.node, file.source});
  tick();
  EXPECT_EQ(controller->state(), DemuxerState::Playing);
  // Each state change the controller makes (a start from Null prerolls first) is off the workers.
  auto off_the_workers = [&](const std::string& line) {
    const std::vector<bool> seen = lines.on_worker(line);
    // The line must have been logged at least once; without that check, a state change that never
    // happened would pass as one made off the workers.
    return !seen.empty() && std::find(seen.begin(), seen.end(), true) == seen.end();
  };
  EXPECT_TRUE(off_the_workers("Setting GstreamerPipeline MediaStream::test state to Playing"));
  ASSERT_TRUE(testing::poll_until([&] {
    tick();
    return playback_update_sent() && controller->position_ms() > 0;  // playing for real
  }));

  // The node is still marked active in this copy; being in the deactivated list is what has to
  // pause the player.
  ie::send(*emitter, ie::SceneChangedEvent{.deactivated = {file}, .activated = {}});
  tick();
  EXPECT_EQ(controller->state(), DemuxerState::Paused);
  EXPECT_TRUE(off_the_workers("Setting GstreamerPipeline MediaStream::test state to Paused"));
}

}  // namespace
}  // namespace shared_lib::media_stream
