// The studio listener's state sync on the 1000-node document: 20 mixed edit records applied to the
// collaboration copy through the link's handler, then one `sync_multiplayer_state`, with engines
// that drop every message. Measured is how long the sync keeps the studio write-locked, seen from
// a thread that races try_write (and, when that fails, try_read) against it: the time both fail
// is time a writer holds the lock, summed over every write hold the sync takes. Beside it, one
// `clone_state` of the same collaboration copy, the copy the sync cannot avoid. The goal: the
// write hold stays within 1.5 clones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "Quorvinta/app/studio_listener.hpp"
#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "platform/log/capture.hpp"
#include "ratio_reporter.hpp"
#include "studio_edit_mix.hpp"

namespace {

namespace sl = shared_lib::studio;
namespace mp = Quorvinta::multiplayer;
namespace listener = Quorvinta::app::studio_listener;
namespace st = Quorvinta::commands::studio::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecords = 20;
constexpr int kAttempts = 5;

// Races the studio lock from its own thread while a measurement is open: sums the spans in
// which neither try_write nor try_read gets the lock (a writer holds it) and counts them.
class WriteHoldProbe {
 public:
  explicit WriteHoldProbe(Quorvinta::commands::studio::StudioHandle studio)
      : studio_(std::move(studio)), thread_([this] { run(); }) {}
  ~WriteHoldProbe() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Opens a measurement and returns once the probe thread races the lock.
  void open() {
    std::unique_lock lock(mutex_);
    ++requested_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return racing_ == requested_; });
  }

  struct Result {
    Clock::duration held{};
    Clock::duration longest{};
    int spans = 0;
  };
  // Closes it: what was seen since `open`.
  Result close() {
    stop_.store(true);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ == requested_; });
    return result_;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || requested_ > finished_; });
        if (quit_) return;
        stop_.store(false);
        racing_ = requested_;
      }
      changed_.notify_all();
      Result seen;
      std::optional<Clock::time_point> span_start;
      while (!stop_.load(std::memory_order_relaxed)) {
        const auto now = Clock::now();
        bool write_held = false;
        if (auto writing = studio_->try_write()) {
        } else if (auto reading = studio_->try_read()) {
        } else {
          write_held = true;
        }
        if (write_held && !span_start) {
          span_start = now;
        } else if (!write_held && span_start) {
          seen.longest = std::max(seen.longest, now - *span_start);
          seen.held += now - *span_start;
          ++seen.spans;
          span_start.reset();
        }
      }
      if (span_start) {
        seen.longest = std::max(seen.longest, Clock::now() - *span_start);
        seen.held += Clock::now() - *span_start;
        ++seen.spans;
      }
      {
        std::lock_guard lock(mutex_);
        result_ = seen;
        finished_ = racing_;
      }
      changed_.notify_all();
    }
  }

  Quorvinta::commands::studio::StudioHandle studio_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  std::uint64_t requested_ = 0, racing_ = 0, finished_ = 0;
  std::atomic<bool> stop_{false};
  Result result_;
  std::thread thread_;
};

struct Setup {
  platform::log::ScopedFilter quiet{std::getenv("STUDIO_SYNC_BENCH_LOG") ? std::getenv("STUDIO_SYNC_BENCH_LOG") : "off"};
  st::StudioHarness harness{options()};
  std::vector<sl::StateChange> edits = bench_studio::make_edits(harness.document(), bench_studio::Mix::All);
  std::size_t next_edit = 0;
  std::uint64_t next_message = 0;
  std::optional<listener::StudioListeners> listeners;

  static st::HarnessOptions options() {
    st::HarnessOptions o;
    o.document = bench_studio::make_document();
    // The studio events are never read here; kept, the thousands of syncs of a short hold
    // would pile up a whole document's text each.
    o.keep_event_payloads = false;
    return o;
  }

  Setup() {
    harness.script(st::Engine::Compositor, st::Answer::Drop);
    harness.script(st::Engine::Media, st::Answer::Drop);
    harness.script(st::Engine::Audio, st::Answer::Drop);
    // The listener's own state, as `studio_listener::start` builds it; the sync is called directly.
    auto [sync_tx, sync_rx] = mp::sync_channel(harness.runtime().executor());
    auto [input_tx, inputs] = listener::listener_input_channel();
    (void)sync_tx;
    (void)input_tx;
    listeners.emplace(listener::StudioListeners{&harness.shell(), std::move(sync_rx), std::move(inputs),
                                                harness.context()->emitter});
    // One sync first, so the document and the copy start alike.
    sync();
  }

  // The next 20 records of the mix, as the service relays them.
  void apply_records() {
    auto* handler = harness.clients().last()->handler();
    for (std::size_t i = 0; i < kRecords; ++i) {
      sl::StateChange record = edits[next_edit];
      next_edit = (next_edit + 1) % edits.size();
      auto relaying = handler->on_message(shared_lib::ws::Message<mp::IncomingMessage>{
          "r" + std::to_string(++next_message), mp::IncomingMessage{std::move(record)}});
      harness.runtime().block_on(std::move(relaying));
    }
  }

  void sync() { harness.runtime().block_on(listener::sync_multiplayer_state(*listeners)); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void SyncWriteHold(benchmark::State& state) {
  Setup& s = setup();
  WriteHoldProbe probe(s.harness.context()->studio);
  double spans = 0, missed = 0, longest_us = 0;
  for (auto _ : state) {
    // A probe thread descheduled for the whole hold sees none; that sync is done again.
    WriteHoldProbe::Result seen;
    for (int attempt = 0; attempt < kAttempts && seen.spans == 0; ++attempt) {
      if (attempt > 0) ++missed;
      s.apply_records();
      probe.open();
      s.sync();
      seen = probe.close();
    }
    if (seen.spans == 0) {
      state.SkipWithError("the probe never saw the write lock held");
      break;
    }
    spans += seen.spans;
    longest_us += std::chrono::duration<double, std::micro>(seen.longest).count();
    state.SetIterationTime(std::chrono::duration<double>(seen.held).count());
  }
  state.counters["write_spans"] = benchmark::Counter(spans, benchmark::Counter::kAvgIterations);
  // The longest span of each sync (the overwrite, beside the shorter holds of the steps after it).
  state.counters["longest_us"] = benchmark::Counter(longest_us, benchmark::Counter::kAvgIterations);
  state.counters["missed"] = benchmark::Counter(missed);
}
// A fixed count: the harness keeps every engine message, and a short hold would otherwise call
// for tens of thousands of syncs.
BENCHMARK(SyncWriteHold)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// The whole sync as its caller waits for it, for scale.
void SyncWhole(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.apply_records();
    state.ResumeTiming();
    s.sync();
  }
}
BENCHMARK(SyncWhole)->Unit(benchmark::kMicrosecond);

void CloneState(benchmark::State& state) {
  Setup& s = setup();
  s.apply_records();
  for (auto _ : state) {
    auto cloned = s.harness.context()->multiplayer.clone_state();
    if (!cloned) {
      state.SkipWithError("no collaboration copy");
      break;
    }
    benchmark::DoNotOptimize(cloned);
  }
}
BENCHMARK(CloneState)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("SyncWriteHold / CloneState", "SyncWriteHold/iterations:500/manual_time", "CloneState", "<= 1.50");
  });
}
