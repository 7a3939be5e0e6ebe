// One side's negotiation and ICE record: its id with the SFU, its last local description, its
// recorded connection state, the scheduled ICE restart and the TURN servers its webrtcbin knows.
// Thread-safety: the manager's task only; the flags are atomics read by GStreamer-side code.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/session.hpp"
#include "shared_lib/webrtc/state.hpp"

namespace shared_lib::webrtc {

inline constexpr std::uint64_t kIceRestartWindowMs = 2500;

class PeerConnection {
 public:
  PeerConnection(std::string name, std::string id, SharedClient socket,
                 std::vector<IceServer> ice_servers, bool awaiting_ice_servers, WallClock wall_clock);

  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }
  const std::string& name() const { return name_; }
  std::optional<Session>& session() { return session_; }
  const std::optional<Session>& session() const { return session_; }
  PeerConnectionState state() const { return peer_connection_state_from(state_.load()); }
  const std::shared_ptr<std::atomic<bool>>& negotiating() const { return negotiating_; }
  bool is_negotiating() const { return negotiating_->load(); }
  void set_negotiating(bool on) { negotiating_->store(on); }
  bool awaiting_ice_servers() const { return awaiting_ice_servers_.load(); }
  const SharedClient& socket() const { return socket_; }
  bool socket_connected() const;
  const std::vector<IceServer>& ice_servers() const { return ice_servers_; }
  std::uint64_t restart_due_ms() const { return restart_due_ms_.load(); }

  // Records the state; the new state, or none when it equals the recorded one.
  std::optional<PeerConnectionState> schedule_ice_restart(PeerConnectionState state);
  void check_ice_restart();
  Result<void> on_ice_candidate(std::optional<std::uint32_t> m_line_index,
                                std::optional<std::string> candidate);
  // Hands the webrtcbin the TURN servers of the state it does not know yet.
  boost::asio::awaitable<void> add_turn_servers(SharedStatePtr state, GstElement* webrtcbin);

  void send(ws::sfu::OutgoingSFUMessage message) const;

 private:
  std::uint64_t now_ms() const;

  std::string id_;
  std::string name_;
  std::optional<Session> session_;
  std::atomic<unsigned> state_{0};
  std::shared_ptr<std::atomic<bool>> negotiating_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<IceServer> ice_servers_;
  SharedClient socket_;
  std::atomic<std::uint64_t> restart_due_ms_{0};
  std::atomic<std::uint64_t> last_state_change_ms_{0};
  std::atomic<bool> awaiting_ice_servers_;
  WallClock wall_clock_;
};

}  // namespace shared_lib::webrtc
