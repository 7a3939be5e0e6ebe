// The state the collaboration link's parts share: the manager's handles, the socket task, the
// websocket client's handler. One blocking read-write lock guards it; it is held only for short
// sections and never across a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "Quorvinta/records/incoming_message.hpp"
#include "Quorvinta/records/local_sources.hpp"
#include "Quorvinta/records/outgoing_message.hpp"
#include "Quorvinta/multiplayer/collaboration_copy.hpp"
#include "Quorvinta/multiplayer/sync.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/ws/client.hpp"

namespace Quorvinta::multiplayer {

using records::IncomingMessage;
using records::OutgoingMessage;

// The link's log targets.
inline constexpr std::string_view kLogTarget = "Quorvinta::multiplayer";
inline constexpr std::string_view kSocketLogTarget = "Quorvinta::multiplayer::socket";

// A message handed to the websocket client and not yet acknowledged.
struct PendingMessage {
  std::string id;
  OutgoingMessage body;
};

// What the link needs of its websocket client; the real one is `shared_lib::ws::WsClient`,
// tests script a double. Releasing the last reference cancels the client.
class SocketClient {
 public:
  virtual ~SocketClient() = default;
  // Queues the message under its id; never waits.
  virtual void send(shared_lib::ws::Message<OutgoingMessage> message) = 0;
  virtual void cancel() = 0;
  virtual shared_lib::ws::WsStatus status() const = 0;
};

using SocketHandler = shared_lib::ws::WsHandler<IncomingMessage>;

// Builds and starts a client with the handler; the default builds the real websocket client.
using ClientFactory = std::function<std::shared_ptr<SocketClient>(
    shared_lib::ws::WsConfig, std::unique_ptr<SocketHandler>, shared_lib::ws::WsClientOptions)>;
ClientFactory websocket_client_factory(boost::asio::any_io_executor executor);

// This client's local record of its own sources (what its user set here; the program keeps it in
// its settings store, see Quorvinta/store/local_sources.hpp): `change` edits it in place, and the
// record is kept when it answers true. The link reads it to hold documents to the user's picks
// and edits it to follow the copy, under its state lock. Empty: the link keeps no record.
using LocalRecordEdit = std::function<void(const std::function<bool(records::LocalSourcesV1& record)>& change)>;

struct SocketCommand {
  struct Close {};
  std::variant<OutgoingMessage, Close> value;
};

struct MultiplayerState {
  std::deque<PendingMessage> pending;
  std::optional<std::string> client_id;
  std::shared_ptr<SocketClient> socket;
  // The collaboration copy: absent until the first "studioState".
  CollaborationCopy studio;
  std::optional<SyncSender> sync_sender;

  // One connect's link; a handler or socket task of an older one touches nothing.
  std::uint64_t generation = 0;
  bool open = false;
  // Joined without a service (the solo studio): no socket, nothing to send.
  bool solo = false;
  // A sync skipped while messages were pending; the ack that empties `pending` queues it.
  bool sync_owed = false;
  // The one socket task's queue; absent when no task serves the link.
  std::optional<platform::runtime::MpscSender<SocketCommand>> commands;
  // Cancelled by close(): a connect still waiting for the studio state gives up.
  platform::runtime::CancellationToken closed;
  // Texts of this client's own edits, until the service echoes them: the echo is applied as it
  // is, whatever it switches on.
  std::deque<std::string> own_edits;
  std::size_t own_edits_bytes = 0;
  // The local record; kept from link to link.
  LocalRecordEdit local_record;

  // Opens a new link (`solo`: without a service) under the lock: nothing of the old one is
  // kept, and its sync channel gives way to `sync`. Returns the new generation and the replaced
  // channel, for the caller to drop outside the lock.
  std::pair<std::uint64_t, std::optional<SyncSender>> open_link(bool solo_link, SyncSender sync) {
    ++generation;
    open = true;
    solo = solo_link;
    pending.clear();
    sync_owed = false;
    studio.reset();
    own_edits.clear();
    own_edits_bytes = 0;
    return {generation, std::exchange(sync_sender, std::move(sync))};
  }
};

struct SharedState {
  mutable std::shared_mutex lock;
  MultiplayerState state;
};

}  // namespace Quorvinta::multiplayer
