// What the two webrtcbin elements report, and the queue that carries it to the manager.
//
// Callbacks run on GStreamer's threads (signal handlers, promise callbacks, call-async work);
// they never touch the manager's records: each builds one WebrtcEvent and pushes it through a
// weak sender of its side's queue. The manager's main pass is the queue's only consumer.
// Thread-safety: senders may be used from any thread; the receiver by the manager's task only.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "shared_lib/webrtc/session.hpp"
#include "shared_lib/ws/sfu.hpp"

namespace shared_lib::webrtc {

using errors::ApplicationError;
using media_stream::MediaTrackKey;

// The program's copy of a webrtcbin's "connection-state"; unknown values read as Failed.
enum class PeerConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view name(PeerConnectionState state);
// A stored value of 6 or more reads as Failed.
PeerConnectionState peer_connection_state_from(unsigned value);

struct IceCandidateError {};
struct OfferCreationFailed {
  std::optional<ApplicationError> error;
};
struct SetLocalDescriptionError {
  std::optional<ApplicationError> error;
};
struct SetRemoteDescriptionError {
  std::optional<ApplicationError> error;
};
struct TrackCreationError {
  std::optional<std::string> stream_id;
};
using WebrtcError = std::variant<IceCandidateError, OfferCreationFailed, SetLocalDescriptionError,
                                 SetRemoteDescriptionError, TrackCreationError>;
// "IceCandidateError", "OfferCreationFailed(Some(...))", "TrackCreationError { stream_id: None }".
std::string debug_text(const WebrtcError& error);

class SubscriberTrack;

namespace event {
struct AnswerCreated {
  Session session;
};
struct ConnectionStateChanged {
  PeerConnectionState state;
};
struct Error {
  WebrtcError error;
};
struct LocalDescriptionSet {
  ws::sfu::Jsep jsep;
};
struct NegotiationNeeded {};
struct OfferCreated {
  Session session;
};
struct TrackActivated {
  MediaTrackKey key;
};
struct RemoteDescriptionSet {};
struct RemoteTrackCreated {
  std::shared_ptr<SubscriberTrack> track;
};
struct RemoteTrackLinked {
  std::string track_id;
  std::vector<gst::ElementRef> elements;
};
struct IceCandidate {
  std::optional<std::string> candidate;
  std::optional<std::uint32_t> m_line_index;
};
}  // namespace event

using WebrtcEvent =
    std::variant<event::AnswerCreated, event::ConnectionStateChanged, event::Error,
                 event::LocalDescriptionSet, event::NegotiationNeeded, event::OfferCreated,
                 event::TrackActivated, event::RemoteDescriptionSet, event::RemoteTrackCreated,
                 event::RemoteTrackLinked, event::IceCandidate>;

using EventQueueSender = platform::runtime::MpscSender<WebrtcEvent>;

// A weak sender: it does not keep the queue open, and fails once the channel is gone.
class WebrtcEventSender {
 public:
  WebrtcEventSender() = default;
  explicit WebrtcEventSender(std::weak_ptr<EventQueueSender> sender) : sender_(std::move(sender)) {}
  // Never blocks; a failure is logged and the event dropped.
  void send(WebrtcEvent event) const;

 private:
  std::weak_ptr<EventQueueSender> sender_;
};

// One side's queue ("webrtc_publisher" or "webrtc_subscriber"): the one strong sender and the
// receiver.
class WebrtcEventChannel {
 public:
  explicit WebrtcEventChannel(std::string name);
  WebrtcEventChannel(WebrtcEventChannel&&) noexcept = default;
  WebrtcEventChannel& operator=(WebrtcEventChannel&&) noexcept = default;

  const std::string& name() const { return name_; }
  WebrtcEventSender sender() const { return WebrtcEventSender(sender_); }
  // The manager's own sends.
  void send(WebrtcEvent event) const;
  platform::runtime::RecvResult<WebrtcEvent> try_receive() { return receiver_.try_receive(); }

 private:
  std::string name_;
  std::shared_ptr<EventQueueSender> sender_;
  platform::runtime::MpscReceiver<WebrtcEvent> receiver_;
};

}  // namespace shared_lib::webrtc
