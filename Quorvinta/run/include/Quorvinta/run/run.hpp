// The program's start-up around the shell: the process environment (logging filter, media
// registry, the X display), the shell's configuration and embedded page, the set-up callback
// that opens the main window and starts the application state, the window events, the stop
// signals, and run_app, which runs the shell until the exit and tears the run down.
//
// Log target Quorvinta::run.
// Thread-safety: block_stop_signals before any thread starts, watch_stop_signals once the log
// is set up; environment changes (the log filter, the media registry) before any other thread
// starts; run_app on the main thread; the window-event handler on the main thread.
#pragma once

#include <memory>

#include "Quorvinta/app/app_state.hpp"
#include "platform/shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace Quorvinta::run {

inline constexpr std::string_view kLogVariable = "QUORVINTA_LOG";

// The filter used when QUORVINTA_LOG is unset, empty or not UTF-8.
std::string default_log_filter();
// The filter to use for the variable's value (none: unset).
std::string log_filter_for(const char* value);

// Whether an X display can be reached; on failure the text to print (how to get one), and the
// program ends with kNoDisplayExitCode.
std::optional<std::string> check_display();
inline constexpr std::string_view kNoDisplay = "Quorvinta needs an X display";
inline constexpr int kNoDisplayExitCode = 2;
// "Quorvinta needs an X display (<why>). Start it from ..." (no parentheses for an empty `why`).
std::string no_display_text(std::string_view why);

// The shell's configuration: product, version, identifier and the "main" window (1400 x 900,
// at least 800 x 600, page index.html).
std::string shell_config_json();
// The "sqlite:app.db" migrations: the recordings table.
std::vector<platform::shell::Migration> migrations();

// SIGINT and SIGTERM are blocked in the threads of the program (block_stop_signals, before main
// and first thing in it, so every thread started inherits it) and taken by one thread of their
// own (watch_stop_signals): the program's calls (the display's opening among them) are never
// interrupted by them. Their handler only hands them to that thread, wherever they land (some
// libraries start threads with no signal blocked). The first asks the running shell to exit 0
// (kept until run_app has a shell); a second prints one line and ends the process at once with
// 130, whatever the teardown is waiting for.
void block_stop_signals();
void watch_stop_signals();

// Main window label "main": its resizes go to the compositor once the state is there, its
// close request hides it and ends the run; focus changes are logged.
void on_window_event(platform::shell::Shell& shell, std::string_view label, const platform::shell::WindowEvent& event);

// Opens the main window with the stored theme and starts building the application state.
void open_main_window_and_start(platform::shell::Shell& shell, Quorvinta::app::AppOptions options);

// The set-up callback: the main window and the state, then the controller server.
void setup(platform::shell::Shell& shell, Quorvinta::app::AppOptions options);

struct RunOptions {
  Quorvinta::app::AppOptions app;
  platform::shell::Context context;
  platform::shell::AppDirs dirs = platform::shell::AppDirs::xdg();
};

// Runs the shell on this thread until the exit (SIGINT, SIGTERM or the main window's close),
// then stops the runtime, waits for GStreamer's background work and destroys the runtime, all
// within the exit's one limit (app_state.hpp; past it the process ends at once with the same
// code). The exit code; a display whose window system does not open ends the run before its
// set-up with the display text of check_display on standard error and kNoDisplayExitCode.
int run_app(std::unique_ptr<platform::runtime::Runtime> runtime, RunOptions options);


}  // namespace Quorvinta::run
