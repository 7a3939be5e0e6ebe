/*
 * Carries one WebSocket connection from its upgrade request to its close, as coroutines that
 * report failures through error codes. A message passes from read_message through the rate bucket
 * and the parser in answer to the shared handler; its response goes into outbound_, and send_loop
 * alone writes to the websocket. That queue exists only after the handshake, so the earlier HTTP
 * answers are written straight to the lower stream. Teardown works by closing: a closed queue ends
 * send_loop, and a closed socket fails whatever read or write is pending.
 */
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "platform/json/json.hpp"
#include "shared_lib/errors/application.hpp"

namespace Quorvinta::commands::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace pj = platform::json;
namespace rec = Quorvinta::records;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completion token that stores an operation's error in `ec` instead of throwing it, so each caller
// must test `ec` after the await.
auto use(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// An absent field gives nullopt, a present but blank one an empty view; the refusal decision tells
// the two apart. The view points into `request`.
std::optional<std::string_view> field(const http::request<http::empty_body>& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// These are views too: `request` must stay alive and unchanged while they are used.
UpgradeFields upgrade_fields(const http::request<http::empty_body>& request) {
  return {field(request, http::field::origin), field(request, http::field::authorization),
          std::string_view(request.target().data(), request.target().size())};
}

rec::ControllerResponse error_response(std::string message) {
  return rec::ControllerResponse{"error", std::move(message), std::nullopt};
}

// A peer can fail its connections as often as it likes: each failure is written, limited, where it happens.
shared_lib::errors::ApplicationError accept_failed() {
  return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                       "Failed to accept WebSocket connection");
}

}  // namespace

// Refills for the time since the last call, then takes one token if a whole one is there. With
// rate 2 and burst 5, an empty bucket holds 1.5 after 0.75 s: one call passes, 0.5 stays, and a
// second call at once is refused. A burst below 1 would let nothing through.
bool RequestBucket::take() {
  const auto now = std::chrono::steady_clock::now();
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  // Moved on a refusal too, since the elapsed time has already been credited; otherwise it would
  // count twice.
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// The limits are read through state_, which is declared before bucket_ and so already set; the
// parameter `state` has been moved from by then.
Session::Session(std::shared_ptr<ControllerServerState> state, Strand strand, tcp::socket socket, std::string id)
    : state_(std::move(state)),
      strand_(strand),
      id_(std::move(id)),
      ws_(std::move(socket)),
      message_deadline_(strand),
      bucket_(state_->limits.requests_per_second, state_->limits.request_burst) {}

// Needs a session owned by a shared_ptr, because it takes weak and shared references to itself. A
// refused peer counts as handled and yields success; only a failed upgrade read or handshake
// yields the error.
asio::awaitable<shared_lib::Result<void>> Session::run() {
  const auto& limits = state_->limits;
  Request request;
  const error_code read_ec = co_await read_upgrade(request);
  if (read_ec) {
    state_->log->write(spdlog::level::err, "failed upgrade", [&](std::size_t n) {
      logger().error("Failed to accept WebSocket connection for {}: {}{}", id_, read_ec.message(), left_out_note(n));
    });
    co_return accept_failed();
  }
  if (const auto refused = refusal(state_->access, upgrade_fields(request))) {
    const auto origin = field(request, http::field::origin);
    const std::string shown = origin ? loggable(*origin) : std::string("none");
    state_->log->write(spdlog::level::warn, "refused connection", [&](std::size_t n) {
      logger().warn("Refused controller connection {} from origin {}: {}{}", id_, shown,
                    *refused == Refusal::Unauthorized ? "no valid token" : "origin not allowed", left_out_note(n));
    });
    // The deadline set in read_upgrade still runs, so a peer that does not take the answer cannot
    // hold this write open.
    co_await answer_plainly(
        *refused == Refusal::Unauthorized ? http::status::unauthorized : http::status::forbidden, request.version());
    co_return shared_lib::Result<void>{};
  }

  // Lifts the deadline left from read_upgrade before the websocket's own timeouts take over; left
  // in place, it could end an established connection.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.handshake_timeout;
  timeouts.idle_timeout = limits.idle_timeout;
  // With pings on, a quiet peer that still answers them stays connected; one that goes silent
  // fails the pending read after the idle timeout.
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(limits.message_max);
  error_code accept_ec;
  co_await ws_.async_accept(request, use(accept_ec));
  if (accept_ec) {
    state_->log->write(spdlog::level::err, "failed handshake", [&](std::size_t n) {
      logger().error("Failed to accept WebSocket connection for {}: {}{}", id_, accept_ec.message(), left_out_note(n));
    });
    co_return accept_failed();
  }
  logger().debug("New controller connection established: {}", id_);

  outbound_ = std::make_shared<Outbound>(strand_, limits.queue_max_bytes);
  // Set before the queue is shared, so no push can overflow without it. The capture is weak
  // because the session owns the queue, and a strong one would form a cycle.
  outbound_->on_overflow([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->cut_off();
  });
  state_->broadcaster->add(id_, outbound_);
  // The loop gets its own reference, so the session outlives `run` while a write is still
  // unwinding.
  asio::co_spawn(strand_, send_loop(shared_from_this()), asio::detached);

  co_await serve();

  // Closing the queue ends a send loop that waits for text, and cut_off fails one that is in the
  // middle of a write. Without both, the loop could keep the session alive.
  outbound_->close();
  cut_off();
  state_->broadcaster->remove(id_);
  logger().debug("Controller connection closed: {}", id_);
  co_return shared_lib::Result<void>{};
}

// The upgrade request's head, within its size and the handshake time; a request that is no
// upgrade is answered with 426 and fails.
asio::awaitable<error_code> Session::read_upgrade(Request& request) {
  auto& stream = beast::get_lowest_layer(ws_);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(state_->limits.header_limit));
  stream.expires_after(state_->limits.handshake_timeout);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, use(ec));
  if (ec) co_return ec;
  request = parser.release();
  if (!websocket::is_upgrade(request)) {
    co_await answer_plainly(http::status::upgrade_required, request.version());
    // The peer has its answer already; the error makes `run` log the attempt and fail.
    co_return websocket::error::no_connection_upgrade;
  }
  co_return error_code{};
}

asio::awaitable<void> Session::answer_plainly(http::status status, unsigned version) {
  auto& stream = beast::get_lowest_layer(ws_);
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  if (status == http::status::upgrade_required) {
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::upgrade, "websocket");
  }
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  // Follows the Connection field set above, because `set` replaces the whole field while this
  // adjusts it: under HTTP/1.1 "close" joins "Upgrade".
  response.keep_alive(false);
  response.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, response, use(ec));
  // Only the sending half is shut, so the peer can still read the answer to its end. Errors of the
  // write and of this call are dropped.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The read loop: until the peer closes or a read fails.
asio::awaitable<void> Session::serve() {
  for (;;) {
    // A fresh buffer for each message. It must outlive the await on `answer`, because `text` below
    // points into it.
    beast::flat_buffer message;
    const error_code ec = co_await read_message(message);
    if (ec == websocket::error::closed) co_return;
    if (ec) {
      state_->log->write(spdlog::level::err, "read error", [&](std::size_t n) {
        logger().error("WebSocket error for {}: {}{}", id_, ec.message(), left_out_note(n));
      });
      co_return;
    }
    // Skipped before `answer`, so a binary message gets no response and costs no token.
    if (!ws_.got_text()) continue;  // binary frames carry no requests
    const std::string_view text(static_cast<const char*>(message.data().data()), message.size());
    const rec::ControllerResponse response = co_await answer(text);
    reply(response);
  }
}

// One message; once its first byte came, the rest must come within the message time, or the
// connection is cut off.
asio::awaitable<error_code> Session::read_message(beast::flat_buffer& message) {
  error_code ec;
  // Asks for at most one byte and sets no message deadline, so the wait between messages is
  // bounded by the idle timeout alone. A message of one byte may already be complete here.
  co_await ws_.async_read_some(message, 1, use(ec));
  if (ec || ws_.is_message_done()) co_return ec;
  message_deadline_.expires_after(state_->limits.message_timeout);
  // A cancelled wait arrives with an error and does nothing. An expired one closes the socket,
  // which fails the read below and so ends `serve`.
  message_deadline_.async_wait([weak = weak_from_this()](error_code wait_ec) {
    if (auto self = weak.lock(); self && !wait_ec) self->cut_off();
  });
  while (!ec && !ws_.is_message_done()) co_await ws_.async_read_some(message, 0, use(ec));
  // Left running, the timer would close the connection during a later message.
  message_deadline_.cancel();
  co_return ec;
}

asio::awaitable<rec::ControllerResponse> Session::answer(std::string_view text) {
  // Charged before parsing, so unreadable requests use up tokens as well.
  if (!bucket_.take()) co_return error_response("Rate limit exceeded");
  auto parsed = pj::from_text<rec::ControllerRequest>(text, rec::kControllerTextLimits);
  if (!parsed) {
    // The reader's message may quote the frame's text: only where it went wrong is logged.
    state_->log->write(spdlog::level::err, "unreadable request", [&](std::size_t n) {
      logger().error("Failed to parse controller message from {}: invalid request at line {} column {}{}", id_,
                     parsed.error().line(), parsed.error().column(), left_out_note(n));
    });
    co_return error_response("Invalid message format");
  }
  state_->log->write(spdlog::level::info, "action", [&](std::size_t n) {
    logger().info("Received controller action from {}: {}{}", id_, loggable(parsed->action, 64), left_out_note(n));
  });
  // The request is moved away here, so the log line that shows its action has to come first.
  auto handling = state_->handler(std::move(*parsed));
  co_return co_await std::move(handling);
}

void Session::reply(const rec::ControllerResponse& response) {
  if (outbound_->push(plain_text(rec::serialize(response))) != Outbound::Push::Closed) return;
  state_->log->write(spdlog::level::err, "response to a closed connection", [&](std::size_t n) {
    logger().error("Failed to send response to {}: channel closed{}", id_, left_out_note(n));
  });
}

// Writes the queued texts, one message each, until the queue closes or a write fails.
asio::awaitable<void> Session::send_loop(std::shared_ptr<Session> self) {
  // Static, with `self` as a parameter: the coroutine's frame then owns the session for as long as
  // the loop runs.
  for (;;) {
    const auto text = co_await self->outbound_->next();
    if (!text) break;
    // The buffers refer to `text`, which therefore stays in scope until the write completes.
    const auto buffers = text->buffers();
    error_code ec;
    self->ws_.text(true);
    co_await self->ws_.async_write(buffers, use(ec));
    if (ec) {
      self->state_->log->write(spdlog::level::err, "send error", [&](std::size_t n) {
        logger().error("WebSocket send error for {}: {}{}", self->id_, ec.message(), left_out_note(n));
      });
      break;
    }
  }
  // After a failed write this makes later pushes report Closed, which `reply` logs, instead of
  // filling a queue with no writer.
  self->outbound_->close();
}

// Sends no websocket close frame. Errors are ignored because several paths may call this on the
// same connection: an overflow, a late message and the end of `run`.
void Session::cut_off() {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace Quorvinta::commands::controller
