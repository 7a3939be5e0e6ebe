// The media streams of the studio's sources and the map that keeps them: a stream is a
// source's audio track and video track together; several sources may use one track (two
// sources of a client naming the same microphone), and the map counts per track the ids of the
// sources using it. A stream goes, with its pipelines, when the last use of its tracks goes.
//
// Thread-safety: plain values owned by the media stream manager's state; every operation runs
// while the caller holds that state exclusively.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/video/bridge/texture_source.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "shared_lib/media_types/media_device.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace shared_lib::media_stream {

using gst::audio::bridge::AudioBridgeSource;
using gst::video::bridge::TextureSource;

// A microphone's voice processing: the capture element, the webrtcdsp whose switches follow
// the source, the bin holding the chain and the echo-reference channel it keeps alive.
struct DspController {
  std::string id;  // the echo probe's name, also the bin's
  gst::ElementRef source_element;
  gst::ElementRef dsp_element;
  gst::ElementRef bin;
  std::shared_ptr<gst::bridge_channel::GstBridgeChannel> dsp_channel;
};

struct AudioTrack {
  MediaTrackKey key;
  media_types::AudioSettings settings;
  std::shared_ptr<AudioBridgeSource> bridge;
  std::optional<DspController> dsp_controller;
};

struct VideoTrack {
  MediaTrackKey key;
  media_types::VideoSettings settings;
  std::shared_ptr<TextureSource> source;
};

// What a page is rendered with.
struct BrowserSettings {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t framerate = 0;
  bool enable_audio = false;
  bool operator==(const BrowserSettings&) const = default;
};

// The off-screen page behind a browser stream (made by the web-page builder).
class BrowserController {
 public:
  virtual ~BrowserController() = default;
  virtual BrowserSettings settings() const = 0;
  // Closes the page and opens it again with `settings`.
  virtual void recreate(BrowserSettings settings) = 0;
  virtual void execute_javascript(const std::string& script) = 0;
};

struct MediaStream {
  MediaStreamKey key;
  MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
  std::optional<AudioTrack> audio_track;
  std::optional<VideoTrack> video_track;
  std::shared_ptr<gst::demuxer::FileDemuxer> playback_controller;
  std::shared_ptr<BrowserController> browser_controller;
  // The device each device-built track came from; entered in the map's device table only when
  // the stream enters the map.
  std::vector<std::pair<MediaTrackKey, media_types::MediaDevice>> devices;
};

// "MediaStream { key: .., source_type: .., audio_track: .., video_track: .., .. }".
std::string render(const MediaStream& stream);

// Type, id and dedupe id: the identity of a device across its reports.
bool same_device(const media_types::MediaDevice& a, const media_types::MediaDevice& b);
media_types::DeviceType device_type(const media_types::MediaDevice& device);
const std::string& device_name(const media_types::MediaDevice& device);
const std::string& dedupe_id(const media_types::MediaDevice& device);
media_types::DeviceApi device_api(const media_types::MediaDevice& device);
// "(name, id, Type, dedupe id)" for the log lines.
std::string device_tuple(const media_types::MediaDevice& device);

struct TrackEntry {
  MediaStreamKey stream;
  std::set<std::string> source_ids;
};

struct MediaStreamMap {
  std::unordered_map<MediaStreamKey, MediaStream> streams;
  std::unordered_map<MediaTrackKey, TrackEntry> audio_tracks;
  std::unordered_map<MediaTrackKey, TrackEntry> video_tracks;
  std::unordered_map<MediaTrackKey, media_types::MediaDevice> device_tracks;
};

namespace stream_map {

inline constexpr std::string_view kLogTarget =
    "shared_lib::media_stream::manager::state::stream_map";

// Checks the stream's key, its two track keys and its device entries against the map, then
// enters everything with `source_id` as the only user; a refusal changes nothing.
Result<void> insert_media_stream(MediaStreamMap& map, MediaStream stream,
                                 const std::string& source_id);
// Records that the source uses the track; gives back its uses of other tracks of that kind.
void add_track_source_ref(MediaStreamMap& map, const MediaTrackKey& key,
                          const std::string& source_id);
// Gives back the source's uses of its tracks of `kind`; drops streams nobody uses any more.
void remove_track_source_ref(MediaStreamMap& map, const std::string& source_id,
                             MediaTrackKind kind);
// The streams whose audio or video track the source uses, in map order.
std::vector<MediaStreamKey> streams_of_source(const MediaStreamMap& map,
                                              const std::string& source_id);

}  // namespace stream_map
}  // namespace shared_lib::media_stream
