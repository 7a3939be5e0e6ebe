// `set_node_position` on the 1000-node document as a page invokes it, through the display-less
// shell and the studio command table of the commands' harness: a final call, from the call
// (made as the page's bridge makes it) until its "studio_event" is heard and its record reached
// the link's client, beside `emit_studio_event` alone on the same document, and the two in turns,
// whose ratio is the goal's; and the write-lock holds of the calls of a drag that is not
// finished, seen by a probe racing them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "studio_command_bench.hpp"

namespace {

namespace sl = shared_lib::studio;
using namespace bench_commands;

constexpr const char* kNode = "leaf5_n";

Studio& studio() {
  static Studio s;
  return s;
}

std::vector<double> final_us, emit_us, hold_us;
// The final calls' parts: until the event was heard, until the answer, until the record reached
// the link's client.
std::vector<double> to_event_us, to_answer_us, to_record_us;

std::string position_body(int i, bool finished) {
  return std::string(R"({"id":")") + kNode + R"(","x":)" + std::to_string(i % 1900) + R"(,"y":)" +
         std::to_string(i % 1000) + R"(,"finished":)" + (finished ? "true" : "false") + "}";
}

// From the call until the event was heard and the record reached the link's client.
void SetNodePositionFinal(benchmark::State& state) {
  Studio& s = studio();
  int i = 0;
  for (auto _ : state) {
    const std::uint64_t events = s.events.load(std::memory_order_acquire);
    const std::uint64_t sent = s.sent.load(std::memory_order_acquire);
    Timed timed = invoke(*s.harness, "set_node_position", position_body(++i, true));
    if (!timed.reply.ok) {
      state.SkipWithError(("set_node_position failed: " + timed.reply.value.dump()).c_str());
      break;
    }
    if (!s.wait_sent(sent + 1) || s.events.load(std::memory_order_acquire) != events + 1) {
      state.SkipWithError("no event or no record");
      break;
    }
    const std::int64_t done = std::max(s.event_at.load(), s.sent_at.load());
    const double seconds = static_cast<double>(done - timed.invoked_at) / 1e9;
    final_us.push_back(seconds * 1e6);
    to_event_us.push_back(static_cast<double>(s.event_at.load() - timed.invoked_at) / 1e3);
    to_answer_us.push_back(static_cast<double>(timed.answered_at - timed.invoked_at) / 1e3);
    to_record_us.push_back(static_cast<double>(s.sent_at.load() - timed.invoked_at) / 1e3);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(SetNodePositionFinal)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The event of the same document (as it stands after the commands above) to a sink whose
// listener does nothing.
void EmitStudioEvent(benchmark::State& state) {
  Studio& s = studio();
  const sl::StudioState doc = s.harness->document();
  sl::InProcessEventSink sink;
  sink.listen(std::string(sl::kStudioEventName), [](std::string_view payload) { benchmark::DoNotOptimize(payload.data()); });
  for (auto _ : state) {
    const auto start = Clock::now();
    sl::emit_studio_event(sink, doc);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    emit_us.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(EmitStudioEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The two above in turns, a final call and the event of the document (which goes first
// alternates): both meet the machine as it is at the time, where one after the
// other they met it seconds apart (emit_studio_event alone took from 806 to 1390 us between runs
// minutes apart). The event is written as the call writes it: on a runtime worker, from the
// studio's own document under a read hold. Written on this thread from a copy it met another CPU
// and another document: a call right after such an event took about twice the event's time, an event
// right after a call about the call's. The figure is the median over the rounds of
// each round's ratio.
std::vector<double> turn_ratios;
void FinalBesideEvent(benchmark::State& state) {
  Studio& s = studio();
  sl::InProcessEventSink sink;
  sink.listen(std::string(sl::kStudioEventName), [](std::string_view payload) { benchmark::DoNotOptimize(payload.data()); });
  const auto studio = s.harness->context()->studio;
  int i = 0;
  for (auto _ : state) {
    const bool call_first = i % 2 == 0;
    double call_s = 0, event_s = 0;
    for (int part = 0; part < 2; ++part) {
      if ((part == 0) == call_first) {
        const std::uint64_t sent = s.sent.load(std::memory_order_acquire);
        Timed timed = invoke(*s.harness, "set_node_position", position_body(++i, true));
        if (!timed.reply.ok || !s.wait_sent(sent + 1)) {
          state.SkipWithError("set_node_position failed or shared no record");
          return;
        }
        call_s = static_cast<double>(std::max(s.event_at.load(), s.sent_at.load()) - timed.invoked_at) / 1e9;
      } else {
        bool held = false;
        event_s = seconds_on_runtime(*s.harness, [&] {
          auto reading = studio->try_read();
          if (!reading) {
            held = true;
            return;
          }
          sl::emit_studio_event(sink, **reading);
        });
        if (held) {
          state.SkipWithError("the studio was still write-held after the call");
          return;
        }
      }
    }
    turn_ratios.push_back(call_s / event_s);
    state.SetIterationTime(call_s + event_s);
  }
  bench::set_turn_counters(state, turn_ratios);
}
BENCHMARK(FinalBesideEvent)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

// Calls of an unfinished drag, invoke to answer; the probe notes every write hold meanwhile.
void SetNodePositionDragging(benchmark::State& state) {
  Studio& s = studio();
  WriteHoldProbe probe(s.harness->context()->studio);
  int i = 0;
  for (auto _ : state) {
    Timed timed = invoke(*s.harness, "set_node_position", position_body(++i, false));
    if (!timed.reply.ok) {
      state.SkipWithError(("set_node_position failed: " + timed.reply.value.dump()).c_str());
      break;
    }
    state.SetIterationTime(static_cast<double>(timed.answered_at - timed.invoked_at) / 1e9);
  }
  const auto spans = span_lengths(probe.stop());
  hold_us.insert(hold_us.end(), spans.begin(), spans.end());
  state.counters["holds"] = static_cast<double>(spans.size());
}
BENCHMARK(SetNodePositionDragging)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!final_us.empty() && !emit_us.empty()) {
    const double final_median = quantile(final_us, 0.5), emit_median = quantile(emit_us, 0.5);
    std::printf("set_node_position final, median: %.1f us over %zu calls; emit_studio_event alone: %.1f us\n",
                final_median, final_us.size(), emit_median);
    std::printf("  medians from the call: event heard %.1f us, answered %.1f us, record at the link's client %.1f us\n",
                quantile(to_event_us, 0.5), quantile(to_answer_us, 0.5), quantile(to_record_us, 0.5));
    std::printf("SetNodePositionFinal median / EmitStudioEvent median, one after the other = %.3f\n",
                final_median / emit_median);
    std::printf("SetNodePositionFinal p99 = %.3f ms (goal <= 4)\n", quantile(final_us, 0.99) / 1000.0);
  }
  reporter.print_counter("SetNodePositionFinal / EmitStudioEvent, median of rounds in turns",
                         "FinalBesideEvent/iterations:400/manual_time", "ratio", "<= 1.25");
  if (!hold_us.empty()) {
    std::printf("set_node_position not finished, write-lock hold p99 over %zu holds = %.1f us (goal <= 100 us)\n",
                hold_us.size(), quantile(hold_us, 0.99));
  }
  benchmark::Shutdown();
  return 0;
}
