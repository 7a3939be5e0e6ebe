#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "shared_lib/gst/utils/file_probe.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::utils {
namespace {

using namespace media_types;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

TEST(FileProbe, ReadsTheStreamsAndDurationOfAnMp4) {
  // Spaces, '#', '%' and '?' in the name: the URI must encode them.
  auto path = testing::make_mp4("clip #1 100% done?.mp4", 2);
  auto uri = file_uri(path.string());
  ASSERT_TRUE(uri);
  auto probe = file_probe::create();
  ASSERT_TRUE(probe);
  auto data = (*probe)->probe(*uri);
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_TRUE(data->audio_streams.empty());
  ASSERT_EQ(data->video_streams.size(), 1u);
  const VideoSettings& video = data->video_streams.begin()->second;
  EXPECT_EQ(video.mimetype, VideoCodec::H264);
  EXPECT_EQ(video.width, 320u);
  EXPECT_EQ(video.height, 240u);
  EXPECT_DOUBLE_EQ(video.framerate, 30.0);
  EXPECT_EQ(video.stream_id, data->video_streams.begin()->first);
  EXPECT_NEAR(double(data->duration), 2000.0, 100.0);
}

TEST(FileProbe, ReadsAudioStreams) {
  auto probe = file_probe::create();
  ASSERT_TRUE(probe);
  // Raw audio in Matroska: the stream's caps carry format and layout.
  auto mka = (*probe)->probe(*file_uri(testing::make_audio("tone.mka", "matroskamux").string()));
  ASSERT_TRUE(mka);
  EXPECT_TRUE(mka->video_streams.empty());
  ASSERT_EQ(mka->audio_streams.size(), 1u);
  const AudioSettings& raw = mka->audio_streams.begin()->second;
  EXPECT_EQ(raw, (AudioSettings{AudioCodec::Raw, 48000, 2, raw.bitrate, AudioLayout::Interleaved,
                                SampleFormat::S16LE, mka->audio_streams.begin()->first}));

  // In WAV the discoverer describes the stream as "audio/x-wav": rate and channels only.
  auto wav_uri = *file_uri(testing::make_audio("tone.wav", "wavenc").string());
  auto wav = (*probe)->probe(wav_uri);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->audio_streams.size(), 1u);
  const AudioSettings& parsed = wav->audio_streams.begin()->second;
  EXPECT_EQ(parsed.sample_rate, 48000u);
  EXPECT_EQ(parsed.channels, 2u);
  EXPECT_EQ(parsed.mimetype, AudioCodec::Unknown);
  EXPECT_EQ(parsed.format, SampleFormat::Unknown);
  EXPECT_NEAR(double(wav->duration), 1002.0, 5.0);

  // The asynchronous form gives the same answer.
  auto details = get_media_details(wav_uri);
  ASSERT_TRUE(details) << details.error().to_string();
  EXPECT_EQ(details->audio_streams.begin()->second, parsed);
  EXPECT_EQ(details->duration, wav->duration);
}

TEST(FileProbe, TheResultRendersWithTheSharedSettingsForms) {
  MediaProbeData data;
  EXPECT_EQ(::shared_lib::utils::debug::to_debug(data),
            "MediaProbeData { audio_streams: {}, video_streams: {}, duration: 0 }");
  data.video_streams["v"] = VideoSettings{VideoCodec::H264, 320, 240, 30.0, 0,
                                          PixelFormat::Rgba, std::string("v")};
  data.duration = 1999;
  EXPECT_EQ(::shared_lib::utils::debug::to_debug(data),
            "MediaProbeData { audio_streams: {}, video_streams: {\"v\": VideoSettings { "
            "mimetype: H264, width: 320, height: 240, framerate: 30.0, bitrate: 0, format: Rgba, "
            "stream_id: Some(\"v\") }}, duration: 1999 }");
}

TEST(FileProbe, FailuresCarryTheUri) {
  auto probe = file_probe::create();
  ASSERT_TRUE(probe);
  std::string uri = *file_uri((testing::temp_dir() / "missing.mp4").string());
  auto data = (*probe)->probe(uri);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().inner().message.rfind("Failed to probe file: ", 0), 0u);
  EXPECT_EQ(data.error().inner().id, std::optional<std::string>(uri));

  auto details = get_media_details(uri, 2000);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().inner().message, "Failed to get media details");
  // The discoverer queues any text and reports a bad URI later, as a failed discovery.
  auto refused = get_media_details("not a uri");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().message, "Failed to get media details");
}

// A pipe held open that never carries a byte: the discovery waits for the file's first bytes
// until its time is up. That is a failure, not a file of no streams and no duration.
TEST(FileProbe, ADiscoveryThatRunsOutOfTimeIsAFailure) {
  const auto path = testing::temp_dir() / "silent.pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Open for reading and writing, so that neither this open nor the probe's waits for the other.
  const int held = open(path.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  std::promise<void> probed;
  // The probe's teardown may wait for its read of the pipe to end: the pipe is closed once the
  // probe returns, or 6 s on (past the probe's own time) at the latest.
  std::jthread closer([held, returned = probed.get_future()] {
    returned.wait_for(std::chrono::seconds(6));
    close(held);
  });
  auto probe = file_probe::create();
  ASSERT_TRUE(probe);
  const std::string uri = *file_uri(path.string());
  auto data = (*probe)->probe(uri);
  probed.set_value();
  closer.join();
  ASSERT_FALSE(data) << "a timed-out discovery read as a file of " << data->duration << " ms";
  EXPECT_EQ(data.error().inner().message, "Failed to probe file: timed out");
  EXPECT_EQ(data.error().inner().id, std::optional<std::string>(uri));
}

}  // namespace
}  // namespace shared_lib::gst::utils
