// The console report of a benchmark program, keeping the adjusted real time and the counters of
// every run so the program can print its goals' ratios after the usual report.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
        counters[r.benchmark_name()] = r.counters;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<label> = <time of a / time of b> (goal <goal>)" when both ran.
  void print_ratio(const std::string& label, const std::string& a, const std::string& b, const char* goal) const {
    auto x = times.find(a), y = times.find(b);
    if (x == times.end() || y == times.end()) return;
    std::printf("%s = %.3f (goal %s)\n", label.c_str(), x->second / y->second, goal);
  }

  std::map<std::string, double> times;
  std::map<std::string, benchmark::UserCounters> counters;
};

}  // namespace bench
