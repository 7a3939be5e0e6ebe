// A local session description as the manager keeps it: the audio and video m-lines that carry a
// mid, the SDP text, its type and an owned copy of the description.
// Thread-safety: a plain value; copies are independent.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"

namespace shared_lib::webrtc {

// GStreamer's WebRTC kind values: 0 unknown, 1 audio, 2 video.
using WebrtcKind = GstWebRTCKind;

struct SessionMedia {
  std::string mid;
  WebrtcKind kind = GST_WEBRTC_KIND_UNKNOWN;
  std::uint32_t m_line_index = 0;
  bool operator==(const SessionMedia&) const = default;
};

struct DescriptionDeleter {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionDeleter>;

// An SDP text is refused above this size.
inline constexpr std::size_t kMaxSdpBytes = 256u * 1024u;

class Session {
 public:
  std::vector<SessionMedia> medias;
  std::string sdp;
  GstWebRTCSDPType sdp_type = GST_WEBRTC_SDP_TYPE_OFFER;
  DescriptionPtr description;

  Session() = default;
  Session(const Session& other);
  Session& operator=(const Session& other);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Reads a create-offer or create-answer reply: "offer" wins over "answer".
  static Result<Session> from_reply(const GstStructure* reply);
  // Reads a description (copied).
  static Session from_description(const GstWebRTCSessionDescription* description);
};

// Parses SDP text into a description of the given type; "Failed to parse SDP: ..." otherwise.
Result<DescriptionPtr> parse_description(const std::string& sdp, GstWebRTCSDPType type);

}  // namespace shared_lib::webrtc
