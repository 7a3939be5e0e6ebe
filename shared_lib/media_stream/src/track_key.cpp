/*
 * Turns track and stream keys into text names and hash values, and builds two fixed recorder keys.
 * A stream name is joined from its two track names, and a track name takes one of two layouts
 * depending on whether the source is inbound WebRTC. The hashers nest the same way, the stream
 * hash being mixed from the track hashes.
 */
#include "shared_lib/media_stream/track_key.hpp"

#include <array>

#include "platform/log/log.hpp"

namespace shared_lib::media_stream {

namespace {

// The shifts feed the old seed into the new one, so the order of calls matters: the same values
// mixed in another order generally give another hash.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The subscriber's name for a remote participant's track.
std::string remote_channel_id(MediaTrackKind kind, const std::string& client_id,
                              const std::string& stream_id) {
  std::string_view word = "unknown";
  if (kind == MediaTrackKind::Audio) {
    word = "audio";
  } else if (kind == MediaTrackKind::Video) {
    word = "video";
  } else {
    // Reached for whatever is neither audio nor video. The name is still built, with "unknown" as
    // its second part.
    platform::log::get("shared_lib::webrtc::subscriber::track")
        .warn("WebRTCSubscriberTrack: Unsupported WebRTCKind: Unknown, falling back to 'unknown'");
  }
  std::string out = "webrtc_subscriber::";
  out.append(word).append("::").append(client_id).append("::").append(stream_id);
  return out;
}

}  // namespace

std::string track_kind_name(MediaTrackKind kind) {
  static constexpr std::array<std::string_view, 5> names{"audio", "video", "audio_video", "image",
                                                         "none"};
  // The table is indexed by the enum's numeric value, so its order must follow the enum's
  // declaration. A value past the end falls back to the default word instead of reading outside
  // the array.
  auto index = static_cast<std::size_t>(kind);
  return std::string(index < names.size() ? names[index] : "none");
}

std::string source_type_name(MediaStreamSourceType type) {
  static constexpr std::array<std::string_view, 7> names{
      "devices", "application", "browser", "screen", "inbound_webrtc", "file", "internal"};
  auto index = static_cast<std::size_t>(type);
  return std::string(index < names.size() ? names[index] : "internal");
}

std::string MediaTrackKey::to_channel_name() const {
  // The inbound form leaves out `name`, so two inbound keys that differ in nothing else get the
  // same channel name.
  if (source_type == MediaStreamSourceType::InboundWebrtc) {
    // Such keys always carry a stream id; without one the text ends in "::".
    return remote_channel_id(kind, client_id, stream_id.value_or(std::string()));
  }
  // For client "guest", the key from `static_track_key_for` becomes
  // "guest::audio::internal::recorder_audio_input::recorder_audio_input". Without a stream id the
  // last part goes, along with its separator.
  std::string out = client_id;
  out.append("::").append(track_kind_name(kind));
  out.append("::").append(source_type_name(source_type));
  out.append("::").append(name);
  if (stream_id) out.append("::").append(*stream_id);
  return out;
}

std::string MediaStreamKey::to_pipeline_name() const {
  auto part = [](const std::optional<MediaTrackKey>& key) {
    return key ? key->to_channel_name() : std::string("None");
  };
  return "MediaStream::" + part(audio_track) + "--" + part(video_track);
}

std::size_t MediaTrackKeyHash::operator()(const MediaTrackKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.name);
  combine(seed, std::hash<std::string>{}(key.client_id));
  combine(seed, static_cast<std::size_t>(key.source_type));
  combine(seed, static_cast<std::size_t>(key.kind));
  combine(seed, key.stream_id ? std::hash<std::string>{}(*key.stream_id) : 0x5bd1e995u);
  return seed;
}

std::size_t MediaStreamKeyHash::operator()(const MediaStreamKey& key) const noexcept {
  // An absent audio track counts as 1 and an absent video track as 2, so a stream with neither
  // still has a stable hash.
  std::size_t seed = key.audio_track ? MediaTrackKeyHash{}(*key.audio_track) : 1;
  combine(seed, key.video_track ? MediaTrackKeyHash{}(*key.video_track) : 2);
  return seed;
}

MediaTrackKey static_track_key() {
  return MediaTrackKey{.name = "recorder_video_input",
                       .client_id = "",
                       .source_type = MediaStreamSourceType::Internal,
                       .kind = MediaTrackKind::Video,
                       .stream_id = "recorder_video_input"};
}

MediaTrackKey static_track_key_for(std::string client_id) {
  return MediaTrackKey{.name = "recorder_audio_input",
                       .client_id = std::move(client_id),
                       .source_type = MediaStreamSourceType::Internal,
                       .kind = MediaTrackKind::Audio,
                       .stream_id = "recorder_audio_input"};
}

}  // namespace shared_lib::media_stream
