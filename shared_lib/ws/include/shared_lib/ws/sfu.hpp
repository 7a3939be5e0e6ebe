// The SFU signalling messages: the small records they carry (tracks, session descriptions, ICE
// servers), the eight messages the program sends and the nine it receives. All adjacently
// tagged {"type", "data"}; written compact in declaration order, read from buffered content.
// Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::ws::sfu {

// The kind of source that produces a track, in its JSON form.
enum class MediaStreamSourceType : std::uint8_t {
  // The JSON texts are paired with these enumerators by name in json_description below, so
  // reordering them leaves the texts alone, but a new enumerator needs its own pair there.
  Devices, Application, Browser, Screen, InboundWebrtc, File, Internal
};

// Answer is the zero value, so a bare JsepType{} is an answer, while a default Jsep starts as an
// offer through its member initializer.
enum class JsepType : std::uint8_t { Answer, Offer };

// The SFU's view of one published track.
struct TrackState {
  bool enabled = false;
  std::string id;
  // No value is a third state beside true and false. Testing the optional itself asks only whether
  // a value is present, so read the contained bool after that check.
  std::optional<bool> is_publisher_track_ready;
  std::string kind;
  std::string publisher_mid;
  std::string publisher_client_id;
  MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
  std::string stream_id;
  // As with the readiness flag, an optional holding false still converts to true in a condition.
  std::optional<bool> subscribed;
  std::optional<std::string> subscriber_mid;
  // Equality covers every member, so two states of the same track differ as soon as one flag does;
  // compare `id` to ask whether they are the same track.
  bool operator==(const TrackState&) const = default;
};

// One session description.
struct Jsep {
  JsepType type = JsepType::Offer;
  // Carried as opaque text: nothing here parses it or checks it against `type`.
  std::string sdp;
  bool operator==(const Jsep&) const = default;
};

// One STUN or TURN server. `credential` is a secret: its rendering is masked.
struct IceServer {
  // All the addresses in one entry share the single username and credential below.
  std::vector<std::string> urls;
  std::optional<std::string> username;
  // The masking is attached to the field in IceServer's description, not to this string, so code
  // that prints the member directly writes the real value.
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

// "***" when a credential is present, "none" otherwise: a rendering shows that there is one,
// never its value.
std::string masked_credential(const std::optional<std::string>& credential);

// One track the publisher offers.
struct OfferTrack {
  // A subset of TrackState: the publisher's client id, the readiness flag and the subscription
  // members are absent from an offered track.
  bool enabled = false;
  std::string id;
  std::string kind;
  // In WebRTC a mid names one media section of a session description, which is how a track entry
  // can be matched to the SDP sent beside it.
  std::string publisher_mid;
  MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
  std::string stream_id;
  bool operator==(const OfferTrack&) const = default;
};

// Records of the outbound messages.
struct OfferMessage {
  // The nested type already defaults to Offer, which suits this record.
  Jsep jsep;
  std::string peer_connection_id;
  std::vector<OfferTrack> tracks;
  bool operator==(const OfferMessage&) const = default;
};
struct AnswerMessage {
  // Jsep defaults to Offer, so code that builds an answer must set JsepType::Answer itself.
  // Otherwise the outer tag says "answer" while the inner one still says "offer", and nothing here
  // compares the two.
  Jsep jsep;
  std::string peer_connection_id;
  bool operator==(const AnswerMessage&) const = default;
};
struct IceCandidateMessage {
  std::string candidate;
  std::string sdp_mid;
  // Index 0 is a valid media section, so absence needs its own state and cannot be expressed as 0.
  std::optional<std::uint32_t> sdp_m_line_index;  // written as null when absent
  std::string peer_connection_id;
  bool operator==(const IceCandidateMessage&) const = default;
};
// Shared by several messages in both directions.
struct PeerIdMessage {
  // Three outgoing and two incoming alternatives use this record. The payload alone therefore does
  // not tell an ICE restart from a reattach; only the position in the variant does.
  std::string peer_connection_id;
  bool operator==(const PeerIdMessage&) const = default;
};
// Carries just the new flag and the track's id, whereas the inbound TrackUpdatedMessage brings a
// whole TrackState.
struct UpdateTrackMessage {
  bool enabled = false;
  std::string id;
  bool operator==(const UpdateTrackMessage&) const = default;
};
struct SetSubscribedMessage {
  std::string id;
  bool subscribed = false;
  bool operator==(const SetSubscribedMessage&) const = default;
};

// What the program sends; only written. Copying is a deep copy.
struct OutgoingSFUMessage {
  // PeerIdMessage occurs three times, so access or construction by that type does not compile; use
  // the index, as in value.emplace<outgoing::kIceRestart>(...). A default-constructed message
  // holds the first alternative, an empty offer.
  std::variant<OfferMessage, AnswerMessage, IceCandidateMessage, PeerIdMessage /*iceCandidatesEnded*/,
               PeerIdMessage /*iceRestart*/, PeerIdMessage /*reattach*/, UpdateTrackMessage,
               SetSubscribedMessage>
      value;
  // Variant equality compares the index before the content, so an iceRestart and a reattach with
  // the same peer connection id are unequal.
  bool operator==(const OutgoingSFUMessage&) const = default;
};

// Records of the inbound messages.
struct JoinedMessage {
  // An empty list is a valid value and means that the message named no tracks.
  std::vector<TrackState> subscriber_tracks;
  bool operator==(const JoinedMessage&) const = default;
};
struct IceServersMessage {
  std::vector<IceServer> ice_servers;
  bool operator==(const IceServersMessage&) const = default;
};
struct JsepMessage {
  // One record serves both the answer and the offer. The variant index reflects the outer tag and
  // `jsep.type` the inner one; they are read separately, and no check here makes them agree.
  Jsep jsep;
  std::string peer_connection_id;
  bool operator==(const JsepMessage&) const = default;
};
struct TrackUpdatedMessage {
  // A full record, not a difference: a receiver can replace its stored state for this id instead
  // of merging members.
  TrackState track;
  bool operator==(const TrackUpdatedMessage&) const = default;
};
struct TrackDeletedMessage {
  // Has the same shape as TrackUpdatedMessage but is a type of its own, so these two alternatives
  // can be told apart by type as well as by index.
  TrackState track;
  bool operator==(const TrackDeletedMessage&) const = default;
};
enum class FatalErrorReason : std::uint8_t { MultipleSessions, StudioFull };
struct FatalErrorMessage {
  // The default is only the starting value before reading; a default-constructed record is not
  // evidence that the SFU reported multiple sessions.
  FatalErrorReason reason = FatalErrorReason::MultipleSessions;
  bool operator==(const FatalErrorMessage&) const = default;
};

// What the SFU sends; only read.
struct IncomingSFUMessage {
  // JsepMessage and PeerIdMessage each occur twice, so those four alternatives must be reached by
  // index; the other five are unique and can also be reached by type. The answer comes before the
  // offer here, the reverse of the outgoing variant.
  std::variant<JoinedMessage, IceServersMessage, JsepMessage /*answer*/, JsepMessage /*offer*/,
               PeerIdMessage /*slowlink*/, TrackUpdatedMessage, TrackDeletedMessage,
               PeerIdMessage /*detached*/, FatalErrorMessage>
      value;
  bool operator==(const IncomingSFUMessage&) const = default;
};

// Index of each alternative, for building and inspecting messages.
namespace outgoing {
// These must follow the order of the variant's alternatives. Inserting one in the middle shifts
// all later numbers, and a mix-up among the three PeerIdMessage positions would still compile and
// send the wrong tag.
inline constexpr std::size_t kOffer = 0, kAnswer = 1, kIceCandidate = 2, kIceCandidatesEnded = 3,
                             kIceRestart = 4, kReattach = 5, kUpdateTrack = 6, kSetSubscribed = 7;
}
namespace incoming {
// The same name can have another number here: kOffer is 3 for incoming messages but 0 for outgoing
// ones, and kAnswer is 2 against 1. Qualify the constants with their namespace.
inline constexpr std::size_t kJoined = 0, kIceServers = 1, kAnswer = 2, kOffer = 3, kSlowlink = 4,
                             kTrackUpdated = 5, kTrackDeleted = 6, kDetached = 7, kFatalError = 8;
}

namespace json_forms {
using namespace platform::json::describe;

// These overloads live in json_forms so that the short describe names stay out of the sfu
// namespace. The using-declaration at the end brings json_description back into it, where
// argument-dependent lookup on type_tag<T> finds the overload for T.
constexpr auto json_description(platform::json::type_tag<MediaStreamSourceType>) {
  using E = MediaStreamSourceType;
  return enumeration<E>("MediaStreamSourceType", value(E::Devices, "devices"),
                        value(E::Application, "application"), value(E::Browser, "browser"),
                        value(E::Screen, "screen"), value(E::InboundWebrtc, "inboundWebrtc"),
                        value(E::File, "file"), value(E::Internal, "internal"));
}
constexpr auto json_description(platform::json::type_tag<JsepType>) {
  return enumeration<JsepType>("JsepType", value(JsepType::Answer, "answer"),
                               value(JsepType::Offer, "offer"));
}
constexpr auto json_description(platform::json::type_tag<FatalErrorReason>) {
  using E = FatalErrorReason;
  return enumeration<E>("FatalErrorReason", value(E::MultipleSessions, "multipleSessions"),
                        value(E::StudioFull, "studioFull"));
}
constexpr auto json_description(platform::json::type_tag<TrackState>) {
  using R = TrackState;
  // Each field ties a JSON name to a member pointer, so renaming a C++ member leaves the wire
  // format alone, while changing a string here breaks the exchange with the SFU.
  return record<R>("TrackState", field("enabled", &R::enabled), field("id", &R::id),
                   field("isPublisherTrackReady", &R::is_publisher_track_ready),
                   field("kind", &R::kind), field("publisherMid", &R::publisher_mid),
                   field("publisherClientId", &R::publisher_client_id),
                   field("sourceType", &R::source_type), field("streamId", &R::stream_id),
                   field("subscribed", &R::subscribed), field("subscriberMid", &R::subscriber_mid));
}
constexpr auto json_description(platform::json::type_tag<Jsep>) {
  return record<Jsep>("Jsep", field("type", &Jsep::type), field("sdp", &Jsep::sdp));
}
constexpr auto json_description(platform::json::type_tag<IceServer>) {
  using R = IceServer;
  // diagnostic_as changes only how the credential is rendered for diagnostics; the value that is
  // read stays intact for use. The username has no such mask.
  return record<R>("IceServer", field("urls", &R::urls), field("username", &R::username),
                   field("credential", &R::credential).diagnostic_as(&masked_credential));
}
constexpr auto json_description(platform::json::type_tag<OfferTrack>) {
  using R = OfferTrack;
  return record<R>("OfferTrack", field("enabled", &R::enabled), field("id", &R::id),
                   field("kind", &R::kind), field("publisherMid", &R::publisher_mid),
                   field("sourceType", &R::source_type), field("streamId", &R::stream_id));
}
constexpr auto json_description(platform::json::type_tag<OfferMessage>) {
  using R = OfferMessage;
  return record<R>("OfferMessage", field("jsep", &R::jsep),
                   field("peerConnectionId", &R::peer_connection_id), field("tracks", &R::tracks));
}
constexpr auto json_description(platform::json::type_tag<AnswerMessage>) {
  using R = AnswerMessage;
  return record<R>("AnswerMessage", field("jsep", &R::jsep),
                   field("peerConnectionId", &R::peer_connection_id));
}
constexpr auto json_description(platform::json::type_tag<IceCandidateMessage>) {
  using R = IceCandidateMessage;
  // write_null is requested for this member alone. The header's other optionals sit in TrackState
  // and IceServer, which are used only by incoming messages.
  return record<R>("IceCandidateMessage", field("candidate", &R::candidate),
                   field("sdpMid", &R::sdp_mid),
                   field("sdpMLineIndex", &R::sdp_m_line_index).named("sdp_m_line_index").write_null(),
                   field("peerConnectionId", &R::peer_connection_id));
}
constexpr auto json_description(platform::json::type_tag<PeerIdMessage>) {
  return record<PeerIdMessage>("PeerIdMessage",
                               field("peerConnectionId", &PeerIdMessage::peer_connection_id));
}
constexpr auto json_description(platform::json::type_tag<UpdateTrackMessage>) {
  using R = UpdateTrackMessage;
  return record<R>("UpdateTrackMessage", field("enabled", &R::enabled), field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<SetSubscribedMessage>) {
  using R = SetSubscribedMessage;
  return record<R>("SetSubscribedMessage", field("id", &R::id), field("subscribed", &R::subscribed));
}
constexpr auto json_description(platform::json::type_tag<OutgoingSFUMessage>) {
  // The names match the variant's alternatives by position: "iceRestart" is fifth, hence index 4
  // and kIceRestart. Swapping it with "reattach" would still compile, because both carry
  // PeerIdMessage. An update of track t1 is written as
  // {"type":"updateTrack","data":{"enabled":true,"id":"t1"}}.
  return adjacently_tagged<OutgoingSFUMessage>(
      "OutgoingSFUMessage", "type", "data", &OutgoingSFUMessage::value, newtype("offer"),
      newtype("answer"), newtype("iceCandidate"), newtype("iceCandidatesEnded"),
      newtype("iceRestart"), newtype("reattach"), newtype("updateTrack"), newtype("setSubscribed"));
}
constexpr auto json_description(platform::json::type_tag<JoinedMessage>) {
  return record<JoinedMessage>("JoinedMessage",
                               field("subscriberTracks", &JoinedMessage::subscriber_tracks));
}
constexpr auto json_description(platform::json::type_tag<IceServersMessage>) {
  return record<IceServersMessage>("IceServersMessage",
                                   field("iceServers", &IceServersMessage::ice_servers));
}
constexpr auto json_description(platform::json::type_tag<JsepMessage>) {
  using R = JsepMessage;
  return record<R>("JsepMessage", field("jsep", &R::jsep),
                   field("peerConnectionId", &R::peer_connection_id));
}
constexpr auto json_description(platform::json::type_tag<TrackUpdatedMessage>) {
  return record<TrackUpdatedMessage>("TrackUpdatedMessage",
                                     field("track", &TrackUpdatedMessage::track));
}
constexpr auto json_description(platform::json::type_tag<TrackDeletedMessage>) {
  return record<TrackDeletedMessage>("TrackDeletedMessage",
                                     field("track", &TrackDeletedMessage::track));
}
constexpr auto json_description(platform::json::type_tag<FatalErrorMessage>) {
  // With the tag added by IncomingSFUMessage, a full studio arrives as
  // {"type":"fatalError","data":{"reason":"studioFull"}}.
  return record<FatalErrorMessage>("FatalErrorMessage",
                                   field("reason", &FatalErrorMessage::reason));
}
constexpr auto json_description(platform::json::type_tag<IncomingSFUMessage>) {
  // Reading runs the positional match the other way: the tag "offer" is fourth, so its data is
  // read as JsepMessage into index 3, which is incoming::kOffer. A new message needs its
  // alternative, its constant and its name added at the same position in all three places.
  return adjacently_tagged<IncomingSFUMessage>(
      "IncomingSFUMessage", "type", "data", &IncomingSFUMessage::value, newtype("joined"),
      newtype("iceServers"), newtype("answer"), newtype("offer"), newtype("slowlink"),
      newtype("trackUpdated"), newtype("trackDeleted"), newtype("detached"), newtype("fatalError"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::ws::sfu
