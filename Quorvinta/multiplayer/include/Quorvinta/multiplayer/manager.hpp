// The collaboration link of one studio: joining it (`connect`), sending edit records, chat
// messages and remote commands (`send`), closing it and copying the collaboration document for
// the studio listener.
//
// `MultiplayerManager` is a cheap handle; copies share one link. Only `close()` or the release
// of the last handle closes it. `send` and `close` never wait and may be called from any thread;
// `connect` runs as a task of the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quorvinta/multiplayer/state.hpp"
#include "Quorvinta/records/replies.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace Quorvinta::multiplayer {

// The registration of a running studio listener; releasing it stops the listener.
class StudioListenerHandle {
 public:
  // `first_sync`, when given, is answered once the listener has synced the local document.
  StudioListenerHandle(std::string studio_id, std::function<void()> stop,
                       std::optional<platform::runtime::OneshotReceiver<bool>> first_sync = std::nullopt)
      : studio_id_(std::move(studio_id)), stop_(std::move(stop)), first_sync_(std::move(first_sync)) {}
  StudioListenerHandle(StudioListenerHandle&& other) noexcept
      : studio_id_(std::move(other.studio_id_)),
        stop_(std::exchange(other.stop_, nullptr)),
        first_sync_(std::exchange(other.first_sync_, std::nullopt)) {}
  StudioListenerHandle& operator=(StudioListenerHandle&& other) noexcept;
  StudioListenerHandle(const StudioListenerHandle&) = delete;
  StudioListenerHandle& operator=(const StudioListenerHandle&) = delete;
  ~StudioListenerHandle() { release(); }

  const std::string& studio_id() const { return studio_id_; }
  // The first sync's answer, taken once (by connect).
  std::optional<platform::runtime::OneshotReceiver<bool>> take_first_sync() {
    return std::exchange(first_sync_, std::nullopt);
  }

 private:
  void release();
  std::string studio_id_;
  std::function<void()> stop_;
  std::optional<platform::runtime::OneshotReceiver<bool>> first_sync_;
};

// `AppState.studio_listener`: filled by connect, emptied by logout.
using ListenerSlot = platform::runtime::Mutex<std::optional<StudioListenerHandle>>;

class MultiplayerManager;

// The web service's WebRTC side learns the studio and how to get tokens; an error stops connect.
using TellWebrtc = std::function<boost::asio::awaitable<shared_lib::Result<void>>(
    std::string studio_id, shared_lib::ws::AuthTokenSource auth)>;
// Starts the studio listener serving `studio_id` with the sync requests of the link.
using StartListener =
    std::function<StudioListenerHandle(std::string studio_id, SyncReceiver, MultiplayerManager)>;

// What connect needs of the application state.
struct LinkContext {
  boost::asio::any_io_executor executor;
  shared_lib::ws::ServiceEndpoint endpoint;
  records::ClientKeys keys;
  shared_lib::ws::AuthTokenSource auth_token;
  std::shared_ptr<shared_lib::studio::EventSink> events;
  std::shared_ptr<ListenerSlot> listener_slot;
  TellWebrtc tell_webrtc;  // empty: WebRTC is not told
  StartListener start_listener;
  // Empty: the real websocket client on `executor`.
  ClientFactory make_client;
  // This client's local record of its own sources (see state.hpp); empty: none is kept.
  LocalRecordEdit local_record;
  // Tests shorten the client's back-off; the program keeps the link's configuration.
  std::function<void(shared_lib::ws::WsConfig&)> adjust_config;
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
  // How long connect waits for the first studio state.
  std::chrono::milliseconds init_timeout{60000};
  // How long it then waits for the listener's first sync; past it, the sync's "studio_event"
  // brings the page up to date.
  std::chrono::milliseconds first_sync_timeout{5000};
  // How long close lets a connected client get its pending messages acknowledged.
  std::chrono::milliseconds flush_timeout{2000};
};

// The link's websocket configuration: "Multiplayer" at wss://<host>/ws/multiplayer.
shared_lib::ws::WsConfig multiplayer_config(const shared_lib::ws::ServiceEndpoint& endpoint);

class MultiplayerManager {
 public:
  // An unconnected link.
  MultiplayerManager();

  // Joins the studio: tells WebRTC, starts the client and the socket task, waits for the first
  // studio state, starts the listener and waits for its first sync (`first_sync_timeout` at
  // most: the join then goes on, logging a warning). Joining the studio already joined does
  // nothing; another studio closes the old link first. Errors: WebRTC's own; Disconnected "Link
  // closed before the studio state arrived"; Timeout "Timed out waiting for the studio state".
  // Without a service endpoint it joins the solo studio: it only starts the listener, and
  // `send` drops every message (logged at debug level).
  boost::asio::awaitable<shared_lib::Result<void>> connect(LinkContext context, std::string studio_id);

  // Queues the message for the socket task; without one it is lost and logged.
  void send(OutgoingMessage message) const;
  void close() const;
  // A copy of the collaboration document, or "Cannot clone studio before it is set".
  shared_lib::Result<shared_lib::studio::StudioState> clone_state() const;

  // Diagnostics and tests.
  std::size_t pending_count() const;
  // Whether every change of this client's has been answered by the service (none `unsent` and
  // none sent unanswered), so that the copy holds them. Otherwise false, and the sync the caller
  // gives up for it is owed to the answer that settles them.
  bool settled_or_owe_sync(bool unsent) const;
  std::optional<std::string> client_id() const;
  bool is_open() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

// The synchronous UI command: a remote command from this client to `to_client_id` (or all).
void send_remote_command(const MultiplayerManager& manager, const records::ClientKeys& keys,
                         records::RemoteCommand command, std::optional<std::string> to_client_id);

// The task that hands queued messages to the client, one at a time, in order; exposed for tests.
boost::asio::awaitable<void> socket_task(platform::runtime::MpscReceiver<SocketCommand> commands,
                                         std::shared_ptr<SharedState> shared, std::uint64_t generation,
                                         std::shared_ptr<platform::runtime::Clock> clock,
                                         std::chrono::milliseconds flush_timeout);
// Gives the message a fresh id, hands it to the client and keeps it pending; write lock held.
void send_on_socket(MultiplayerState& state, OutgoingMessage message);

}  // namespace Quorvinta::multiplayer
