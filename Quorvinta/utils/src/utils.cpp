/*
 * Starts, runs and shuts down the desktop shell, with the helpers needed around that: log filter
 * choice, a display probe, the shell's JSON config and SQL migrations, and GStreamer log routing.
 * run_app builds the shell on a runtime supplied by the caller, installs the handlers and blocks
 * in the shell's loop; the setup callback opens the main window and spawns the app and controller
 * server tasks. Closing the main window, SIGINT and SIGTERM all lead to exit(0) on the shell,
 * after which end_run takes everything down in a fixed order. Window events reach the graphics
 * engine through the AppState held by the shell.
 */
#include "Quorvinta/utils/utils.hpp"

#include "Quorvinta/app/controller_server.hpp"
#include "Quorvinta/dispatcher/dispatcher.hpp"
#include "graphics_engine/engine.hpp"
#include "graphics_engine/window.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/sql.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/gst/background_work.hpp"

#include <boost/asio/signal_set.hpp>
#include <gst/gst.h>
#include <xcb/xcb.h>

#include <pthread.h>

#include <csignal>

namespace Quorvinta::utils {

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::utils"); }

// Dark leaves the switch rather than returning, so a value outside the enumerators also ends up as
// Dark.
platform::shell::Theme shell_theme(Quorvinta::records::ThemeMode mode) {
  switch (mode) {
    case Quorvinta::records::ThemeMode::Light: return platform::shell::Theme::Light;
    case Quorvinta::records::ThemeMode::System: return platform::shell::Theme::System;
    case Quorvinta::records::ThemeMode::Dark: break;
  }
  return platform::shell::Theme::Dark;
}

spdlog::level::level_enum gst_level(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return spdlog::level::err;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return spdlog::level::warn;
    case GST_LEVEL_INFO: return spdlog::level::info;
    case GST_LEVEL_DEBUG: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

void gst_log_function(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                      gint line, GObject*, GstDebugMessage* message, gpointer) {
  auto& lg = platform::log::get("gstreamer");
  const auto spd = gst_level(level);
  // Checked before the message is fetched, because GStreamer formats the text only when
  // gst_debug_message_get asks for it; filtered lines then cost little.
  if (!lg.should_log(spd)) return;
  const gchar* text = gst_debug_message_get(message);
  lg.log(spd, "{} {}:{}:{}: {}", gst_debug_category_get_name(category), file != nullptr ? file : "", line,
         function != nullptr ? function : "", text != nullptr ? text : "");
}

}  // namespace

std::string default_log_filter() { return std::string(platform::log::kDefaultFilter) + ",Quorvinta::app=debug"; }

// Decodes each sequence to its code point and then checks the value, since well-formed bits alone
// are not enough. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and passes; C0 80 gives 0, which fits in
// one byte, and is refused. Empty text counts as valid.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
      return false;
    }
    // Keeps the loop below inside the text. For a lone E2 82, i + extra is 0 + 2, equal to the
    // size of 2, so the cut-off sequence is refused.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// A null, empty or non-UTF-8 value falls back to the default filter; other text is passed on
// without checking its filter syntax.
std::string log_filter_for(const char* value) {
  if (value == nullptr || *value == '\0' || !is_utf8(value)) return default_log_filter();
  return value;
}

// Returns an error text when no X display can be opened, and nullopt when one can.
std::optional<std::string> check_display() {
  const char* display = std::getenv("DISPLAY");
  std::string hint =
      std::string(kNoDisplay) +
      ". Start it from a desktop session, or on a virtual display: xvfb-run -a -s '-screen 0 1920x1080x24' " +
      "build/Quorvinta/Quorvinta (scripts/run does this by itself when DISPLAY is unset).";
  if (display == nullptr || *display == '\0') return hint;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  // xcb_connect returns a connection object even on failure, so it has to be released on both
  // paths, after the error has been read.
  xcb_disconnect(connection);
  // The substr drops the leading kNoDisplay and the ". " after it, so the message is not stated
  // twice.
  if (failed) return std::string(kNoDisplay) + " (DISPLAY=" + display + " cannot be opened). " + hint.substr(kNoDisplay.size() + 2);
  return std::nullopt;
}

std::string shell_config_json() {
  // The adjacent raw literals join into a single JSON text; commas and brackets have to balance
  // across the pieces.
  return R"({"productName":"Quorvinta","version":"0.0.1-17221661938","identifier":"com.quorvinta.staging",)"
         R"("windows":[{"label":"main","url":"index.html","title":"Quorvinta","width":1400,"height":900,)"
         R"("minWidth":800,"minHeight":600}]})";
}

std::vector<platform::shell::Migration> migrations() {
  // cast_id, started_at and title may be NULL; the other columns besides the primary key are
  // declared NOT NULL.
  return {{1, "create_recordings_table",
           "CREATE TABLE recordings (cast_id CHAR(24), duration_ms INTEGER NOT NULL, ended_at INTEGER NOT NULL, "
           "file_path TEXT NOT NULL, id CHAR(24) PRIMARY KEY, started_at INTEGER, studio_id CHAR(24) NOT NULL, "
           "team_id CHAR(24) NOT NULL, title TEXT);"}};
}

void route_gstreamer_log() {
  // With the default handler left in place, GStreamer would also print each message itself.
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(gst_log_function, nullptr, nullptr);
}

void on_window_event(platform::shell::Shell& shell, std::string_view label, const platform::shell::WindowEvent& event) {
  using Kind = platform::shell::WindowEvent::Kind;
  const bool main = label == Quorvinta::app::kMainWindow;
  switch (event.kind) {
    case Kind::Resized: {
      // Resizes can arrive before AppState exists; those are dropped with a warning, as there is
      // no graphics object to pass the size to.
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
  // The saved theme is read before the window is created because it is part of the window's
  // description.
  description.theme = shell_theme(Quorvinta::store::get_theme_mode(*settings));
  graphics_engine::GraphicsEngine::create_main_window(shell, description);
  shell.runtime().spawn(Quorvinta::app::init_task(shell, std::move(options)));
}

void setup(platform::shell::Shell& shell, Quorvinta::app::AppOptions options) {
  open_main_window_and_start(shell, std::move(options));
  shell.runtime().spawn(Quorvinta::app::controller_server_task(shell));
}

int run_app(platform::runtime::Runtime& runtime, RunOptions options) {
  auto migration_list = migrations();
  platform::shell::Shell::Options shell_options;
  shell_options.runtime = &runtime;
  shell_options.display = true;
  shell_options.context = options.context;
  shell_options.dirs = options.dirs;
  // The shell gets a pointer to this local list. The list outlives the shell, which end_run
  // destroys before run_app returns.
  shell_options.sql_migrations = &migration_list;
  auto shell = std::make_unique<platform::shell::Shell>(std::move(shell_options));

  // SIGINT and SIGTERM ask the loop to end; one that comes before the loop runs is kept
  // until it does.
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  platform::shell::Shell* app = shell.get();
  signals.async_wait([app](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    logger().info(signal == SIGINT ? "Received Ctrl-C" : "Received SIGTERM");
    app->exit(0);
  });
  // Held back until now (see main); one that is pending arrives here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Unblocking comes after async_wait: without the signal set's handlers installed, a pending
  // signal would take its default action and kill the process.
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  shell->set_invoke_handler(Quorvinta::dispatcher::invoke_handler);
  shell->on_window_event(on_window_event);
  shell->on_run_event(Quorvinta::app::on_exit);
  // The lambda is mutable because it moves the options out, so it can hand them over only once.
  shell->on_setup([app_options = std::move(options.app)](platform::shell::Shell& s) mutable {
    setup(s, std::move(app_options));
  });
  const int code = shell->run();

  // The waiting handler holds a raw pointer to the shell. Cancelling completes the wait with an
  // error, and the handler then returns without using that pointer.
  signals.cancel();
  (void)end_run(runtime, std::move(shell));
  return code;
}

// Takes ownership of the shell and destroys it. Returns false if GStreamer work is still
// outstanding after five seconds.
bool end_run(platform::runtime::Runtime& runtime, std::unique_ptr<platform::shell::Shell> shell) {
  Quorvinta::app::detach_main_thread_runner();
  if (auto state = shell->state<Quorvinta::app::AppState>(); state && state->media) {
    // The media layer's loop emits through the shell: it ends before the shell does.
    runtime.block_on(state->media->app_loop->stop());
  }
  if (auto host = shared_lib::browser::engine::helper_host()) host->stop();
  runtime.stop();
  // The workers are joined: what the state held is this thread's to release.
  shell.reset();
  if (!shared_lib::gst::wait_for_background_work(std::chrono::seconds(5))) {
    logger().warn("Exiting with {} pieces of GStreamer work outstanding", shared_lib::gst::outstanding_background_work());
    return false;
  }
  return true;
}

}  // namespace Quorvinta::utils
