#include "platform/shell/testing/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace platform::shell::testing {

namespace {

constexpr int kAttempts = 64;
constexpr auto kStartLimit = std::chrono::seconds(60);

// Whether a server listens on display `number` in this process's network namespace (the abstract
// socket, which is the namespace's own: the socket file may be another namespace's).
bool accepts(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

// Starts Xvfb on display `number` and waits until it accepts connections. False when it ended
// first: the number's lock is another live server's, or its socket is taken here.
bool start_on(int number, const std::string& screen, pid_t& pid) {
  // Made before the fork: the child of a process with threads only execs.
  const std::string display = ":" + std::to_string(number);
  pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "+extension",
             "XTEST", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno == ECHILD)) {  // ended (and reaped, here or by another waiter)
      pid = 0;
      return false;
    }
    if (accepts(number)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

XvfbProcess::XvfbProcess(const std::string& screen) {
  // Neighbouring processes start from neighbouring numbers and move on past the ones taken.
  const int first = 100 + static_cast<int>(::getpid() % 20000);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = first + attempt;
    pid_t pid = -1;
    if (start_on(number, screen, pid)) {
      pid_ = pid;
      display_ = ":" + std::to_string(number);
      return;
    }
    if (pid < 0) {
      error_ = "fork failed";
      return;
    }
    if (pid > 0) {  // started but never listened
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  error_ = "Xvfb did not start on any of " + std::to_string(kAttempts) + " display numbers from :" +
           std::to_string(first);
}

XvfbProcess::~XvfbProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Xvfb::Xvfb(int scale, std::string screen) : server_(screen) {
  if (!server_.ok()) return;
  ::setenv("DISPLAY", display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // A test session has no accessibility bus to talk to.
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace platform::shell::testing
