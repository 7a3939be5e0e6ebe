#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/media_types/media_device.hpp"

namespace shared_lib::media_types {
namespace {

// The format comes last, unlike in the struct, so that a row can leave it out; n and d form the
// framerate fraction.
VideoDeviceCap cap(VideoCodec codec, std::int32_t width, std::int32_t height, std::int32_t n,
                   std::int32_t d, std::optional<std::string> format = std::nullopt) {
  return VideoDeviceCap{codec, std::move(format), width, height, {n, d}};
}

// Sizes are 64 bits wide, as in compatible_video_caps, so that a row can ask for 4294967295.
struct Request {
  double framerate;
  std::int64_t width;
  std::int64_t height;
};

struct ChoiceCase {
  std::string name;
  std::vector<VideoDeviceCap> caps;
  Request request;
  std::optional<VideoSettings> chosen;  // none: "No compatible video device caps found"
};

// Bitrate 8000, Bgra and no stream id repeat the fixed values that compatible_video_caps returns;
// a change there has to be made here too.
VideoSettings settings(VideoCodec codec, std::uint32_t width, std::uint32_t height, double rate) {
  return VideoSettings{codec, width, height, rate, 8000, PixelFormat::Bgra, std::nullopt};
}

TEST(CompatibleVideoCaps, ChoosesAmongTheCapabilities) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 30000/1001 is about 29.97, so it misses a request for 30. In the row with equal codecs, both
  // rates satisfy 15 and the first entry wins with its 30, although the second offers 60. The rows
  // with an open size request -1 itself, so the sizes would match if open sizes were not skipped
  // first.
  const std::vector<ChoiceCase> cases = {
      {"the higher codec wins",
       {cap(VideoCodec::Raw, 1280, 720, 30, 1), cap(VideoCodec::H264, 1280, 720, 30, 1)},
       {30, 1280, 720},
       settings(VideoCodec::H264, 1280, 720, 30)},
      {"29.97 is below 30", {cap(VideoCodec::Raw, 1280, 720, 30000, 1001)}, {30, 1280, 720}, {}},
      {"the earlier of equal codecs, at its own rate",
       {cap(VideoCodec::Raw, 1280, 720, 30, 1, "YUY2"), cap(VideoCodec::Raw, 1280, 720, 60, 1)},
       {15, 1280, 720},
       settings(VideoCodec::Raw, 1280, 720, 30)},
      {"an open width never qualifies", {cap(VideoCodec::Raw, -1, 720, 30, 1)}, {30, -1, 720}, {}},
      {"an open height never qualifies", {cap(VideoCodec::Raw, 640, -1, 30, 1)}, {30, 640, -1}, {}},
      {"the size must match exactly",
       {cap(VideoCodec::Raw, 1920, 1080, 30, 1), cap(VideoCodec::Raw, 1280, 1080, 30, 1)},
       {30, 1280, 720},
       {}},
      {"no capabilities", {}, {30, 1280, 720}, {}},
      {"a requested rate that is not a number", {cap(VideoCodec::Raw, 1280, 720, 30, 1)},
       {nan, 1280, 720}, {}},
      {"a zero denominator is no rate", {cap(VideoCodec::Raw, 1280, 720, 30, 0)}, {30, 1280, 720}, {}},
      // A 32-bit unsigned 4294967295 must not read as -1.
      {"sizes compare in 64 bits", {cap(VideoCodec::Raw, -1, -1, 30, 1)},
       {30, 4294967295LL, 4294967295LL}, {}},
  };
  for (const auto& c : cases) {
    auto got = compatible_video_caps(c.caps, c.request.framerate, c.request.width, c.request.height);
    if (c.chosen) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; it also keeps the
      // next line from reading a missing value.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.chosen) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().variant(), errors::ApplicationError::Variant::Graphics) << c.name;
      EXPECT_EQ(got.error().inner().message, "No compatible video device caps found") << c.name;
      EXPECT_EQ(got.error().inner().id, std::nullopt) << c.name;
    }
  }
}

// The shape of a studio devices source, which builds on this component.
struct Data {
  std::string device_name;
};
// from_devices_source takes this local struct, so it depends on the member names audio, video and
// device_name.
struct DevicesSourceShape {
  std::optional<Data> audio;
  std::optional<Data> video;
};

TEST(PlaceholderDevice, NamedAfterTheAudioThenTheVideoDevice) {
  struct Case {
    std::string name;
    DevicesSourceShape source;
    std::string text;
    DeviceType type;
  };
  const std::vector<Case> cases = {
      {"audio and video", {Data{"mic"}, Data{"cam"}}, "mic", DeviceType::AudioSource},
      {"video only", {std::nullopt, Data{"cam"}}, "cam", DeviceType::VideoSource},
      {"neither", {std::nullopt, std::nullopt}, "dummy", DeviceType::AudioSource},
  };
  for (const auto& c : cases) {
    // Members not set below keep their defaults, so the comparison also checks that the
    // placeholder leaves them alone.
    SerializableMediaDevice expected;
    expected.name = c.text;
    expected.type = c.type;
    expected.id = c.text;
    expected.dedupe_id = c.text;
    expected.api = DeviceApi::Unknown;
    EXPECT_EQ(from_devices_source(c.source), expected) << c.name;
  }
}

TEST(MediaDevice, TellsItsVariantAndId) {
  // The first string differs from the expected id, so returning it by mistake would show. In the
  // microphone below the first two are equal.
  MediaDevice camera{VideoDevice{"dd", "/dev/video0", "Cam", {}, "/dev/video0", {},
                                 DeviceType::VideoSource, DeviceApi::Unknown}};
  ASSERT_NE(camera.video(), nullptr);
  EXPECT_EQ(camera.audio(), nullptr);
  EXPECT_EQ(camera.id(), "/dev/video0");
  MediaDevice mic{AudioDevice{"sink.monitor", "sink.monitor", "Monitor", {}, {}, true,
                              DeviceType::AudioSource, DeviceApi::Unknown}};
  ASSERT_NE(mic.audio(), nullptr);
  EXPECT_EQ(mic.id(), "sink.monitor");
}

}  // namespace
}  // namespace shared_lib::media_types
