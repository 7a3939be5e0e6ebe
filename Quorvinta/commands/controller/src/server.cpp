/*
 * Runs the controllers' websocket server: it binds the port, accepts connections up to a cap,
 * gives each a session on its own strand and forwards the shell's updates to the broadcaster.
 * `start_server` builds the shared state, registers the listeners and starts the broadcaster and
 * accept tasks. Sessions and requests both go through the gate, which is how `close` finds open
 * connections and `wait_idle_for` learns that they have ended. Closing only posts the work to the
 * strands, so the wait comes after it.
 */
#include "Quorvinta/commands/controller/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "broadcaster.hpp"
#include "connection_log.hpp"
#include "shared_lib/errors/report.hpp"
#include "messages.hpp"
#include "platform/shell/shell.hpp"
#include "server_state.hpp"
#include "session.hpp"

namespace Quorvinta::commands::controller {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint16_t ControllerServer::port() const { return state_->port; }
std::size_t ControllerServer::connections() const { return state_->connections.load(); }
std::size_t ControllerServer::registered() const { return state_->broadcaster->registered(); }

// The gate is shut first: a connection accepted from then on is turned away in `connection_task`,
// and those already open are in the list it returns.
void ControllerServer::close() {
  const auto open = state_->gate->shut();
  for (const auto& [weak, strand] : open) {
    // Each session is cut off on its own strand, where its other work runs. The weak pointer lets
    // a session that ends in the meantime go without being held for this.
    asio::post(strand, [weak] {
      if (auto session = weak.lock()) session->cut_off();
    });
  }
  if (state_->acceptor && state_->acceptor_strand) {
    // The accept loop uses the acceptor on this strand, so it is closed there too. The pending
    // accept then ends with an error, and the loop sees the closed acceptor and returns.
    asio::post(*state_->acceptor_strand, [acceptor = state_->acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
}

// False results are the gate's answer when it is not empty within the timeout; this blocks the
// calling thread, so it must not be a thread the connections need in order to finish.
bool ControllerServer::wait_idle_for(std::chrono::steady_clock::duration timeout) {
  return state_->gate->wait_empty_for(timeout);
}

namespace {

// Lowers the count that `accept_loop` raised, whichever way the connection's coroutine ends.
struct ConnectionCount {
  std::atomic<std::size_t>& count;
  ~ConnectionCount() { --count; }
};

asio::awaitable<void> connection_task(std::shared_ptr<ControllerServerState> state, Strand strand,
                                      tcp::socket socket, std::string id) {
  // Declared first and therefore destroyed last: the connection leaves the gate before its place
  // under the cap is given back.
  ConnectionCount counted{state->connections};
  auto session = std::make_shared<Session>(state, strand, std::move(socket), id);
  // Accepted just as the server closed: the connection ends unanswered.
  if (!state->gate->add(id, session, strand)) co_return;
  // Built only after `add` has succeeded, so a connection the gate turned away is not removed from
  // it. The id it refers to is the coroutine's parameter, which outlives these locals.
  struct Registered {
    RequestGate& gate;
    const std::string& id;
    ~Registered() { gate.remove(id); }
  } registered{*state->gate, id};
  auto running = session->run();
  auto ran = co_await std::move(running);
  if (!ran)
    state->log->write(spdlog::level::err, "failed connection", [&](std::size_t n) {
      logger().error("Error handling connection: {}{}", shared_lib::errors::bounded_text(ran.error()), left_out_note(n));
    });
}

// Accepts connections until the server closes, each on a strand of its own, and closes at once
// those past the cap. A failed accept (out of descriptors or buffers, a peer gone before its
// accept) waits a moment and goes on. On the acceptor's strand.
asio::awaitable<void> accept_loop(std::shared_ptr<ControllerServerState> state,
                                  std::shared_ptr<tcp::acceptor> acceptor) {
  std::uint32_t counter = 0;
  // Failed accepts have a log of their own with its own interval, apart from the limits on the
  // connections' lines.
  auto accept_log = std::make_shared<LimitedLog>(state->limits.accept_log_interval);
  asio::steady_timer retry(state->executor);
  for (;;) {
    // The strand is made before the accept because the socket takes its executor when it is built;
    // the session's coroutine is later started on the same strand.
    const Strand strand = asio::make_strand(state->executor);
    tcp::socket socket(strand);
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An error after closing is the normal end of the loop. Without this test the loop would go
      // on retrying on a closed acceptor.
      if (!acceptor->is_open() || state->gate->is_shut()) co_return;
      accept_log->write(spdlog::level::err, "failed accept", [&](std::size_t n) {
        logger().error("Failed to accept a controller connection: {}; retrying{}", ec.message(), left_out_note(n));
      });
      retry.expires_after(state->limits.accept_retry);
      boost::system::error_code wait_ec;
      // Waiting keeps a lasting failure, such as running out of descriptors, from turning the loop
      // into a busy one.
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      continue;
    }
    // With a cap of 2 and two connections open, the third is accepted and closed at once. Leaving
    // it unaccepted would keep it in the listen queue.
    if (state->connections.load() >= state->limits.max_connections) {
      state->log->write(spdlog::level::warn, "connection past the cap", [&](std::size_t n) {
        logger().warn("Refused a controller connection: {} are open{}", state->limits.max_connections,
                      left_out_note(n));
      });
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The ids count as signed 32-bit numbers do, wrapping past the largest.
    const auto number = static_cast<std::int32_t>(++counter);
    // Raised here and not in the new task, which may start later: the next turn of the loop then
    // already counts this connection against the cap.
    ++state->connections;
    asio::co_spawn(strand, connection_task(state, strand, std::move(socket), "client_" + std::to_string(number)),
                   asio::detached);
  }
}

// The shell's updates as controller texts. On the emitting thread, so nothing is read here:
// nothing at all while no controller is connected, the program's studio text wrapped, and
// anything else handed to the broadcaster to read in turn.
void post_update(ControllerServerState& state, std::string_view name, const platform::shell::Event& event) {
  auto& broadcaster = *state.broadcaster;
  if (!broadcaster.listening()) return;
  // An empty window name marks an event from the program itself; one from a page names its window
  // and has its payload parsed before it is sent.
  const bool from_program = event.window.empty();
  if (name == "studio_event" && from_program) {
    broadcaster.post(Broadcaster::Channel::Studio, program_studio_text(event.payload));
    return;
  }
  // The last case takes whatever name is left, so a further name added to the list in
  // `start_server` would be treated as frontend state unless it gets a case here.
  const auto update = name == "studio_event"            ? PageUpdate::Studio
                      : name == "controller_state_update" ? PageUpdate::ControllerState
                                                          : PageUpdate::Frontend;
  const auto channel = update == PageUpdate::Studio ? Broadcaster::Channel::Studio : Broadcaster::Channel::Ui;
  // The writer runs later on the broadcaster's task, when the event may be gone, so it holds
  // shared pointers to the payload and the log rather than references.
  broadcaster.post(channel, [update, payload = event.payload, log = state.log] {
    return page_text(update, *payload, *log);
  });
}

constexpr std::string_view kClosed = "The program is exiting";

// The handler behind the gate: from the exit's request on, a request is answered without it.
asio::awaitable<rec::ControllerResponse> through_gate(std::shared_ptr<RequestGate> gate, platform::shell::Shell* shell,
                                                      std::shared_ptr<const ActionHandler> handler,
                                                      rec::ControllerRequest request) {
  // `pass` stays in the coroutine's frame until the handler has finished, so the request counts as
  // inside the gate for its whole run. The exit test is handed to the gate to be made as part of
  // entering.
  auto pass = gate->enter([shell] { return shell->exit_requested(); });
  if (!pass) co_return rec::ControllerResponse{"error", std::string(kClosed), std::nullopt};
  auto handling = (*handler)(std::move(request));
  co_return co_await std::move(handling);
}

}  // namespace

shared_lib::Result<std::shared_ptr<ControllerServer>, std::string> start_server(
    platform::shell::Shell& shell, ActionHandler handler, ControllerAccess access, ControllerOptions options) {
  // An early answer before a port is bound; `manage` further down settles it when two starts run
  // at once.
  if (shell.state<ControllerServerState>()) return std::string("Controller server already running");
  auto executor = shell.runtime().executor();
  auto gate = std::make_shared<RequestGate>();
  // The lambda is no coroutine itself: it copies its captures into the parameters of
  // `through_gate`, so the running request does not depend on the lambda staying alive. The
  // handler is shared rather than copied per request.
  ActionHandler gated = [gate, shell = &shell, inner = std::make_shared<const ActionHandler>(std::move(handler))](
                            rec::ControllerRequest request) { return through_gate(gate, shell, inner, std::move(request)); };
  auto state = std::make_shared<ControllerServerState>(executor, std::move(access), std::move(gated),
                                                       options.limits, gate);
  const Strand acceptor_strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<tcp::acceptor>(acceptor_strand);
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so `ec` still holds the first failure when
  // it is reported.
  acceptor->open(options.endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(options.endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "Failed to bind to address: " + ec.message();
  // Read back from the socket because an endpoint with port 0 leaves the choice to the system.
  state->port = acceptor->local_endpoint(ec).port();
  const std::string address = options.endpoint.address().to_string() + ":" + std::to_string(state->port);
  logger().info("Controller WebSocket server listening on: {}", address);

  for (std::string_view name : {"studio_event", "controller_state_update", "frontend_state_update"}) {
    // The listeners hold the state weakly, so they do not keep it alive and do nothing once it is
    // gone.
    std::weak_ptr<ControllerServerState> weak = state;
    // Capturing `name` as a view is enough, as it points at a string literal.
    shell.listen(std::string(name), [weak, name](const platform::shell::Event& event) {
      if (auto alive = weak.lock()) post_update(*alive, name, event);
    });
  }
  // Set before the state is handed to the shell, because `close` reads both and skips the acceptor
  // when they are missing.
  state->acceptor = acceptor;
  state->acceptor_strand = acceptor_strand;
  // If another start got there first, this returns before any task is started, and the acceptor
  // closes when its last owner goes.
  if (!shell.manage(state)) return std::string("Controller server already running");
  auto server = std::make_shared<ControllerServer>(state);
  shell.manage(server);
  asio::co_spawn(executor, Broadcaster::run(state->broadcaster), asio::detached);
  // Started on the acceptor's strand, the one `close` posts to, so accepting and closing do not
  // overlap.
  asio::co_spawn(acceptor_strand, accept_loop(state, acceptor), asio::detached);
  // The exit looks for the server once it has been asked for: one asked for meanwhile may have
  // looked before it was there.
  if (shell.exit_requested()) server->close();
  return server;
}

}  // namespace Quorvinta::commands::controller
