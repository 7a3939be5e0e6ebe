#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::pipeline {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

int count(platform::log::ScopedCapture& capture, std::string_view prefix) {
  int n = 0;
  for (const auto& r : capture.records()) n += r.message.rfind(prefix, 0) == 0;
  return n;
}

TEST(GstreamerPipeline, NamesAreFilteredOneUnderscorePerCharacter) {
  struct Case {
    const char* asked;
    const char* expected;
  };
  const Case cases[] = {
      {"Studio camera (2)", "Studio_camera__2_"},
      {"audio_bridge::a-b/c:9", "audio_bridge::a-b/c:9"},
      {"caf\xC3\xA9", "caf_"},
      {"x\xE6\x97\xA5\xE6\x9C\xAC.y", "x___y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto pipeline = GstreamerPipeline::create({.name = c.asked});
    ASSERT_TRUE(pipeline) << c.asked;
    EXPECT_EQ(pipeline->name(), c.expected);
    EXPECT_EQ(object_name(pipeline->pipeline()), pipeline->name());
  }
  auto unnamed = GstreamerPipeline::create({});
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->name().empty());
  EXPECT_EQ(object_name(unnamed->pipeline()), unnamed->name());
}

TEST(GstreamerPipeline, SharedClockBaseTimeAndStartTime) {
  auto shared = GstreamerPipeline::create(
      {.name = "shared", .use_shared_clock = true, .disable_start_time = true});
  ASSERT_TRUE(shared);
  GstClock* clock = gst_element_get_clock(shared->pipeline());
  GstClock* system = gst_system_clock_obtain();
  EXPECT_EQ(clock, system);
  EXPECT_EQ(gst_element_get_base_time(shared->pipeline()), 0u);
  EXPECT_EQ(gst_element_get_start_time(shared->pipeline()), GST_CLOCK_TIME_NONE);
  gst_object_unref(clock);
  gst_object_unref(system);

  auto plain = GstreamerPipeline::create({.name = "plain"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(gst_element_get_clock(plain->pipeline()), nullptr);
  EXPECT_EQ(gst_element_get_start_time(plain->pipeline()), 0u);
}

TEST(GstreamerPipeline, StateChangesAreLoggedAndTheLastHolderSetsNull) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  std::optional<WeakGstreamerPipeline> weak;
  // GStreamer's own work can hold the element past its last handle (a state change finishing
  // on its call-async thread); this reference stands for it.
  GstElement* still_held = nullptr;
  {
    auto made = GstreamerPipeline::create({.name = "lifecycle"});
    ASSERT_TRUE(made);
    still_held = GST_ELEMENT(gst_object_ref(made->pipeline()));
    GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(made->pipeline()), src, sink, nullptr);
    gst_element_link(src, sink);
    ASSERT_TRUE(made->set_state(GST_STATE_PLAYING));  // asynchronous: succeeds at once
    EXPECT_EQ(count(capture, "Setting GstreamerPipeline lifecycle state to Playing"), 1);
    EXPECT_EQ(count(capture, "GstreamerPipeline lifecycle state set to Playing"), 1);
    weak = made->downgrade();
    capture.clear();
    ASSERT_TRUE(weak->set_state(GST_STATE_PAUSED));
    EXPECT_TRUE(capture.records().empty());  // the weak handle logs nothing

    GstreamerPipeline copy = *made;
    EXPECT_EQ(copy.use_count(), 2);
  }
  EXPECT_EQ(count(capture, "Dropped GstreamerPipeline lifecycle"), 1);
  EXPECT_EQ(count(capture, "GstreamerPipeline lifecycle state set to Null"), 1);

  auto gone = weak->upgrade();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().inner().error_code, errors::ErrorCode::NotFound);
  EXPECT_EQ(gone.error().inner().message,
            "Weak pipeline with name 'lifecycle' not found or has been dropped");
  EXPECT_EQ(gone.error().inner().id, std::optional<std::string>("lifecycle"));
  // Nor can the weak handle start the dropped pipeline again.
  EXPECT_FALSE(weak->set_state(GST_STATE_PLAYING));
  EXPECT_FALSE(WeakGstreamerPipeline(*weak).try_upgrade());
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(still_held, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  gst_object_unref(still_held);
}

TEST(GstreamerPipeline, LastReleaseOnItsOwnStreamingThreadIsHandedOver) {
  auto made = GstreamerPipeline::create({.name = "self-release"});
  ASSERT_TRUE(made);
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(
      "videotestsrc is-live=true ! fakesink name=sink signal-handoffs=true", FALSE, &error);
  ASSERT_EQ(error, nullptr);
  gst_bin_add(GST_BIN(made->pipeline()), bin);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");

  // `released` is set once the handle is gone, so that the test thread sees the whole reset
  // (the optional's own flag included) before the holder goes.
  struct Holder {
    std::optional<GstreamerPipeline> handle;
    std::atomic<bool> taken{false};
    std::atomic<bool> released{false};
  } holder{*made, {}, {}};
  g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                     auto* h = static_cast<Holder*>(data);
                     if (h->taken.exchange(true)) return;
                     h->handle.reset();  // the last handle
                     h->released.store(true);
                   }),
                   &holder);
  gst_object_unref(sink);
  WeakGstreamerPipeline weak = made->downgrade();
  ASSERT_TRUE(made->set_state(GST_STATE_PLAYING));
  made = errors::ApplicationError::generic(errors::ErrorCode::Error, "handed to the sink");

  // The streaming thread must not deadlock joining itself: the pipeline reaches Null and goes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!holder.released || weak.try_upgrade()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(holder.released);
  EXPECT_FALSE(weak.try_upgrade());
}

// Setting a playing pipeline to Null waits for its streaming threads: on a runtime worker that
// would stall every task queued behind it.
TEST(GstreamerPipeline, TheLastHandleDroppedOnARuntimeWorkerIsReleasedElsewhere) {
  platform::log::ScopedFilter log_filter("debug");
  testing::WorkerThreadLines lines;
  platform::runtime::Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "release"}};
  runtime.start();
  auto made = GstreamerPipeline::create({.name = "worker-release"});
  ASSERT_TRUE(made);
  GstElement* bin = gst_parse_bin_from_description("videotestsrc is-live=true ! fakesink", FALSE,
                                                   nullptr);
  gst_bin_add(GST_BIN(made->pipeline()), bin);
  ASSERT_TRUE(made->set_state(GST_STATE_PLAYING));
  WeakGstreamerPipeline weak = made->downgrade();

  runtime.block_on([](GstreamerPipeline last) -> boost::asio::awaitable<void> {
    { GstreamerPipeline dropped = std::move(last); }
    co_return;
  }(std::move(*made)));
  made = errors::ApplicationError::generic(errors::ErrorCode::Error, "dropped on the worker");

  // Gone for the weak handle at once; released on another thread.
  EXPECT_FALSE(weak.try_upgrade());
  ASSERT_TRUE(
      testing::poll_until([&] { return !lines.on_worker("Dropped GstreamerPipeline worker-release").empty(); }));
  EXPECT_EQ(lines.on_worker("Handing the release of GstreamerPipeline worker-release"),
            std::vector<bool>{true});
  EXPECT_EQ(lines.on_worker("Dropped GstreamerPipeline worker-release"), std::vector<bool>{false});
  runtime.stop();
}

// The program's teardown waits for the releases handed over: once the wait returns, each has
// written its last line and its pipeline is gone, so none logs after the logger is shut down.
TEST(GstreamerPipeline, ATeardownWaitsForTheReleasesHandedOver) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  platform::runtime::Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "teardown"}};
  runtime.start();
  // Each pipeline's streaming thread is busy in "identity" for 300 ms at a time, so the Null
  // state of its release waits that long.
  std::vector<GstreamerPipeline> pipelines;
  std::vector<WeakGstreamerPipeline> weak;
  for (const char* name : {"teardown-1", "teardown-2", "teardown-3"}) {
    auto made = GstreamerPipeline::create({.name = std::string(name)});
    ASSERT_TRUE(made);
    GstElement* bin = gst_parse_bin_from_description(
        "videotestsrc is-live=true ! identity sleep-time=300000 ! fakesink", FALSE, nullptr);
    ASSERT_NE(bin, nullptr);
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    ASSERT_TRUE(made->set_state(GST_STATE_PLAYING));
    weak.push_back(made->downgrade());
    pipelines.push_back(std::move(*made));
  }
  ASSERT_EQ(gst_element_get_state(pipelines.back().pipeline(), nullptr, nullptr, 10 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
  runtime.block_on([](std::vector<GstreamerPipeline> last) -> boost::asio::awaitable<void> {
    last.clear();
    co_return;
  }(std::move(pipelines)));
  runtime.stop();

  ASSERT_TRUE(wait_for_background_work(std::chrono::seconds(20)));
  EXPECT_EQ(outstanding_background_work(), 0u);
  EXPECT_EQ(count(capture, "Handing the release of GstreamerPipeline teardown-"), 3);
  EXPECT_EQ(count(capture, "Dropped GstreamerPipeline teardown-"), 3);
  for (const auto& handle : weak) EXPECT_FALSE(handle.try_upgrade()) << handle.name();
  // Nothing outstanding: the wait returns at once.
  EXPECT_TRUE(wait_for_background_work(std::chrono::milliseconds(0)));
}

// A call-async job that does not answer within its limit costs its caller the limit, not the
// task: the caller resumes with none, and the job runs on alone to its end.
TEST(CallAsync, AJobPastItsLimitResumesTheCallerWithNone) {
  platform::runtime::Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "call-async"}};
  runtime.start();
  auto made = GstreamerPipeline::create({.name = "call-async-limit"});
  ASSERT_TRUE(made);
  std::promise<void> release;
  auto ended = std::make_shared<std::promise<int>>();
  auto finished = ended->get_future();
  // Held until the caller has given up (10 s at most: a caller with no limit then gets 7).
  auto job = [released = release.get_future().share(), ended](GstElement*) {
    (void)released.wait_for(std::chrono::seconds(10));
    ended->set_value(7);
    return 7;
  };
  auto answer = runtime.block_on(call_async(ElementRef::share(made->pipeline()), std::move(job),
                                            std::chrono::milliseconds(10)));
  EXPECT_FALSE(answer.has_value()) << "the caller waited for the job past its limit";
  release.set_value();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(finished.get(), 7);
  runtime.stop();
  ASSERT_TRUE(wait_for_background_work(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace shared_lib::gst::pipeline
