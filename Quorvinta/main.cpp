// The Quorvinta program: sets up logging, starts the runtime and runs until SIGINT or SIGTERM.
#include "platform/log/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <thread>

int main() {
  platform::log::init();
  auto& lg = platform::log::get("Quorvinta");

  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  boost::asio::thread_pool workers(std::max(2u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    boost::asio::post(workers, [&runtime] { runtime.run(); });
  }

  boost::asio::signal_set signals(runtime, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    lg.info("Received {}, exiting", signal == SIGINT ? "SIGINT" : "SIGTERM");
    work.reset();
    runtime.stop();
  });

  lg.info("Quorvinta is running (media, studio and windows are not built yet)");
  workers.join();
  lg.info("Exiting app");
  spdlog::shutdown();
  return 0;
}
