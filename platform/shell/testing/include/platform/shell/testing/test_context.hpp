// The small page the tests embed, and a display-less shell on its own runtime and directories.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::shell::testing {

// {"productName":"Quorvinta",...,"windows":[{"label":"main","url":"index.html",...}]}
std::string test_config(int width = 640, int height = 480);
// index.html (an inline script that sets window.inlineRan, then app.js), app.js (given), style.css,
// data.txt of 100 bytes, child.html with child.js (given).
std::string test_assets(const std::string& app_js = "", const std::string& child_js = "");

// A fresh temporary directory, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

// Polls a condition until it holds or the deadline (10 s unless given) passes.
using platform::runtime::testing::wait_until;

// A shell without display running on its own thread, with its own runtime and app dirs.
class RunningShell {
 public:
  explicit RunningShell(bool display = false, std::vector<Migration>* migrations = nullptr,
                        const std::string& app_js = "",
                        std::function<void(Shell&)> before_run = {}, const std::string& child_js = "");
  ~RunningShell();
  Shell& shell() { return *shell_; }
  platform::runtime::Runtime& runtime() { return runtime_; }
  const std::filesystem::path& root() const { return dir_.path; }
  // Asks for the exit and waits for run() to return; the exit code.
  int stop(int code = 0);
  bool ended() const { return ended_.load(); }
  int code() const { return code_.load(); }

 private:
  TempDir dir_;
  std::string assets_;
  platform::runtime::Runtime runtime_;
  std::unique_ptr<Shell> shell_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<int> code_{-1};
};

}  // namespace platform::shell::testing
