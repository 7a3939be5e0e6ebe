#include "shared_lib/ws/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <vector>
#include <unordered_map>
#include <mutex>
#include <variant>

#include "platform/log/log.hpp"
#include "shared_lib/utils/backoff.hpp"
#include "shared_lib/utils/random.hpp"
#include "shared_lib/ws/id_cache.hpp"
#include "batching_stream.hpp"
#include "unacked_list.hpp"

namespace shared_lib::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = platform::runtime::Clock;

namespace {
constexpr std::string_view kLogWs = "shared_lib::ws";
constexpr std::string_view kLogState = "shared_lib::ws::state";
constexpr std::string_view kLogConfig = "shared_lib::ws::config";
constexpr std::string_view kLogToken = "shared_lib::ws::state::get_token";
constexpr std::string_view kLogConnecting = "shared_lib::ws::state::connecting";
constexpr std::string_view kLogConnected = "shared_lib::ws::state::connected";

// A header value may hold no control byte but the tab.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}

// asio's TLS stream rather than beast::ssl_stream: with clang 16, Boost 1.81's ssl_stream
// declares its websocket teardown twice and the call is ambiguous. The batching layer between
// them lets the writer send every frame that is due with one TLS write.
using TlsStream = boost::asio::ssl::stream<beast::tcp_stream>;
using WsStream = websocket::stream<detail::BatchingStream<TlsStream>>;
// Frames are gathered into one write until it holds this many bytes.
constexpr std::size_t kMaxBatchBytes = 32 * 1024;
}  // namespace

namespace {

// A completion token marking its handler as the continuation of the work that started the
// operation. A socket write or read that completes at once is then resumed on the same worker,
// after the current handler, instead of waking another worker to take the strand over: on a pool
// of workers each such hand-over was a thread wake-up per message.
template <class Token>
struct as_continuation_t {
  Token token;
};
template <class Token>
as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
struct continuation_handler {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};
template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
  return true;
}

}  // namespace
}  // namespace shared_lib::ws

namespace boost::asio {

// The wrapped handler keeps the executor, allocator and cancellation slot of the one it wraps.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, shared_lib::ws::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const shared_lib::ws::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const shared_lib::ws::continuation_handler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

template <class Token, class... Signatures>
struct async_result<shared_lib::ws::as_continuation_t<Token>, Signatures...> {
  using return_type = typename async_result<Token, Signatures...>::return_type;

  template <class Initiation>
  struct init_wrapper {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(shared_lib::ws::continuation_handler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                                token.token, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio

namespace shared_lib::ws {

WallClock system_wall_clock() {
  return []() -> std::optional<std::uint64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
}

namespace detail {

// State shared by the handles and the task.
class Core {
 public:
  Core(asio::any_io_executor strand, WsConfig cfg)
      : config(std::move(cfg)), wake(strand, 1) {}

  WsConfig config;
  platform::runtime::CancellationToken cancel;
  std::atomic<std::uint64_t> status{static_cast<std::uint64_t>(WsStatus::Connecting)};
  std::atomic<std::uint64_t> last_heartbeat{0};
  std::atomic<std::size_t> unacked_count{0};
  std::atomic<std::uint64_t> token_requests{0};

  std::mutex mu;
  std::deque<Outbound> queue;
  bool senders_gone = false;
  bool ended = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void push(Outbound m) {
    bool was_empty = false;
    {
      std::lock_guard lk(mu);
      if (ended) {
        platform::log::get(kLogWs).error("Channel closed (fatal)");
        return;
      }
      was_empty = queue.empty();
      queue.push_back(std::move(m));
    }
    // The writer takes every queued message before it waits, so only the first of a run needs to
    // wake it; a burst of sends costs one signal, not one per message.
    if (was_empty) wake.try_send(boost::system::error_code{});
  }
  void drop_senders() {
    {
      std::lock_guard lk(mu);
      senders_gone = true;
    }
    // Closing wakes a waiting writer for good; the writer then ends as soon as the queue is empty and
    // never waits again. Unlike a send, a close is also safe while the runtime is being torn down
    // (a send would find the channel claiming a waiter that the runtime's shutdown took away).
    wake.close();
  }
  // Moves every queued message to `out` (empty): one lock per burst of sends, not one per
  // message. Nothing moved and `end` set when every sender is gone and the queue is empty.
  void take_all(std::deque<Outbound>& out, bool& end) {
    std::lock_guard lk(mu);
    out.swap(queue);
    end = out.empty() && senders_gone;
  }
  // Refuses later sends; returns how many queued messages it dropped.
  std::size_t finish() {
    std::lock_guard lk(mu);
    ended = true;
    const std::size_t dropped = queue.size();
    queue.clear();
    return dropped;
  }
};

Handle::~Handle() { core_->drop_senders(); }
void Handle::send(Outbound message) const { core_->push(std::move(message)); }
WsStatus Handle::status() const { return static_cast<WsStatus>(core_->status.load()); }
std::uint64_t Handle::last_heartbeat() const { return core_->last_heartbeat.load(); }
const platform::runtime::CancellationToken& Handle::cancel() const { return core_->cancel; }
std::size_t Handle::unacked() const { return core_->unacked_count.load(); }
std::uint64_t Handle::token_requests() const { return core_->token_requests.load(); }

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Replies (acknowledgements, "pong", "ping") waiting for the writer; past this many the reader
// stops reading until the writer catches up, so a peer that sends and never reads cannot grow it.
constexpr std::size_t kMaxPendingReplies = 4096;
// While more is waiting to be read, the frames of a burst are handled on before their replies go
// out and the owner hears of them, but never more than this many.
constexpr std::size_t kFramesPerBurst = 32;

// A short text the writer sends before any message: what it answers, and how a failure reads.
struct Reply {
  enum class Kind { Ack, Pong, Ping } kind = Kind::Ack;
  std::string text;
};

using detail::UnackedList;

struct GetToken {};
struct Connecting {
  std::string url;
};
struct Connection;
struct Connected {
  std::shared_ptr<Connection> conn;
};
struct Closed {};
using WsState = std::variant<GetToken, Connecting, Connected, Closed>;
using Outcome = std::optional<WsState>;

// One open connection, run as a session: the writer (the connected state's own task) sends
// replies, overdue messages and new ones; the reader reads every frame and settles
// acknowledgements as they arrive; the ticker keeps the ping, heartbeat and acknowledgement
// deadlines; the watchdog drops a write that lasts too long. All four run on the client's strand,
// so plain flags say who waits and a signal goes only to a waiting party.
struct Connection {
  Connection(asio::any_io_executor ex, asio::ssl::context& tls, std::shared_ptr<Core> owner)
      : stream(ex, tls), core(std::move(owner)), space(ex, 1), reader_gone(ex, 1), watchdog(ex) {}
  WsStream stream;
  std::shared_ptr<Core> core;  // its `wake` channel is the writer's one wait
  std::string url;
  std::deque<Reply> replies;
  Signal space;                 // the reader waits here while `replies` is full
  bool reader_waiting = false;
  std::size_t frames_unreported = 0;  // frames handled since the owner last heard of it
  bool reader_done = false;
  Signal reader_gone;  // the writer waits here for the reader to finish
  bool writer_waiting = false;  // the writer waits on `core->wake`
  // How the connection ends, when the reader or the ticker ends it; a handler's exception.
  Outcome outcome;
  std::exception_ptr failure;
  Clock::time_point ping_due;
  Clock::time_point heartbeat_due;
  std::optional<Clock::time_point> ack_due;  // the earliest deadline of an unacknowledged message
  // What the ticker sleeps until; none while it waits for the writer to act on a due event.
  std::optional<Clock::time_point> ticker_target;
  asio::cancellation_signal ticker_interrupt;  // re-arms or stops the ticker
  asio::steady_timer watchdog;
  std::optional<std::chrono::steady_clock::time_point> write_started;
  bool write_timed_out = false;
  bool closed = false;

  Clock::time_point next_due() const {
    auto due = std::min(heartbeat_due, ping_due);
    if (ack_due) due = std::min(due, *ack_due);
    return due;
  }
  void wake_writer() {
    if (!writer_waiting) return;
    writer_waiting = false;
    core->wake.try_send(boost::system::error_code{});
  }
  void reply(Reply r) {
    replies.push_back(std::move(r));
    wake_writer();
  }
  // A reply of the reader: the writer is woken once the frames read together are handled
  // (frames_handled), so their replies go out in one write.
  void reply_after_reads(Reply r) { replies.push_back(std::move(r)); }
  void wake_writer_for_replies() {
    if (!replies.empty()) wake_writer();
  }
  std::optional<Reply> take_reply() {
    if (replies.empty()) return std::nullopt;
    Reply r = std::move(replies.front());
    replies.pop_front();
    if (reader_waiting) {
      reader_waiting = false;
      space.try_send(boost::system::error_code{});
    }
    return r;
  }
  // Ends the connection with `next` (the first cause wins) and stops its parties.
  void end(WsState next) {
    if (!outcome) outcome = std::move(next);
    shut();
    wake_writer();
  }
  // Makes the ticker wake by `due` (the writer calls it before it waits). Only an earlier
  // deadline interrupts its sleep: one that moved later (every read moves the heartbeat) costs
  // it one early wake-up, after which it sleeps to the deadlines of that moment.
  void arm_ticker(Clock::time_point due) {
    if (ticker_target && *ticker_target <= due) return;
    rearm_ticker(due);
  }
  // Makes the ticker sleep until `due`, later than its present target as well.
  void rearm_ticker(Clock::time_point due) {
    if (ticker_target == due) return;
    ticker_target = due;
    ticker_interrupt.emit(asio::cancellation_type::terminal);
  }
  void shut() {
    if (closed) return;
    closed = true;
    space.close();
    boost::system::error_code ignored;
    watchdog.cancel();
    // At once, on this strand: a sleeper of the ticker never outlives its connection.
    ticker_interrupt.emit(asio::cancellation_type::terminal);
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
  }
};

struct Context {
  explicit Context(WsClientOptions o) : options(std::move(o)) {}
  std::shared_ptr<Core> core;
  WsConfig config;
  WsClientOptions options;
  std::unique_ptr<Link> link;
  std::string session_salt = utils::random_string(16);
  UnackedList unacked;
  // Taken from the shared queue, not yet sent: the writer's own, in order.
  std::deque<Outbound> outbound;
  MessageIdCache received_ids;
  // The attempt record: a count and the last instant are all the back-off needs.
  std::uint32_t attempts = 0;
  std::optional<Clock::time_point> last_instant;
  std::uint32_t token_failures = 0;

  Clock& clock() { return *options.clock; }
  void record_instant() {
    ++attempts;
    last_instant = clock().now();
  }
  void count_unacked() { core->unacked_count.store(unacked.size()); }
};

void update_status(Context& ctx, WsStatus next) {
  const auto current = static_cast<WsStatus>(ctx.core->status.load());
  if (current == next && next != WsStatus::Connecting) return;
  if (current == WsStatus::Connecting && next == WsStatus::Connecting) {
    ctx.record_instant();
    return;
  }
  // The connection's instant is recorded before anyone can see "Connected": how long it lasts
  // is measured from there.
  if (next == WsStatus::Connected) ctx.record_instant();
  ctx.core->status.exchange(static_cast<std::uint64_t>(next));
  platform::log::get(kLogState).debug("WebSocket {} status updated to {}", ctx.config.name, name(next));
  if (next == WsStatus::Connecting) {
    if (ctx.last_instant) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().now() - *ctx.last_instant);
      if (elapsed.count() > static_cast<std::int64_t>(ctx.config.reconnect_max)) {
        ctx.attempts = 0;
        ctx.last_instant.reset();
      }
    }
  }
}

void set_last_heartbeat(Context& ctx) {
  auto now = ctx.options.wall_clock();
  if (!now) {
    platform::log::get(kLogState).error("Failed to get current time while setting last heartbeat");
    return;
  }
  ctx.core->last_heartbeat.exchange(*now);
}

// Sleeps for `delay`; false when the client was cancelled first.
asio::awaitable<bool> sleep_unless_cancelled(Context& ctx, std::chrono::milliseconds delay) {
  auto sleeping = ctx.clock().sleep_for(delay);
  auto cancelled = ctx.core->cancel.cancelled();
  auto raced = co_await (std::move(cancelled) || std::move(sleeping));
  co_return raced.index() == 1;
}

// ---- GetToken ---------------------------------------------------------------------------

asio::awaitable<Result<GetWebSocketTokenResponse>> get_token(Context& ctx) {
  ctx.core->token_requests.fetch_add(1);
  http::RetryConfig retry{.max_attempts = 0xFFFFFFFFu, .initial_delay_ms = 500, .max_delay_ms = 1500,
                          .retry_client_errors = false};
  http::HttpClient client = ctx.options.http.with_retry(retry);
  const std::string url = ctx.options.endpoint.token_url();
  auto auth = ctx.options.auth_token ? ctx.options.auth_token()
                                     : Result<std::string>(errors::ApplicationError::generic(
                                           errors::ErrorCode::Error, "Missing auth token"));
  if (!auth) co_return std::move(auth).error();
  std::string header = "Bearer " + *auth;
  if (!valid_header_value(header))
    co_return errors::ApplicationError::generic(errors::ErrorCode::Error, "Invalid auth header",
                                                std::nullopt,
                                                errors::make_source("control character in header value"));
  http::Headers headers{{"Authorization", std::move(header)}};
  WsTokenRequest body{ctx.options.client_id_private_key, ctx.session_salt, ctx.options.studio_id};
  auto sending = http::send_json_with_retry<GetWebSocketTokenResponse>(client, url, std::move(headers), body);
  co_return co_await std::move(sending);
}

asio::awaitable<WsState> run_get_token(Context& ctx) {
  auto requesting = get_token(ctx);
  auto cancelled = ctx.core->cancel.cancelled();
  auto raced = co_await (std::move(cancelled) || std::move(requesting));
  if (raced.index() == 0) co_return Closed{};
  auto reply = std::get<1>(std::move(raced));
  if (!reply) {
    platform::log::get(kLogToken).error("{} failed to get ws token: {}", ctx.config.name,
                                        reply.error().to_string());
    // A failure that came back at once must not turn into a hot loop.
    const auto delay = utils::backoff_delay(ctx.config.reconnect_base, ctx.config.reconnect_max,
                                            ctx.token_failures);
    ++ctx.token_failures;
    if (!co_await sleep_unless_cancelled(ctx, std::chrono::milliseconds(delay))) co_return Closed{};
    co_return GetToken{};
  }
  ctx.token_failures = 0;
  platform::log::get(kLogToken).debug("{} got ws token for client: {}, studio: {}", ctx.config.name,
                                      reply->client_id, ctx.options.studio_id);
  auto hook = ctx.link->on_client_id(reply->client_id);
  co_await std::move(hook);
  co_return Connecting{socket_url(ctx.config.url, ctx.options.studio_id, reply->token)};
}

// ---- Connecting -------------------------------------------------------------------------

struct AttemptResult {
  std::shared_ptr<Connection> conn;
  std::string error;
  unsigned refused_status = 0;  // HTTP status of a refused upgrade
};

asio::awaitable<AttemptResult> attempt_connection(Context& ctx, std::string url) {
  AttemptResult out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::wss || parsed->encoded_host().empty()) {
    out.error = !parsed ? "invalid URL" : parsed->encoded_host().empty() ? "URL without host"
                                                                        : "only wss URLs are allowed";
    co_return out;
  }
  const std::string host = parsed->host();
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  std::string target = std::string(parsed->encoded_target());
  if (target.empty()) target = "/";

  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(ex, ctx.options.http.tls_context(), ctx.core);
  conn->url = url;
  boost::system::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  auto& tcp_layer = beast::get_lowest_layer(conn->stream);
  const auto deadline = std::chrono::steady_clock::now() + ctx.options.connect_timeout;

  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, use);
  if (ec) {
    out.error = "resolve: " + ec.message();
    co_return out;
  }
  tcp_layer.expires_at(deadline);
  co_await tcp_layer.async_connect(endpoints, use);
  if (ec) {
    out.error = ec == beast::error::timeout ? "connect: timed out" : "connect: " + ec.message();
    co_return out;
  }
  auto& tls = conn->stream.next_layer().next_layer();
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  tcp_layer.expires_at(deadline);
  co_await tls.async_handshake(asio::ssl::stream_base::client, use);
  if (ec) {
    out.error = ec == beast::error::timeout ? "TLS: timed out" : "TLS: " + ec.message();
    co_return out;
  }
  tcp_layer.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1)));
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->stream.set_option(timeouts);
  conn->stream.read_message_max(kMaxMessageBytes);
  websocket::response_type response;
  const std::string host_header = parsed->has_port() ? host + ":" + port : host;
  co_await conn->stream.async_handshake(response, host_header, target, use);
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      out.refused_status = response.result_int();
      out.error = fmt::format("upgrade refused with HTTP status {}", out.refused_status);
    } else {
      out.error = "websocket handshake: " + ec.message();
    }
    co_return out;
  }
  out.conn = std::move(conn);
  co_return out;
}


// Every frame read is a sign of life.
void note_read(Context& ctx, Connection& conn) {
  conn.heartbeat_due = ctx.clock().now() + std::chrono::milliseconds(ctx.config.heartbeat_timeout);
  set_last_heartbeat(ctx);
}

asio::awaitable<Outcome> run_connecting(Context& ctx, const std::string& url) {
  update_status(ctx, WsStatus::Connecting);
  const auto delay = utils::backoff_delay(ctx.config.reconnect_base, ctx.config.reconnect_max, ctx.attempts);
  platform::log::get(kLogConfig).debug("{}: Websocket backing off state transition for {}ms", ctx.config.name,
                                       delay);
  if (!co_await sleep_unless_cancelled(ctx, std::chrono::milliseconds(delay))) co_return Closed{};

  auto attempt = attempt_connection(ctx, url);
  auto cancelled = ctx.core->cancel.cancelled();
  auto raced = co_await (std::move(cancelled) || std::move(attempt));
  if (raced.index() == 0) co_return Closed{};
  AttemptResult result = std::get<1>(std::move(raced));
  if (!result.conn) {
    platform::log::get(kLogConnecting).error("Failed to connect to {}: {}", platform::log::redact_url(url).substr(0, platform::log::redact_url(url).find('?')), result.error);
    // A refused credential gets a new token; everything else retries the same address.
    if (result.refused_status == 401 || result.refused_status == 403) co_return GetToken{};
    co_return std::nullopt;
  }
  auto conn = result.conn;
  // Called inside the reader's read, which holds the context.
  conn->stream.control_callback([weak = std::weak_ptr<Connection>(conn), raw_ctx = &ctx](
                                    websocket::frame_type kind, beast::string_view payload) {
    auto c = weak.lock();
    if (!c || c->closed) return;
    note_read(*raw_ctx, *c);
    if (kind == websocket::frame_type::close) return;
    platform::log::get(kLogConnected)
        .error("Unexpected kind of message: {} frame ({} bytes)",
               kind == websocket::frame_type::ping ? "ping" : "pong", payload.size());
  });
  auto hook = ctx.link->on_connected();
  co_await std::move(hook);
  set_last_heartbeat(ctx);
  conn->ping_due = ctx.clock().now() + std::chrono::milliseconds(ctx.config.ping_interval);
  conn->heartbeat_due = ctx.clock().now() + std::chrono::milliseconds(ctx.config.heartbeat_timeout);
  co_return Connected{std::move(conn)};
}

// ---- Connected --------------------------------------------------------------------------

// Every frame read so far is handled: their replies become due and the owner hears of it.
void frames_handled(Context& ctx, Connection& conn) {
  conn.frames_unreported = 0;
  conn.wake_writer_for_replies();
  ctx.link->on_frames_handled();
}

// Bytes are waiting in the TLS layer or the socket: the next read will not wait. A peer writes
// each frame in a record of its own, so one read below gives one frame of a burst.
bool more_to_read(Connection& conn) {
  auto& tls = conn.stream.next_layer().next_layer();
  if (SSL_pending(tls.native_handle()) > 0) return true;
  boost::system::error_code ec;
  const std::size_t waiting = beast::get_lowest_layer(conn.stream).socket().available(ec);
  return !ec && waiting > 0;
}

// Before each read below the websocket layer: the end of a burst, unless more is already
// waiting and the burst is still short.
void before_read_below(Context& ctx, Connection& conn) {
  if (conn.frames_unreported == 0) return;
  if (conn.frames_unreported < kFramesPerBurst && more_to_read(conn)) return;
  frames_handled(ctx, conn);
}

// Handles one text frame: answers "ping", settles an acknowledgement at once, hands a new
// message to the owner and queues its acknowledgement. `text` is the reader's buffer, which stays
// as it is until this returns.
asio::awaitable<void> handle_text(Context& ctx, Connection& conn, std::string_view text) {
  auto& log = platform::log::get(kLogConnected);
  if (text == "ping") {
    conn.reply_after_reads(Reply{Reply::Kind::Pong, "pong"});
    co_return;
  }
  if (text == "pong") co_return;
  Decoded decoded = ctx.link->decode(text);
  if (decoded.kind == Decoded::Kind::Error) {
    log.error("Failed to deserialize message: {}", decoded.error);
    co_return;
  }
  if (decoded.id.size() > kMaxIdBytes) {
    log.error("Failed to deserialize message: id longer than {} bytes", kMaxIdBytes);
    co_return;
  }
  if (decoded.kind == Decoded::Kind::Ack) {
    ctx.unacked.remove(decoded.id);
    ctx.count_unacked();
    // An idle writer's last deadline is gone with the list; a deadline that merely moved later
    // costs at most one early wake-up, so only an emptied list re-arms the ticker.
    if (ctx.unacked.empty() && conn.writer_waiting && conn.ack_due) {
      conn.ack_due.reset();
      conn.rearm_ticker(conn.next_due());
    }
    auto acking = ctx.link->on_ack(std::move(decoded.id), decoded.success);
    co_await std::move(acking);
    co_return;
  }
  std::string id = decoded.id;
  if (!ctx.received_ids.insert(decoded.id)) {
    auto handling = ctx.link->on_message(std::move(decoded));
    co_await std::move(handling);
  }
  conn.reply_after_reads(Reply{Reply::Kind::Ack, serialize(Outgoing<int>{OutgoingAck{std::move(id)}})});
}

// Reads every frame until the connection ends; never waits for the writer unless its replies
// pile up. A handler's exception ends the connection and is rethrown by the writer.
asio::awaitable<void> reader(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn) {
  auto& log = platform::log::get(kLogConnected);
  beast::flat_buffer buffer;
  try {
    while (!conn->closed) {
      buffer.clear();
      boost::system::error_code ec;
      co_await conn->stream.async_read(buffer, as_continuation(asio::redirect_error(asio::use_awaitable, ec)));
      if (conn->closed) break;
      note_read(*ctx, *conn);
      if (ec == websocket::error::closed) {
        const auto& reason = conn->stream.reason();
        log.debug("Received close frame: code {}, reason \"{}\"", static_cast<unsigned>(reason.code),
                  std::string(reason.reason.data(), reason.reason.size()));
        conn->end(Connecting{conn->url});
        break;
      }
      if (ec) {
        log.error("WebSocket stream error: {}", ec.message());
        conn->end(Connecting{conn->url});
        break;
      }
      if (!conn->stream.got_text()) {
        log.error("Unexpected kind of message: binary message ({} bytes)", buffer.size());
        continue;
      }
      const auto frame = buffer.cdata();
      auto handling = handle_text(*ctx, *conn, std::string_view(static_cast<const char*>(frame.data()), frame.size()));
      co_await std::move(handling);
      ++conn->frames_unreported;
      while (conn->replies.size() >= kMaxPendingReplies && !conn->closed) {
        conn->reader_waiting = true;
        frames_handled(*ctx, *conn);
        co_await conn->space.async_receive(asio::as_tuple(asio::use_awaitable));
      }
    }
  } catch (...) {
    conn->failure = std::current_exception();
    conn->end(Closed{});
  }
  frames_handled(*ctx, *conn);
  conn->reader_done = true;
  conn->reader_gone.try_send(boost::system::error_code{});
}

// Drops the connection when one write has lasted the time-out. Armed for the write in progress
// or, between writes, for a whole period, so it wakes about once per time-out, not per write.
asio::awaitable<void> write_watchdog(std::shared_ptr<Connection> conn, std::chrono::milliseconds timeout) {
  while (!conn->closed) {
    const auto now = std::chrono::steady_clock::now();
    if (conn->write_started && now - *conn->write_started >= timeout) {
      conn->write_timed_out = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->stream).socket().close(ignored);
      co_return;
    }
    conn->watchdog.expires_at(conn->write_started ? *conn->write_started + timeout : now + timeout);
    auto [ec] = co_await conn->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the connection was shut
  }
}

// Keeps the deadlines: at the heartbeat it ends the connection, at the ping it queues "ping",
// at an acknowledgement deadline or on cancellation it wakes the writer. The writer re-arms it
// before each wait whenever the earliest deadline changed.
asio::awaitable<void> ticker(std::shared_ptr<Connection> conn, std::shared_ptr<Clock> clock,
                             platform::runtime::CancellationToken cancel, std::chrono::milliseconds ping_interval) {
  while (!conn->closed) {
    bool interrupted = false;
    bool cancelled_now = false;
    try {
      if (conn->ticker_target) {
        auto sleeping = clock->sleep_until(*conn->ticker_target);
        auto cancelled = cancel.cancelled();
        auto raced = co_await (std::move(cancelled) || std::move(sleeping));
        cancelled_now = raced.index() == 0;
      } else {
        auto cancelled_wait = cancel.cancelled();
        co_await std::move(cancelled_wait);
        cancelled_now = true;
      }
    } catch (const std::exception&) {
      // The sleep and the wait aborted (a race reports both as one exception).
      interrupted = true;
    }
    if (interrupted) {
      // Re-armed or stopped: the writer has already set the new target, if any.
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    if (conn->closed) co_return;
    if (cancelled_now) {
      conn->wake_writer();
      co_return;
    }
    const auto now = clock->now();
    if (now >= conn->heartbeat_due) {
      platform::log::get(kLogConnected).error("Heartbeat timeout");
      conn->end(Connecting{conn->url});
      co_return;
    }
    if (now >= conn->ping_due) {
      conn->ping_due = now + ping_interval;
      conn->reply(Reply{Reply::Kind::Ping, "ping"});
    }
    if (conn->ack_due && now >= *conn->ack_due) {
      // The writer resends and re-arms; until then only the heartbeat and the ping count.
      conn->ack_due.reset();
      conn->wake_writer();
    }
    conn->ticker_target = conn->next_due();
  }
}

void start_helpers(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Connection>& conn) {
  auto ex = conn->stream.get_executor();
  conn->stream.next_layer().on_read_below(
      [raw_ctx = ctx.get(), raw = conn.get()] { before_read_below(*raw_ctx, *raw); });
  asio::co_spawn(ex, reader(ctx, conn), asio::detached);
  asio::co_spawn(ex, write_watchdog(conn, std::chrono::milliseconds(ctx->config.heartbeat_timeout)),
                 asio::detached);
  conn->ack_due = ctx->unacked.next_deadline(ctx->clock().now());
  conn->ticker_target = conn->next_due();
  asio::co_spawn(ex,
                 ticker(conn, ctx->options.clock, ctx->core->cancel, std::chrono::milliseconds(ctx->config.ping_interval)),
                 asio::bind_cancellation_slot(conn->ticker_interrupt.slot(), asio::detached));
}

asio::awaitable<void> close_normally(Connection& conn) {
  boost::system::error_code ec;
  asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto finished = std::make_shared<bool>(false);
  guard.async_wait([&conn, finished](boost::system::error_code e) {
    if (!e && !*finished) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn.stream).socket().close(ignored);
    }
  });
  co_await conn.stream.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  *finished = true;
  guard.cancel();
  if (ec) platform::log::get(kLogConnected).error("Failed to send close frame: {}", ec.message());
}

// What the writer does next: a reply, an overdue message, a new message, or nothing.
struct WriteJob {
  enum class Kind { None, Reply, Resend, Send } kind = Kind::None;
  Reply::Kind reply_kind = Reply::Kind::Ack;
  std::string reply_text;
  std::string id;
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> text;
};

WriteJob next_job(Context& ctx, Connection& conn, bool& queue_ended, bool& resending) {
  WriteJob job;
  if (auto r = conn.take_reply()) {
    job.kind = WriteJob::Kind::Reply;
    job.reply_kind = r->kind;
    job.reply_text = std::move(r->text);
    return job;
  }
  const auto now = ctx.clock().now();
  if (const auto* due = ctx.unacked.next_due(now)) {
    if (!resending) {
      platform::log::get(kLogConnected).debug("Sending {} unacked message(s)", ctx.unacked.due_count());
      resending = true;
    }
    job.kind = WriteJob::Kind::Resend;
    job.id = due->id;
    job.seq = due->seq;
    job.text = due->text;
    return job;
  }
  resending = false;
  if (ctx.outbound.empty()) ctx.core->take_all(ctx.outbound, queue_ended);
  if (!ctx.outbound.empty()) {
    Outbound m = std::move(ctx.outbound.front());
    ctx.outbound.pop_front();
    job.kind = WriteJob::Kind::Send;
    job.id = m.id;
    const auto& added = ctx.unacked.add(m.id, std::move(m.text));
    job.seq = added.seq;
    job.text = added.text;
    ctx.count_unacked();
    return job;
  }
  return job;
}

struct WriteFailure {
  std::size_t job;  // the first job of the batch that did not go out
  std::string message;
};

// Writes `first` and whatever else is due meanwhile, in the order next_job() gives it, framed one
// by one and sent with one write below the websocket layer; `sent` gets every job written. A
// write not done within the heartbeat time-out drops the connection (the connection's watchdog
// sees to it). A message written here is not due again before its deadline is renewed.
asio::awaitable<std::optional<WriteFailure>> write_batch(Context& ctx, Connection& conn, WriteJob first,
                                                         std::vector<WriteJob>& sent, bool& queue_ended,
                                                         bool& resending) {
  auto& layer = conn.stream.next_layer();
  boost::system::error_code ec;
  conn.stream.text(true);
  conn.write_started = std::chrono::steady_clock::now();
  layer.begin_batch();
  WriteJob job = std::move(first);
  for (;;) {
    const std::string& text = job.kind == WriteJob::Kind::Reply ? job.reply_text : *job.text;
    co_await conn.stream.async_write(asio::buffer(text), as_continuation(asio::redirect_error(asio::use_awaitable, ec)));
    if (job.kind == WriteJob::Kind::Resend) ctx.unacked.renew(job.seq, Clock::time_point::max());
    sent.push_back(std::move(job));
    if (ec || layer.gathered() >= kMaxBatchBytes || conn.outcome || conn.failure) break;
    job = next_job(ctx, conn, queue_ended, resending);
    if (job.kind == WriteJob::Kind::None) break;
  }
  const std::size_t framed = ec ? sent.size() - 1 : sent.size();
  const auto flushed = co_await layer.flush(as_continuation(asio::use_awaitable));
  conn.write_started.reset();
  if (conn.write_timed_out) co_return WriteFailure{0, "write timed out"};
  if (flushed) co_return WriteFailure{0, flushed.message()};
  if (ec) co_return WriteFailure{framed, ec.message()};
  co_return std::nullopt;
}

void log_write_failure(const WriteJob& job, const std::string& failed) {
  auto& log = platform::log::get(kLogConnected);
  switch (job.kind) {
    case WriteJob::Kind::Reply:
      if (job.reply_kind == Reply::Kind::Pong) log.error("Failed to send pong: {}", failed);
      else if (job.reply_kind == Reply::Kind::Ping) log.error("Failed to send ping: {}", failed);
      else log.error("Failed to send message: {}", failed);
      break;
    case WriteJob::Kind::Resend: log.error("Failed to send: {}", failed); break;
    default: log.error("Failed to send message: {}", failed); break;
  }
}

// The writer, which is the connected state itself: writes one thing at a time, in the order
// replies, overdue messages (oldest deadline first), new messages; when a write completes, renews
// each of its messages' deadlines to one time-out after the write began; waits on one signal when
// nothing is due. The connection ends here: the reader is joined before the state is left, so no
// handler call outlives it.
asio::awaitable<Outcome> write_loop(Context& ctx, Connection& conn) {
  auto& log = platform::log::get(kLogConnected);
  bool resending = false;
  for (;;) {
    if (conn.outcome || conn.failure) co_return std::nullopt;
    if (ctx.core->cancel.is_cancelled()) {
      co_await close_normally(conn);
      co_return Closed{};
    }
    bool queue_ended = false;
    WriteJob job = next_job(ctx, conn, queue_ended, resending);
    if (job.kind == WriteJob::Kind::None) {
      if (queue_ended) {
        if (!ctx.core->cancel.is_cancelled()) log.error("Outbound message channel closed before cancellation");
        co_return Closed{};
      }
      conn.ack_due = ctx.unacked.next_deadline(ctx.clock().now());
      conn.arm_ticker(conn.next_due());
      conn.writer_waiting = true;
      // A signal sent while the writer was busy may still be buffered: the loop looks again anyway.
      co_await ctx.core->wake.async_receive(asio::as_tuple(asio::use_awaitable));
      conn.writer_waiting = false;
      continue;
    }
    // Deadlines count from the start of the write: the peer may read the message before the
    // write completes here, and a deadline taken then would lie later than the peer saw it.
    const auto due = ctx.clock().now() + std::chrono::milliseconds(ctx.config.ack_timeout);
    std::vector<WriteJob> sent;
    auto failed = co_await write_batch(ctx, conn, std::move(job), sent, queue_ended, resending);
    if (failed) {
      if (conn.outcome || conn.failure) co_return std::nullopt;
      log_write_failure(sent[failed->job], failed->message);
      co_return Connecting{conn.url};
    }
    for (const auto& done : sent)
      if (done.kind != WriteJob::Kind::Reply) ctx.unacked.renew(done.seq, due);
  }
}

asio::awaitable<Outcome> run_connected(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn) {
  update_status(*ctx, WsStatus::Connected);
  // What the last connection sent and was not acknowledged goes out first, in order.
  ctx->unacked.all_due();
  start_helpers(ctx, conn);
  Outcome result;
  try {
    auto writing = write_loop(*ctx, *conn);
    result = co_await std::move(writing);
  } catch (...) {
    conn->failure = std::current_exception();
  }
  conn->shut();
  if (!conn->reader_done) co_await conn->reader_gone.async_receive(asio::as_tuple(asio::use_awaitable));
  if (conn->failure) std::rethrow_exception(conn->failure);
  if (!result) result = std::move(conn->outcome);
  co_return result;
}

// A client that ends with messages unacknowledged or never sent says how many it dropped.
void report_dropped(Context& ctx) {
  const std::size_t dropped = ctx.unacked.size() + ctx.outbound.size() + ctx.core->finish();
  if (dropped > 0)
    platform::log::get(kLogWs).warn("WebSocket {} closed with {} unacknowledged message(s) dropped", ctx.config.name,
                                    dropped);
}

asio::awaitable<void> run(std::shared_ptr<Context> ctx) {
  WsState state = GetToken{};
  for (;;) {
    if (std::holds_alternative<Closed>(state)) {
      // Later sends are refused before anyone sees the client as disconnected.
      report_dropped(*ctx);
      update_status(*ctx, WsStatus::Disconnected);
      co_return;
    }
    Outcome outcome;
    if (std::holds_alternative<GetToken>(state)) {
      outcome = co_await run_get_token(*ctx);
    } else if (auto* connecting = std::get_if<Connecting>(&state)) {
      outcome = co_await run_connecting(*ctx, connecting->url);
    } else if (auto* connected = std::get_if<Connected>(&state)) {
      auto session = run_connected(ctx, connected->conn);
      outcome = co_await std::move(session);
    }
    if (outcome) state = std::move(*outcome);
  }
}

}  // namespace

std::shared_ptr<Handle> start(asio::any_io_executor executor, WsConfig config, WsClientOptions options,
                              std::unique_ptr<Link> link) {
  // Work the client's strand posts itself is a continuation of the current worker's: it runs
  // there next instead of waking another worker only to hand the strand over.
  auto strand = asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
  auto core = std::make_shared<Core>(strand, config);
  if (auto now = options.wall_clock ? options.wall_clock() : std::nullopt) core->last_heartbeat = *now;
  auto ctx = std::make_shared<Context>(std::move(options));
  ctx->core = core;
  ctx->config = std::move(config);
  ctx->link = std::move(link);
  asio::co_spawn(strand, run(ctx), [ctx](std::exception_ptr e) {
    if (!e) return;
    // A task that failed is a client that ended: its status says so, and nothing is lost unseen.
    report_dropped(*ctx);
    ctx->core->status.exchange(static_cast<std::uint64_t>(WsStatus::Disconnected));
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      platform::log::get(kLogWs).error("WebSocket client task failed: {}", ex.what());
    } catch (...) {
      platform::log::get(kLogWs).error("WebSocket client task failed");
    }
  });
  return std::make_shared<Handle>(core);
}

}  // namespace detail
}  // namespace shared_lib::ws
