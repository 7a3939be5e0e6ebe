// Applying received edit records to a 1000-node document: 10 000 mixed edits (property edits,
// node activation and layout changes under the active layout, subgraphs added and removed,
// sort orders), reported as time per edit; and the same per kind of edit.
#include "studio_edit_mix.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace bench_studio;

void apply_edits(benchmark::State& bench, Mix mix) {
  const StudioState document = make_document();
  const std::vector<StateChange> edits = make_edits(document, mix);
  std::size_t failures = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    StudioState state = document;
    std::vector<StateChange> batch = edits;
    bench.ResumeTiming();
    for (auto& edit : batch) {
      if (!state.apply_state_change(std::move(edit), "client")) ++failures;
    }
    benchmark::DoNotOptimize(state);
  }
  if (failures != 0) bench.SkipWithError("an edit failed");
  bench.counters["per_edit"] = benchmark::Counter(
      kEdits, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ApplyMixedEdits(benchmark::State& bench) { apply_edits(bench, Mix::All); }
void BM_ApplyPropertyEdits(benchmark::State& bench) { apply_edits(bench, Mix::Properties); }
void BM_ApplyLayoutEdits(benchmark::State& bench) { apply_edits(bench, Mix::Layout); }
void BM_ApplyStructuralEdits(benchmark::State& bench) { apply_edits(bench, Mix::Structure); }

BENCHMARK(BM_ApplyMixedEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPropertyEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyLayoutEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyStructuralEdits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
