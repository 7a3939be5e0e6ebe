// Lateness of the ticks of a 60 Hz media loop (its own pacing thread) with 8 tickables while the benchmark keeps 8 cores busy.
#include "shared_lib/application_loop/application_loop.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace shared_lib::application_loop;
using Clock = std::chrono::steady_clock;
using shared_lib::Result;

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

void BM_LoopTickLateness60Hz(benchmark::State& state) {
  const auto seconds = state.range(0);
  std::vector<double> lateness_us;
  int dropped = 0;
  for (auto _ : state) {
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
    std::vector<Clock::time_point> stamps;
    std::mutex mu;
    LoopOptions options;
    options.executor = own.get_executor();
    options.pacing_thread = true;
    ApplicationLoop<Nothing> loop("bench", Duration(16'666'667), std::make_shared<platform::runtime::RwLock<Nothing>>(),
                                  {}, options);
    for (int i = 0; i < 8; ++i)
      shared.block_on(loop.register_tickable(std::make_shared<Stamp>("t" + std::to_string(i), &stamps, &mu)));
    (void)shared.block_on(loop.start(true));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    shared.block_on(loop.stop());
    spin = false;
    for (auto& t : hogs) t.join();
    keep.reset();
    own.stop();
    own_thread.join();

    // From the second tick on the pacer runs on a grid of the full period; a tick more than a
    // period late makes the pacer drop ticks and restart its grid there.
    std::lock_guard lk(mu);
    const auto period = std::chrono::nanoseconds(16'666'667);
    auto grid = stamps.size() > 1 ? stamps[1] : Clock::time_point{};
    for (std::size_t k = 2; k < stamps.size(); ++k) {
      grid += period;
      if (stamps[k] - grid > period) {
        ++dropped;
        grid = stamps[k];
      }
      lateness_us.push_back(std::chrono::duration<double, std::micro>(stamps[k] - grid).count());
    }
  }
  std::sort(lateness_us.begin(), lateness_us.end());
  auto pct = [&](double p) {
    return lateness_us.empty() ? 0.0 : lateness_us[static_cast<std::size_t>(p * (lateness_us.size() - 1))];
  };
  state.counters["ticks"] = static_cast<double>(lateness_us.size());
  state.counters["grid_restarts"] = dropped;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = lateness_us.empty() ? 0.0 : lateness_us.back();
  // The machine may be shared: the load average tells how busy it was besides the spinning cores.
  double load[1] = {0.0};
  getloadavg(load, 1);
  std::printf("tick lateness: p50 %.1f us, p99 %.1f us (goal p99 < 1000 us), %zu ticks, %d grid restarts, load %.1f\n",
              pct(0.50), pct(0.99), lateness_us.size(), dropped, load[0]);
}
BENCHMARK(BM_LoopTickLateness60Hz)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
