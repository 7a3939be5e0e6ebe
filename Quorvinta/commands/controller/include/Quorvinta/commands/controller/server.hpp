// The local websocket server for outside controllers (button panels and the like): requests
// answered one after another per connection, and every studio and UI state update pushed to
// every connected controller.
//
// Its parts: access.hpp (who may connect), the session (one connection), the broadcaster (the
// texts every controller receives, written once) and the accept loop with the connection cap.
// Every line a peer can cause goes through a limited log: a flood costs at most a line a second
// per kind, fewer the longer it lasts, and ends in a count.
//
// Threads: everything runs on the shell's runtime. Each connection's reads, writes and timers
// run on one strand of its own; one broadcaster task owns the client registry, and every
// registration, removal and broadcast passes its single FIFO, so each controller sees the
// updates emitted after its registration in emission order. While no controller is connected,
// an update costs nothing but the look that finds none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quorvinta/commands/controller/access.hpp"
#include "Quorvinta/records/controller.hpp"
#include "Quorvinta/records/replies.hpp"
#include "shared_lib/errors/result.hpp"

namespace platform::shell {
class Shell;
}

namespace Quorvinta::commands::controller {

namespace rec = Quorvinta::records;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kControllerPort = 9737;

// What the server tolerates of a peer. Tests shorten the times.
struct ControllerLimits {
  std::size_t max_connections = 32;         // open or handshaking
  std::size_t header_limit = 8 * 1024;      // bytes of the upgrade request's head
  std::chrono::milliseconds handshake_timeout = 5s;
  std::size_t message_max = 64 * 1024;      // a larger frame or message: close 1009
  std::chrono::milliseconds message_timeout = 10s;  // a message unfinished after its first byte
  std::chrono::milliseconds idle_timeout = 60s;     // silent, pings unanswered: closed
  double requests_per_second = 20;
  double request_burst = 40;
  std::size_t queue_max_bytes = std::size_t{16} << 20;  // queued for one reader: dropped
  std::size_t max_waiting_studio_events = 64;   // past this the oldest go
  std::size_t max_waiting_ui_updates = 1024;
  std::chrono::milliseconds accept_retry = 100ms;
  std::chrono::milliseconds accept_log_interval = 10s;
};

struct ControllerOptions {
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"),
                                          kControllerPort};
  ControllerLimits limits;
};

// Answers one request; never fails.
using ActionHandler =
    std::function<boost::asio::awaitable<rec::ControllerResponse>(rec::ControllerRequest)>;

class ControllerServerState;

// The running server. It lives as long as the process; its state is managed by the shell, which
// also guards against a second start. From the shell's exit request on, no request reaches the
// handler: each is answered {"status":"error","message":"The program is exiting"}.
class ControllerServer {
 public:
  explicit ControllerServer(std::shared_ptr<ControllerServerState> state) : state_(std::move(state)) {}
  // The port listened on (the endpoint's, or the one chosen for port 0).
  std::uint16_t port() const;
  // Connections open or handshaking now.
  std::size_t connections() const;
  // Controllers registered with the broadcaster now.
  std::size_t registered() const;
  const std::shared_ptr<ControllerServerState>& state() const { return state_; }
  // The exit's first step: the listening socket closes, every connection is cut off (one still
  // being accepted ends unanswered) and no request reaches the handler any more. Any thread;
  // a second call does nothing more. A server started after the exit's request closes by itself.
  void close();
  // True once no request is in the handler's hands (those let in before close() end in their
  // own time), within `timeout`.
  bool wait_idle_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<ControllerServerState> state_;
};

// Binds, listens to the shell's "studio_event", "controller_state_update" and
// "frontend_state_update", registers the state and the handle with the shell and starts
// accepting. The error text says why nothing was started ("Controller server already running",
// "Failed to bind to address: ...").
shared_lib::Result<std::shared_ptr<ControllerServer>, std::string> start_server(
    platform::shell::Shell& shell, ActionHandler handler, ControllerAccess access = {},
    ControllerOptions options = {});

}  // namespace Quorvinta::commands::controller
