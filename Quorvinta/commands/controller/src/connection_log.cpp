#include "connection_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared_lib/utils/debug.hpp"

namespace Quorvinta::commands::controller {

namespace asio = boost::asio;

spdlog::logger& logger() { return platform::log::get("Quorvinta::commands::controller"); }

std::string loggable(std::string_view text, std::size_t max) {
  std::string shown = shared_lib::utils::debug::to_debug(text.substr(0, max));
  if (text.size() > max) shown += "...";
  return shown;
}

LimitedLog::LimitedLog(platform::runtime::Executor executor, std::chrono::steady_clock::duration interval)
    : executor_(executor), interval_(interval), limiter_(interval) {}

void LimitedLog::start_flushing() {
  if (!flushing_.exchange(true)) asio::co_spawn(executor_, flush_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> LimitedLog::flush_loop(std::shared_ptr<LimitedLog> self) {
  asio::steady_timer timer(self->executor_);
  for (;;) {
    timer.expires_after(self->interval_);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const bool held = self->limiter_.flush([](std::string_view kind, std::size_t left_out) {
      logger().info("{} more {} lines left out", left_out, kind);
    });
    if (held) continue;
    // A line left out between the flush and here found the loop still running: look again.
    self->flushing_ = false;
    if (!self->limiter_.holding() || self->flushing_.exchange(true)) co_return;
  }
}

}  // namespace Quorvinta::commands::controller
