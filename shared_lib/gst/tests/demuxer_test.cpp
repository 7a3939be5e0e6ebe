#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::demuxer {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

struct DemuxerTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "demuxer"}};
  std::shared_ptr<events::MediaStreamEmitter> emitter =
      std::make_shared<events::MediaStreamEmitter>(nullptr);
  platform::runtime::BroadcastReceiver<events::InternalMediaStreamEvent> receiver =
      emitter->subscribe();
  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  // A playbin3 playing `uri` into fake sinks, in real time.
  std::unique_ptr<FileDemuxer> make(const std::string& uri, std::uint64_t duration_ms,
                                    bool looping) {
    auto pipeline = pipeline::GstreamerPipeline::create(
        {.name = "MediaStream::test", .use_shared_clock = true});
    EXPECT_TRUE(pipeline);
    GstElement* player = gst_element_factory_make("playbin3", "player");
    auto sink = [] {
      GstElement* fake = gst_element_factory_make("fakesink", nullptr);
      g_object_set(fake, "sync", TRUE, nullptr);
      return fake;
    };
    g_object_set(player, "video-sink", sink(), "audio-sink", sink(), nullptr);
    gst_bin_add(GST_BIN(pipeline->pipeline()), player);
    auto demuxer = std::make_unique<FileDemuxer>(FileDemuxer::Options{
        .key = {},
        .name = "file",
        .uri = uri,
        .audio = nullptr,
        .video = nullptr,
        .state = DemuxerState::Paused,
        .duration_ms = duration_ms,
        .looping = looping,
        .visible_nodes = {},
        .pipeline = *pipeline,
        .player = ElementRef::share(player),
        .emitter = emitter});
    demuxer->run_event_loop(runtime.executor());
    return demuxer;
  }

  // Collects FileUpdated events until `done` holds for them (or 20 s pass: a slow build
  // plays slower than real time).
  template <class Done>
  std::vector<events::InternalFileUpdateEvent> collect_until(Done&& done) {
    std::vector<events::InternalFileUpdateEvent> updates;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done(updates) && std::chrono::steady_clock::now() < until) {
      while (auto event = receiver.try_receive()) {
        if (auto* update = std::get_if<events::InternalFileUpdateEvent>(&*event)) {
          updates.push_back(*update);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return updates;
  }
};

std::string clip_uri() {
  static const std::string uri = [] {
    auto path = testing::make_mp4("loop.mp4", 2);
    return *utils::file_uri(path.string());
  }();
  return uri;
}

std::uint64_t clip_duration() {
  auto probe = utils::file_probe::create();
  return (*probe)->probe(clip_uri())->duration;
}

TEST_F(DemuxerTest, ALoopingFileRestartsFromTheBeginning) {
  platform::log::set_filter("debug");
  platform::log::ScopedCapture capture;
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  ASSERT_TRUE(demuxer->play());
  // Whole seconds pass, the end is reached, and playback starts over while still playing.
  auto updates = collect_until([](const auto& seen) {
    std::uint64_t highest = 0;
    for (const auto& u : seen) {
      if (highest >= 1000 && u.position_ms < highest) return true;
      highest = std::max(highest, u.position_ms);
    }
    return false;
  });
  bool saw_second = false, restarted = false;
  std::uint64_t highest = 0;
  for (const auto& u : updates) {
    EXPECT_EQ(u.state, DemuxerState::Playing);
    if (u.position_ms >= 1000) saw_second = true;
    if (highest >= 1000 && u.position_ms < highest) restarted = true;
    highest = std::max(highest, u.position_ms);
  }
  EXPECT_TRUE(saw_second);
  EXPECT_TRUE(restarted);
  int loops = 0;
  for (const auto& r : capture.records()) loops += r.message == "Manually looping file demuxer";
  EXPECT_GE(loops, 1);
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
}

TEST_F(DemuxerTest, AFileWithoutLoopingStopsAtItsEnd) {
  std::uint64_t duration = clip_duration();
  auto demuxer = make(clip_uri(), duration, /*looping=*/false);
  ASSERT_TRUE(demuxer->play());
  auto updates = collect_until([](const auto& seen) {
    return !seen.empty() && seen.back().state == DemuxerState::Stopped;
  });
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().state, DemuxerState::Stopped);
  EXPECT_EQ(updates.back().position_ms, duration);
  EXPECT_EQ(demuxer->state(), DemuxerState::Stopped);
  EXPECT_EQ(demuxer->position_ms(), duration);
}

TEST_F(DemuxerTest, AFileOfUnknownDurationPlaysOn) {
  auto demuxer = make(clip_uri(), /*duration_ms=*/0, /*looping=*/false);
  ASSERT_TRUE(demuxer->play());
  // To the clip's real end: a known-duration rule would have stopped it at once.
  auto updates = collect_until([&](const auto&) { return demuxer->position_ms() >= 1900; });
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
  EXPECT_GE(demuxer->position_ms(), 1000u);
  for (const auto& u : updates) EXPECT_NE(u.state, DemuxerState::Stopped);
}

TEST_F(DemuxerTest, VisibilityPausesAndResumes) {
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  // Each change completes before the next, as with a user showing and hiding a node.
  auto settle = [&] {
    gst_element_get_state(demuxer->pipeline().pipeline(), nullptr, nullptr, 5 * GST_SECOND);
  };
  FileSourceSettings settings{};
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-1", true}, false));
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
  settle();
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-1", true}, true));
  settle();
  EXPECT_EQ(demuxer->state(), DemuxerState::Paused);
  // Hiding again while paused changes nothing.
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-1", true}, true));
  EXPECT_EQ(demuxer->state(), DemuxerState::Paused);
  // An inactive node counts as hidden.
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-2", false}, false));
  EXPECT_EQ(demuxer->state(), DemuxerState::Paused);
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-2", true}, false));
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
}

TEST_F(DemuxerTest, TheBackgroundTaskEndsWithThePlayer) {
  platform::log::set_filter("debug");
  platform::log::ScopedCapture capture;
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  ASSERT_TRUE(demuxer->play());
  std::this_thread::sleep_for(300ms);
  demuxer.reset();  // releases the player pipeline
  std::this_thread::sleep_for(600ms);
  int ended = 0;
  for (const auto& r : capture.records()) {
    ended += r.message == "FileDemuxer pipeline has been dropped, stopping event loop";
  }
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace shared_lib::gst::demuxer
