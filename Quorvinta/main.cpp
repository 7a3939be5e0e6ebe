// The Quorvinta program: sets up logging, starts the runtime and the media framework, and runs
// until SIGINT or SIGTERM.
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/init.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <future>

namespace {

constexpr std::string_view kLogTarget = "Quorvinta";

// Starts the media framework on the blocking pool. The blocking work is built as a named local
// and its task awaited by name: g++ 12 destroys a capturing lambda created inside a co_await
// expression twice.
boost::asio::awaitable<void> start_media(platform::runtime::Runtime& runtime, std::string media_cache) {
  auto& lg = platform::log::get(kLogTarget);
  auto init = [cache = std::move(media_cache)] { return shared_lib::gst::init_media_framework(cache); };
  auto starting = runtime.run_blocking(std::move(init));
  auto started = co_await std::move(starting);
  if (!started) {
    lg.error("Media set-up stopped: {}", started.error().to_string());
    co_return;
  }
  lg.info("Media framework started");
}

}  // namespace

int main() {
  // Environment changes are not thread-safe: make them before any thread starts.
  std::string media_cache = shared_lib::gst::prepare_registry_environment();
  platform::log::init();
  auto& lg = platform::log::get(kLogTarget);

  platform::runtime::Runtime runtime;
  runtime.start();

  std::promise<int> stop_signal;
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    stop_signal.set_value(ec ? 0 : signal);
  });

  runtime.spawn(start_media(runtime, std::move(media_cache)));

  lg.info("Quorvinta is running (studio engines and windows are not built yet)");
  int signal = stop_signal.get_future().get();
  lg.info("Received {}, exiting", signal == SIGINT ? "SIGINT" : "SIGTERM");
  signals.cancel();
  runtime.stop();
  lg.info("Exiting app");
  spdlog::shutdown();
  return 0;
}
