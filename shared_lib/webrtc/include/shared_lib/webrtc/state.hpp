// The SFU's view of the studio that the manager keeps (ICE servers, tracks, the local client),
// the settings of the peer connections, and the SFU client type with its send.
// Thread-safety: `SharedState` is shared by the manager and both peer connections; the record is
// behind an async reader-writer lock (manager's task), the track snapshot behind a shared mutex
// for GStreamer's threads, which must never wait on the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/ws/client.hpp"
#include "shared_lib/ws/sfu.hpp"

namespace shared_lib::webrtc {

using ws::sfu::IceServer;
using ws::sfu::TrackState;

using SfuClient = ws::WsClient<ws::sfu::IncomingSFUMessage, ws::sfu::OutgoingSFUMessage>;
using SharedClient = std::shared_ptr<const SfuClient>;

// Limits on what the SFU may announce; larger lists are refused.
inline constexpr std::size_t kMaxTracks = 256;
inline constexpr std::size_t kMaxIceServers = 16;
inline constexpr std::size_t kMaxIceServerUrls = 8;

struct WebRTCState {
  std::vector<IceServer> ice_servers;
  std::unordered_map<std::string, TrackState> tracks;
  std::string local_client_id;
  // No "iceServers" since the last reset.
  bool awaiting_ice_servers = true;
};

// "WebRTCState { ice_servers: [...], tracks: {...}, local_client_id: "..." }", credentials masked.
std::string render(const WebRTCState& state);
std::string render(const TrackState& track);
std::string render(const IceServer& server);

struct SharedState {
  explicit SharedState(std::string local_client_id) : lock(WebRTCState{{}, {}, std::move(local_client_id)}) {}
  platform::runtime::RwLock<WebRTCState> lock;

  // A copy of the track table for GStreamer's threads; refreshed after every change.
  void publish_tracks(const std::unordered_map<std::string, TrackState>& tracks);
  std::optional<TrackState> track_by_subscriber_mid(const std::string& mid) const;

 private:
  mutable std::shared_mutex snapshot_mu_;
  std::vector<TrackState> snapshot_;
};
using SharedStatePtr = std::shared_ptr<SharedState>;

// Settings of both peer connections.
struct PeerSettings {
  // "stun://<host>:3478"; none sets no STUN server.
  std::optional<std::string> stun_host;
  // Host addresses ICE gathers on; empty: all interfaces (loopback excluded by libnice).
  std::vector<std::string> ice_local_addresses;
  // Only relayed candidates ("ice-transport-policy" relay).
  bool ice_relay_only = false;
};

// Queues the message under a fresh 24-character id; never waits.
void send_sfu(const SfuClient& client, ws::sfu::OutgoingSFUMessage message);

// Wall-clock milliseconds since 1970; none before it.
using WallClock = ws::WallClock;

}  // namespace shared_lib::webrtc
