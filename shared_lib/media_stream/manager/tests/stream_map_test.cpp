/*
 * Checks the bookkeeping of a MediaStreamMap: streams by key, tracks by kind with the ids of the
 * sources using them, and devices by track key. Each test fills a map through insert_media_stream,
 * shifts uses with the add and remove functions for source references, and then reads the tables
 * directly. The rule behind them is that a track lives while some source id refers to it, and its
 * stream goes with the last one. No media runs, since the tracks carry null bridges and texture
 * sources.
 */
#include <gtest/gtest.h>

#include "shared_lib/media_stream/manager/streams.hpp"

namespace shared_lib::media_stream {
namespace {

MediaTrackKey track(std::string name, MediaTrackKind kind) {
  return MediaTrackKey{std::move(name), "c1", MediaStreamSourceType::Devices, kind, std::nullopt};
}

// The stream's key is the pair of optional track keys, so {mic, none} and {mic, cam} are different
// streams even though they share the microphone. One of the refusals below relies on that.
MediaStream stream(std::optional<MediaTrackKey> audio, std::optional<MediaTrackKey> video) {
  MediaStream s;
  s.key = MediaStreamKey{audio, video};
  if (audio) s.audio_track = AudioTrack{*audio, {}, nullptr, std::nullopt};
  if (video) s.video_track = VideoTrack{*video, {}, nullptr};
  return s;
}

media_types::MediaDevice device(std::string id) {
  media_types::AudioDevice audio;
  audio.id = id;
  audio.dedupe_id = id;
  audio.name = id;
  audio.device_class = media_types::DeviceType::AudioSource;
  return media_types::MediaDevice{audio};
}

TEST(StreamMap, ASharedMicrophoneLivesUntilItsLastUserGoes) {
  MediaStreamMap map;
  const auto mic = track("Mic", MediaTrackKind::Audio), cam = track("Cam", MediaTrackKind::Video);
  auto with_device = stream(mic, std::nullopt);
  // The device is filed under the microphone's own track key, which is what the later check on
  // device_tracks looks up.
  with_device.devices.emplace_back(mic, device("mic-1"));
  ASSERT_TRUE(stream_map::insert_media_stream(map, std::move(with_device), "a"));
  ASSERT_TRUE(stream_map::insert_media_stream(map, stream(std::nullopt, cam), "a"));
  EXPECT_EQ(stream_map::streams_of_source(map, "a").size(), 2u);
  stream_map::add_track_source_ref(map, mic, "b");
  EXPECT_EQ(map.audio_tracks.at(mic).source_ids.size(), 2u);

  // Only uses of the given kind are dropped. The microphone's users go from {a, b} to {b}, and the
  // camera stream of "a" stays until its video use is given back too.
  stream_map::remove_track_source_ref(map, "a", MediaTrackKind::Audio);
  EXPECT_EQ(map.audio_tracks.at(mic).source_ids, std::set<std::string>{"b"});
  EXPECT_TRUE(map.streams.contains(MediaStreamKey{std::nullopt, cam})) << "giving back audio keeps video";
  stream_map::remove_track_source_ref(map, "b", MediaTrackKind::Audio);
  EXPECT_FALSE(map.streams.contains(MediaStreamKey{mic, std::nullopt}));
  EXPECT_FALSE(map.audio_tracks.contains(mic));
  EXPECT_FALSE(map.device_tracks.contains(mic)) << "the device entry goes with the stream";
  stream_map::remove_track_source_ref(map, "a", MediaTrackKind::Video);
  EXPECT_TRUE(map.streams.empty());
}

TEST(StreamMap, RefusalsLeaveTheMapUnchanged) {
  struct Case {
    std::string name;
    MediaStream second;
    std::string message;
  };
  const auto mic = track("Mic", MediaTrackKind::Audio), cam = track("Cam", MediaTrackKind::Video);
  // The track name is new, so neither the stream key nor the audio key collides; only the device
  // entry, filed under the microphone's key, is already taken.
  auto taken_device = stream(track("Other", MediaTrackKind::Audio), std::nullopt);
  taken_device.devices.emplace_back(mic, device("mic-1"));
  std::vector<Case> cases;
  cases.push_back({"same key", stream(mic, std::nullopt), "Media stream already exists with the same key"});
  // The key {mic, cam} is not in the map, so the stream check passes and the audio track check
  // refuses. The video table must still be empty afterwards, so the camera may not be entered
  // before the refusal.
  cases.push_back({"audio key in another stream", stream(mic, cam), "Audio track already exists in another media stream"});
  cases.push_back({"device already mapped", std::move(taken_device), "Device already mapped to this key"});
  for (auto& c : cases) {
    MediaStreamMap map;
    auto first = stream(mic, std::nullopt);
    first.devices.emplace_back(mic, device("mic-1"));
    ASSERT_TRUE(stream_map::insert_media_stream(map, std::move(first), "a"));
    auto refused = stream_map::insert_media_stream(map, std::move(c.second), "b");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().inner().message, c.message) << c.name;
    EXPECT_EQ(map.streams.size(), 1u) << c.name;
    EXPECT_EQ(map.audio_tracks.size(), 1u) << c.name;
    EXPECT_TRUE(map.video_tracks.empty()) << c.name;
    EXPECT_EQ(map.device_tracks.size(), 1u) << c.name;
  }
}

// A source uses at most one track of a kind. When "s" takes B, it leaves A, whose users go from
// {s} to none, so A's stream is dropped, while B's users grow from {t} to {s, t}.
TEST(StreamMap, UsingAnotherTrackOfAKindGivesBackTheFirst) {
  MediaStreamMap map;
  const auto a = track("A", MediaTrackKind::Audio), b = track("B", MediaTrackKind::Audio);
  const auto cam = track("Cam", MediaTrackKind::Video);
  ASSERT_TRUE(stream_map::insert_media_stream(map, stream(a, std::nullopt), "s"));
  ASSERT_TRUE(stream_map::insert_media_stream(map, stream(b, std::nullopt), "t"));
  ASSERT_TRUE(stream_map::insert_media_stream(map, stream(std::nullopt, cam), "s"));
  stream_map::add_track_source_ref(map, b, "s");
  EXPECT_FALSE(map.streams.contains(MediaStreamKey{a, std::nullopt})) << "A had no other user";
  EXPECT_EQ(map.audio_tracks.at(b).source_ids, (std::set<std::string>{"s", "t"}));
  EXPECT_TRUE(map.video_tracks.at(cam).source_ids.contains("s")) << "the video use is not touched";
}

}  // namespace
}  // namespace shared_lib::media_stream
