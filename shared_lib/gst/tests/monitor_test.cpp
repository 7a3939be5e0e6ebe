#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::pipeline {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

struct RecorderState {
  MonitoredPipelines monitored_pipelines;
};
using Lock = platform::runtime::RwLock<RecorderState>;

struct MonitorTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "monitor"}};
  std::mutex sent_mutex;
  std::vector<events::AppMediaStreamEvent> sent;
  std::shared_ptr<events::MediaStreamEmitter> emitter = std::make_shared<events::MediaStreamEmitter>(
      [this](const events::AppMediaStreamEvent& event) -> Result<void> {
        std::lock_guard lock(sent_mutex);
        sent.push_back(event);
        return {};
      });
  std::shared_ptr<Lock> state = std::make_shared<Lock>();
  PipelineMonitor<RecorderState> monitor{"RecorderPipelineMonitor", MonitorKind::Recorder, emitter};

  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  GstreamerPipeline launch(const std::string& name, const std::string& description) {
    auto made = GstreamerPipeline::create({.name = name, .use_shared_clock = true});
    EXPECT_TRUE(made);
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), FALSE, nullptr);
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    return *made;
  }
  void add(const GstreamerPipeline& pipeline, const std::string& source_id) {
    auto guard = runtime.block_on(state->write());
    ASSERT_TRUE(PipelineMonitor<RecorderState>::add(*guard, pipeline, source_id));
  }
  void tick() {
    ASSERT_TRUE(runtime.block_on(monitor.post_tick(std::chrono::milliseconds(8), state)));
  }
  std::size_t entries() { return runtime.block_on(state->read())->monitored_pipelines.size(); }
  static bool posts_messages(GstElement* pipeline) {
    ElementRef level = find_level_element(pipeline);
    gboolean posting = FALSE;
    g_object_get(level.get(), "post-messages", &posting, nullptr);
    return posting;
  }
};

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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tick();

  std::set<std::string> level_sources;
  while (auto event = receiver.try_receive()) {
    if (auto* level = std::get_if<events::AudioLevelEvent>(&*event)) {
      level_sources.insert(level->source_id);
      EXPECT_EQ(level->levels.rms.size(), 1u);  // one value per channel: mono
    }
  }
  EXPECT_EQ(level_sources, (std::set<std::string>{"mic-a", "mic-b"}));
  std::lock_guard lock(sent_mutex);
  EXPECT_FALSE(sent.empty());
}

TEST_F(MonitorTest, ErrorsReachTheSourcesAndGonePipelinesLeaveTheTable) {
  platform::log::set_filter("debug");
  platform::log::ScopedCapture capture;
  auto receiver = emitter->subscribe();
  {
    auto pipeline = launch("broken", "filesrc location=/nonexistent/file ! fakesink");
    add(pipeline, "file-1");
    (void)pipeline.set_state(GST_STATE_PLAYING);
    tick();
  }
  bool error_seen = false;
  while (auto event = receiver.try_receive()) {
    if (auto* error = std::get_if<events::PipelineErrorEvent>(&*event)) {
      error_seen = true;
      EXPECT_EQ(error->pipeline, "broken");
      EXPECT_EQ(error->source_ids, std::set<std::string>{"file-1"});
    }
  }
  EXPECT_TRUE(error_seen);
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
  ASSERT_TRUE(runtime.block_on(monitor.on_tick_stop(state)));
  EXPECT_EQ(entries(), 0u);
  EXPECT_FALSE(posts_messages(pipeline.pipeline()));
}

TEST_F(MonitorTest, APipelineRebuiltUnderItsNameIsWatchedAgain) {
  auto receiver = emitter->subscribe();
  std::optional<GstreamerPipeline> first = launch("rebuilt", "audiotestsrc ! fakesink");
  add(*first, "source-1");
  auto second = launch("rebuilt", "filesrc location=/nonexistent/file ! fakesink");
  first.reset();
  add(second, "source-2");  // replaces the dead entry instead of joining it
  (void)second.set_state(GST_STATE_PLAYING);
  tick();
  EXPECT_EQ(entries(), 1u);
  bool error_seen = false;
  while (auto event = receiver.try_receive()) {
    if (auto* error = std::get_if<events::PipelineErrorEvent>(&*event)) {
      error_seen = true;
      EXPECT_TRUE(error->source_ids.count("source-2"));
    }
  }
  EXPECT_TRUE(error_seen);
}

TEST(FindLevelElement, OnlyTheFirstMatchOneBinDeep) {
  auto make = [](const char* factory, const char* name) {
    return gst_element_factory_make(factory, name);
  };
  GstElement* pipeline = gst_pipeline_new("search");
  GstElement* outer = gst_bin_new("outer");
  GstElement* inner = gst_bin_new("inner");
  gst_bin_add(GST_BIN(inner), make("level", "level_deep"));
  gst_bin_add(GST_BIN(outer), inner);
  gst_bin_add_many(GST_BIN(pipeline), outer, make("identity", "leve"), nullptr);
  EXPECT_FALSE(find_level_element(pipeline));  // too deep, or too short a name

  gst_bin_add(GST_BIN(outer), make("level", "level"));
  ElementRef found = find_level_element(pipeline);
  ASSERT_TRUE(found);
  EXPECT_EQ(object_name(found.get()), "level");
  found.reset();
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace shared_lib::gst::pipeline
