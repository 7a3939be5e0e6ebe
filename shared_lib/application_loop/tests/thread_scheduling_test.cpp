// What a loop thread asks for and gets: granted directly when the process may, and, refused by the kernel with no
// system bus (no RealtimeKit), the fall-back order down to the ordinary class, which the loop logs.
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/testing/refused_scheduling.hpp"
#include "shared_lib/application_loop/thread_scheduling.hpp"

#include "platform/log/capture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace shared_lib::application_loop;
using shared_lib::application_loop::testing::RefusedScheduling;

namespace {

constexpr const char* kSchedulingTarget = "shared_lib::application_loop::thread_scheduling";

// Debug records of the scheduling requests while in scope.
class SchedulingLog {
 public:
  SchedulingLog() : before_(platform::log::filter()) { platform::log::set_filter("info,shared_lib::application_loop=debug"); }
  ~SchedulingLog() { platform::log::set_filter(before_); }

  std::vector<std::string> messages(const std::string& target, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : capture_.records())
      if (r.target == target && r.level == level) out.push_back(r.message);
    return out;
  }

 private:
  std::string before_;
  platform::log::ScopedCapture capture_;
};

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// What a media thread refused everywhere gets, for a log line.
std::string refused_class() {
  std::string described;
  std::thread([&] {
    RefusedScheduling refusal;
    described = describe(tune_media_thread());
  }).join();
  return described;
}

TEST(ThreadScheduling, RefusedEverywhereAMediaThreadFallsBackInOrderToTheOrdinaryClass) {
  SchedulingLog log;
  ThreadScheduling got;
  int policy = -1, nice = 99;
  std::thread([&] {
    RefusedScheduling refusal;
    got = tune_media_thread();
    policy = sched_getscheduler(0);
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  EXPECT_EQ(got.klass, SchedulingClass::ordinary);
  EXPECT_EQ(policy, SCHED_OTHER);
  EXPECT_EQ(got.level, nice);
  // The shortest slice needs no privilege, where the kernel keeps slices per thread.
  EXPECT_TRUE(got.slice_us == 0 || got.slice_us == 100) << got.slice_us;
  EXPECT_EQ(describe(got), "ordinary (nice " + std::to_string(nice) + (got.slice_us ? ", 100 us slice" : "") + ")");
  const std::string no_bus = std::string("RealtimeKit not asked: No system bus at ") + RefusedScheduling::kNoBus;
  const std::vector<std::string> order{"The kernel refused SCHED_FIFO", no_bus, "The kernel refused nice -10", no_bus};
  const auto said = log.messages(kSchedulingTarget, spdlog::level::debug);
  ASSERT_EQ(said.size(), order.size()) << ::testing::PrintToString(said);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(starts_with(said[i], order[i])) << said[i];
}

TEST(ThreadScheduling, GrantedDirectlyARealTimeThreadsChildrenStayOrdinary) {
  ThreadScheduling got;
  int child_policy = -1;
  std::thread([&] {
    got = tune_media_thread();
    std::thread([&] { child_policy = sched_getscheduler(0); }).join();
  }).join();
  if (got.klass != SchedulingClass::realtime) GTEST_SKIP() << "this process may not use a real-time policy";
  EXPECT_EQ(got.policy, SCHED_FIFO);
  EXPECT_FALSE(got.via_realtime_kit);
  EXPECT_EQ(describe(got), "real-time (SCHED_FIFO, priority 10)");
  EXPECT_EQ(child_policy, SCHED_OTHER);
}

// A media loop started in high priority logs, once per start, what its hooks' thread and its
// pacing thread got.
TEST(ThreadScheduling, ARefusedMediaLoopLogsTheClassItGotOnce) {
  const std::string refused = refused_class();
  SchedulingLog log;
  std::vector<std::string> said;
  std::thread([&] {
    RefusedScheduling refusal;  // inherited by every thread the loop starts from here
    boost::asio::io_context own;
    auto keep = boost::asio::make_work_guard(own);
    std::thread own_thread([&] { own.run(); });
    // The runtime outlives the loop's own thread: the loop's last step there hands its answer to
    // the runtime and still holds work of the runtime's as it returns.
    platform::runtime::Runtime shared(platform::runtime::Runtime::Options{.workers = 1});
    shared.start();
    {
      LoopOptions options;
      options.executor = own.get_executor();
      options.pacing_thread = true;
      ApplicationLoop<loop_test::Counter> loop("refused", 2ms,
                                               std::make_shared<platform::runtime::RwLock<loop_test::Counter>>(), {},
                                               options);
      ASSERT_TRUE(shared.block_on(loop.start(true)));
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (log.messages("shared_lib::application_loop", spdlog::level::info).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the loop never logged its scheduling";
        std::this_thread::sleep_for(1ms);
      }
      shared.block_on(loop.stop());
    }
    keep.reset();
    own.stop();
    own_thread.join();
  }).join();
  said = log.messages("shared_lib::application_loop", spdlog::level::info);
  EXPECT_EQ(said, std::vector<std::string>{"Application loop refused runs its hooks " + refused +
                                            " and paces on a thread " + refused});
}

}  // namespace
