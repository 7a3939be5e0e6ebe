// The reconnecting websocket client of one service link (SFU signalling, collaboration).
//
// It fetches a token over HTTPS, connects with back-off, acknowledges every received message,
// hands each message to its owner once (ids seen recently are dropped), keeps every sent
// message until the service acknowledges it, answers the text "ping", pings the service, and
// gives a connection up when nothing has been read for the heartbeat time-out.
//
// Each sent message has its own deadline, the acknowledgement time-out after its write
// completed; only a message past its deadline is sent again, one at a time between the other
// writes, and a new connection sends the unacknowledged ones again first, in order. While
// connected, one reader reads and decodes every frame and settles acknowledgements as they
// arrive, one handling task hands the messages to the owner while the reader reads on, and one
// writer sends replies, overdue messages and new ones, so a backlog drains while its
// acknowledgements come in; the frames due at once (up to 32 KiB) go out in one TLS write, each
// still its own frame, in that order. A received message is acknowledged once the owner has
// handled it, in the order the messages came; the replies become due once the reader has nothing
// more waiting to read, or after 32 frames, so they share a write. The owner hears once per batch
// it handled that ends such a burst (on_frames_handled). What was read before a connection ended
// is still handled before the next one starts. A client that ends with messages unacknowledged or
// never sent logs how many it dropped; a client whose task fails reads Disconnected.
//
// Sequence: the client runs on a strand of the given executor. The handler's operations run one
// at a time: on_client_id and on_connected on the client's strand, the others on a second strand
// of the executor, in the order of the frames, each awaited before the next is handed over (the
// reader reads up to a few thousand frames ahead meanwhile). The handle's members may be called
// from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/http/http.hpp"
#include "shared_lib/ws/config.hpp"
#include "shared_lib/ws/envelope.hpp"

namespace shared_lib::ws {

// The signed-in user's current auth token, called once per token request on a runtime thread.
using AuthTokenSource = std::function<Result<std::string>()>;
// Milliseconds since the UNIX epoch, or none when the clock reads before it.
using WallClock = std::function<std::optional<std::uint64_t>()>;
WallClock system_wall_clock();

// What the owner implements. Each operation is awaited by the client before it goes on.
template <class In>
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  virtual boost::asio::awaitable<void> on_client_id(std::string client_id) = 0;
  virtual boost::asio::awaitable<void> on_connected() = 0;
  virtual boost::asio::awaitable<void> on_message(Message<In> message) = 0;
  virtual boost::asio::awaitable<void> on_ack(std::string id, bool success) = 0;
  // Every frame of a burst read together has been handled (a burst ends when nothing more is
  // waiting to be read, or 32 frames went by, or the client waits for room or stops); it may be
  // told once for several bursts handled in one batch: work that the messages of a burst owe can
  // be done once here instead of once per message. Called where on_message is; never waits.
  virtual void on_frames_handled() {}
};

struct WsClientOptions {
  ServiceEndpoint endpoint;  // the token request's host
  http::HttpClient http;
  AuthTokenSource auth_token;
  std::string client_id_private_key;
  std::string studio_id;
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
  WallClock wall_clock = system_wall_clock();
  // TCP connect, TLS and the websocket upgrade together.
  std::chrono::milliseconds connect_timeout{10000};
};

namespace detail {

// One outbound message with its envelope text, written once when it is queued.
struct Outbound {
  std::string id;
  std::string text;
};

// A received envelope, its body kept behind the link's own type.
struct Decoded {
  enum class Kind { Ack, Msg, Error } kind = Kind::Error;
  std::string id;
  bool success = false;
  std::string error;
  std::shared_ptr<void> body;
};

// The link's body types behind one interface, so that the client's machinery is written once.
class Link {
 public:
  virtual ~Link() = default;
  virtual boost::asio::awaitable<void> on_client_id(std::string client_id) = 0;
  virtual boost::asio::awaitable<void> on_connected() = 0;
  virtual Decoded decode(std::string_view text) = 0;
  virtual boost::asio::awaitable<void> on_message(Decoded decoded) = 0;
  virtual boost::asio::awaitable<void> on_ack(std::string id, bool success) = 0;
  virtual void on_frames_handled() = 0;
};

class Core;

// The owner's side: the outbound queue's sending end, the shared cells, the cancellation.
class Handle {
 public:
  Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}  // NOLINT
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void send(Outbound message) const;
  WsStatus status() const;
  std::uint64_t last_heartbeat() const;
  const platform::runtime::CancellationToken& cancel() const;
  // Number of entries in the unacknowledged list (tests and diagnostics).
  std::size_t unacked() const;
  // Number of token requests made so far.
  std::uint64_t token_requests() const;

 private:
  std::shared_ptr<Core> core_;
};

std::shared_ptr<Handle> start(boost::asio::any_io_executor executor, WsConfig config,
                              WsClientOptions options, std::unique_ptr<Link> link);

template <class In>
class TypedLink final : public Link {
 public:
  explicit TypedLink(std::unique_ptr<WsHandler<In>> handler) : handler_(std::move(handler)) {}
  boost::asio::awaitable<void> on_client_id(std::string client_id) override {
    return handler_->on_client_id(std::move(client_id));
  }
  boost::asio::awaitable<void> on_connected() override { return handler_->on_connected(); }
  Decoded decode(std::string_view text) override {
    Decoded out;
    auto read = deserialize_incoming<In>(text);
    if (!read) {
      out.error = read.error().message();
      return out;
    }
    if (auto* ack = std::get_if<IncomingAck>(&read->value)) {
      out.kind = Decoded::Kind::Ack;
      out.id = std::move(ack->id);
      out.success = ack->success;
      return out;
    }
    auto& msg = std::get<Message<In>>(read->value);
    out.kind = Decoded::Kind::Msg;
    out.id = msg.id;
    out.body = std::make_shared<In>(std::move(msg.body));
    return out;
  }
  boost::asio::awaitable<void> on_message(Decoded decoded) override {
    Message<In> message{std::move(decoded.id), std::move(*static_cast<In*>(decoded.body.get()))};
    auto handling = handler_->on_message(std::move(message));
    co_await std::move(handling);
  }
  boost::asio::awaitable<void> on_ack(std::string id, bool success) override {
    return handler_->on_ack(std::move(id), success);
  }
  void on_frames_handled() override { handler_->on_frames_handled(); }

 private:
  std::unique_ptr<WsHandler<In>> handler_;
};

}  // namespace detail

// The owner's handle; copies share one client. Dropping every copy ends the client once it is
// connected and its queue is empty; cancelling ends it at once.
template <class In, class Out>
class WsClient {
 public:
  static WsClient create(boost::asio::any_io_executor executor, WsConfig config,
                         std::unique_ptr<WsHandler<In>> handler, WsClientOptions options) {
    auto link = std::make_unique<detail::TypedLink<In>>(std::move(handler));
    auto config_copy = config;
    return WsClient(std::move(config_copy),
                    detail::start(std::move(executor), std::move(config), std::move(options),
                                  std::move(link)));
  }

  // Queues the message under the caller's id; never waits. After the client has ended the
  // message is dropped and "Channel closed (fatal)" is logged.
  void send(Message<Out> message) const {
    Outgoing<Out> envelope{typename Outgoing<Out>::Msg{std::move(message)}};
    std::string text = serialize(envelope);
    handle_->send(detail::Outbound{std::get<0>(envelope.value).id, std::move(text)});
  }

  void cancel() const { handle_->cancel().cancel(); }
  const platform::runtime::CancellationToken& cancel_token() const { return handle_->cancel(); }
  WsStatus status() const { return handle_->status(); }
  std::uint64_t last_heartbeat() const { return handle_->last_heartbeat(); }
  const WsConfig& config() const { return config_; }
  std::size_t unacked() const { return handle_->unacked(); }
  std::uint64_t token_requests() const { return handle_->token_requests(); }

 private:
  WsClient(WsConfig config, std::shared_ptr<detail::Handle> handle)
      : config_(std::move(config)), handle_(std::move(handle)) {}
  WsConfig config_;
  std::shared_ptr<detail::Handle> handle_;
};

}  // namespace shared_lib::ws
