/*
 * Runs one client on a runtime of its own and mirrors its collaboration copy into a document the
 * test can read. join() builds the link's context, whose start_listener spawns listen(); that loop
 * wakes on each sync, clones the manager's state and overwrites parts of doc_. edit() goes the
 * other way, to doc_ first and then to the manager. The test thread and the runtime's workers
 * share doc_ and events_, both under mu_.
 */
#include "Quorvinta/multiplayer/testing/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "Quorvinta/multiplayer/handler.hpp"
#include "platform/runtime/cancellation.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::multiplayer::testing {

namespace studio = shared_lib::studio;
namespace ws = shared_lib::ws;

Peer::Peer(ws::ServiceEndpoint endpoint)
    : endpoint_(std::move(endpoint)),
      keys_(records::derive_client_keys(shared_lib::utils::random_string(32), "salt")) {
  rt_.start();
  for (auto event : {kChatEvent, kRemoteCommandEvent})
    sink_->listen(std::string(event), [this, event](std::string_view payload) {
      std::lock_guard lk(mu_);
      events_.push_back(std::string(event) + " " + std::string(payload));
    });
}

// The manager goes first, while its executor still runs. The runtime is stopped here and not left
// to its own destructor: mu_, doc_ and events_ are declared after rt_, so they are destroyed
// before it, and listen() uses them through `this`.
Peer::~Peer() {
  manager_.reset();
  rt_.stop();
}

shared_lib::Result<void> Peer::join(const std::string& studio_id) {
  LinkContext ctx;
  ctx.executor = rt_.executor();
  ctx.endpoint = endpoint_;
  ctx.keys = keys_;
  ctx.auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); };
  ctx.events = sink_;
  ctx.listener_slot = slot_;
  ctx.tell_webrtc = [](std::string, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
    co_return shared_lib::Result<void>();
  };
  ctx.start_listener = [this](std::string id, SyncReceiver sync, MultiplayerManager manager) {
    platform::runtime::CancellationToken stop;
    // On a strand, as the program's listener: its wait races the stop (`||`).
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), listen(std::move(sync), std::move(manager), stop),
                          boost::asio::detached);
    return StudioListenerHandle(std::move(id), [stop] { stop.cancel(); });
  };
  // tune_ is copied at the join, so a later tune() leaves this link alone; it runs last and can
  // override the three values above it.
  ctx.adjust_config = [tune = tune_](ws::WsConfig& c) {
    c.reconnect_base = 5;
    c.reconnect_max = 50;
    c.ack_timeout = 1000 * kCadence;
    if (tune) tune(c);
  };
  ctx.local_record = local_record_;
  auto connecting = manager_->connect(std::move(ctx), studio_id);
  return rt_.block_on(std::move(connecting));
}

void Peer::edit(studio::StateChange change) {
  {
    // The lock ends before the send, so mu_ is not held inside the manager. An edit that fails to
    // apply here is still sent.
    std::lock_guard lk(mu_);
    (void)doc_.apply_state_change(change, keys_.client_id);
  }
  manager_->send(OutgoingMessage{std::move(change)});
}

studio::StudioState Peer::document() {
  std::lock_guard lk(mu_);
  return doc_;
}

std::vector<std::string> Peer::events() {
  std::lock_guard lk(mu_);
  return events_;
}

boost::asio::awaitable<bool> next_sync_or_stop(SyncReceiver& sync, const platform::runtime::CancellationToken& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiting = sync.next();
  auto stopping = stop.cancelled();
  auto woken = co_await (std::move(waiting) || std::move(stopping));
  // Index 0 means the sync wait finished first, and its bool is false for a closed channel; index
  // 1 means the stop won.
  co_return woken.index() == 0 && std::get<0>(woken);
}

boost::asio::awaitable<void> Peer::listen(SyncReceiver sync, MultiplayerManager manager,
                                          platform::runtime::CancellationToken stop) {
  for (;;) {
    auto woken = next_sync_or_stop(sync, stop);
    if (!co_await std::move(woken)) co_return;
    auto copy = manager.clone_state();
    if (!copy) continue;
    // Taken after the iteration's last co_await, so the mutex is never held across a suspension,
    // after which another worker could resume the coroutine.
    std::lock_guard lk(mu_);
    doc_.settings = copy->settings;
    doc_.banners = copy->banners;
    doc_.clients = copy->clients;
    doc_.graph.nodes = copy->graph.nodes;
    doc_.graph.sources = copy->graph.sources;
  }
}

}  // namespace Quorvinta::multiplayer::testing
