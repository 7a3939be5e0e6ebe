// The names of tracks and streams on the media side. A track key's channel name is at once the
// producer name of an intersink, the channel of an interaudiosink and the name of the track's
// pipelines, so a producer and a consumer built by different engines meet on the same text.
// Thread-safety: plain values; every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/describe.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_stream {

enum class MediaTrackKind : std::uint8_t { Audio, Video, AudioVideo, Image, None };
enum class MediaStreamSourceType : std::uint8_t {
  Devices, Application, Browser, Screen, InboundWebrtc, File, Internal
};

// The channel-name texts: "audio", "video", "audio_video", "image", "none".
std::string track_kind_name(MediaTrackKind kind);
// The channel-name texts: "devices", ..., "inbound_webrtc", "file", "internal".
std::string source_type_name(MediaStreamSourceType type);

struct MediaTrackKey {
  std::string name;
  std::string client_id;  // empty for the recorder's keys
  MediaStreamSourceType source_type = MediaStreamSourceType::Internal;
  MediaTrackKind kind = MediaTrackKind::None;
  std::optional<std::string> stream_id;  // always present on InboundWebrtc keys

  // Remote tracks: the subscriber's channel "webrtc_subscriber::<kind>::<client>::<stream>";
  // otherwise "<client>::<kind>::<type>::<name>[::<stream id>]", nothing escaped.
  std::string to_channel_name() const;
  bool operator==(const MediaTrackKey&) const = default;
};

struct MediaStreamKey {
  std::optional<MediaTrackKey> audio_track;
  std::optional<MediaTrackKey> video_track;

  // "MediaStream::" + audio channel name (or "None") + "--" + video channel name (or "None").
  std::string to_pipeline_name() const;
  bool operator==(const MediaStreamKey&) const = default;
};

struct MediaTrackKeyHash {
  std::size_t operator()(const MediaTrackKey& key) const noexcept;
};
struct MediaStreamKeyHash {
  std::size_t operator()(const MediaStreamKey& key) const noexcept;
};

// The channel of the compositor's programme output, read by the recorder.
MediaTrackKey static_track_key();
// The channel of one audio mix ("vod", "streaming", "twitch"), read by the recorder.
MediaTrackKey static_track_key_for(std::string client_id);

constexpr auto json_description(platform::json::type_tag<MediaTrackKind>) {
  using namespace platform::json::describe;
  using E = MediaTrackKind;
  return enumeration<E>("MediaTrackKind", value(E::Audio, "audio", "Audio"),
                        value(E::Video, "video", "Video"),
                        value(E::AudioVideo, "audio_video", "AudioVideo"),
                        value(E::Image, "image", "Image"), value(E::None, "none", "None"));
}

// The JSON texts (the signalling messages' "sourceType").
constexpr auto json_description(platform::json::type_tag<MediaStreamSourceType>) {
  using namespace platform::json::describe;
  using E = MediaStreamSourceType;
  return enumeration<E>("MediaStreamSourceType", value(E::Devices, "devices"),
                        value(E::Application, "application"), value(E::Browser, "browser"),
                        value(E::Screen, "screen"), value(E::InboundWebrtc, "inboundWebrtc"),
                        value(E::File, "file"), value(E::Internal, "internal"));
}

// Described for the diagnostic renderings.
constexpr auto json_description(platform::json::type_tag<MediaTrackKey>) {
  using namespace platform::json::describe;
  using R = MediaTrackKey;
  return record<R>("MediaTrackKey", field("name", &R::name), field("client_id", &R::client_id),
                   field("source_type", &R::source_type), field("kind", &R::kind),
                   field("stream_id", &R::stream_id));
}

constexpr auto json_description(platform::json::type_tag<MediaStreamKey>) {
  using namespace platform::json::describe;
  using R = MediaStreamKey;
  return record<R>("MediaStreamKey", field("audio_track", &R::audio_track),
                   field("video_track", &R::video_track));
}

}  // namespace shared_lib::media_stream

template <>
struct std::hash<shared_lib::media_stream::MediaTrackKey> : shared_lib::media_stream::MediaTrackKeyHash {};
template <>
struct std::hash<shared_lib::media_stream::MediaStreamKey> : shared_lib::media_stream::MediaStreamKeyHash {};
