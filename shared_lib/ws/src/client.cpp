// The client's task and its handles: the owner's side (Handle), the task's states before and
// between connections (token, back-off, connecting) and the loop that runs them in turn. The
// connected state is in connected.cpp, the connection's shared state in connection.hpp.
#include "shared_lib/ws/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/utils/backoff.hpp"
#include "connection.hpp"

namespace shared_lib::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = platform::runtime::Clock;

namespace {
// A header value may hold no control byte but the tab.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}
}  // namespace

WallClock system_wall_clock() {
  return []() -> std::optional<std::uint64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
}

namespace detail {

Handle::~Handle() { core_->drop_senders(); }
void Handle::send(Outbound message) const { core_->push(std::move(message)); }
WsStatus Handle::status() const { return static_cast<WsStatus>(core_->status.load()); }
std::uint64_t Handle::last_heartbeat() const { return core_->last_heartbeat.load(); }
const platform::runtime::CancellationToken& Handle::cancel() const { return core_->cancel; }
std::size_t Handle::unacked() const { return core_->unacked_count.load(); }
std::uint64_t Handle::token_requests() const { return core_->token_requests.load(); }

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

namespace {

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
    // The service's refusals come as often as it likes: one bounded line, limited.
    errors::log_error(platform::log::get(kLogToken), spdlog::level::err, "failed ws token",
                      fmt::format("{} failed to get ws token", ctx.config.name), reply.error());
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
  auto conn = std::make_shared<Connection>(ex, ctx.options.http.tls_context(), ctx.core, url, ctx.handling_strand);
  boost::system::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  auto& tcp_layer = beast::get_lowest_layer(conn->stream());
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
  auto& tls = conn->stream().next_layer().next_layer();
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
  conn->stream().set_option(timeouts);
  conn->stream().read_message_max(kMaxMessageBytes);
  websocket::response_type response;
  const std::string host_header = parsed->has_port() ? host + ":" + port : host;
  co_await conn->stream().async_handshake(response, host_header, target, use);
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
    // The address without its query, which holds the token.
    const std::string shown = platform::log::redact_url(url);
    platform::log::get(kLogConnecting).error("Failed to connect to {}: {}", shown.substr(0, shown.find('?')), result.error);
    // A refused credential gets a new token; everything else retries the same address.
    if (result.refused_status == 401 || result.refused_status == 403) co_return GetToken{};
    co_return std::nullopt;
  }
  auto hook = ctx.link->on_connected();
  co_await std::move(hook);
  set_last_heartbeat(ctx);
  co_return Connected{std::move(result.conn)};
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
  // No continuation hint on the client's strand either: work posted as a continuation wakes no
  // worker, so a step of the reader's could wait on that worker behind a whole batch of the
  // handling task's instead of running beside it.
  auto strand = asio::make_strand(executor);
  auto core = std::make_shared<Core>(strand, config);
  if (auto now = options.wall_clock ? options.wall_clock() : std::nullopt) core->last_heartbeat = *now;
  auto ctx = std::make_shared<Context>(std::move(options));
  ctx->core = core;
  ctx->config = std::move(config);
  ctx->link = std::move(link);
  // The handling task's strand: its work runs beside the client's, on another worker, rather
  // than after it on the same one.
  ctx->handling_strand = asio::make_strand(executor);
  asio::co_spawn(strand, run(ctx), [ctx](std::exception_ptr e) {
    if (!e) return;
    // A task that failed is a client that ended: its status says so, and nothing is lost unseen.
    // The reason and what was dropped are logged first, so whoever sees the client as
    // disconnected finds why in the log.
    report_dropped(*ctx);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      platform::log::get(kLogWs).error("WebSocket client task failed: {}", ex.what());
    } catch (...) {
      platform::log::get(kLogWs).error("WebSocket client task failed");
    }
    ctx->core->status.exchange(static_cast<std::uint64_t>(WsStatus::Disconnected));
  });
  return std::make_shared<Handle>(core);
}

}  // namespace detail
}  // namespace shared_lib::ws
