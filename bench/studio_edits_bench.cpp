// Applying received edit records to a 1000-node document: 10 000 mixed edits (property edits,
// node activation and layout changes under the active layout, subgraphs added and removed,
// sort orders), reported as time per edit; and the same per kind of edit. Beside them, in the
// same run, two peers: the property edits written to their text and read back (what carrying
// each edit over the link costs), and one copy of the whole document (what an edit that rebuilt
// the document would cost at least).
#include "studio_edit_mix.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ratio_reporter.hpp"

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

// The property edits written to text and read back, one at a time.
void BM_RoundTripPropertyEdits(benchmark::State& bench) {
  const StudioState document = make_document();
  const std::vector<StateChange> edits = make_edits(document, Mix::Properties);
  std::string text;
  std::size_t failures = 0;
  for (auto _ : bench) {
    for (const auto& edit : edits) {
      text.clear();
      platform::json::append_text(text, edit);
      auto read = platform::json::from_text<StateChange>(text);
      if (!read) ++failures;
      benchmark::DoNotOptimize(read);
    }
  }
  if (failures != 0) bench.SkipWithError("an edit did not read back");
  bench.counters["per_edit"] = benchmark::Counter(
      kEdits, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One copy of the 1000-node document.
void BM_CopyDocument(benchmark::State& bench) {
  const StudioState document = make_document();
  for (auto _ : bench) {
    StudioState copy = document;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_ApplyMixedEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPropertyEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyLayoutEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyStructuralEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripPropertyEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("studio_edits_bench: 10 000 edit records applied to a 1000-node document (mixed and per kind), "
              "beside the property edits' text round trip and one copy of the document\n");
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    const auto per_edit = [&](const std::string& name) -> std::optional<double> {
      auto run = r.counters.find(name);
      if (run == r.counters.end() || !run->second.count("per_edit")) return std::nullopt;
      return run->second.at("per_edit");
    };
    // A property edit applied costs no more than carrying it over the link (its text written
    // and read back).
    if (auto ours = per_edit("BM_ApplyPropertyEdits"), peer = per_edit("BM_RoundTripPropertyEdits"); ours && peer)
      std::printf("property edit applied / its text written and read = %.3f (goal <= 1.0)\n", *ours / *peer);
    // No kind of edit rebuilds the document: each costs under half of one copy of it.
    auto copy = r.times.find("BM_CopyDocument");
    const std::pair<const char*, const char*> kinds[] = {
        {"BM_ApplyMixedEdits", "mixed"}, {"BM_ApplyLayoutEdits", "layout"}, {"BM_ApplyStructuralEdits", "structural"}};
    for (const auto& [name, kind] : kinds) {
      if (auto ours = per_edit(name); ours && copy != r.times.end())
        std::printf("%s edit applied / one copy of the document = %.3f (goal <= 0.5)\n", kind,
                    *ours / (copy->second * 1e-6));
    }
  });
}
