/*
 * Drives ApplicationLoop through its coroutine calls and checks tick order, elapsed times,
 * registration, stopping and the threads involved. Most tests use a fixture that puts the loop, a
 * manual clock and the test's own coroutines on one io_context, which runs only when the test
 * drives it, so a journal shared by hooks and assertions needs no lock. Two tests instead give the
 * loop an io_context run by a real thread and call it through a separate Runtime, counting ticks
 * in atomics. The usual order is register, start, let ticks pass, stop, then read the journal. The
 * last test checks frame_period alone.
 */
#include "shared_lib/application_loop/application_loop.hpp"

#include "platform/log/capture.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace loop_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::runtime::testing::wait_until;

namespace {

// The members go in reverse order of declaration, so the loop is destroyed before the state,
// journal, clock and io_context it was built on.
struct LoopFixture : ::testing::Test {
  platform::log::ScopedFilter log_filter{"info,shared_lib::application_loop=debug"};
  boost::asio::io_context io;
  std::shared_ptr<platform::runtime::ManualClock> clock = std::make_shared<platform::runtime::ManualClock>();
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  StateHandle<Counter> state = std::make_shared<platform::runtime::RwLock<Counter>>();
  std::unique_ptr<ApplicationLoop<Counter>> loop;

  // A dropped loop's task ends at its next wake-up; let it, so no task is left sleeping on the clock.
  void TearDown() override {
    // The reset has to come first: a loop still alive would go back to sleep after each tick, and
    // the count of sleepers would not settle at zero.
    loop.reset();
    drive(io, *clock, [this] { return clock->sleepers() == 0; }, 5);
  }

  // Builds the loop without starting it, so a test can register tickables first. The step callback
  // holds its own reference to the journal, and its "step" entry marks the start of a tick for
  // count() and ticks().
  void make_loop(Duration period) {
    LoopOptions options;
    options.executor = io.get_executor();
    options.clock = clock;
    loop = std::make_unique<ApplicationLoop<Counter>>(
        "test-loop", period, state,
        [j = journal](Counter& c) -> awaitable<void> {
          ++c.steps;
          j->push_back("step");
          co_return;
        },
        options);
  }

  // Runs `task` on the loop's io_context to completion, moving the clock as needed.
  template <typename T>
  T await(awaitable<T> task) {
    // The result is shared with the spawned coroutine, because that coroutine stays suspended in
    // the io_context if drive gives up, and may then write after this function has returned. The
    // optional also allows a T that has no default constructor.
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, [t = std::move(task), out]() mutable -> awaitable<void> { out->emplace(co_await std::move(t)); },
                          boost::asio::detached);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a function
    // returning T cannot do.
    EXPECT_TRUE(drive(io, *clock, [&] { return out->has_value(); }));
    return std::move(**out);
  }
  // The void overload needs a flag of its own, since there is no std::optional<void> to hold the
  // outcome.
  void await(awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io, [t = std::move(task), done]() mutable -> awaitable<void> { co_await std::move(t); *done = true; },
                          boost::asio::detached);
    EXPECT_TRUE(drive(io, *clock, [&] { return *done; }));
  }
  // Compares whole entries, so "a:tick" does not also count "a:pre_tick" or "a:post_tick".
  std::size_t count(const std::string& entry) const { return std::count(journal->begin(), journal->end(), entry); }
  void ticks(std::size_t n) {
    // The target is relative to the steps already taken: with 4 in the journal, ticks(3) waits for
    // 7. A failed ASSERT here leaves only this helper, and the calling test goes on.
    const auto target = count("step") + n;
    ASSERT_TRUE(drive(io, *clock, [&] { return count("step") >= target; }));
  }
};

TEST_F(LoopFixture, EachTickRunsStepThenEveryPhaseOverAllTickables) {
  make_loop(10ms);
  auto a = std::make_shared<Recorder>("a", journal);
  auto b = std::make_shared<Recorder>("b", journal);
  await(loop->register_tickable(a));
  await(loop->register_tickable(b));
  ASSERT_TRUE(await(loop->start(false)));
  EXPECT_EQ(count("a:on_tick_start"), 1u);
  // Drops the entries made by registering and starting, so that the groups below hold ticks alone.
  journal->clear();
  ticks(3);
  await(loop->stop());
  // Group the journal by tick: step, then both pre_ticks, both ticks, both post_ticks.
  std::vector<std::vector<std::string>> per_tick;
  // Entries ahead of the first "step" belong to no group and are skipped.
  for (const auto& e : *journal) {
    if (e == "step") per_tick.emplace_back();
    if (!per_tick.empty()) per_tick.back().push_back(e);
  }
  ASSERT_GE(per_tick.size(), 3u);
  // The last group is left out because stop() adds the on_tick_stop entries to it.
  for (std::size_t i = 0; i + 1 < per_tick.size(); ++i) {
    auto& t = per_tick[i];
    // Seven entries are the step plus three phases for two tickables. Which of the two comes first
    // within a phase is left open.
    ASSERT_EQ(t.size(), 7u) << "tick " << i;
    // For "a:pre_tick" the colon is at 1, so substr(2) gives "pre_tick".
    auto phase_of = [](const std::string& e) { return e.substr(e.find(':') + 1); };
    EXPECT_EQ(phase_of(t[1]), "pre_tick");
    EXPECT_EQ(phase_of(t[2]), "pre_tick");
    EXPECT_EQ(phase_of(t[3]), "tick");
    EXPECT_EQ(phase_of(t[4]), "tick");
    EXPECT_EQ(phase_of(t[5]), "post_tick");
    EXPECT_EQ(phase_of(t[6]), "post_tick");
  }
  EXPECT_EQ(count("a:on_tick_stop"), 1u);
  EXPECT_EQ(count("b:on_tick_stop"), 1u);
}

// The elapsed time handed to the hooks is the time since the previous tick, its work included: the
// wait alone would shrink as the work grows and reach nothing when the work fills the period, and a
// transition paced by it would stall on a busy machine.
TEST_F(LoopFixture, FirstTickAfterPeriodLessHalfAMillisecondThenOnTheGridWithDtTheTimeSinceTheLastTick) {
  make_loop(1s);
  auto a = std::make_shared<Recorder>("a", journal);
  std::vector<platform::runtime::Clock::time_point> at;
  a->on_tick = [&]() -> awaitable<void> {
    at.push_back(clock->now());
    // The second tick starts at 1 s and works until 1.01 s, so the following wait is only 990 ms,
    // while the third tick is still due at 2 s and must be told 1 s.
    if (at.size() == 2) clock->advance(10ms);      // a tick that works 10 ms
    // The third tick ends at 2.9998 s, leaving a wait of 200 us. Passing on the wait instead of
    // the time between ticks would show here as 200 us in place of 1 s.
    if (at.size() == 3) clock->advance(999800us);  // one whose work all but fills the period
    co_return;
  };
  await(loop->register_tickable(a));
  const auto t0 = clock->now();
  ASSERT_TRUE(await(loop->start(false)));
  ASSERT_TRUE(drive(io, *clock, [&] { return at.size() >= 5; }));
  EXPECT_EQ(at[0] - t0, 999500us);
  EXPECT_EQ(at[1] - t0, 1s) << "the grid starts from the pacer's creation";
  EXPECT_EQ(at[2] - t0, 2s);
  EXPECT_EQ(at[3] - t0, 3s);
  EXPECT_EQ(at[4] - t0, 4s);
  EXPECT_EQ(a->dts[0], 999500us) << "the first tick's elapsed time is its wait";
  // For the second tick this is 1 s less 999.5 ms, so 500 us; from the third on it is a full
  // second.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(a->dts[i], at[i] - at[i - 1]) << "tick " << i;
}

TEST_F(LoopFixture, PeriodChangeAppliesFromTheNextWait) {
  make_loop(10ms);
  auto a = std::make_shared<Recorder>("a", journal);
  std::vector<platform::runtime::Clock::time_point> at;
  a->on_tick = [&]() -> awaitable<void> {
    at.push_back(clock->now());
    co_return;
  };
  await(loop->register_tickable(a));
  ASSERT_TRUE(await(loop->start(false)));
  ASSERT_TRUE(drive(io, *clock, [&] { return at.size() >= 2; }));
  await(loop->set_period(40ms));
  // The wait under way when the period changes may still use the old one, so the tick at index
  // `before` can come early. The gap between the two ticks after it is the first one surely made
  // by a new wait.
  const auto before = at.size();
  ASSERT_TRUE(drive(io, *clock, [&] { return at.size() >= before + 3; }));
  EXPECT_EQ(at[before + 2] - at[before + 1], 40ms);
}

TEST_F(LoopFixture, RegistrationDuplicatesAndRemovalWhileRunning) {
  platform::log::ScopedCapture capture;
  make_loop(10ms);
  auto a = std::make_shared<Recorder>("a", journal);
  await(loop->register_tickable(a));
  ASSERT_TRUE(await(loop->start(false)));
  ticks(1);

  auto b = std::make_shared<Recorder>("b", journal);
  // A different object with the same ID, which shows that duplicates are recognised by ID and not
  // by pointer.
  auto b_again = std::make_shared<Recorder>("b", journal);
  b_again->fail_register = true;  // would show if its on_register ran
  await(loop->register_tickable(b));
  await(loop->register_tickable(b_again));
  EXPECT_EQ(count("b:on_register"), 1u);
  EXPECT_EQ(count("b:on_tick_start"), 0u) << "registered after start";
  bool logged = false;
  for (const auto& r : capture.records())
    logged |= r.message == "Tickable with ID: b already registered" && r.level == spdlog::level::err;
  EXPECT_TRUE(logged);
  ticks(2);
  EXPECT_GE(count("b:tick"), 1u);

  EXPECT_TRUE(await(loop->unregister_tickable("a")));
  EXPECT_FALSE(await(loop->unregister_tickable("a")));
  // Read after the removal, so the count has to stay frozen while the loop goes on ticking.
  const auto a_ticks = count("a:tick");
  ticks(2);
  EXPECT_EQ(count("a:tick"), a_ticks);
  await(loop->stop());
  // A removed tickable gets no stop hook, whereas "b" gets one although it joined too late for
  // on_tick_start.
  EXPECT_EQ(count("a:on_tick_stop"), 0u);
  EXPECT_EQ(count("b:on_tick_stop"), 1u);
}

TEST_F(LoopFixture, FailingHooksNeitherStopTheLoopNorTheOthersAndAreNotLoggedByTheLoop) {
  make_loop(10ms);
  auto bad = std::make_shared<Recorder>("a", journal);
  bad->fail_tick = true;
  auto good = std::make_shared<Recorder>("b", journal);
  await(loop->register_tickable(bad));
  await(loop->register_tickable(good));
  ASSERT_TRUE(await(loop->start(false)));
  // Capturing begins after start, so only what is logged during the ticks and the reading of the
  // records is judged.
  platform::log::ScopedCapture capture;
  ticks(3);
  // The failing tickable still gets its later phase in the same tick, not just the other tickable.
  EXPECT_GE(count("a:post_tick"), 3u);
  EXPECT_GE(count("b:tick"), 3u);
  // Errors from other log targets are allowed; the check covers the loop's own target.
  for (const auto& r : capture.records())
    if (r.target == "shared_lib::application_loop") {
      EXPECT_LT(r.level, spdlog::level::err) << r.message;
    }
  await(loop->stop());
}

TEST_F(LoopFixture, StartStopLifecycle) {
  platform::log::ScopedCapture capture;
  make_loop(10ms);
  await(loop->stop());  // never started: nothing happens
  EXPECT_TRUE(capture.records().empty());
  ASSERT_TRUE(await(loop->start(false)));
  // A second start on a running loop succeeds and only leaves a message; after stop(), further
  // down, start returns an error instead.
  ASSERT_TRUE(await(loop->start(false)));
  bool already = false;
  for (const auto& r : capture.records()) already |= r.message == "Application loop test-loop is already running";
  EXPECT_TRUE(already);
  await(loop->stop());
  bool stopped = false;
  for (const auto& r : capture.records()) stopped |= r.message == "Application loop test-loop stopped";
  EXPECT_TRUE(stopped);
  auto again = await(loop->start(false));
  ASSERT_FALSE(again) << "a stopped loop cannot be restarted";
  EXPECT_EQ(again.error().inner().message, "Application loop test-loop was stopped and cannot be started again");
}

TEST_F(LoopFixture, StopGivesUpWaitingAfterTwoSecondsAndTheTickStillCompletes) {
  platform::log::ScopedCapture capture;
  make_loop(10ms);
  auto slow = std::make_shared<Recorder>("a", journal);
  // The sleep is on the manual clock, so the 3 s pass only as the clock is moved and cost no real
  // time.
  slow->on_tick = [&]() -> awaitable<void> { co_await clock->sleep_for(3s); };  // a hook that takes 3 s
  await(loop->register_tickable(slow));
  ASSERT_TRUE(await(loop->start(false)));
  // Waits for pre_tick so that stop() arrives with the tick already under way.
  ASSERT_TRUE(drive(io, *clock, [&] { return count("a:pre_tick") == 1; }));
  const auto t_stop = clock->now();
  await(loop->stop());
  std::vector<std::string> lines;
  for (const auto& r : capture.records())
    if (r.target == "shared_lib::application_loop") lines.push_back(r.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Application loop test-loop timed out"), lines.end());
  // The tick in progress finished before stop could take the loop's context for its on_tick_stop.
  EXPECT_EQ(clock->now() - t_stop, 3s);
  EXPECT_EQ(count("a:post_tick"), 1u);
  EXPECT_EQ(count("a:on_tick_stop"), 1u);
  // The condition is never met, so the io_context gets its rounds in full and a task that was
  // still alive would have the chance to tick again.
  drive(io, *clock, [] { return false; }, 5);
  EXPECT_EQ(count("a:pre_tick"), 1u) << "the task ended at its next cancellation check";
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ApplicationLoop, RunsOnTheExecutorItIsGivenAndTunesThatThreadInHighPriority) {
  boost::asio::io_context dedicated;
  // Without the guard, run() would return at once on the owner thread, because no work has been
  // posted yet.
  auto guard = boost::asio::make_work_guard(dedicated);
  std::thread owner([&] { dedicated.run(); });
  const auto owner_id = owner.get_id();
  // The loop's calls are made from other threads than the owner, so a hook that followed its
  // caller's executor would be counted in `elsewhere`.
  platform::runtime::Runtime shared(platform::runtime::Runtime::Options{.workers = 2});
  shared.start();

  auto journal = std::make_shared<std::vector<std::string>>();
  auto a = std::make_shared<Recorder>("a", journal);
  std::atomic<int> on_owner{0}, elsewhere{0};
  std::atomic<int> nice{0};
  a->on_tick = [&]() -> awaitable<void> {
    (std::this_thread::get_id() == owner_id ? on_owner : elsewhere)++;
    errno = 0;
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    co_return;
  };
  LoopOptions options;
  options.executor = dedicated.get_executor();
  // The step callback is left empty; ticks are counted by the hook alone.
  ApplicationLoop<Counter> loop("graphics", 1ms, std::make_shared<platform::runtime::RwLock<Counter>>(), {}, options);
  shared.block_on(loop.register_tickable(a));
  ASSERT_TRUE(shared.block_on(loop.start(true)));
  while (on_owner.load() + elsewhere.load() < 3) std::this_thread::sleep_for(1ms);
  shared.block_on(loop.stop());
  EXPECT_EQ(elsewhere.load(), 0);
  // Raising the priority needs a privilege that an ordinary user may lack, so the nice value is
  // checked only for root.
  if (geteuid() == 0) {
    EXPECT_EQ(nice.load(), -10);
  }
  // The owner thread uses `dedicated` by reference, so it has to be stopped and joined before the
  // io_context goes out of scope.
  guard.reset();
  dedicated.stop();
  owner.join();
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  // Linux lists one directory per thread here. A thread may end between the listing and the read;
  // its name then cannot be read and is skipped.
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The match is exact, and Linux keeps only 15 characters of a thread name; "paced-pace" has 10 and
// fits.
bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ApplicationLoop, PacingThreadWakesTheLoopWhoseHooksStayOnTheirExecutor) {
  boost::asio::io_context dedicated;
  auto guard = boost::asio::make_work_guard(dedicated);
  std::thread owner([&] { dedicated.run(); });
  const auto owner_id = owner.get_id();
  platform::runtime::Runtime shared(platform::runtime::Runtime::Options{.workers = 2});
  shared.start();

  auto journal = std::make_shared<std::vector<std::string>>();
  auto a = std::make_shared<Recorder>("a", journal);
  std::atomic<int> on_owner{0}, elsewhere{0};
  a->on_tick = [&]() -> awaitable<void> {
    (std::this_thread::get_id() == owner_id ? on_owner : elsewhere)++;
    co_return;
  };
  LoopOptions options;
  options.executor = dedicated.get_executor();
  // The wake-ups now come from another thread, and the hooks must still all land on the owner
  // thread.
  options.pacing_thread = true;
  ApplicationLoop<Counter> loop("paced", 2ms, std::make_shared<platform::runtime::RwLock<Counter>>(), {}, options);
  shared.block_on(loop.register_tickable(a));
  EXPECT_FALSE(has_thread("paced-pace"));
  ASSERT_TRUE(shared.block_on(loop.start(false)));
  EXPECT_TRUE(has_thread("paced-pace")) << "the loop owns a pacing thread while it runs";
  ASSERT_TRUE(wait_until([&] { return on_owner.load() + elsewhere.load() >= 5; }));
  shared.block_on(loop.stop());
  EXPECT_EQ(elsewhere.load(), 0);
  // Polled, because the thread may still be on its way out when stop() returns.
  EXPECT_TRUE(wait_until([] { return !has_thread("paced-pace"); })) << "the pacing thread ends with the loop task";
  guard.reset();
  dedicated.stop();
  owner.join();
}

TEST(FramePeriod, ReciprocalRoundedAndNonPositiveRatesRefused) {
  // 1e9 / 60 is 16,666,666.67 ns and rounds up, while 1e9 / 30 is 33,333,333.33 ns and rounds
  // down, so the pair tells rounding from truncation.
  EXPECT_EQ(*frame_period(60), Duration(16'666'667));
  EXPECT_EQ(*frame_period(30), Duration(33'333'333));
  // NaN is neither positive nor non-positive in a comparison, and the reciprocal of infinity would
  // be a period of zero, so both need refusing as well.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(frame_period(bad)) << bad;
  }
}

}  // namespace
