/*
 * Keeps a MediaStreamMap's four tables in step: streams by key, the audio and video track entries
 * that point back to their stream, and the devices by track key. A stream enters through
 * insert_media_stream with one source as its first user, and later calls add or give back source
 * ids on its tracks. Once neither track has a source left, the stream and its table rows are
 * removed together. The functions take no lock, so concurrent calls on one map need outside
 * synchronization. The helpers ahead of them render streams and devices as text and compare
 * devices.
 */
#include <algorithm>

#include "platform/log/log.hpp"
#include "shared_lib/media_stream/manager/streams.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
using utils::debug::to_debug;

// Absent parts print as None, except a missing bridge, which prints as an empty name inside
// AudioBridge. Some fields are cut to ".." so the text stays short.
std::string render(const MediaStream& stream) {
  std::string out = "MediaStream { key: " + to_debug(stream.key) +
                    ", source_type: " + to_debug(stream.source_type) + ", audio_track: ";
  out += stream.audio_track
             ? "Some(AudioTrack { key: " + to_debug(stream.audio_track->key) +
                   ", bridge: AudioBridge { name: \"" +
                   (stream.audio_track->bridge ? stream.audio_track->bridge->name() : "") +
                   "\" }, dsp_controller: " +
                   (stream.audio_track->dsp_controller
                        ? "Some(DspController { id: \"" + stream.audio_track->dsp_controller->id +
                              "\", .. })"
                        : std::string("None")) +
                   " })"
             : std::string("None");
  out += ", video_track: ";
  out += stream.video_track ? "Some(VideoTrack { key: " + to_debug(stream.video_track->key) +
                                  ", settings: " + to_debug(stream.video_track->settings) + ", .. })"
                            : std::string("None");
  // The leading literal is made a std::string because two plain character pointers cannot be
  // joined with +.
  out += std::string(", playback_controller: ") +
         (stream.playback_controller ? "Some(FileDemuxer { name: \"" +
                                           stream.playback_controller->name() + "\", .. })"
                                     : "None");
  out += std::string(", browser_controller: ") + (stream.browser_controller ? "Some(..)" : "None");
  return out + " }";
}

// This and the three accessors below read the video side first and fall back to audio, so a device
// must carry at least one of the two: audio() is dereferenced without a test.
media_types::DeviceType device_type(const media_types::MediaDevice& d) {
  return d.video() ? d.video()->device_class : d.audio()->device_class;
}
const std::string& device_name(const media_types::MediaDevice& d) {
  return d.video() ? d.video()->name : d.audio()->name;
}
const std::string& dedupe_id(const media_types::MediaDevice& d) {
  return d.video() ? d.video()->dedupe_id : d.audio()->dedupe_id;
}
media_types::DeviceApi device_api(const media_types::MediaDevice& d) {
  return d.video() ? d.video()->api : d.audio()->api;
}
// Name and api are left out of the comparison, so two entries that differ only in those still
// count as the same device.
bool same_device(const media_types::MediaDevice& a, const media_types::MediaDevice& b) {
  return device_type(a) == device_type(b) && a.id() == b.id() && dedupe_id(a) == dedupe_id(b);
}
std::string device_tuple(const media_types::MediaDevice& d) {
  return "(\"" + device_name(d) + "\", \"" + d.id() + "\", " + to_debug(device_type(d)) + ", \"" +
         dedupe_id(d) + "\")";
}

namespace stream_map {

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// The keys' renderings are made only for a log that shows them: a studio change adds and gives
// back a use of a track for every changed source.
bool debug_logged() { return logger().should_log(spdlog::level::debug); }

// Any kind other than Audio yields the video table, so callers that may hold another kind have to
// filter it first, as add_track_source_ref does.
std::unordered_map<MediaTrackKey, TrackEntry>& table_of(MediaStreamMap& map, MediaTrackKind kind) {
  return kind == MediaTrackKind::Audio ? map.audio_tracks : map.video_tracks;
}

// Gives back `source_id`'s uses of tracks of `kind` in `streams`, except the track `keep`.
void give_back(MediaStreamMap& map, const std::vector<MediaStreamKey>& streams,
               const std::string& source_id, MediaTrackKind kind, const MediaTrackKey* keep) {
  // The list is a separate copy of the keys, so erasing from the map's tables below cannot
  // invalidate the loop or stream_key.
  for (const MediaStreamKey& stream_key : streams) {
    const auto& track = kind == MediaTrackKind::Audio ? stream_key.audio_track : stream_key.video_track;
    if (keep) {
      // Only another track of the kind that the source uses.
      if (!track || *track == *keep) continue;
      auto& table = table_of(map, kind);
      auto found = table.find(*track);
      // The source may be in the list only through the stream's other track; then it has no use of
      // this kind to give back here.
      if (found == table.end() || !found->second.source_ids.contains(source_id)) continue;
    }
    // Sums the remaining uses of both tracks, though only the given kind loses the source. With
    // source A on both tracks, giving back Audio leaves 0 + 1 = 1 and the stream stays; giving
    // back Video afterwards leaves 0 and the stream goes.
    std::size_t count = 0;
    if (stream_key.audio_track) {
      auto found = map.audio_tracks.find(*stream_key.audio_track);
      if (found != map.audio_tracks.end()) {
        if (kind == MediaTrackKind::Audio) found->second.source_ids.erase(source_id);
        count += found->second.source_ids.size();
      }
    }
    if (stream_key.video_track) {
      auto found = map.video_tracks.find(*stream_key.video_track);
      if (found != map.video_tracks.end()) {
        if (kind == MediaTrackKind::Video) found->second.source_ids.erase(source_id);
        count += found->second.source_ids.size();
      }
    }
    if (debug_logged()) {
      logger().debug("Removed track source ref for source: {}, media_stream key {}, ref_count: {}", source_id,
                     to_debug(stream_key), count);
    }
    if (count != 0) continue;
    // Extracting takes the stream out of the map but keeps it alive in the node until this
    // iteration ends, so its destructors run only after the track and device rows are gone.
    auto node = map.streams.extract(stream_key);
    if (stream_key.audio_track) {
      map.audio_tracks.erase(*stream_key.audio_track);
      map.device_tracks.erase(*stream_key.audio_track);
    }
    if (stream_key.video_track) {
      map.video_tracks.erase(*stream_key.video_track);
      map.device_tracks.erase(*stream_key.video_track);
    }
    if (debug_logged()) logger().debug("Removed media stream: {}", to_debug(stream_key));
    // The stream (its pipelines and controllers) goes with `node`.
  }
}

}  // namespace

// All conflict checks come before the first write, so an error leaves the map unchanged. A track
// may belong to one stream only, even when the stream keys differ.
Result<void> insert_media_stream(MediaStreamMap& map, MediaStream stream,
                                 const std::string& source_id) {
  // Copied because the stream is moved into the map below while the key is still needed for the
  // log.
  const MediaStreamKey key = stream.key;
  if (map.streams.contains(key)) {
    return ApplicationError::generic(ErrorCode::Error, "Media stream already exists with the same key",
                                     key.to_pipeline_name());
  }
  if (key.audio_track && map.audio_tracks.contains(*key.audio_track)) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "Audio track already exists in another media stream",
                                     key.audio_track->to_channel_name());
  }
  if (key.video_track && map.video_tracks.contains(*key.video_track)) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "Video track already exists in another media stream",
                                     key.video_track->to_channel_name());
  }
  for (const auto& [track_key, device] : stream.devices) {
    if (map.device_tracks.contains(track_key)) {
      return ApplicationError::generic(ErrorCode::Error, "Device already mapped to this key",
                                       track_key.to_channel_name());
    }
  }
  for (auto& [track_key, device] : stream.devices) map.device_tracks.emplace(track_key, device);
  // The source starts as a user of each track the stream has, so a stream with both begins with a
  // total of two uses and needs both given back before it is removed.
  if (key.audio_track) map.audio_tracks[*key.audio_track] = TrackEntry{key, {source_id}};
  if (key.video_track) map.video_tracks[*key.video_track] = TrackEntry{key, {source_id}};
  map.streams.emplace(key, std::move(stream));
  if (debug_logged()) logger().debug("Added media stream: {}", to_debug(key));
  return {};
}

// Moves a source onto a track: it is added to the entry for key, then taken off other tracks of
// the same kind. If a source on video V1 is added to V2, V1 loses it, and V1's stream is removed
// unless another source or its audio track still holds it. Uses of the other kind are untouched.
void add_track_source_ref(MediaStreamMap& map, const MediaTrackKey& key,
                          const std::string& source_id) {
  if (auto found = map.audio_tracks.find(key); found != map.audio_tracks.end()) {
    found->second.source_ids.insert(source_id);
    if (debug_logged()) {
      logger().debug("Added audio track source ref for source: {}, media_stream key {}, ref_count: {}", source_id,
                     to_debug(key), found->second.source_ids.size());
    }
  }
  if (auto found = map.video_tracks.find(key); found != map.video_tracks.end()) {
    found->second.source_ids.insert(source_id);
    if (debug_logged()) {
      logger().debug("Added video track source ref for source: {}, media_stream key {}, ref_count: {}", source_id,
                     to_debug(key), found->second.source_ids.size());
    }
  }
  if (key.kind != MediaTrackKind::Audio && key.kind != MediaTrackKind::Video) return;
  give_back(map, streams_of_source(map, source_id), source_id, key.kind, &key);
}

// Passing no track to keep drops every use of this kind by the source. Streams it reaches only
// through the other kind are visited too, but that remaining use keeps their count above zero.
void remove_track_source_ref(MediaStreamMap& map, const std::string& source_id,
                             MediaTrackKind kind) {
  give_back(map, streams_of_source(map, source_id), source_id, kind, nullptr);
}

std::vector<MediaStreamKey> streams_of_source(const MediaStreamMap& map,
                                              const std::string& source_id) {
  // The track tables name each track's stream: walking them compares source ids only, where
  // walking the streams would hash two track keys per stream (a studio change asks this for
  // every changed source).
  std::vector<MediaStreamKey> out;
  auto collect = [&](const std::unordered_map<MediaTrackKey, TrackEntry>& table) {
    for (const auto& [key, entry] : table) {
      // A source using both the audio and video track of one stream would otherwise list that
      // stream twice.
      if (entry.source_ids.contains(source_id) && std::find(out.begin(), out.end(), entry.stream) == out.end()) {
        out.push_back(entry.stream);
      }
    }
  };
  collect(map.audio_tracks);
  collect(map.video_tracks);
  // Two or more keys are put in the iteration order of map.streams, so the result does not depend
  // on which track table yielded them first. A shorter list has no order to settle and skips that
  // walk.
  if (out.size() < 2) return out;
  std::vector<MediaStreamKey> ordered;
  for (const auto& [key, stream] : map.streams) {
    if (std::find(out.begin(), out.end(), key) != out.end()) ordered.push_back(key);
  }
  return ordered;
}

}  // namespace stream_map
}  // namespace shared_lib::media_stream
