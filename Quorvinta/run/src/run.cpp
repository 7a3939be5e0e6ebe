#include "Quorvinta/run/run.hpp"

#include "Quorvinta/app/controller_server.hpp"
#include "Quorvinta/dispatcher/dispatcher.hpp"
#include "graphics_engine/engine.hpp"
#include "graphics_engine/window.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/sql.hpp"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <thread>

namespace Quorvinta::run {

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::run"); }

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Where the stop signals go: the shell of the run, once there is one. A signal before it is
// kept for it; once the run is over, nothing is asked of it any more.
struct StopTarget {
  std::mutex mutex;
  platform::shell::Shell* shell = nullptr;
  bool pending = false;
  bool over = false;
};

StopTarget& stop_target() {
  static auto* target = new StopTarget;  // the watcher may outlive every static
  return *target;
}

// The stop signals' handler writes each one here; the watcher reads them. Some libraries start
// threads of their own with no signal blocked, so a signal may be handled on any thread.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

void watch_stop_signals_loop() {
  // This thread takes them whenever no other thread would.
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (int received = 0;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(stop_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int signal = byte;
    if (++received > 1) {
      // The user insists: the teardown is not waited for.
      static constexpr char kNotice[] = "Second stop signal: Quorvinta ends at once, without its teardown\n";
      (void)!::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
      ::_exit(130);
    }
    auto& target = stop_target();
    std::lock_guard lock(target.mutex);
    if (target.over) continue;
    logger().info(signal == SIGINT ? "Received Ctrl-C" : "Received SIGTERM");
    if (target.shell != nullptr) {
      target.shell->exit(0);
    } else {
      target.pending = true;
    }
  }
}

// Hands the stop signals to `shell` for the time of its run (a signal kept meanwhile asks it at once).
void attach_stop_signals(platform::shell::Shell* shell) {
  auto& target = stop_target();
  std::lock_guard lock(target.mutex);
  target.shell = shell;
  if (shell == nullptr) {
    target.over = true;
  } else if (target.pending) {
    shell->exit(0);
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (stop_pipe[0] >= 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  // A handler that can never block: a signal beyond a full pipe is one more of the same.
  ::fcntl(stop_pipe[1], F_SETFL, ::fcntl(stop_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void watch_stop_signals() {
  if (stop_pipe[0] < 0) return;
  // Lives to the end of the process: a second signal ends it at once, however late.
  std::thread(watch_stop_signals_loop).detach();
}

std::string default_log_filter() { return std::string(platform::log::kDefaultFilter) + ",Quorvinta::app=debug"; }

std::string log_filter_for(const char* value) {
  if (value == nullptr || *value == '\0' || !platform::json::is_utf8(value)) return default_log_filter();
  return value;
}

std::string no_display_text(std::string_view why) {
  return std::string(kNoDisplay) + (why.empty() ? "" : " (" + std::string(why) + ")") +
         ". Start it from a desktop session, or on a virtual display: xvfb-run -a -s '-screen 0 1920x1080x24' "
         "build/Quorvinta/Quorvinta (scripts/run does this by itself when DISPLAY is unset).";
}

std::optional<std::string> check_display() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return no_display_text("");
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return no_display_text("DISPLAY=" + std::string(display) + " cannot be opened");
  return std::nullopt;
}

std::string shell_config_json() {
  return R"({"productName":"Quorvinta","version":"0.0.1-17221661938","identifier":"com.quorvinta.staging",)"
         R"("windows":[{"label":"main","url":"index.html","title":"Quorvinta","width":1400,"height":900,)"
         R"("minWidth":800,"minHeight":600}]})";
}

std::vector<platform::shell::Migration> migrations() {
  return {{1, "create_recordings_table",
           "CREATE TABLE recordings (cast_id CHAR(24), duration_ms INTEGER NOT NULL, ended_at INTEGER NOT NULL, "
           "file_path TEXT NOT NULL, id CHAR(24) PRIMARY KEY, started_at INTEGER, studio_id CHAR(24) NOT NULL, "
           "team_id CHAR(24) NOT NULL, title TEXT);"}};
}

void on_window_event(platform::shell::Shell& shell, std::string_view label, const platform::shell::WindowEvent& event) {
  using Kind = platform::shell::WindowEvent::Kind;
  const bool main = label == Quorvinta::app::kMainWindow;
  switch (event.kind) {
    case Kind::Resized: {
      auto state = shell.state<Quorvinta::app::AppState>();
      if (!state) {
        logger().warn("Main window resize before app state is ready");
        return;
      }
      if (main) {
        state->graphics->resize(event.width, event.height);
      } else {
        logger().error("Unknown window {} resize requested", label);
      }
      return;
    }
    case Kind::CloseRequested:
      if (main) {
        logger().info("Main window close requested, exiting app");
        shell.hide(std::string(label));
        // The last window is closing: end the run.
        shell.exit(0);
      } else {
        logger().error("Unknown window {} close requested", label);
      }
      return;
    case Kind::Focused:
      logger().debug("Window {} focus changed: {}", label, event.focused);
      return;
    default:
      return;
  }
}

void open_main_window_and_start(platform::shell::Shell& shell, Quorvinta::app::AppOptions options) {
  graphics_engine::window::WindowDescription description;
  auto settings = Quorvinta::store::open_app_settings_store(shell);
  description.theme = Quorvinta::store::shell_theme(Quorvinta::store::get_theme_mode(*settings));
  graphics_engine::GraphicsEngine::create_main_window(shell, description);
  shell.runtime().spawn(Quorvinta::app::init_task(shell, std::move(options)));
}

void setup(platform::shell::Shell& shell, Quorvinta::app::AppOptions options) {
  open_main_window_and_start(shell, std::move(options));
  shell.runtime().spawn(Quorvinta::app::controller_server_task(shell));
}

int run_app(std::unique_ptr<platform::runtime::Runtime> runtime, RunOptions options) {
  auto migration_list = migrations();
  platform::shell::Shell::Options shell_options;
  shell_options.runtime = runtime.get();
  shell_options.display = true;
  shell_options.context = options.context;
  shell_options.dirs = options.dirs;
  shell_options.sql_migrations = &migration_list;
  auto shell = std::make_unique<platform::shell::Shell>(std::move(shell_options));

  // SIGINT and SIGTERM ask the loop to end; one that came before is asked now, and the shell
  // keeps a request made before its loop runs.
  attach_stop_signals(shell.get());

  shell->set_invoke_handler(Quorvinta::dispatcher::invoke_handler);
  shell->on_window_event(on_window_event);
  shell->on_run_event(Quorvinta::app::on_exit);
  shell->on_setup([app_options = std::move(options.app)](platform::shell::Shell& s) mutable {
    setup(s, std::move(app_options));
  });
  int code = shell->run();
  // The display passed the first check, but the window system did not open on it (the X server
  // resetting as its last client left, say): the start ends as it does with no display at all.
  if (shell->window_system_failed()) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "%s\n",
                 no_display_text("DISPLAY=" + std::string(display != nullptr ? display : "") +
                                 ": the window system did not open")
                     .c_str());
    code = kNoDisplayExitCode;
  }

  // Any later signal finds the run over; a second one still ends the process at once.
  attach_stop_signals(nullptr);
  Quorvinta::app::end_run(std::move(runtime), std::move(shell));
  return code;
}

}  // namespace Quorvinta::run
