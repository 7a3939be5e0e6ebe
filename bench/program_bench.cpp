// The program as a user starts it: the real binary of this build on a private X server, solo
// (no service), warm (one run first that is not counted, so stores, caches and the media
// registry exist). Of 5 runs, the medians of: exec until its log says "App state initialized in"
// (goal <= 3 s), and SIGINT, sent once the solo studio is joined, until the process has exited
// (goal <= 2 s). Plain timing: each run is one start and one stop.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Quorvinta/testing/program.hpp"

namespace {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
using Seconds = std::chrono::duration<double>;

constexpr int kRuns = 5;
constexpr auto kStartLimit = std::chrono::seconds(120);  // a fresh cache builds the media registry
constexpr auto kExitLimit = std::chrono::seconds(25);

struct Run {
  double start_s = 0;
  double exit_s = 0;
};

std::optional<Run> run_once() {
  XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return std::nullopt;
  }
  Run run;
  const auto spawned = Clock::now();
  Program program(QUORVINTA_PROGRAM, PROGRAM_BENCH_HOME, x.display(), "program_bench");
  if (!program.started()) {
    std::fprintf(stderr, "the program did not start\n");
    return std::nullopt;
  }
  if (!program.wait_for_output("App state initialized in", kStartLimit)) {
    std::fprintf(stderr, "no \"App state initialized in\" in time:\n%s\n", program.output().c_str());
    return std::nullopt;
  }
  run.start_s = Seconds(Clock::now() - spawned).count();
  if (!program.wait_for_output("Joined the solo studio local", kStartLimit)) {
    std::fprintf(stderr, "the solo studio was not joined in time:\n%s\n", program.output().c_str());
    return std::nullopt;
  }
  const auto interrupted = Clock::now();
  program.signal(SIGINT);
  const auto status = program.wait_exit(kExitLimit);
  run.exit_s = Seconds(Clock::now() - interrupted).count();
  if (!status) {
    std::fprintf(stderr, "still running %lld s after SIGINT\n", static_cast<long long>(kExitLimit.count()));
    return std::nullopt;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "the program did not exit 0 after SIGINT:\n%s\n", program.output().c_str());
    return std::nullopt;
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (!run_once()) return 1;  // warm-up, not counted
  std::vector<double> starts, exits;
  for (int i = 0; i < kRuns; ++i) {
    auto run = run_once();
    if (!run) return 1;
    std::printf("run %d: exec -> state %.3f s, SIGINT -> exit %.3f s\n", i + 1, run->start_s, run->exit_s);
    starts.push_back(run->start_s);
    exits.push_back(run->exit_s);
  }
  std::printf("exec -> \"App state initialized in\": median %.3f s (goal <= 3 s)\n", median(starts));
  std::printf("SIGINT -> exit: median %.3f s (goal <= 2 s)\n", median(exits));
  return 0;
}
