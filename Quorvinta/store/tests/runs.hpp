// Runs of the program over one data directory, for the stores' tests: each run is a shell of its
// own (not running) on a runtime of its own, so each opens the store files afresh, as the next
// start of the program does.
#pragma once

#include "platform/shell/shell.hpp"
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace Quorvinta::store::testing {

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The directories of the runs, in a temporary directory.
struct Home {
  platform::shell::testing::TempDir dir;
  platform::shell::AppDirs dirs{dir.path / "data", dir.path / "config", dir.path / "cache"};
  std::filesystem::path data(const std::string& name) const { return dirs.data / name; }
};

class ProgramRun {
 public:
  explicit ProgramRun(const Home& home) : runtime_(platform::runtime::Runtime::Options{1, 1, "store-run"}) {
    runtime_.start();
    platform::shell::Shell::Options options;
    options.runtime = &runtime_;
    options.display = false;
    options.context = platform::shell::Context{platform::shell::testing::test_config(), assets_};
    options.dirs = home.dirs;
    shell_ = std::make_unique<platform::shell::Shell>(std::move(options));
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() { end(); }

  platform::shell::Shell& shell() { return *shell_; }
  // Writes what the stores hold to their files now, as the exit does.
  void flush() { shell_->stores().flush_all(); }
  // The exit: the stores written, the shell and its runtime gone.
  void end() {
    if (!shell_) return;
    flush();
    shell_.reset();
    runtime_.stop();
  }

 private:
  const std::string assets_ = platform::shell::testing::test_assets();
  platform::runtime::Runtime runtime_;
  std::unique_ptr<platform::shell::Shell> shell_;
};

}  // namespace Quorvinta::store::testing
