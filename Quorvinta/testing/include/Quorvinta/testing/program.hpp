// The real program as a user starts it, for tests and benchmarks: a private X server (Xvfb) and
// the program spawned on it with its own XDG directories and no service, its output read back.
// Thread-safety: one thread uses an object.
#pragma once

#include "platform/shell/testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace Quorvinta::testing {

using Clock = std::chrono::steady_clock;

// A private X server of 1920 x 1080, on a display number of its own.
class XServer : public platform::shell::testing::XvfbProcess {
 public:
  XServer() : XvfbProcess("1920x1080x24") {}
};

// The program at `program` with its standard output and error on one pipe. `display` empty: none
// at all. Logs go under `home`, and the media registry is shared by every run under it; data and
// configuration are kept apart per `run_name`.
class Program {
 public:
  Program(const std::string& program, const std::filesystem::path& home, const std::string& display,
          const std::string& run_name) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    // Logs, stores and the media registry go to this run's own directories; no service.
    const std::vector<std::string> replaced = {"XDG_STATE_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=",
                                               "XDG_CONFIG_HOME=", "DISPLAY=", "QUORVINTA_SERVICE_URL=",
                                               "WAYLAND_DISPLAY=", "GDK_BACKEND=", "NO_AT_BRIDGE=", "QUORVINTA_LOG="};
    std::vector<std::string> env_strings = {"XDG_STATE_HOME=" + (home / "state").string(),
                                            "XDG_CACHE_HOME=" + (home / "cache").string(),
                                            "XDG_DATA_HOME=" + (home / "data" / run_name).string(),
                                            "XDG_CONFIG_HOME=" + (home / "config" / run_name).string(),
                                            "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
    if (!display.empty()) env_strings.push_back("DISPLAY=" + display);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool skip = false;
      for (const auto& prefix : replaced) skip = skip || entry.starts_with(prefix);
      if (!skip) env_strings.emplace_back(entry);
    }
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads output until it contains one of `texts`; its index, or none by the deadline.
  std::optional<std::size_t> wait_for_any(const std::vector<std::string_view>& texts, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      for (std::size_t i = 0; i < texts.size(); ++i)
        if (output_.find(texts[i]) != std::string::npos) return i;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      read_some(std::min(left, std::chrono::milliseconds(100)));
    }
  }

  // Reads output until it contains `text` or the deadline passes.
  bool wait_for_output(std::string_view text, Clock::duration timeout) {
    return wait_for_any({text}, timeout).has_value();
  }

  // Waits for the exit, reading output meanwhile; the raw wait status, or nothing by the deadline.
  std::optional<int> wait_exit(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        while (read_some(std::chrono::milliseconds(100))) {
        }
        return status_;
      }
      read_some(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Waits until the program has taken its stop signals (its main thread blocks SIGINT and
  // SIGTERM, the program's first step, before main): before that the dynamic loader is still
  // loading its libraries, and a signal takes its default action before any of its code ran.
  // Reads output meanwhile; false by the deadline or when the program has ended.
  bool wait_for_stop_signals_taken(Clock::duration timeout) {
    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::ifstream status(status_file);
      if (!status) return false;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        if ((std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) return true;
      }
      read_some(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace Quorvinta::testing
