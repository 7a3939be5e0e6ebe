// Lateness of the ticks of a 60 Hz media loop (its own pacing thread) with 8 tickables while the benchmark keeps 8
// cores busy: once with the real-time class the loop asks for, once with it refused (no CAP_SYS_NICE, no limits'
// headroom, no RealtimeKit), as a desktop user's loop is. Alongside each run a bare sleeper in the same class sleeps
// to the same grid with clock_nanosleep: it shows what the machine itself allows (a virtual machine whose host takes
// its processors away makes every thread late, steal time counts that), the loop's own cost is the difference.
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/testing/refused_scheduling.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace shared_lib::application_loop;
using Clock = std::chrono::steady_clock;
using shared_lib::Result;

constexpr auto kPeriod = std::chrono::nanoseconds(16'666'667);

struct Nothing {};

class Stamp final : public Tickable<Nothing> {
 public:
  Stamp(std::string id, std::vector<Clock::time_point>* stamps, std::mutex* mu) : id_(std::move(id)), stamps_(stamps), mu_(mu) {}
  Hook pre_tick(Duration, StateHandle<Nothing>) override {
    if (id_ == "t0") {
      std::lock_guard lk(*mu_);
      stamps_->push_back(Clock::now());
    }
    co_return Result<void>{};
  }
  Hook tick(Duration, StateHandle<Nothing>) override {
    // A little work per tickable.
    volatile double x = 0;
    for (int i = 0; i < 2000; ++i) x = x + i * 0.5;
    co_return Result<void>{};
  }
  std::string id() const override { return id_; }

 private:
  std::string id_;
  std::vector<Clock::time_point>* stamps_;
  std::mutex* mu_;
};

// Lateness of each stamp against the grid of the period it keeps. The grid is that of the
// earliest tick (no tick comes before its deadline), so a late first tick cannot hide the
// others' lateness. A gap of more than two periods is where the pacer, more than a period
// behind, dropped ticks and restarted its grid: each stretch between restarts has a grid of its own.
struct Lateness {
  std::vector<double> us;
  int restarts = 0;

  void add(const std::vector<Clock::time_point>& stamps) {
    // The pacer's first tick comes early (its first wait is trimmed), so the grid starts at the second.
    if (stamps.size() < 2) return;
    std::size_t from = 1;
    for (std::size_t k = 2; k <= stamps.size(); ++k) {
      if (k < stamps.size() && stamps[k] - stamps[k - 1] <= 2 * kPeriod) continue;
      if (k < stamps.size()) ++restarts;
      add_stretch(stamps, from, k);
      from = k;
    }
    std::sort(us.begin(), us.end());
  }
  double pct(double p) const { return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * (us.size() - 1))]; }

 private:
  void add_stretch(const std::vector<Clock::time_point>& stamps, std::size_t from, std::size_t to) {
    auto phase = [&](std::size_t k) { return stamps[k] - (k - from) * kPeriod; };
    auto grid = phase(from);
    for (std::size_t k = from; k < to; ++k) grid = std::min(grid, phase(k));
    for (std::size_t k = from; k < to; ++k)
      us.push_back(std::chrono::duration<double, std::micro>(phase(k) - grid).count());
  }
};

// Processor time of the whole machine (jiffies), from /proc/stat: everything, and what the
// hypervisor took away (steal).
struct CpuTimes {
  unsigned long long total = 0, steal = 0;
  static CpuTimes now() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    stat >> cpu;
    for (auto& x : v) stat >> x;
    CpuTimes t;
    for (auto x : v) t.total += x;
    t.steal = v[7];
    return t;
  }
};

// Sleeps to absolute deadlines of the period with clock_nanosleep, stamping each wake-up; the
// class it runs in is that of the thread that started it (asked for like the loop's).
void bare_sleeper(std::atomic<bool>& running, std::vector<Clock::time_point>& stamps) {
  (void)tune_media_thread();
  auto deadline = Clock::now() + kPeriod;
  while (running.load()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    stamps.push_back(Clock::now());
    deadline += kPeriod;
  }
}

void measure(benchmark::State& state, bool refused) {
  const auto seconds = state.range(0);
  Lateness loop_lateness, bare_lateness;
  CpuTimes before{}, after{};
  for (auto _ : state) {
    // Every thread of the run starts from this one, so they all inherit the refusal.
    std::optional<testing::RefusedScheduling> refusal;
    if (refused) refusal.emplace();
    std::atomic<bool> spin{true};
    std::vector<std::thread> hogs;
    constexpr int kBusyCores = 8;
    for (int i = 0; i < kBusyCores; ++i)
      hogs.emplace_back([&] {
        volatile std::uint64_t n = 0;
        while (spin.load(std::memory_order_relaxed)) n = n + 1;
      });

    platform::runtime::Runtime shared(platform::runtime::Runtime::Options{.workers = 4});
    shared.start();
    // The loop runs on a thread of its own, as the compositor's loop does.
    boost::asio::io_context own;
    auto keep = boost::asio::make_work_guard(own);
    std::thread own_thread([&] { own.run(); });
    std::vector<Clock::time_point> stamps, bare_stamps;
    std::mutex mu;
    LoopOptions options;
    options.executor = own.get_executor();
    options.pacing_thread = true;
    ApplicationLoop<Nothing> loop("bench", kPeriod, std::make_shared<platform::runtime::RwLock<Nothing>>(), {}, options);
    for (int i = 0; i < 8; ++i)
      shared.block_on(loop.register_tickable(std::make_shared<Stamp>("t" + std::to_string(i), &stamps, &mu)));
    before = CpuTimes::now();
    std::atomic<bool> bare_running{true};
    std::thread bare([&] { bare_sleeper(bare_running, bare_stamps); });
    (void)shared.block_on(loop.start(true));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    shared.block_on(loop.stop());
    bare_running = false;
    bare.join();
    after = CpuTimes::now();
    spin = false;
    for (auto& t : hogs) t.join();
    keep.reset();
    own.stop();
    own_thread.join();
    std::lock_guard lk(mu);
    loop_lateness.add(stamps);
    bare_lateness.add(bare_stamps);
  }
  state.counters["ticks"] = static_cast<double>(loop_lateness.us.size());
  state.counters["grid_restarts"] = loop_lateness.restarts;
  state.counters["p50_us"] = loop_lateness.pct(0.50);
  state.counters["p99_us"] = loop_lateness.pct(0.99);
  state.counters["max_us"] = loop_lateness.us.empty() ? 0.0 : loop_lateness.us.back();
  state.counters["bare_p99_us"] = bare_lateness.pct(0.99);
  // The machine may be shared: the load average tells how busy it was besides the spinning cores.
  double load[1] = {0.0};
  getloadavg(load, 1);
  const double steal = after.total > before.total ? 100.0 * double(after.steal - before.steal) / double(after.total - before.total) : 0.0;
  std::printf("tick lateness%s: p50 %.1f us, p99 %.1f us (goal p99 < 1000 us), %zu ticks, %d grid restarts, load %.1f\n",
              refused ? " with the real-time class refused" : "", loop_lateness.pct(0.50), loop_lateness.pct(0.99),
              loop_lateness.us.size(), loop_lateness.restarts, load[0]);
  std::printf("  bare sleeper alongside: p50 %.1f us, p99 %.1f us, max %.1f us; processor time stolen by the host %.1f%%\n",
              bare_lateness.pct(0.50), bare_lateness.pct(0.99), bare_lateness.us.empty() ? 0.0 : bare_lateness.us.back(),
              steal);
}

void BM_LoopTickLateness60Hz(benchmark::State& state) { measure(state, false); }
void BM_LoopTickLateness60HzRealtimeRefused(benchmark::State& state) { measure(state, true); }
BENCHMARK(BM_LoopTickLateness60Hz)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopTickLateness60HzRealtimeRefused)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
