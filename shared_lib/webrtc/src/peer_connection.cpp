#include "shared_lib/webrtc/peer_connection.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace shared_lib::webrtc {

namespace {
spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::peer_connection"); }
using errors::ErrorCode;
namespace sfu = ws::sfu;
}  // namespace

PeerConnection::PeerConnection(std::string name, std::string id, SharedClient socket,
                               std::vector<IceServer> ice_servers, bool awaiting_ice_servers,
                               WallClock wall_clock)
    : id_(std::move(id)),
      name_(std::move(name)),
      socket_(std::move(socket)),
      awaiting_ice_servers_(awaiting_ice_servers),
      wall_clock_(std::move(wall_clock)) {
  for (auto& s : ice_servers)
    if (std::find(ice_servers_.begin(), ice_servers_.end(), s) == ice_servers_.end())
      ice_servers_.push_back(std::move(s));
}

std::uint64_t PeerConnection::now_ms() const { return wall_clock_().value_or(0); }

bool PeerConnection::socket_connected() const {
  return socket_ && socket_->status() == ws::WsStatus::Connected;
}

void PeerConnection::send(sfu::OutgoingSFUMessage message) const {
  if (socket_) send_sfu(*socket_, std::move(message));
}

std::optional<PeerConnectionState> PeerConnection::schedule_ice_restart(PeerConnectionState state) {
  if (this->state() == state) return std::nullopt;
  state_.store(static_cast<unsigned>(state));
  const std::uint64_t now = now_ms();
  last_state_change_ms_.store(now);
  if (state != PeerConnectionState::Disconnected || is_negotiating()) {
    restart_due_ms_.store(0);
    return state;
  }
  log().warn("ICE connection is disconnected, scheduling ICE restart for {}", name_);
  restart_due_ms_.store(now + kIceRestartWindowMs);
  return state;
}

void PeerConnection::check_ice_restart() {
  const std::uint64_t due = restart_due_ms_.load();
  if (due == 0) return;
  const std::uint64_t now = now_ms();
  restart_due_ms_.store(0);
  if (due < now) return;
  const bool heartbeat =
      socket_ && socket_->last_heartbeat() > std::uint64_t(socket_->config().ping_interval) + 500;
  if (state() != PeerConnectionState::Disconnected || is_negotiating() || !socket_connected() ||
      now <= last_state_change_ms_.load() || !heartbeat)
    return;
  sfu::OutgoingSFUMessage m;
  m.value.emplace<sfu::outgoing::kIceRestart>(sfu::PeerIdMessage{id_});
  send(std::move(m));
}

Result<void> PeerConnection::on_ice_candidate(std::optional<std::uint32_t> m_line_index,
                                              std::optional<std::string> candidate) {
  if (!session_)
    return errors::ApplicationError::generic(ErrorCode::Error,
                                             "Session not found when processing ICE candidate");
  if (!m_line_index)
    return errors::ApplicationError::generic(ErrorCode::Error, "Failed to get m_line_index");
  sfu::OutgoingSFUMessage m;
  if (!candidate || candidate->empty()) {
    m.value.emplace<sfu::outgoing::kIceCandidatesEnded>(sfu::PeerIdMessage{id_});
    send(std::move(m));
    return {};
  }
  auto media = std::find_if(session_->medias.begin(), session_->medias.end(),
                            [&](const SessionMedia& s) { return s.m_line_index == *m_line_index; });
  if (media == session_->medias.end())
    return errors::ApplicationError::generic(ErrorCode::Error, "Failed to get mid from m_line_index");
  m.value.emplace<sfu::outgoing::kIceCandidate>(
      sfu::IceCandidateMessage{std::move(*candidate), media->mid, *m_line_index, id_});
  send(std::move(m));
  return {};
}

boost::asio::awaitable<void> PeerConnection::add_turn_servers(SharedStatePtr state, GstElement* webrtcbin) {
  auto guard = co_await state->lock.read();
  for (const auto& server : guard->ice_servers) {
    if (std::find(ice_servers_.begin(), ice_servers_.end(), server) != ice_servers_.end()) continue;
    for (const auto& url : traits::turn_urls(server)) {
      if (traits::add_turn_server(webrtcbin, url)) {
        log().debug("Successfully added TURN server: {} for {}", render(server), name_);
        if (std::find(ice_servers_.begin(), ice_servers_.end(), server) == ice_servers_.end())
          ice_servers_.push_back(server);
      } else {
        log().warn("Failed to add TURN server: {} for {}", render(server), name_);
      }
    }
  }
  awaiting_ice_servers_.store(false);
}

}  // namespace shared_lib::webrtc
