#include "shared_lib/webrtc/session.hpp"

#include <gst/sdp/sdp.h>

namespace shared_lib::webrtc {

using errors::ApplicationError;
using errors::ErrorCode;

Session::Session(const Session& other)
    : medias(other.medias),
      sdp(other.sdp),
      sdp_type(other.sdp_type),
      description(other.description ? gst_webrtc_session_description_copy(other.description.get())
                                    : nullptr) {}

Session& Session::operator=(const Session& other) {
  if (this != &other) {
    Session copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Session Session::from_description(const GstWebRTCSessionDescription* description) {
  Session s;
  s.description.reset(gst_webrtc_session_description_copy(description));
  s.sdp_type = description->type;
  const GstSDPMessage* msg = description->sdp;
  const guint count = gst_sdp_message_medias_len(msg);
  for (guint i = 0; i < count; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
    const gchar* type = gst_sdp_media_get_media(media);
    if (!type) continue;
    WebrtcKind kind;
    if (g_str_equal(type, "audio")) {
      kind = GST_WEBRTC_KIND_AUDIO;
    } else if (g_str_equal(type, "video")) {
      kind = GST_WEBRTC_KIND_VIDEO;
    } else {
      continue;
    }
    const guint attrs = gst_sdp_media_attributes_len(media);
    for (guint a = 0; a < attrs; ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!attr->key || !g_str_equal(attr->key, "mid") || !attr->value || !*attr->value) continue;
      // Text that is not UTF-8 never becomes a mid; the other m-lines are still read.
      if (!g_utf8_validate(attr->value, -1, nullptr)) continue;
      s.medias.push_back(SessionMedia{attr->value, kind, i});
      break;
    }
  }
  gchar* text = gst_sdp_message_as_text(msg);
  s.sdp = text ? text : "";
  g_free(text);
  return s;
}

Result<Session> Session::from_reply(const GstStructure* reply) {
  auto read = [&](const char* field) -> GstWebRTCSessionDescription* {
    if (!reply || !gst_structure_has_field_typed(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
      return nullptr;
    GstWebRTCSessionDescription* d = nullptr;
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    return d;
  };
  DescriptionPtr offer(read("offer"));
  DescriptionPtr answer(read("answer"));
  const GstWebRTCSessionDescription* chosen = offer ? offer.get() : answer.get();
  if (!chosen)
    return ApplicationError::generic(ErrorCode::Error, "Failed to get offer or answer description");
  Session s = from_description(chosen);
  s.sdp_type = offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  return s;
}

Result<DescriptionPtr> parse_description(const std::string& sdp, GstWebRTCSDPType type) {
  if (sdp.size() > kMaxSdpBytes)
    return ApplicationError::generic(ErrorCode::Error, "Failed to parse SDP: SDP too large");
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), msg) != GST_SDP_OK ||
      (gst_sdp_message_medias_len(msg) == 0 && sdp.find("v=") == std::string::npos)) {
    gst_sdp_message_free(msg);
    return ApplicationError::generic(ErrorCode::Error, "Failed to parse SDP: Failed to parse buffer",
                                     std::nullopt, errors::make_source("Failed to parse buffer"));
  }
  return DescriptionPtr(gst_webrtc_session_description_new(type, msg));
}

}  // namespace shared_lib::webrtc
