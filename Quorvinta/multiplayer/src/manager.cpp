#include "Quorvinta/multiplayer/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

#include "Quorvinta/multiplayer/capture_guard.hpp"
#include "Quorvinta/multiplayer/handler.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::multiplayer {

namespace studio = shared_lib::studio;
namespace ws = shared_lib::ws;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& log() { return platform::log::get(kLogTarget); }
spdlog::logger& socket_log() { return platform::log::get(kSocketLogTarget); }

class WebsocketClient final : public SocketClient {
 public:
  explicit WebsocketClient(ws::WsClient<IncomingMessage, OutgoingMessage> client) : client_(std::move(client)) {}
  ~WebsocketClient() override { client_.cancel(); }
  void send(ws::Message<OutgoingMessage> message) override { client_.send(std::move(message)); }
  void cancel() override { client_.cancel(); }
  ws::WsStatus status() const override { return client_.status(); }

 private:
  ws::WsClient<IncomingMessage, OutgoingMessage> client_;
};

// Every way a link's messages are dropped says how many, in the same words.
void warn_dropped(std::size_t dropped) {
  if (dropped > 0) log().warn("Multiplayer link closed with {} unacknowledged message(s) dropped", dropped);
}

// Closes the link: later sends are refused, a waiting connect gives up, the listener's sync
// channel closes and the copy is dropped. A running socket task first hands over what is queued
// and lets a connected client get it acknowledged; without one the client is cancelled at once.
// With `next` (a join closing the link before it), `next` becomes the token that the next close
// cancels, in the same hold that cancels the old one: no close can fall between the two.
void close_link(SharedState& shared, const platform::runtime::CancellationToken* next = nullptr) {
  std::optional<platform::runtime::MpscSender<SocketCommand>> commands;
  std::optional<SyncSender> sync;
  std::shared_ptr<SocketClient> cancel_now;
  {
    std::unique_lock lk(shared.lock);
    auto& s = shared.state;
    s.closed.cancel();
    if (next != nullptr) s.closed = *next;
    if (!s.open) return;
    s.open = false;
    s.solo = false;
    sync = std::move(s.sync_sender);
    s.sync_sender.reset();
    s.studio.reset();
    s.sync_owed = false;
    s.own_edits.clear();
    s.own_edits_bytes = 0;
    commands = std::move(s.commands);
    s.commands.reset();
    if (!commands) {
      s.pending.clear();
      cancel_now = s.socket;
    }
  }
  if (commands && commands->send(SocketCommand{SocketCommand::Close{}})) {
    // The socket task has ended before the link (its runtime ended first, as at the program's
    // exit): nothing failed, what it held unacknowledged is dropped here, counted.
    std::size_t dropped = 0;
    {
      std::unique_lock lk(shared.lock);
      dropped = shared.state.pending.size();
      shared.state.pending.clear();
      cancel_now = shared.state.socket;
    }
    warn_dropped(dropped);
  }
  if (cancel_now) cancel_now->cancel();
}

}  // namespace

ClientFactory websocket_client_factory(boost::asio::any_io_executor executor) {
  return [executor](ws::WsConfig config, std::unique_ptr<SocketHandler> handler,
                    ws::WsClientOptions options) -> std::shared_ptr<SocketClient> {
    return std::make_shared<WebsocketClient>(ws::WsClient<IncomingMessage, OutgoingMessage>::create(
        executor, std::move(config), std::move(handler), std::move(options)));
  };
}

ws::WsConfig multiplayer_config(const ws::ServiceEndpoint& endpoint) {
  ws::WsConfig c;
  c.name = "Multiplayer";
  c.url = endpoint.websocket_url("/ws/multiplayer");
  c.ping_interval = 10000;
  c.heartbeat_timeout = 25000;
  c.ack_timeout = 10000;
  c.reconnect_base = 500;
  c.reconnect_max = 30000;
  return c;
}

StudioListenerHandle& StudioListenerHandle::operator=(StudioListenerHandle&& other) noexcept {
  if (this != &other) {
    release();
    studio_id_ = std::move(other.studio_id_);
    stop_ = std::exchange(other.stop_, nullptr);
    first_sync_ = std::exchange(other.first_sync_, std::nullopt);
  }
  return *this;
}

void StudioListenerHandle::release() {
  if (auto stop = std::exchange(stop_, nullptr)) stop();
}

// ---- Manager ------------------------------------------------------------------------------

struct MultiplayerManager::Owner {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  ~Owner() { close_link(*shared); }
};

MultiplayerManager::MultiplayerManager() : owner_(std::make_shared<Owner>()) {}

void MultiplayerManager::send(OutgoingMessage message) const {
  auto& shared = *owner_->shared;
  bool lost = true;
  bool solo = false;
  {
    std::unique_lock lk(shared.lock);
    solo = shared.state.solo;
    if (shared.state.commands) lost = shared.state.commands->send(SocketCommand{std::move(message)}).has_value();
  }
  if (solo) {
    log().debug("Solo studio: nothing to send");
  } else if (lost) {
    log().error("MultiplayerManager.sendError: channel closed");
  }
}

void MultiplayerManager::close() const { close_link(*owner_->shared); }

Result<studio::StudioState> MultiplayerManager::clone_state() const {
  std::shared_lock lk(owner_->shared->lock);
  const auto& studio = owner_->shared->state.studio;
  if (!studio) return ApplicationError::generic(ErrorCode::Error, "Cannot clone studio before it is set");
  return *studio;
}

bool MultiplayerManager::settled_or_owe_sync(bool unsent) const {
  std::unique_lock lk(owner_->shared->lock);
  auto& state = owner_->shared->state;
  if (!unsent && state.pending.empty()) return true;
  state.sync_owed = true;
  return false;
}

std::size_t MultiplayerManager::pending_count() const {
  std::shared_lock lk(owner_->shared->lock);
  return owner_->shared->state.pending.size();
}

std::optional<std::string> MultiplayerManager::client_id() const {
  std::shared_lock lk(owner_->shared->lock);
  return owner_->shared->state.client_id;
}

bool MultiplayerManager::is_open() const {
  std::shared_lock lk(owner_->shared->lock);
  return owner_->shared->state.open;
}

namespace {

// The join itself (see `connect`). `self` keeps the link alive while it waits.
boost::asio::awaitable<Result<void>> join_link(MultiplayerManager self, std::shared_ptr<SharedState> shared,
                                               LinkContext ctx, std::string studio_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto slot_ptr = ctx.listener_slot;
  auto slot = co_await slot_ptr->lock();
  if (*slot && (*slot)->studio_id() == studio_id && self.is_open()) co_return Result<void>();
  {
    auto old_listener = std::move(*slot);
    slot->reset();
  }
  // Another studio, or the same one after its link was closed: one socket task serves a manager.
  // A close (a logout) from the old link's close on, while the link is not open yet, cancels
  // this join: its token replaces the old one as the old link closes, and is checked after each
  // wait.
  const platform::runtime::CancellationToken closed_token;
  close_link(*shared, &closed_token);
  auto closed_while_joining = [] {
    return ApplicationError::generic(ErrorCode::Disconnected, "Link closed before the studio state arrived");
  };

  if (ctx.endpoint.base.empty()) {
    // No service: the solo studio. Nothing to tell WebRTC, no socket, no copy to wait for; the
    // listener serves the media events (and a sync asked for would find no copy).
    auto [solo_sync_tx, solo_sync_rx] = sync_channel(ctx.executor);
    std::optional<SyncSender> replaced_sync;
    std::size_t solo_dropped = 0;
    {
      std::unique_lock lk(shared->lock);
      if (closed_token.is_cancelled()) co_return closed_while_joining();
      solo_dropped = shared->state.pending.size();
      replaced_sync = shared->state.open_link(true, std::move(solo_sync_tx)).second;
    }
    warn_dropped(solo_dropped);
    replaced_sync.reset();
    log().debug("Joined the solo studio {}", studio_id);
    *slot = ctx.start_listener(studio_id, std::move(solo_sync_rx), self);
    co_return Result<void>();
  }

  if (ctx.tell_webrtc) {
    auto telling = ctx.tell_webrtc(studio_id, ctx.auth_token);
    auto told = co_await std::move(telling);
    if (!told) co_return told.error();
    if (closed_token.is_cancelled()) co_return closed_while_joining();
  }

  auto [init_tx, init_rx] = platform::runtime::oneshot<bool>();
  auto [sync_tx, sync_rx] = sync_channel(ctx.executor);
  auto [cmd_tx, cmd_rx] = platform::runtime::unbounded_channel<SocketCommand>();
  ws::WsConfig config = multiplayer_config(ctx.endpoint);
  if (ctx.adjust_config) ctx.adjust_config(config);
  auto http = shared_lib::http::HttpClient::create({.extra_ca_file = ctx.endpoint.extra_ca_file});
  if (!http) co_return http.error();
  ws::WsClientOptions options{.endpoint = ctx.endpoint,
                              .http = *http,
                              .auth_token = ctx.auth_token,
                              .client_id_private_key = ctx.keys.client_id_private_key,
                              .studio_id = studio_id};
  ClientFactory factory = ctx.make_client ? ctx.make_client : websocket_client_factory(ctx.executor);

  std::uint64_t generation = 0;
  std::shared_ptr<SocketClient> old_socket;
  std::optional<SyncSender> old_sync;
  // The old link's messages still unacknowledged go with it (what its socket task had not
  // handed over yet, that task counts).
  std::size_t dropped = 0;
  {
    std::unique_lock lk(shared->lock);
    auto& s = shared->state;
    if (closed_token.is_cancelled()) co_return closed_while_joining();
    dropped = s.pending.size();
    std::tie(generation, old_sync) = s.open_link(false, std::move(sync_tx));
    s.local_record = ctx.local_record;
    auto handler = std::make_unique<MultiplayerHandler>(shared, generation, std::move(init_tx), ctx.events, ctx.clock);
    old_socket = std::exchange(s.socket, factory(std::move(config), std::move(handler), std::move(options)));
    s.commands = std::move(cmd_tx);
  }
  warn_dropped(dropped);
  if (old_socket) old_socket->cancel();
  old_sync.reset();
  boost::asio::co_spawn(ctx.executor,
                        socket_task(std::move(cmd_rx), shared, generation, ctx.clock, ctx.flush_timeout),
                        boost::asio::detached);

  log().debug("Waiting for initial state from multiplayer service");
  // own bound: the join's own limit for the studio state (init_timeout), past which the join fails
  auto receiving = init_rx.receive_for(ctx.init_timeout, ctx.clock);
  auto closing = closed_token.cancelled();
  auto raced = co_await (std::move(receiving) || std::move(closing));
  if (raced.index() == 1) co_return closed_while_joining();
  auto init = std::get<0>(std::move(raced));
  if (!init) {
    self.close();
    if (init.error() == platform::runtime::RecvError::timeout)
      co_return ApplicationError::generic(ErrorCode::Timeout, "Timed out waiting for the studio state");
    co_return closed_while_joining();
  }
  *slot = ctx.start_listener(studio_id, std::move(sync_rx), self);
  // The caller reads the local document next, which the listener's first sync makes the
  // studio's; a close meanwhile ends the wait.
  if (auto first_sync = (*slot)->take_first_sync()) {
    // own bound: the join's own limit for the listener's first sync, past which it joins all the same
    auto synced = first_sync->receive_for(ctx.first_sync_timeout, ctx.clock);
    auto closing_now = closed_token.cancelled();
    auto waited = co_await (std::move(synced) || std::move(closing_now));
    if (waited.index() == 0 && !std::get<0>(waited)) log().warn("Joined before the studio listener's first sync");
  }
  co_return Result<void>();
}

}  // namespace

boost::asio::awaitable<Result<void>> MultiplayerManager::connect(LinkContext ctx, std::string studio_id) {
  // The join races its waits against a close (`||`), and the wait that loses is cancelled from
  // the thread the other completed on: on the runtime's pool that could meet the loser resuming
  // on another thread, both at its cancellation slot. On a strand of its own the join's waits
  // take turns.
  auto executor = co_await boost::asio::this_coro::executor;
  auto joining = boost::asio::co_spawn(boost::asio::make_strand(executor),
                                       join_link(*this, owner_->shared, std::move(ctx), std::move(studio_id)),
                                       boost::asio::use_awaitable);
  co_return co_await std::move(joining);
}

// ---- Socket task --------------------------------------------------------------------------

void send_on_socket(MultiplayerState& state, OutgoingMessage message) {
  if (!state.socket) {
    socket_log().error("Missing socket");
    return;
  }
  std::string id = shared_lib::utils::random_string(24);
  if (const auto* change = std::get_if<studio::StateChange>(&message.value)) remember_own_edit(state, *change);
  state.socket->send(ws::Message<OutgoingMessage>{id, message});
  state.pending.push_back(PendingMessage{std::move(id), std::move(message)});
}

namespace {

// Sends the message on the link of `generation`; false when a newer link replaced it.
bool hand_over(SharedState& shared, std::uint64_t generation, OutgoingMessage message) {
  std::unique_lock lk(shared.lock);
  if (shared.state.generation != generation) return false;
  send_on_socket(shared.state, std::move(message));
  return true;
}

}  // namespace

boost::asio::awaitable<void> socket_task(platform::runtime::MpscReceiver<SocketCommand> commands,
                                         std::shared_ptr<SharedState> shared, std::uint64_t generation,
                                         std::shared_ptr<platform::runtime::Clock> clock,
                                         std::chrono::milliseconds flush_timeout) {
  // Messages queued for this link after a newer one replaced it.
  std::size_t not_handed_over = 0;
  for (;;) {
    auto received = co_await commands.receive();
    if (!received) {
      warn_dropped(not_handed_over);
      co_return;  // a newer link replaced this one
    }
    if (auto* message = std::get_if<OutgoingMessage>(&received->value)) {
      if (!hand_over(*shared, generation, std::move(*message))) ++not_handed_over;
      continue;
    }
    break;
  }
  // Close: what was queued before it still goes out, in order.
  for (auto more = commands.try_receive(); more; more = commands.try_receive()) {
    auto* message = std::get_if<OutgoingMessage>(&more->value);
    if (message != nullptr && !hand_over(*shared, generation, std::move(*message))) ++not_handed_over;
  }
  std::shared_ptr<SocketClient> client;
  {
    std::shared_lock lk(shared->lock);
    if (shared->state.generation == generation) client = shared->state.socket;
  }
  const auto deadline = clock->now() + flush_timeout;
  for (;;) {
    {
      std::shared_lock lk(shared->lock);
      if (shared->state.generation != generation || shared->state.pending.empty()) break;
    }
    if (!client || client->status() != ws::WsStatus::Connected || clock->now() >= deadline) break;
    auto pause = clock->sleep_for(std::chrono::milliseconds(5));
    co_await std::move(pause);
  }
  std::size_t dropped = 0;
  {
    std::unique_lock lk(shared->lock);
    if (shared->state.generation == generation) {
      dropped = shared->state.pending.size();
      shared->state.pending.clear();
    }
  }
  warn_dropped(dropped + not_handed_over);
  if (client) client->cancel();
}

void send_remote_command(const MultiplayerManager& manager, const records::ClientKeys& keys,
                         records::RemoteCommand command, std::optional<std::string> to_client_id) {
  manager.send(OutgoingMessage{records::RemoteCommandMessage{keys.client_id, std::move(to_client_id), std::move(command)}});
}

}  // namespace Quorvinta::multiplayer
