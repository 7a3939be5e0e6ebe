// The Quorvinta program: prepares the process (logging, the media registry, the X display),
// then runs the desktop shell with the programme page until SIGINT, SIGTERM or the main
// window's close.
#include "Quorvinta/run/run.hpp"
#include "platform/gst/debug_log.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/init.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

extern "C" const char quorvinta_ui[];
extern "C" const std::size_t quorvinta_ui_size;

namespace {

// The directory of the running executable.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

// A file beside the executable (an installed tree) or, failing that, in this build's tree.
std::string beside_or_built(const std::filesystem::path& beside, const char* built) {
  std::error_code ec;
  return std::filesystem::exists(beside, ec) ? beside.string() : std::string(built);
}

// The service from the environment; none: the solo studio.
Quorvinta::app::ServiceSettings service_from_environment() {
  Quorvinta::app::ServiceSettings service;
  if (const char* trace = std::getenv("QUORVINTA_TRACE_URL"); trace != nullptr && *trace != '\0') {
    service.trace_url = trace;
  }
  const char* base = std::getenv("QUORVINTA_SERVICE_URL");
  if (base == nullptr || *base == '\0') return service;
  shared_lib::ws::ServiceEndpoint endpoint;
  endpoint.base = base;
  if (const char* ca = std::getenv("QUORVINTA_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    platform::log::get("Quorvinta::run").warn("Trusting the extra CA certificates in {}", ca);
    endpoint.extra_ca_file = ca;
  }
  service.endpoint = std::move(endpoint);
  return service;
}

// Before the libraries' initialisers run (some start threads): a stop signal from then on is
// kept for the run instead of killing the process.
__attribute__((section(".preinit_array"), used)) void (*const block_stop_signals_early)() =
    Quorvinta::run::block_stop_signals;

}  // namespace

int main() {
  // SIGINT and SIGTERM are taken by a thread of their own, never by the others (see run.hpp);
  // done before main already, again here for a start without the early hook.
  Quorvinta::run::block_stop_signals();

  // Environment changes are not thread-safe: make them before any thread starts.
  const std::string filter = Quorvinta::run::log_filter_for(std::getenv("QUORVINTA_LOG"));
  std::string media_dir = shared_lib::gst::prepare_registry_environment();
  platform::log::init(filter);
  Quorvinta::run::watch_stop_signals();
  auto& lg = platform::log::get("Quorvinta::run");

  if (auto missing = Quorvinta::run::check_display()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return Quorvinta::run::kNoDisplayExitCode;
  }
  const auto dir = executable_dir();
  // No installer or updater here.
  lg.debug("Quorvinta is unbundled, skipping update check");

  shared_lib::browser::engine::StartOptions browser;
  browser.helper_path = beside_or_built(dir / "quorvinta-helper", QUORVINTA_HELPER_BUILT);
  browser.assets_dir =
      beside_or_built(dir / "../share/quorvinta/browsersource-assets", QUORVINTA_BROWSER_ASSETS_BUILT) + "/";

  Quorvinta::run::RunOptions options;
  options.app.service = service_from_environment();
  options.app.steps = Quorvinta::app::real_steps(std::move(media_dir), std::move(browser));
  options.context = platform::shell::Context{Quorvinta::run::shell_config_json(),
                                             std::string_view(quorvinta_ui, quorvinta_ui_size)};

  // The exit destroys the runtime within its limit.
  auto runtime = std::make_unique<platform::runtime::Runtime>();
  runtime->start();
  platform::gst::route_debug_log();
  const int code = Quorvinta::run::run_app(std::move(runtime), std::move(options));
  lg.info("Quorvinta exited with {}", code);
  spdlog::shutdown();
  return code;
}
