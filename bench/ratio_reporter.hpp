// The console report of a benchmark program, keeping the adjusted real time and the counters of
// every run so the program can print its goals after the usual report, one line each in the form
// "<measure> = <figure> (goal <op> <x>)" that scripts/bench collects.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The q-quantile (0 to 1) of the samples, nearest rank.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

// The counters of rounds measured in turns: "ratio", the median of the rounds' ratios, with the
// lowest and the highest round beside it ("ratio_low", "ratio_high").
inline void set_turn_counters(benchmark::State& state, const std::vector<double>& ratios) {
  state.counters["ratio"] = quantile(ratios, 0.5);
  state.counters["ratio_low"] = quantile(ratios, 0);
  state.counters["ratio_high"] = quantile(ratios, 1);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
        for (const auto& [counter, value] : r.counters) counters[r.benchmark_name()][counter] = value.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<label> = <time of a / time of b> (goal <goal>)" when both ran.
  void print_ratio(const std::string& label, const std::string& a, const std::string& b, const char* goal) const {
    auto x = times.find(a), y = times.find(b);
    if (x == times.end() || y == times.end()) return;
    std::printf("%s = %.3f (goal %s)\n", label.c_str(), x->second / y->second, goal);
  }
  // Prints "<label> = <time of a> <unit> (goal <goal>)" when it ran; the time is in a's unit.
  void print_time(const std::string& label, const std::string& a, const char* unit, const char* goal) const {
    auto x = times.find(a);
    if (x == times.end()) return;
    std::printf("%s = %.3f %s (goal %s)\n", label.c_str(), x->second, unit, goal);
  }
  // Prints "<label> = <counter of a × scale> <unit> (goal <goal>)" when it ran and set that
  // counter (a scale of 1e6 shows an inverted rate, seconds per item, in microseconds).
  void print_counter(const std::string& label, const std::string& a, const std::string& counter,
                     const char* goal, double scale = 1.0, const char* unit = "") const {
    auto run = counters.find(a);
    if (run == counters.end()) return;
    auto value = run->second.find(counter);
    if (value == run->second.end()) return;
    std::printf("%s = %.3f%s%s (goal %s)\n", label.c_str(), value->second * scale, *unit ? " " : "", unit, goal);
  }

  std::map<std::string, double> times;
  std::map<std::string, std::map<std::string, double>> counters;
};

// The main of a benchmark program with goals: runs its benchmarks with a RatioReporter, then
// `goals(reporter)` prints the goal lines.
template <class Goals>
int run_with_goals(int argc, char** argv, Goals&& goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  goals(static_cast<const RatioReporter&>(reporter));
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
