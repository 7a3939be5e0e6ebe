// The program as a user starts it: the real binary of this build on a private X server, solo
// (no service), warm (one run first that is not counted, so stores, caches and the media
// registry exist). Of 5 runs, the medians of: exec until its log says "App state initialized in"
// (goal <= 3 s), and SIGINT, sent once the solo studio is joined, until the process has exited
// (goal <= 2 s). Plain timing: each run is one start and one stop.
// Then the idle programme against a player, in the same run and under the same kind of X server:
// the CPU of the program (with every process it started: the page host, WebKit's processes)
// showing the empty solo studio with its window open, against that of
// `gst-launch-1.0 videotestsrc ! video/x-raw,width=1920,height=1080,framerate=60/1 ! glimagesink`,
// each sampled from /proc over the same span, in turns (goal: at most 1.0 of the player's).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// CPU time of processes, from /proc/<pid>/stat: user and system time, with that of the children
// they have reaped, by pid and start time (a reused pid is another process).
using ProcessKey = std::pair<pid_t, unsigned long long>;
using CpuTicks = std::map<ProcessKey, unsigned long long>;

struct ProcStat {
  pid_t pid = 0, parent = 0;
  unsigned long long ticks = 0, start = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields follow its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 20) return std::nullopt;
  // From field 3 (state): 4 ppid, 14 utime, 15 stime, 16 cutime, 17 cstime, 22 starttime.
  ProcStat stat;
  stat.pid = pid;
  stat.parent = static_cast<pid_t>(std::stoll(f[1]));
  stat.ticks = std::stoull(f[11]) + std::stoull(f[12]) + std::stoull(f[13]) + std::stoull(f[14]);
  stat.start = std::stoull(f[19]);
  return stat;
}

// `root` and all its live descendants.
CpuTicks tree_ticks(pid_t root) {
  std::map<pid_t, ProcStat> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = read_stat(static_cast<pid_t>(std::stoll(name)))) all[stat->pid] = *stat;
  }
  CpuTicks tree;
  std::vector<pid_t> open = {root};
  while (!open.empty()) {
    const pid_t pid = open.back();
    open.pop_back();
    auto it = all.find(pid);
    if (it == all.end()) continue;
    tree[{pid, it->second.start}] = it->second.ticks;
    for (const auto& [child, stat] : all)
      if (stat.parent == pid) open.push_back(child);
  }
  return tree;
}

// Cores the tree of `root` kept busy over `span`: what each process spent between the two
// samples (all of it for a process started between them).
double cores_used(pid_t root, std::chrono::seconds span) {
  const CpuTicks before = tree_ticks(root);
  const auto from = Clock::now();
  std::this_thread::sleep_for(span);
  const CpuTicks after = tree_ticks(root);
  const double elapsed = Seconds(Clock::now() - from).count();
  unsigned long long ticks = 0;
  for (const auto& [key, spent] : after) {
    auto was = before.find(key);
    ticks += spent - (was == before.end() ? 0 : std::min(was->second, spent));
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
}

constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kSpan = std::chrono::seconds(8);
constexpr int kCpuRounds = 2;

// The empty solo studio shown with its window open: the program's cores, once it has settled.
std::optional<double> idle_program_cores() {
  XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return std::nullopt;
  }
  Program program(QUORVINTA_PROGRAM, PROGRAM_BENCH_HOME, x.display(), "program_bench");
  if (!program.started() || !program.wait_for_output("Joined the solo studio local", kStartLimit)) {
    std::fprintf(stderr, "the solo studio was not joined in time:\n%s\n", program.output().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  const double cores = cores_used(program.pid(), kSpan);
  program.signal(SIGINT);
  if (!program.wait_exit(kExitLimit)) {
    std::fprintf(stderr, "still running %lld s after SIGINT\n", static_cast<long long>(kExitLimit.count()));
    return std::nullopt;
  }
  return cores;
}

// The player: 1080p at 60 frames a second through glimagesink, on an X server like the program's.
std::optional<double> player_cores() {
  XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return std::nullopt;
  }
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "videotestsrc", "!",
                                   "video/x-raw,width=1920,height=1080,framerate=60/1", "!", "glimagesink"};
  std::vector<std::string> env_strings = {"DISPLAY=" + x.display()};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env_strings.emplace_back(*e);
  std::vector<char*> argv, env;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "gst-launch-1.0", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "gst-launch-1.0 did not start\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  int status = 0;
  const bool running = waitpid(pid, &status, WNOHANG) == 0;
  const double cores = running ? cores_used(pid, kSpan) : 0;
  if (running) {
    kill(pid, SIGINT);
    const auto deadline = Clock::now() + kExitLimit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!running) {
    std::fprintf(stderr, "the player ended before it was measured\n");
    return std::nullopt;
  }
  return cores;
}

// The machine's load over the last minute, printed beside CPU figures.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = -1;
  file >> load;
  return load;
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

  double program_total = 0, player_total = 0;
  for (int i = 0; i < kCpuRounds; ++i) {
    const auto program = idle_program_cores();
    const auto player = player_cores();
    if (!program || !player) return 1;
    std::printf("round %d: idle programme %.2f cores, glimagesink 1080p60 %.2f cores (load %.1f)\n", i + 1, *program,
                *player, load_average());
    program_total += *program;
    player_total += *player;
  }
  std::printf("idle programme CPU / glimagesink 1080p60 = %.3f (goal <= 1.0)\n", program_total / player_total);
  return 0;
}
