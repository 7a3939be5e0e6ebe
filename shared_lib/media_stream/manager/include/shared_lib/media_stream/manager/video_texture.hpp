// The payloads of the media stream commands that hand out tracks: a source's audio track key
// (with the channel opened on it, when asked to open one) and a video track's texture.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gpu/gpu.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_stream::events::media_state_events {

// RequestSourceTrack: the key alone. RequestAudioTrack: the key and a stopped channel drawn
// from the track's bridge, named as asked or "<channel>::<uuid>", ending in the sink asked for.
struct AudioTrack {
  MediaTrackKey key;
  std::shared_ptr<gst::bridge_channel::GstBridgeChannel> channel;
};

// The request of RequestVideoTexture.
struct VideoTextureRequest {
  media_types::VideoTextureKey key;
  studio::source::Source source;
  platform::gpu::Device device;
  platform::gpu::Queue queue;
};

// The media stream manager's answer: the track's key and the texture its frames are copied into.
struct VideoTexture {
  MediaTrackKey key;
  std::shared_ptr<platform::gpu::Texture> texture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace shared_lib::media_stream::events::media_state_events
