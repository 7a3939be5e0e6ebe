#include "platform/shell/testing/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform::shell::testing {

Xvfb::Xvfb(int scale, std::string screen) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipefd[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(pipefd[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "+extension", "XTEST", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid_ < 0) {
    error_ = "fork failed";
    ::close(pipefd[0]);
    return;
  }
  // Xvfb writes its display number once it accepts connections; a dead server closes the pipe.
  std::string number;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipefd[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // A test session has no accessibility bus to talk to.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ready_ = true;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace platform::shell::testing
