#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::demuxer {
namespace {

struct FileUpdate {
  std::uint64_t position_ms = 0;
  DemuxerState state = DemuxerState::Stopped;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

struct DemuxerTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "demuxer"}};
  // What the controller reported, in order; it reports from the runtime's workers.
  struct Reported {
    std::mutex mutex;
    std::vector<FileUpdate> updates;
  };
  std::shared_ptr<Reported> reported = std::make_shared<Reported>();
  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  std::unique_ptr<FileDemuxer> make(const std::string& uri, std::uint64_t duration_ms,
                                    bool looping) {
    auto demuxer = testing::make_file_demuxer(
        uri, duration_ms, looping, [sink = reported](std::uint64_t position_ms, DemuxerState state) {
          std::lock_guard lock(sink->mutex);
          sink->updates.push_back({position_ms, state});
        });
    demuxer->run_event_loop(runtime.executor());
    return demuxer;
  }

  // Collects FileUpdated events until `done` holds for them; false when it never did.
  template <class Done>
  bool collect_until(std::vector<FileUpdate>& updates, Done&& done) {
    return testing::poll_until([&] {
      {
        std::lock_guard lock(reported->mutex);
        for (auto& update : reported->updates) updates.push_back(update);
        reported->updates.clear();
      }
      return done(updates);
    });
  }

  // Waits until the player's state change in progress has completed.
  static void settle(const FileDemuxer& demuxer) {
    GstStateChangeReturn settled =
        gst_element_get_state(demuxer.pipeline().pipeline(), nullptr, nullptr, 20 * GST_SECOND);
    ASSERT_TRUE(settled == GST_STATE_CHANGE_SUCCESS || settled == GST_STATE_CHANGE_NO_PREROLL)
        << gst_element_state_change_return_get_name(settled);
  }
};

std::string positions(const std::vector<FileUpdate>& updates) {
  std::string text;
  for (const auto& u : updates) text += std::to_string(u.position_ms) + " ";
  return text;
}

using testing::clip_duration;
using testing::clip_uri;

TEST_F(DemuxerTest, ALoopingFileRestartsFromTheBeginning) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  testing::WorkerThreadLines lines;
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  ASSERT_TRUE(demuxer->play());
  // Whole seconds pass, the end is reached, and playback starts over while still playing.
  std::vector<FileUpdate> updates;
  ASSERT_TRUE(collect_until(updates, [](const auto& seen) {
    std::uint64_t highest = 0;
    for (const auto& u : seen) {
      if (highest >= 1000 && u.position_ms < highest) return true;
      highest = std::max(highest, u.position_ms);
    }
    return false;
  })) << "positions seen: " << positions(updates) << ", last read " << demuxer->position_ms();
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
  // The restart (Null, then Playing) blocks: it ran off the runtime's workers.
  auto restarts = lines.on_worker("Manually looping file demuxer");
  EXPECT_FALSE(restarts.empty());
  for (bool on_worker : restarts) EXPECT_FALSE(on_worker);
}

// Once a seek has begun its rounds, a looping player goes round by itself: each round follows
// the one before with no restart by the task, and a seek in the middle of a round is where the
// rounds go on from.
TEST_F(DemuxerTest, ALoopingFileGoesRoundWithoutARestartOnceSought) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  ASSERT_TRUE(demuxer->play());
  settle(*demuxer);
  ASSERT_TRUE(demuxer->seek(0));
  // The rounds begun where the task reads the positions going back to the start.
  int rounds = 0;
  std::uint64_t last = 0;
  auto count_rounds = [&] {
    const std::uint64_t now = demuxer->position_ms();
    if (now + 500 < last) ++rounds;
    last = now;
  };
  ASSERT_TRUE(testing::poll_until([&] {
    count_rounds();
    return rounds >= 1;
  })) << "last read " << demuxer->position_ms();
  // Sought into the second half of a round: the positions go on from there.
  ASSERT_TRUE(demuxer->seek(1200));
  ASSERT_TRUE(testing::poll_until([&] { return demuxer->position_ms() >= 1200; }));
  last = demuxer->position_ms();
  ASSERT_TRUE(testing::poll_until([&] {
    count_rounds();
    return rounds >= 3;
  })) << rounds << " rounds, last read " << demuxer->position_ms();
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
  int restarts = 0;
  for (const auto& r : capture.records()) restarts += r.message == "Manually looping file demuxer";
  EXPECT_EQ(restarts, 0);
}

TEST_F(DemuxerTest, AFileWithoutLoopingStopsAtItsEnd) {
  std::uint64_t duration = clip_duration();
  auto demuxer = make(clip_uri(), duration, /*looping=*/false);
  ASSERT_TRUE(demuxer->play());
  std::vector<FileUpdate> updates;
  ASSERT_TRUE(collect_until(updates, [](const auto& seen) {
    return !seen.empty() && seen.back().state == DemuxerState::Stopped;
  }));
  EXPECT_EQ(updates.back().state, DemuxerState::Stopped);
  EXPECT_EQ(updates.back().position_ms, duration);
  EXPECT_EQ(demuxer->state(), DemuxerState::Stopped);
  EXPECT_EQ(demuxer->position_ms(), duration);
}

TEST_F(DemuxerTest, AFileOfUnknownDurationPlaysOn) {
  auto demuxer = make(clip_uri(), /*duration_ms=*/0, /*looping=*/false);
  ASSERT_TRUE(demuxer->play());
  // To the clip's real end: a known-duration rule would have stopped it at once.
  std::vector<FileUpdate> updates;
  ASSERT_TRUE(collect_until(updates, [&](const auto&) { return demuxer->position_ms() >= 1900; }));
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
  EXPECT_GE(demuxer->position_ms(), 1000u);
  for (const auto& u : updates) EXPECT_NE(u.state, DemuxerState::Stopped);
}

TEST_F(DemuxerTest, VisibilityPausesAndResumes) {
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  // Each change completes before the next, as with a user showing and hiding a node.
  FileSourceSettings settings{};
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-1", true}, false));
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
  settle(*demuxer);
  ASSERT_TRUE(demuxer->update_node_visibility(settings, {"node-1", true}, true));
  settle(*demuxer);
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

// playbin3 can lose a start from Null (see testing::LostStarts): its sinks never preroll. The
// player is started again all the same, each way it starts from Null, and plays.
TEST_F(DemuxerTest, AStartThatThePlayerLosesIsMadeAgain) {
  struct Case {
    std::string name;
    // Plays the player, losing the start that the case is about.
    std::function<Result<void>(FileDemuxer&, std::unique_ptr<testing::LostStarts>&)> start;
  };
  auto lose_next = [](FileDemuxer&, std::unique_ptr<testing::LostStarts>& lost) {
    lost = std::make_unique<testing::LostStarts>();
  };
  const std::vector<Case> cases = {
      {"first play",
       [&](FileDemuxer& d, std::unique_ptr<testing::LostStarts>& lost) {
         lose_next(d, lost);
         return d.play();
       }},
      {"resume after a stop",
       [&](FileDemuxer& d, std::unique_ptr<testing::LostStarts>& lost) -> Result<void> {
         if (auto played = d.play(); !played) return played;
         settle(d);
         EXPECT_TRUE(testing::poll_until([&] { return d.position_ms() >= 300; }));
         if (auto stopped = d.stop(); !stopped) return stopped;
         lose_next(d, lost);
         return d.play();
       }},
  };
  for (const auto& c : cases) {
    auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/false);
    std::unique_ptr<testing::LostStarts> lost;
    ASSERT_TRUE(c.start(*demuxer, lost)) << c.name;
    settle(*demuxer);
    EXPECT_EQ(lost->lost(), 1) << c.name << ": no start was lost";
    const std::uint64_t from = demuxer->position_ms();
    EXPECT_TRUE(testing::poll_until([&] { return demuxer->position_ms() > from + 300; }))
        << c.name << ": stands at " << demuxer->position_ms();
    EXPECT_EQ(demuxer->state(), DemuxerState::Playing) << c.name;
  }
}

TEST_F(DemuxerTest, TheBackgroundTaskEndsWithThePlayer) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  ASSERT_TRUE(demuxer->play());
  // The player has started (a release during its type finding can hang inside playbin3) and
  // the task has stored a position.
  settle(*demuxer);
  ASSERT_TRUE(testing::poll_until([&] { return demuxer->position_ms() > 0; }));
  demuxer.reset();  // releases the player pipeline
  auto ended = [&] {
    int count = 0;
    for (const auto& r : capture.records()) {
      count += r.message == "FileDemuxer pipeline has been dropped, stopping event loop";
    }
    return count;
  };
  ASSERT_TRUE(testing::poll_until([&] { return ended() > 0; }));
  EXPECT_EQ(ended(), 1);
}

// A stopped player is at Null, where a seek fails: the resume prerolls it first, then seeks
// to where it stopped.
TEST_F(DemuxerTest, AStoppedFilePlaysAgainFromWhereItStopped) {
  auto demuxer = make(clip_uri(), clip_duration(), /*looping=*/true);
  ASSERT_TRUE(demuxer->play());
  ASSERT_TRUE(testing::poll_until([&] { return demuxer->position_ms() >= 500; }));
  ASSERT_TRUE(demuxer->stop());
  EXPECT_EQ(demuxer->state(), DemuxerState::Stopped);
  const std::uint64_t stopped_at = demuxer->position_ms();

  ASSERT_TRUE(demuxer->play());
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
  // The next position the task reads lies beyond the stop, not back at the start.
  ASSERT_TRUE(testing::poll_until([&] { return demuxer->position_ms() != stopped_at; }));
  EXPECT_GT(demuxer->position_ms(), stopped_at);
  // And again, straight after the stop.
  ASSERT_TRUE(demuxer->stop());
  ASSERT_TRUE(demuxer->play());
  EXPECT_EQ(demuxer->state(), DemuxerState::Playing);
}

// Commands queued from a runtime worker, as the media stream manager's step queues them, run one
// after another in the order queued, and none of their state changes runs on a worker.
TEST_F(DemuxerTest, QueuedCommandsRunInOrderOffTheWorkers) {
  testing::WorkerThreadLines lines;
  std::shared_ptr<FileDemuxer> demuxer = make(clip_uri(), clip_duration(), /*looping=*/false);
  using Command = FileDemuxer::Command;
  std::vector<Command> commands = {
      [](FileDemuxer& d) { return d.play(); },     [](FileDemuxer& d) { return d.seek(1000); },
      [](FileDemuxer& d) { return d.pause(); },    [](FileDemuxer& d) { return d.seek(500); },
      [](FileDemuxer& d) { return d.stop(); },     [](FileDemuxer& d) { return d.play(); },
      [](FileDemuxer& d) { return d.seek(1200); }, [](FileDemuxer& d) { return d.pause(); },
  };
  auto queue_all = [](std::shared_ptr<FileDemuxer> target,
                      std::vector<Command> queued) -> boost::asio::awaitable<std::vector<Result<void>>> {
    // Every command is queued before the first is awaited.
    std::vector<boost::asio::awaitable<Result<void>>> pending;
    for (auto& command : queued) pending.push_back(FileDemuxer::queue(target, std::move(command)));
    std::vector<Result<void>> results;
    for (auto& task : pending) results.push_back(co_await std::move(task));
    co_return results;
  };
  auto results = runtime.block_on(queue_all(demuxer, std::move(commands)));
  ASSERT_EQ(results.size(), 8u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i]) << "command " << i << ": " << results[i].error().to_string();
  }
  EXPECT_EQ(demuxer->state(), DemuxerState::Paused);

  // The commands' own reports, in the order queued (the background task's reports between them
  // are left out).
  std::vector<std::pair<std::uint64_t, DemuxerState>> expected = {
      {1000, DemuxerState::Playing}, {500, DemuxerState::Paused}, {0, DemuxerState::Stopped},
      {1200, DemuxerState::Playing}};
  std::vector<FileUpdate> updates;
  ASSERT_TRUE(collect_until(updates, [&](const auto& seen) {
    std::size_t next = 0;
    for (const auto& u : seen) {
      if (next < expected.size() && u.position_ms == expected[next].first && u.state == expected[next].second) ++next;
    }
    return next == expected.size();
  })) << "positions seen: " << positions(updates);
  EXPECT_EQ(lines.state_changes_on_worker(), std::vector<std::string>{});
}

// The media tests' check itself: a state change made on a runtime worker is recorded, one handed
// to GStreamer's call-async thread is not.
TEST_F(DemuxerTest, StateChangesOnAWorkerAreRecorded) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "worker-check"});
  ASSERT_TRUE(pipeline);
  gst_bin_add(GST_BIN(pipeline->pipeline()), gst_element_factory_make("fakesink", nullptr));
  auto on_worker = [](pipeline::GstreamerPipeline target, GstState state) -> boost::asio::awaitable<Result<void>> {
    co_return target.set_state(state);
  };
  {
    testing::WorkerThreadLines lines;
    ASSERT_TRUE(runtime.block_on(on_worker(*pipeline, GST_STATE_READY)));
    auto changes = lines.state_changes_on_worker();
    EXPECT_NE(std::find(changes.begin(), changes.end(), "worker-check: NULL->READY"), changes.end())
        << ::testing::PrintToString(changes);
  }
  testing::WorkerThreadLines lines;
  ASSERT_TRUE(runtime.block_on(change_state(*pipeline, GST_STATE_NULL)));
  EXPECT_EQ(lines.state_changes_on_worker(), std::vector<std::string>{});
}

}  // namespace
}  // namespace shared_lib::gst::demuxer
