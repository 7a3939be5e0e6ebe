// The desktop shell under Xvfb: a page's command round trip against a fetch of a 100-byte asset
// from the app scheme (same page, same run), and the emitting thread's cost of a 1 MiB event to
// three listening web views, against one copy of the same text made on that thread in the same
// run (an emit that hands its text over, not copying it per view, costs less than one copy).
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "platform/json/io.hpp"
#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace {

namespace json = platform::json;
using namespace platform::shell;

// Every page listens to "big" and says so; "main" measures when told to.
constexpr const char* kMain = R"JS(
const q = window.__QUORVINTA__;
const median = (xs) => { xs.sort((a, b) => a - b); return xs[xs.length >> 1]; };
q.listen('big', () => {}).then(() => q.emit('listening', 'main'));
// The page's clock is coarse: each sample is the mean of a batch of 20 sequential operations,
// 50 batches each (1000 operations), alternating so both see the same conditions.
const batch = async (op) => {
  const t0 = performance.now();
  for (let i = 0; i < 20; ++i) await op(i);
  return (performance.now() - t0) / 20;
};
const call = (i) => q.invoke('echo', { i });
const get = async () => (await fetch('data.txt', { cache: 'no-store' })).text();
q.listen('measure', async () => {
  const calls = [], fetches = [];
  for (let b = 0; b < 50; ++b) {
    calls.push(await batch(call));
    fetches.push(await batch(get));
  }
  q.emit('measured', { call_ms: median(calls), fetch_ms: median(fetches) });
});
)JS";
constexpr const char* kChild = R"JS(
const q = window.__QUORVINTA__;
q.listen('big', () => {}).then(() => q.emit('listening', 'child'));
)JS";

struct Session {
  testing::Xvfb x;
  std::mutex mutex;
  std::vector<std::string> listening;
  std::string measured;
  std::unique_ptr<testing::RunningShell> shell;

  Session() {
    if (!x.ok()) return;
    shell = std::make_unique<testing::RunningShell>(
        true, nullptr, kMain,
        [this](Shell& s) {
          s.commands().add_inline("echo", [](Invocation& inv) { inv.resolver.resolve(std::get<json::Value>(inv.body)); });
          s.listen("listening", [this](const Event& e) {
            std::lock_guard lock(mutex);
            listening.push_back(*e.payload);
          });
          s.listen("measured", [this](const Event& e) {
            std::lock_guard lock(mutex);
            measured = *e.payload;
          });
          s.on_setup([](Shell& sh) {
            sh.create_window(sh.config().windows[0]);
            for (const char* label : {"panel-a", "panel-b"})
              sh.create_child({.kind = ChildConfig::Kind::WebView, .label = label, .x = 0, .y = 0, .width = 100,
                               .height = 100, .url = "child.html"});
          });
        },
        kChild);
  }
  bool ready() {
    return testing::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return listening.size() == 3;
        },
        std::chrono::seconds(60));
  }
};

Session* session = nullptr;

void BM_PageCallVersusAssetFetch(benchmark::State& state) {
  if (session == nullptr || !session->ready()) {
    state.SkipWithError("no shell");
    return;
  }
  for (auto _ : state) {
    {
      std::lock_guard lock(session->mutex);
      session->measured.clear();
    }
    (void)session->shell->shell().emit("measure", "null");
    bool done = testing::wait_until(
        [&] {
          std::lock_guard lock(session->mutex);
          return !session->measured.empty();
        },
        std::chrono::minutes(5));
    if (!done) {
      state.SkipWithError("the page did not measure");
      return;
    }
  }
  auto m = json::Value::parse(session->measured);
  double call = *json::from_value<double>(*m->find("call_ms"));
  double fetch = *json::from_value<double>(*m->find("fetch_ms"));
  state.counters["call_median_us"] = call * 1000;
  state.counters["fetch_median_us"] = fetch * 1000;
  state.counters["call_per_fetch"] = fetch > 0 ? call / fetch : 0;
}
BENCHMARK(BM_PageCallVersusAssetFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Emit1MiBToThreeViews(benchmark::State& state) {
  if (session == nullptr || !session->ready()) {
    state.SkipWithError("no shell");
    return;
  }
  const std::string payload = json::Value(std::string(std::size_t{1} << 20, 'x')).dump();
  std::vector<double> samples;
  for (auto _ : state) {
    std::string text = payload;  // made before the clock starts: the caller hands its text over
    auto t0 = std::chrono::steady_clock::now();
    auto sent = session->shell->shell().emit("big", std::move(text));
    auto t1 = std::chrono::steady_clock::now();
    if (!sent) state.SkipWithError("emit failed");
    double s = std::chrono::duration<double>(t1 - t0).count();
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2] * 1e6;
}
// Few enough that the pages never hold 1024 undelivered events (past that they would drop).
BENCHMARK(BM_Emit1MiBToThreeViews)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One copy of the 1 MiB event's text, timed alone.
void BM_Copy1MiBText(benchmark::State& state) {
  const std::string payload = json::Value(std::string(std::size_t{1} << 20, 'x')).dump();
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string text = payload;
    benchmark::DoNotOptimize(text.data());
    auto t1 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2] * 1e6;
}
BENCHMARK(BM_Copy1MiBText)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("shell_bench: a page's command round trip against a 100-byte asset fetch, and the emitting thread's "
              "cost of a 1 MiB event to three web views against one copy of its text\n");
  session = new Session();
  if (!session->x.ok()) std::cerr << "shell_bench: " << session->x.error() << "\n";
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A command's round trip from the page costs no more than fetching a small asset.
  reporter.print_counter("page command round trip / 100-byte asset fetch, medians",
                         "BM_PageCallVersusAssetFetch/iterations:1", "call_per_fetch", "<= 1.0");
  // The emitting thread hands the text over: less than one copy of it, medians.
  const auto median = [&](const std::string& name) -> double {
    auto run = reporter.counters.find(name);
    return run == reporter.counters.end() || !run->second.count("median_us") ? 0 : run->second.at("median_us");
  };
  const double emit = median("BM_Emit1MiBToThreeViews/iterations:200/manual_time");
  const double copy = median("BM_Copy1MiBText/iterations:200/manual_time");
  if (emit > 0 && copy > 0)
    std::printf("1 MiB event to three views / one copy of its text, emitting thread, medians = %.3f (goal <= 1.0)\n",
                emit / copy);
  benchmark::Shutdown();
  delete session;
  return 0;
}
