#include "Quorvinta/commands/controller/server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "Quorvinta/records/stores.hpp"
#include "platform/json/json.hpp"
#include "platform/log/limiter.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "recorder/records.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/utils/debug.hpp"

namespace Quorvinta::commands::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace pj = platform::json;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::commands::controller"); }

using platform::log::left_out_note;

// A peer's text for a log line: at most 256 bytes, escaped and quoted.
std::string loggable(std::string_view text, std::size_t max = 256) {
  std::string shown = shared_lib::utils::debug::to_debug(text.substr(0, max));
  if (text.size() > max) shown += "...";
  return shown;
}

// The lines a peer can make us write as often as it likes, limited per kind; when lines were left
// out, a timer writes their count once the kind's interval has passed, so a flood ends in a count
// even when no line of its kind follows.
class LimitedLog : public std::enable_shared_from_this<LimitedLog> {
 public:
  LimitedLog(platform::runtime::Executor ex, std::chrono::steady_clock::duration interval)
      : executor_(ex), interval_(interval), limiter_(interval) {}

  // Calls `line(left_out)` when a line of `kind` may be written now.
  template <class F>
  void write(std::string_view kind, F&& line) {
    if (!limiter_.write(kind, std::forward<F>(line)) && !flushing_.exchange(true))
      asio::co_spawn(executor_, flush_loop(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> flush_loop(std::shared_ptr<LimitedLog> self) {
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
      // A line left out after the flush and before this finds the flag still set: look again.
      self->flushing_ = false;
      if (!self->limiter_.holding() || self->flushing_.exchange(true)) co_return;
    }
  }

  platform::runtime::Executor executor_;
  const std::chrono::steady_clock::duration interval_;
  platform::log::LogLimiter limiter_;
  std::atomic<bool> flushing_{false};
};

// Wakes one waiting task from any thread; a ring while nobody waits is kept for the next wait.
class Doorbell {
 public:
  template <class Executor>
  explicit Doorbell(Executor ex) : channel_(ex, 1) {}
  void ring() { channel_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// One websocket text message: a text already written, sent between a fixed head and tail, so a
// text shared by every controller is neither copied nor written again for each.
struct Text {
  std::string_view head;  // static storage
  std::shared_ptr<const std::string> body;
  std::string_view tail;  // static storage

  std::size_t size() const { return head.size() + body->size() + tail.size(); }
  std::array<asio::const_buffer, 3> buffers() const {
    return {asio::buffer(head), asio::buffer(*body), asio::buffer(tail)};
  }
};

Text plain_text(std::string text) { return {{}, std::make_shared<const std::string>(std::move(text)), {}}; }

// The program's own studio text in the controllers' envelope, as the message record writes it.
constexpr std::string_view kStudioHead = R"({"type_":"studio_event","data":)";
constexpr std::string_view kStudioTail = "}";

}  // namespace

// One controller's outbound texts: first in first out, counted in bytes. Written to by the
// broadcaster and the connection's own replies; read by the connection's send loop.
class Outbound {
 public:
  enum class Push { Queued, Closed, Overflow };

  Outbound(Strand strand, std::size_t max_bytes) : strand_(strand), bell_(strand), max_bytes_(max_bytes) {}

  // Run on the connection's strand when the queue overflows: the reader is cut off.
  void on_overflow(std::function<void()> cut_off) { cut_off_ = std::move(cut_off); }

  Push push(Text text) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return overflowed_ ? Push::Overflow : Push::Closed;
      if (bytes_ + text.size() > max_bytes_) {
        overflowed_ = true;
        closed_ = true;
        texts_.clear();
        bytes_ = 0;
        if (cut_off_) asio::post(strand_, cut_off_);
      } else {
        bytes_ += text.size();
        texts_.push_back(std::move(text));
      }
    }
    bell_.ring();
    return overflowed() ? Push::Overflow : Push::Queued;
  }

  // The next text; none once closed.
  asio::awaitable<std::optional<Text>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::nullopt;
        if (!texts_.empty()) {
          auto text = std::move(texts_.front());
          texts_.pop_front();
          bytes_ -= text.size();
          co_return text;
        }
      }
      co_await bell_.wait();
    }
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      texts_.clear();
      bytes_ = 0;
    }
    bell_.ring();
  }
  bool overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }

 private:
  Strand strand_;
  Doorbell bell_;
  std::function<void()> cut_off_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<Text> texts_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
};

// The client registry and its broadcaster, shared by the server handle, the accept loop, the
// connections and the shell's listeners.
class ControllerServerState : public std::enable_shared_from_this<ControllerServerState> {
 public:
  enum class Update { Studio, ControllerState, Frontend };

  ControllerServerState(platform::runtime::Executor ex, ControllerAccess access, ActionHandler handler,
                        ControllerLimits limits)
      : executor(ex),
        access(std::move(access)),
        handler(std::move(handler)),
        limits(limits),
        failures(std::make_shared<LimitedLog>(ex, std::chrono::seconds(1))),
        bell_(ex) {}

  // From any thread (the shell's listeners run on the emitting thread): queued for the
  // broadcaster; past the bound of its kind the oldest waiting update of that kind goes. Nothing
  // is done while no controller is connected. `from_program`: the program's own text, sent as
  // written; a page's text is read and written again.
  void post_update(Update kind, std::shared_ptr<const std::string> payload, bool from_program) {
    if (listening_.load() == 0) return;
    std::size_t dropped = 0;
    const bool studio = kind == Update::Studio;
    {
      std::lock_guard lock(mutex_);
      auto& waiting = studio ? waiting_studio_ : waiting_ui_;
      const std::size_t bound = studio ? limits.max_waiting_studio_events : limits.max_waiting_ui_updates;
      if (waiting >= bound) {
        auto oldest = std::find_if(ops_.begin(), ops_.end(), [&](const Op& op) {
          return op.payload && (op.update == Update::Studio) == studio;
        });
        if (oldest != ops_.end()) {
          ops_.erase(oldest);
          --waiting;
          dropped = ++(studio ? dropped_studio_ : dropped_ui_);
        }
      }
      ops_.push_back(Op{kind, {}, {}, std::move(payload), from_program});
      ++waiting;
    }
    bell_.ring();
    if (dropped > 0) {
      failures->write(studio ? "dropped studio update" : "dropped UI update", [&](std::size_t) {
        logger().warn("Controllers are behind: {} {} dropped so far, the oldest first", dropped,
                      studio ? "studio updates" : "UI state updates");
      });
    }
  }

  // Updates emitted after the registration reach the client.
  void add_client(std::string id, std::shared_ptr<Outbound> outbound) {
    ++listening_;
    post_op(Op{Update::Studio, std::move(id), std::move(outbound), nullptr, false});
  }
  void remove_client(std::string id) {
    post_op(Op{Update::Studio, std::move(id), nullptr, nullptr, false});
    --listening_;
  }

  // The broadcaster: the only task that touches the client map.
  static asio::awaitable<void> broadcaster(std::shared_ptr<ControllerServerState> self) {
    std::unordered_map<std::string, std::shared_ptr<Outbound>> clients;
    for (;;) {
      std::deque<Op> batch;
      {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->ops_);
        self->waiting_studio_ = 0;
        self->waiting_ui_ = 0;
      }
      if (batch.empty()) {
        co_await self->bell_.wait();
        continue;
      }
      for (auto& op : batch) {
        if (!op.payload) {
          if (op.outbound)
            clients.insert_or_assign(op.id, std::move(op.outbound));
          else
            clients.erase(op.id);
          self->registered.store(clients.size());
          continue;
        }
        auto text = self->message_text(op.update, std::move(op.payload), op.from_program);
        if (!text) continue;
        self->broadcast(clients, *text);
      }
    }
  }

  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> registered{0};
  platform::runtime::Executor executor;
  const ControllerAccess access;
  const ActionHandler handler;
  const ControllerLimits limits;
  const std::shared_ptr<LimitedLog> failures;

 private:
  struct Op {
    Update update;
    std::string id;                            // registration or removal
    std::shared_ptr<Outbound> outbound;        // registration
    std::shared_ptr<const std::string> payload;  // an update
    bool from_program;                         // an update the program wrote
  };

  void post_op(Op op) {
    {
      std::lock_guard lock(mutex_);
      ops_.push_back(std::move(op));
    }
    bell_.ring();
  }

  // The broadcast text of one update, written once; none when the payload does not read. The
  // program's studio text (the whole document) is wrapped as it was written.
  std::optional<Text> message_text(Update update, std::shared_ptr<const std::string> shared, bool from_program) {
    if (update == Update::Studio && from_program) return Text{kStudioHead, std::move(shared), kStudioTail};
    const std::string& payload = *shared;
    rec::StateUpdateMessage message;
    if (update == Update::ControllerState) {
      auto read = pj::from_text<rec::StateUpdateMessage>(payload);
      if (!read) {
        failures->write("unreadable controller state", [&](std::size_t n) {
          logger().error("Failed to parse controller state update: {}{}", read.error().message(),
                         left_out_note(n));
        });
        return std::nullopt;
      }
      message = std::move(*read);
    } else {
      auto read = pj::Value::parse(payload);
      if (!read) {
        const bool studio = update == Update::Studio;
        failures->write(studio ? "unreadable studio event" : "unreadable frontend state", [&](std::size_t n) {
          logger().error("Failed to parse {}: {}{}",
                         studio ? "studio event payload" : "frontend state update",
                         read.error().message(), left_out_note(n));
        });
        return std::nullopt;
      }
      message = {studio_or_frontend(update), std::move(*read)};
    }
    // Stream keys never leave in the UI's own updates.
    if (update != Update::Studio) mask_stream_urls(message.data);
    return plain_text(rec::serialize(message));
  }

  static std::string studio_or_frontend(Update update) {
    return update == Update::Studio ? "studio_event" : "frontend_state_update";
  }

  static bool is_rtmp_url(std::string_view text) {
    auto starts = [&](std::string_view prefix) {
      if (text.size() < prefix.size()) return false;
      for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
      return true;
    };
    return starts("rtmp://") || starts("rtmps://");
  }

  static void mask_stream_urls(pj::Value& value) {
    if (value.is_string()) {
      if (is_rtmp_url(value.as_string()))
        value = pj::Value(::recorder::output_kind::loggable_rtmp_url(value.as_string()));
    } else if (value.is_array()) {
      for (auto& item : value.as_array()) mask_stream_urls(item);
    } else if (value.is_object()) {
      for (auto& [key, item] : value.as_object()) mask_stream_urls(item);
    }
  }

  void broadcast(const std::unordered_map<std::string, std::shared_ptr<Outbound>>& clients,
                 const Text& text) {
    for (const auto& [id, outbound] : clients) {
      switch (outbound->push(text)) {
        case Outbound::Push::Queued:
          break;
        case Outbound::Push::Closed:
          failures->write("update to a closed connection", [&](std::size_t n) {
            logger().error("Failed to send state update to client {}: channel closed{}", id,
                           left_out_note(n));
          });
          break;
        case Outbound::Push::Overflow:
          failures->write("unread controller", [&](std::size_t n) {
            logger().warn("Controller {} does not read: dropped with more than {} bytes queued{}", id,
                          limits.queue_max_bytes, left_out_note(n));
          });
          break;
      }
    }
  }

  std::mutex mutex_;
  std::deque<Op> ops_;
  std::size_t waiting_studio_ = 0;
  std::size_t waiting_ui_ = 0;
  std::size_t dropped_studio_ = 0;
  std::size_t dropped_ui_ = 0;
  Doorbell bell_;
  std::atomic<std::size_t> listening_{0};  // registrations made and not removed
};

std::uint16_t ControllerServer::port() const { return state_->port; }
std::size_t ControllerServer::connections() const { return state_->connections.load(); }
std::size_t ControllerServer::registered() const { return state_->registered.load(); }

namespace {

// ---- who may connect ----

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "token" in the request target's query, percent-decoded.
std::optional<std::string> query_token(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (!param.starts_with("token=")) continue;
    std::string out;
    const std::string_view raw = param.substr(6);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() + 0 && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
        i += 2;
      } else {
        out.push_back(raw[i] == '+' ? ' ' : raw[i]);
      }
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(const http::request<http::empty_body>& request) {
  const auto it = request.find(http::field::authorization);
  if (it == request.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  constexpr std::string_view kBearer = "Bearer ";
  if (value.size() < kBearer.size() ||
      !std::equal(kBearer.begin(), kBearer.end(), value.begin(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b)); }))
    return std::string();
  return std::string(value.substr(kBearer.size()));
}

// The status a refused upgrade is answered with, or none when it is admitted.
std::optional<http::status> refusal(const ControllerAccess& access,
                                    const http::request<http::empty_body>& request) {
  const auto origin_field = request.find(http::field::origin);
  const bool has_origin = origin_field != request.end();
  const std::string_view origin =
      has_origin ? std::string_view(origin_field->value().data(), origin_field->value().size()) : "";
  const bool listed = has_origin && std::find(access.allowed_origins.begin(), access.allowed_origins.end(),
                                              origin) != access.allowed_origins.end();
  if (access.token) {
    auto presented = bearer_token(request);
    if (!presented) presented = query_token({request.target().data(), request.target().size()});
    if (presented && same_secret(*presented, *access.token)) return std::nullopt;
    if (listed) return std::nullopt;
    return http::status::unauthorized;
  }
  if (!has_origin || listed) return std::nullopt;
  return http::status::forbidden;
}

asio::awaitable<void> answer_plainly(beast::tcp_stream& stream, http::status status, unsigned version) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  if (status == http::status::upgrade_required) {
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::upgrade, "websocket");
  }
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// ---- one connection ----

// Requests of one connection: `rate` per second, `burst` at once.
class RequestBucket {
 public:
  RequestBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool take() {
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

Text reply_text(const rec::ControllerResponse& response) { return plain_text(rec::serialize(response)); }

rec::ControllerResponse error_response(std::string message) {
  return rec::ControllerResponse{"error", std::move(message), std::nullopt};
}

// Writes the queued texts, one frame each, until the queue closes or a write fails. A reader
// that let its queue overflow is cut off here.
asio::awaitable<void> send_loop(std::shared_ptr<ControllerServerState> state, std::shared_ptr<Ws> ws,
                                std::shared_ptr<Outbound> outbound, std::string id) {
  for (;;) {
    auto text = co_await outbound->next();
    if (!text) break;
    boost::system::error_code ec;
    ws->text(true);
    const auto buffers = text->buffers();
    co_await ws->async_write(buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      state->failures->write("send error", [&](std::size_t n) {
        logger().error("WebSocket send error for {}: {}{}", id, ec.message(), left_out_note(n));
      });
      break;
    }
  }
  outbound->close();
}

// Ends the connection from beneath the websocket: its pending read and write fail.
void cut_off(const std::weak_ptr<Ws>& weak_ws) {
  if (auto open = weak_ws.lock()) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*open).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*open).socket().close(ignored);
  }
}

struct ConnectionCount {
  std::atomic<std::size_t>& count;
  ~ConnectionCount() { --count; }
};

asio::awaitable<shared_lib::Result<void>> handle_connection(std::shared_ptr<ControllerServerState> state,
                                                            Strand strand, tcp::socket socket, std::string id) {
  auto use = [](boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(state->limits.header_limit));
  stream.expires_after(state->limits.handshake_timeout);
  boost::system::error_code read_ec;
  co_await http::async_read(stream, buffer, parser, use(read_ec));
  const auto& request = parser.get();
  if (!read_ec && !websocket::is_upgrade(request)) {
    co_await answer_plainly(stream, http::status::upgrade_required, request.version());
    read_ec = websocket::error::no_connection_upgrade;
  }
  if (read_ec) {
    state->failures->write("failed upgrade", [&](std::size_t n) {
      logger().error("Failed to accept WebSocket connection for {}: {}{}", id, read_ec.message(), left_out_note(n));
    });
    co_return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                            "Failed to accept WebSocket connection");
  }
  if (auto refused = refusal(state->access, request)) {
    const auto origin = request.find(http::field::origin);
    const std::string shown = origin == request.end()
                                  ? std::string("none")
                                  : loggable({origin->value().data(), origin->value().size()});
    state->failures->write("refused connection", [&](std::size_t n) {
      logger().warn("Refused controller connection {} from origin {}: {}{}", id, shown,
                    *refused == http::status::unauthorized ? "no valid token" : "origin not allowed",
                    left_out_note(n));
    });
    co_await answer_plainly(stream, *refused, request.version());
    co_return shared_lib::Result<void>{};
  }

  stream.expires_never();
  auto ws = std::make_shared<Ws>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = state->limits.handshake_timeout;
  timeouts.idle_timeout = state->limits.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  ws->read_message_max(state->limits.message_max);
  boost::system::error_code accept_ec;
  co_await ws->async_accept(request, use(accept_ec));
  if (accept_ec) {
    state->failures->write("failed handshake", [&](std::size_t n) {
      logger().error("Failed to accept WebSocket connection for {}: {}{}", id, accept_ec.message(),
                     left_out_note(n));
    });
    co_return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                            "Failed to accept WebSocket connection");
  }
  logger().debug("New controller connection established: {}", id);

  std::weak_ptr<Ws> weak_ws = ws;
  auto outbound = std::make_shared<Outbound>(strand, state->limits.queue_max_bytes);
  outbound->on_overflow([weak_ws] { cut_off(weak_ws); });
  state->add_client(id, outbound);
  asio::co_spawn(strand, send_loop(state, ws, outbound, id), asio::detached);

  // A message must be complete within its time once its first byte came.
  asio::steady_timer message_deadline(strand);
  RequestBucket bucket(state->limits.requests_per_second, state->limits.request_burst);

  for (;;) {
    beast::flat_buffer message;
    boost::system::error_code ec;
    co_await ws->async_read_some(message, 1, use(ec));
    if (!ec && !ws->is_message_done()) {
      message_deadline.expires_after(state->limits.message_timeout);
      message_deadline.async_wait([weak_ws](boost::system::error_code wait_ec) {
        if (!wait_ec) cut_off(weak_ws);
      });
      while (!ec && !ws->is_message_done()) co_await ws->async_read_some(message, 0, use(ec));
      message_deadline.cancel();
    }
    if (ec == websocket::error::closed) break;
    if (ec) {
      state->failures->write("read error", [&](std::size_t n) {
        logger().error("WebSocket error for {}: {}{}", id, ec.message(), left_out_note(n));
      });
      break;
    }
    if (!ws->got_text()) continue;  // binary frames carry no requests

    if (!bucket.take()) {
      if (outbound->push(reply_text(error_response("Rate limit exceeded"))) == Outbound::Push::Closed)
        state->failures->write("response to a closed connection", [&](std::size_t n) {
          logger().error("Failed to send response to {}: channel closed{}", id, left_out_note(n));
        });
      continue;
    }
    const std::string_view text(static_cast<const char*>(message.data().data()), message.size());
    auto parsed = pj::from_text<rec::ControllerRequest>(text, rec::kControllerTextLimits);
    if (!parsed) {
      // The reader's message may quote the frame's text: only where it went wrong is logged.
      state->failures->write("unreadable request", [&](std::size_t n) {
        logger().error("Failed to parse controller message from {}: invalid request at line {} column {}{}",
                       id, parsed.error().line(), parsed.error().column(), left_out_note(n));
      });
      (void)outbound->push(reply_text(error_response("Invalid message format")));
      continue;
    }
    state->failures->write("action", [&](std::size_t n) {
      logger().info("Received controller action from {}: {}{}", id, loggable(parsed->action, 64), left_out_note(n));
    });
    auto handling = state->handler(std::move(*parsed));
    rec::ControllerResponse response = co_await std::move(handling);
    if (outbound->push(reply_text(response)) == Outbound::Push::Closed) {
      state->failures->write("response to a closed connection", [&](std::size_t n) {
        logger().error("Failed to send response to {}: channel closed{}", id, left_out_note(n));
      });
    }
  }

  outbound->close();
  cut_off(weak_ws);
  state->remove_client(id);
  logger().debug("Controller connection closed: {}", id);
  co_return shared_lib::Result<void>{};
}

asio::awaitable<void> connection_task(std::shared_ptr<ControllerServerState> state, Strand strand,
                                      tcp::socket socket, std::string id) {
  ConnectionCount counted{state->connections};
  auto handling = handle_connection(state, strand, std::move(socket), id);
  auto handled = co_await std::move(handling);
  if (!handled)
    state->failures->write("failed connection", [&](std::size_t n) {
      logger().error("Error handling connection: {}{}", handled.error().to_string(), left_out_note(n));
    });
}

asio::awaitable<void> accept_loop(std::shared_ptr<ControllerServerState> state,
                                  std::shared_ptr<tcp::acceptor> acceptor) {
  std::int32_t counter = 0;
  auto accept_log = std::make_shared<LimitedLog>(state->executor, state->limits.accept_log_interval);
  asio::steady_timer retry(state->executor);
  for (;;) {
    const Strand strand = asio::make_strand(state->executor);
    tcp::socket socket(strand);
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open()) co_return;
      // Out of descriptors or buffers, or a peer gone before its accept: wait and go on.
      accept_log->write("failed accept", [&](std::size_t n) {
        logger().error("Failed to accept a controller connection: {}; retrying{}", ec.message(),
                       left_out_note(n));
      });
      retry.expires_after(state->limits.accept_retry);
      boost::system::error_code wait_ec;
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      continue;
    }
    if (state->connections.load() >= state->limits.max_connections) {
      state->failures->write("connection past the cap", [&](std::size_t n) {
        logger().warn("Refused a controller connection: {} are open{}", state->limits.max_connections,
                      left_out_note(n));
      });
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
    ++state->connections;
    asio::co_spawn(strand, connection_task(state, strand, std::move(socket), "client_" + std::to_string(counter)),
                   asio::detached);
  }
}

}  // namespace

shared_lib::Result<ControllerAccess, std::string> load_controller_access(const std::string& directory) {
  const std::string path = directory + "/controller.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ControllerAccess{};
    if (errno == ELOOP) return std::string("controller.json is readable by others");
    return std::string("Failed to read controller.json: ") + std::strerror(errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0)
    return std::string("controller.json is readable by others");
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("Failed to read controller.json: ") + std::strerror(errno);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > rec::kControllerTextLimits.max_size)
      return std::string("Failed to read controller.json: larger than 64 KiB");
  }
  auto value = pj::Value::parse(text, rec::kControllerTextLimits);
  if (!value) return "Failed to read controller.json: " + value.error().message();
  auto stored = rec::read_stored<rec::ControllerSettingsV1>(*value);
  if (!stored) return "Failed to read controller.json: " + stored.error().error.message();
  const auto& settings = stored->record;
  if (settings.token) {
    const auto& token = *settings.token;
    const bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (token.size() < 32 || token.size() > 256 || !printable)
      return std::string("Failed to read controller.json: the token must be 32 to 256 printable ASCII characters");
  }
  return ControllerAccess{settings.token, settings.allowed_origins};
}

shared_lib::Result<std::shared_ptr<ControllerServer>, std::string> start_server(
    platform::shell::Shell& shell, ActionHandler handler, ControllerAccess access, ControllerOptions options) {
  if (shell.state<ControllerServerState>()) return std::string("Controller server already running");
  auto executor = shell.runtime().executor();
  auto state = std::make_shared<ControllerServerState>(executor, std::move(access), std::move(handler),
                                                       options.limits);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->open(options.endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(options.endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "Failed to bind to address: " + ec.message();
  state->port = acceptor->local_endpoint(ec).port();
  const std::string address = options.endpoint.address().to_string() + ":" + std::to_string(state->port);
  logger().info("Controller WebSocket server listening on: {}", address);

  using Update = ControllerServerState::Update;
  for (auto [name, update] : {std::pair{"studio_event", Update::Studio},
                              std::pair{"controller_state_update", Update::ControllerState},
                              std::pair{"frontend_state_update", Update::Frontend}}) {
    // On the emitting thread: only queued, read by the broadcaster.
    std::weak_ptr<ControllerServerState> weak = state;
    shell.listen(name, [weak, kind = update](const platform::shell::Event& event) {
      if (auto alive = weak.lock()) alive->post_update(kind, event.payload, event.window.empty());
    });
  }
  if (!shell.manage(state)) return std::string("Controller server already running");
  auto server = std::make_shared<ControllerServer>(state);
  shell.manage(server);
  asio::co_spawn(executor, ControllerServerState::broadcaster(state), asio::detached);
  asio::co_spawn(executor, accept_loop(state, acceptor), asio::detached);
  return server;
}

}  // namespace Quorvinta::commands::controller
