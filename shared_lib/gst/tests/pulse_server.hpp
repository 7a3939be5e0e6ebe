// A PulseAudio daemon of the test's own: its own runtime directory and anonymous socket, one
// null sink "testsink" (the default; its monitor the default source). The client side of this
// process is pointed at it through PULSE_SERVER. Stopped by its pid.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/testing/wait.hpp"

extern char** environ;

namespace shared_lib::media_stream::testing {

class PulseServer {
 public:
  PulseServer() {
    char dir_template[] = "/tmp/quorvinta-pulse-XXXXXX";
    if (!mkdtemp(dir_template)) return;
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ + "/runtime");
    socket_ = dir_ + "/native";
    {
      std::ofstream config(dir_ + "/default.pa");
      config << "load-module module-null-sink sink_name=testsink "
                "sink_properties=device.description=Test_Sink\n"
             << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
             << "set-default-sink testsink\n";
    }
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", dir_ + "/default.pa",
                                     "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--system=no", "--log-target=stderr"};
    std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
                                    "XDG_CONFIG_HOME=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    unsetenv("PULSE_SERVER");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Polls `ready` until it holds or the deadline passes. Every 20 ms: a check of the daemon is
  // often a client of its own (a pactl, a connection), too costly to run more often.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return platform::runtime::testing::wait_until(ready, timeout, std::chrono::milliseconds(20));
  }

  bool started() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = 0;
};

}  // namespace shared_lib::media_stream::testing
