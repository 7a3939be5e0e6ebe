// The acknowledged envelope of the service websockets: one JSON object per text message,
// tagged by "kind". Outbound: {"kind":"msg","id","body"} and {"kind":"ack","id"}; inbound:
// {"kind":"msg","id","body"} and {"kind":"ack","id","success"}. Generic over the link's body.
// Plain values; the functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json/json.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::ws {

// Received text is refused above this size: the service's messages are far smaller.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;
// Received message ids are refused above this size.
inline constexpr std::size_t kMaxIdBytes = 256;
// What a peer's text may hold: stored ids are map keys, so keys stay short.
inline constexpr platform::json::Limits kPeerLimits{.max_size = kMaxMessageBytes,
                                                    .max_depth = 128,
                                                    .max_members = 10000,
                                                    .max_string = std::size_t{1} << 20,
                                                    .max_key = 256};

// One application message: the sender's id and the link's body.
template <class Body>
struct Message {
  std::string id;
  Body body;
  bool operator==(const Message&) const = default;
};

// The acknowledgement the program writes: the id alone.
struct OutgoingAck {
  std::string id;
  bool operator==(const OutgoingAck&) const = default;
};

// The acknowledgement the service writes, with its verdict.
struct IncomingAck {
  std::string id;
  bool success = false;
  bool operator==(const IncomingAck&) const = default;
};

template <class Body>
struct Outgoing {
  using Msg = Message<Body>;
  using Ack = OutgoingAck;
  std::variant<Msg, Ack> value;
  bool operator==(const Outgoing&) const = default;
};

template <class Body>
struct Incoming {
  using Ack = IncomingAck;
  using Msg = Message<Body>;
  std::variant<Ack, Msg> value;
  bool operator==(const Incoming&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

template <class Body>
constexpr auto json_description(platform::json::type_tag<Message<Body>>) {
  using R = Message<Body>;
  return record<R>("Message", field("id", &R::id), field("body", &R::body));
}
constexpr auto json_description(platform::json::type_tag<OutgoingAck>) {
  return record<OutgoingAck>("Ack", field("id", &OutgoingAck::id));
}
constexpr auto json_description(platform::json::type_tag<IncomingAck>) {
  return record<IncomingAck>("Ack", field("id", &IncomingAck::id),
                             field("success", &IncomingAck::success));
}
template <class Body>
constexpr auto json_description(platform::json::type_tag<Outgoing<Body>>) {
  using R = Outgoing<Body>;
  return internally_tagged<R>("Outgoing", "kind", &R::value, struct_variant("msg"),
                              struct_variant("ack"));
}
template <class Body>
constexpr auto json_description(platform::json::type_tag<Incoming<Body>>) {
  using R = Incoming<Body>;
  return internally_tagged<R>("Incoming", "kind", &R::value, struct_variant("ack"),
                              struct_variant("msg"));
}
}  // namespace json_forms
using json_forms::json_description;

// The compact JSON text of an envelope. The writers of this system's bodies cannot fail.
template <class Body>
std::string serialize(const Outgoing<Body>& envelope) {
  return platform::json::to_text(envelope);
}

// Reads one received text as an envelope; the body is read from the buffered content of
// "body", so its own reader sees members in document order with repeats kept.
template <class Body>
platform::json::Result<Incoming<Body>> deserialize_incoming(std::string_view text) {
  return platform::json::from_text<Incoming<Body>>(text, kPeerLimits);
}

}  // namespace shared_lib::ws
