// The program in the test's own process, for tests that look inside it: the shell with its main
// window on the display of DISPLAY, the program's command table, window events and exit hook,
// and the real start-up task (media framework, page host, stores, engines) against the given
// service. It differs from a run of the executable in three ways: the page is the shell's test
// page (it calls no command by itself) unless the test gives pages, the controller server is not started (its fixed port
// belongs to the program tests), and its directories are under `root`.
//
// Thread-safety: one test thread uses an object; the shell runs its main loop on a thread of
// its own.
#pragma once

#include "Quorvinta/app/app_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/sql.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorvinta::testing {

struct InProcessOptions {
  // Where the shell's data, configuration and cache directories go.
  std::filesystem::path root;
  Quorvinta::app::ServiceSettings service;
  // Written to the session store before the start-up reads it (none: no token).
  std::optional<std::string> auth_token;
  // The media framework's registry directory (see shared_lib::gst::prepare_registry_environment,
  // which the test's main calls before any thread starts).
  std::string media_dir;
  // The pages of the windows, packed (see platform::shell::pack_assets); empty: the shell's test page.
  std::string assets;
  // Where the start-up looks for the page host's helper; empty: the one built in this tree.
  std::string helper_path;
  // Changes the program's start-up steps (found by name) before the start-up runs them: a test
  // wraps a real step, e.g. to make an engine stop answering. None: the real steps as they are.
  std::function<void(Quorvinta::app::StartUpSteps&)> adjust_steps;
};

class InProcessProgram {
 public:
  // Starts the runtime and the shell; the start-up task begins once the main loop runs.
  explicit InProcessProgram(InProcessOptions options);
  // Stops it (see stop) when the test did not.
  ~InProcessProgram();
  InProcessProgram(const InProcessProgram&) = delete;
  InProcessProgram& operator=(const InProcessProgram&) = delete;

  platform::shell::Shell& shell() { return *shell_; }
  platform::runtime::Runtime& runtime() { return runtime_; }

  // The managed application state, once start-up has handed it over; none by the deadline.
  std::shared_ptr<Quorvinta::app::AppState> wait_for_state(std::chrono::milliseconds timeout);

  // Invokes a command as the page of the main window does, and waits for its answer.
  platform::shell::Reply invoke(std::string name, platform::json::Value arguments);

  // Ends the run as the program does: the shell's exit (whose hook tears the engines down), the
  // media layer's loop, the page host, the runtime and the shell, then GStreamer's background
  // work. False when the main loop did not end within `timeout` (the object is then left
  // running and its destructor does not wait again). An exit past its own limit ends the test's
  // process at once, as it ends the program, with exit code 1.
  bool stop(std::chrono::milliseconds timeout);

 private:
  std::string assets_;  // the test page; the shell's context views it
  std::vector<platform::shell::Migration> migrations_;
  platform::runtime::Runtime runtime_;
  std::unique_ptr<platform::shell::Shell> shell_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  bool stopped_ = false;
};

}  // namespace Quorvinta::testing
