#include "shared_lib/webrtc/events.hpp"

#include <array>

#include "platform/log/log.hpp"

namespace shared_lib::webrtc {

namespace {
spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::events"); }

std::string optional_error(const std::optional<ApplicationError>& e) {
  return e ? "Some(" + e->debug() + ")" : std::string("None");
}
}  // namespace

std::string_view name(PeerConnectionState state) {
  static constexpr std::array<std::string_view, 6> names{"New",          "Connecting", "Connected",
                                                         "Disconnected", "Failed",     "Closed"};
  return names[static_cast<std::size_t>(state)];
}

PeerConnectionState peer_connection_state_from(unsigned value) {
  return value <= 5 ? static_cast<PeerConnectionState>(value) : PeerConnectionState::Failed;
}

std::string debug_text(const WebrtcError& error) {
  struct Visit {
    std::string operator()(const IceCandidateError&) const { return "IceCandidateError"; }
    std::string operator()(const OfferCreationFailed& e) const {
      return "OfferCreationFailed(" + optional_error(e.error) + ")";
    }
    std::string operator()(const SetLocalDescriptionError& e) const {
      return "SetLocalDescriptionError(" + optional_error(e.error) + ")";
    }
    std::string operator()(const SetRemoteDescriptionError& e) const {
      return "SetRemoteDescriptionError(" + optional_error(e.error) + ")";
    }
    std::string operator()(const TrackCreationError& e) const {
      return "TrackCreationError { stream_id: " +
             (e.stream_id ? "Some(\"" + *e.stream_id + "\")" : std::string("None")) + " }";
    }
  };
  return std::visit(Visit{}, error);
}

void WebrtcEventSender::send(WebrtcEvent event) const {
  auto strong = sender_.lock();
  if (!strong) {
    log().error("WebRTC event sender is no longer available");
    return;
  }
  if (strong->send(std::move(event))) log().error("Failed to send WebRTC event: SendError { .. }");
}

WebrtcEventChannel::WebrtcEventChannel(std::string name)
    : name_(std::move(name)), sender_(), receiver_(nullptr) {
  auto [tx, rx] = platform::runtime::unbounded_channel<WebrtcEvent>();
  sender_ = std::make_shared<EventQueueSender>(std::move(tx));
  receiver_ = std::move(rx);
}

void WebrtcEventChannel::send(WebrtcEvent event) const {
  if (sender_->send(std::move(event))) log().error("{}: Failed to send event: SendError {{ .. }}", name_);
}

}  // namespace shared_lib::webrtc
