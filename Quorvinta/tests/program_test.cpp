// Starts the real Quorvinta executable of this build, as a user would, and stops it with a
// signal: it must log that the media framework started, exit 0 within 5 s of the signal, and say
// "Exiting app". Runs in the sanitizer build too, where a fault at exit is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program with its standard output and error on one pipe.
class Program {
 public:
  explicit Program(const std::filesystem::path& home) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    // Logs and the media registry go to this test's own directories.
    std::vector<std::string> env_strings = {"XDG_STATE_HOME=" + (home / "state").string(),
                                            "XDG_CACHE_HOME=" + (home / "cache").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("XDG_STATE_HOME=") && !entry.starts_with("XDG_CACHE_HOME=")) env_strings.emplace_back(entry);
    }
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string path = QUORVINTA_PROGRAM;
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
  const std::string& output() const { return output_; }

  // Reads output until it contains `text` or the deadline passes.
  bool wait_for_output(std::string_view text, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || !read_some(left)) return false;
    }
    return true;
  }

  // Waits for the exit, reading output meanwhile; the raw wait status, or nothing by the deadline.
  std::optional<int> wait_exit(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        while (read_some(100ms)) {
        }
        return status_;
      }
      read_some(10ms);
    }
    return std::nullopt;
  }

  void signal(int sig) { kill(pid_, sig); }

 private:
  // One read of what is available within `timeout`; false at end of output or on timeout.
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

class ProgramTest : public ::testing::TestWithParam<int> {};

TEST_P(ProgramTest, StartsAndStopsCleanlyOnSignal) {
  auto home = std::filesystem::path(QUORVINTA_TEST_HOME);
  Program program(home);
  ASSERT_TRUE(program.started());
  // The first start in a fresh cache builds the media registry, which takes a while.
  ASSERT_TRUE(program.wait_for_output("Media framework started", 120s)) << program.output();

  program.signal(GetParam());
  auto status = program.wait_exit(5s);
  ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << program.output();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                  << program.output();
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.output();
  EXPECT_NE(program.output().find("Exiting app"), std::string::npos) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigterm"; });

}  // namespace
