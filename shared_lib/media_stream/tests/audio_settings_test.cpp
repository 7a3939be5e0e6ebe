/*
 * Checks the three outcomes of asking a source for audio settings: wrong source type, devices
 * source without audio, and devices source with audio. The two failures are told apart by error
 * variant and by whether an id is attached.
 */
#include <gtest/gtest.h>

#include "shared_lib/media_stream/audio_settings.hpp"
#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_stream {
namespace {

using media_types::AudioCodec;
using media_types::AudioLayout;
using media_types::AudioSettings;
using media_types::SampleFormat;

TEST(SourceAudioSettings, OnlyADevicesSourceWithAudioHasThem) {
  studio::Source text{studio::source::TextSource{}};
  auto not_devices = source_audio_settings(text);
  ASSERT_FALSE(not_devices);
  EXPECT_EQ(not_devices.error().variant(), errors::ApplicationError::Variant::Audio);
  EXPECT_EQ(not_devices.error().inner().id, std::nullopt);

  studio::DevicesSource devices;
  devices.id = "cam-1";
  devices.stream_id = "stream-1";
  // `devices` is copied into the source here, so adding audio to it further down does not affect
  // this result.
  auto silent = source_audio_settings(studio::Source{devices});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().variant(), errors::ApplicationError::Variant::Graph);
  EXPECT_EQ(silent.error().inner().id, std::optional<std::string>("cam-1"));

  devices.audio = studio::AudioSourceData::make("mic");
  auto settings = source_audio_settings(studio::Source{devices});
  ASSERT_TRUE(settings);
  // The stream id set on the devices source must come through unchanged as the last field.
  EXPECT_EQ(*settings, (AudioSettings{AudioCodec::Raw, 48000, 2, 128000, AudioLayout::Interleaved,
                                      SampleFormat::F32LE, std::string("stream-1")}));
}

}  // namespace
}  // namespace shared_lib::media_stream
