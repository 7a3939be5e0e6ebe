// The structure commands on the 1000-node document as a page invokes them, through the
// display-less shell and the studio command table of the commands' harness, whose engines
// answer at once: one round adds a node for a text, copies a shape's node, swaps two cameras,
// mutes a microphone and removes the two new nodes, each from its call (made as the page's
// bridge makes it) until its answer and its records reached the link's client. Beside it, the
// same records applied to the document by `apply_state_change`, each with one
// `studio_state_message_text`, on the runtime's workers where the commands run (the workers' own
// time, without the hand-over); the two in turns, whose ratio is the goal's; and the write-lock
// holds of the rounds, seen by a probe racing them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "studio_command_bench.hpp"

namespace {

namespace sl = shared_lib::studio;
using namespace bench_commands;
using S = sl::StateChange;

Studio& studio() {
  static Studio s;
  return s;
}

std::vector<double> hold_us;
// Each command's time from its call to its answer, while the probe runs; the holds that
// began within it are the command's.
struct Window {
  std::string name;
  std::int64_t from = 0, to = 0;
};
bool note_windows = false;
std::vector<Window> windows;
std::map<std::string, std::vector<double>> holds_by_command;
// One round's records and the document they were made on.
std::vector<sl::StateChange> round_records;
std::optional<sl::StudioState> round_document;
std::size_t round_commands = 0;

// Runs the command and waits for its records; false (and the error set) when it failed.
bool run(benchmark::State& state, Studio& s, const std::string& name, const std::string& body, std::size_t records,
         platform::shell::Reply* reply = nullptr) {
  const std::uint64_t sent = s.sent.load(std::memory_order_acquire);
  Timed timed = invoke(*s.harness, name, body);
  if (!timed.reply.ok) {
    state.SkipWithError((name + " failed: " + timed.reply.value.dump()).c_str());
    return false;
  }
  if (!s.wait_sent(sent + records)) {
    state.SkipWithError((name + " shared no record").c_str());
    return false;
  }
  if (note_windows) windows.push_back(Window{name, timed.invoked_at, timed.answered_at});
  if (reply != nullptr) *reply = std::move(timed.reply);
  return true;
}

// The node the last AddSubgraph record added.
std::string added_node(Studio& s) {
  std::lock_guard lock(s.records_mutex);
  for (auto it = s.records.rbegin(); it != s.records.rend(); ++it) {
    if (const auto* add = it->get_if<S::AddSubgraph>(); add != nullptr && !add->subgraph.nodes.empty()) {
      return add->subgraph.nodes.begin()->first;
    }
  }
  return {};
}

// One round of the five commands (and the second removal that keeps the document's size).
bool round(benchmark::State& state, Studio& s, int i) {
  static const std::string scene = s.harness->document().settings.active_scene_id;
  {
    std::lock_guard lock(s.records_mutex);
    s.records.clear();
    s.keep_records = true;
  }
  if (!run(state, s, "add_graphics_node", R"({"sourceId":"leaf3"})", 1)) return false;
  const std::string added = added_node(s);
  platform::shell::Reply copied;
  if (!run(state, s, "duplicate_source_node", R"({"nodeId":"leaf4_n","parentSourceId":")" + scene + R"("})", 1,
           &copied)) {
    return false;
  }
  if (!run(state, s, "assign_source", R"({"prevSourceId":"cam0","nextSourceId":"cam1","swap":true})", 1)) return false;
  if (!run(state, s, "set_audio_mute", std::string(R"({"id":"cam2","mute":)") + (i % 2 == 0 ? "true" : "false") + "}",
           1)) {
    return false;
  }
  if (!run(state, s, "remove_node", R"({"id":")" + added + R"("})", 1)) return false;
  const std::string copy = copied.value.is_string() ? copied.value.as_string() : std::string();
  if (!run(state, s, "remove_node", R"({"id":")" + copy + R"("})", 1)) return false;
  std::lock_guard lock(s.records_mutex);
  s.keep_records = false;
  return true;
}

constexpr std::size_t kRoundCommands = 6;

void StructureCommands(benchmark::State& state) {
  Studio& s = studio();
  int i = 0;
  if (!round_document) {
    // The round measured by the baseline: made once, on the document as it stands then.
    round_document = s.harness->document();
    if (!round(state, s, i++)) return;
    std::lock_guard lock(s.records_mutex);
    round_records = s.records;
    round_commands = kRoundCommands;
  }
  const std::size_t nodes = s.harness->document().graph.nodes.size();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!round(state, s, i++)) break;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (s.harness->document().graph.nodes.size() != nodes) state.SkipWithError("the rounds changed the document's size");
}
BENCHMARK(StructureCommands)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Applies the records of one round to `doc`, one message text each, every record on a runtime
// worker as a command's change and event are; adds the workers' time to `seconds` when given.
// False (and the error set) when a record did not apply.
bool apply_round(benchmark::State& state, sl::StudioState& doc, double* seconds = nullptr) {
  for (const auto& record : round_records) {
    std::optional<std::string> refused;
    const double on_worker = seconds_on_runtime(*studio().harness, [&] {
      if (auto applied = doc.apply_state_change(record, "me"); !applied) {
        refused = applied.error().to_string();
        return;
      }
      auto text = sl::studio_state_message_text(doc);
      benchmark::DoNotOptimize(text.data());
    });
    if (refused) {
      state.SkipWithError(("a record did not apply: " + *refused).c_str());
      return false;
    }
    if (seconds != nullptr) *seconds += on_worker;
  }
  return true;
}

// The records of one round applied to the document they were made on, one message text each.
void ApplyRecordsAndMessages(benchmark::State& state) {
  if (!round_document) {
    state.SkipWithError("StructureCommands did not run first");
    return;
  }
  sl::StudioState doc = *round_document;
  for (auto _ : state) {
    double seconds = 0;
    if (!apply_round(state, doc, &seconds)) return;
    state.SetIterationTime(seconds);
  }
  state.counters["records"] = static_cast<double>(round_records.size());
}
BENCHMARK(ApplyRecordsAndMessages)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The two above in turns, a round of the commands and the records of one round (which goes
// first alternates): both meet the machine as it is at the time, where one after the other they
// met it minutes apart. The figure is the median over the rounds of each round's ratio, so the
// few rounds a shared machine stalls move it little (the ratio of the sums moved from 1.13 to
// 1.51 between repetitions of 18 rounds in one process); its spread over five stretches of the
// run is kept beside it.
void CommandsBesideRecords(benchmark::State& state) {
  if (!round_document) {
    state.SkipWithError("StructureCommands did not run first");
    return;
  }
  Studio& s = studio();
  sl::StudioState doc = *round_document;
  std::vector<double> ratios;
  int i = 0;
  for (auto _ : state) {
    const bool commands_first = i % 2 == 0;
    double commands_s = 0, records_s = 0;
    for (int part = 0; part < 2; ++part) {
      const bool commands = (part == 0) == commands_first;
      const auto start = Clock::now();
      if (commands) {
        if (!round(state, s, i)) return;
        commands_s += std::chrono::duration<double>(Clock::now() - start).count();
      } else if (!apply_round(state, doc, &records_s)) {
        return;
      }
    }
    ++i;
    if (records_s > 0) ratios.push_back(commands_s / records_s);
    state.SetIterationTime(commands_s + records_s);
  }
  if (ratios.empty()) return;
  state.counters["ratio"] = quantile(ratios, 0.5);
  constexpr std::size_t kStretches = 5;
  const std::size_t per = ratios.size() / kStretches;
  double low = 0, high = 0;
  for (std::size_t k = 0; per > 0 && k < kStretches; ++k) {
    const double r = quantile(std::vector<double>(ratios.begin() + static_cast<std::ptrdiff_t>(k * per),
                                                  ratios.begin() + static_cast<std::ptrdiff_t>((k + 1) * per)),
                              0.5);
    low = k == 0 ? r : std::min(low, r);
    high = k == 0 ? r : std::max(high, r);
  }
  state.counters["ratio_low"] = low;
  state.counters["ratio_high"] = high;
}
BENCHMARK(CommandsBesideRecords)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

void StructureCommandHolds(benchmark::State& state) {
  Studio& s = studio();
  WriteHoldProbe probe(s.harness->context()->studio);
  note_windows = true;
  windows.clear();
  int i = 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!round(state, s, i++)) break;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto spans = probe.stop();
  note_windows = false;
  for (const auto& span : spans) {
    hold_us.push_back(span.us);
    std::string owner = "(between commands)";
    for (const auto& w : windows) {
      if (span.from >= w.from && span.from <= w.to) owner = w.name;
    }
    holds_by_command[owner].push_back(span.us);
  }
  state.counters["holds"] = static_cast<double>(spans.size());
}
BENCHMARK(StructureCommandHolds)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("one round: %zu commands, %zu records\n", round_commands, round_records.size());
  reporter.print_counter("StructureCommands / ApplyRecordsAndMessages, median of rounds in turns",
                         "CommandsBesideRecords/iterations:100/manual_time",
                         "ratio", "<= 1.5");
  if (!hold_us.empty()) {
    std::printf("structure commands, write-lock hold p99 = %.1f us over %zu holds (median %.1f us)\n",
                quantile(hold_us, 0.99), hold_us.size(), quantile(hold_us, 0.5));
    for (const auto& [name, spans] : holds_by_command) {
      std::printf("  %s: %zu holds, median %.1f us, p99 %.1f us\n", name.c_str(), spans.size(), quantile(spans, 0.5),
                  quantile(spans, 0.99));
    }
  }
  benchmark::Shutdown();
  return 0;
}
