/*
 * Checks what video_settings derives from each kind of studio source, and the error it gives when
 * there is no video. Both tests are tables: sources are built first, then each row is run and
 * compared field by field or as a whole. The success rows share one set of video data, so they
 * differ only in the stream id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared_lib/media_stream/video_settings.hpp"
#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_stream {
namespace {

using media_types::PixelFormat;
using media_types::VideoCodec;
using media_types::VideoSettings;

studio::VideoSourceData video_data() {
  studio::VideoSourceData video;
  video.device_name = "cam";
  video.width = 1280;
  video.height = 720;
  video.framerate = 29.97;
  return video;
}

// Codec, bitrate and pixel format are constants here because video_data() supplies none of them;
// size and rate repeat its values. The rate is compared exactly, so 29.97 must be the same literal
// in both helpers.
VideoSettings expected(std::optional<std::string> stream_id) {
  return VideoSettings{VideoCodec::Raw, 1280, 720, 29.97, 8000, PixelFormat::Bgra,
                       std::move(stream_id)};
}

TEST(SourceVideoSettings, EachKindOfSource) {
  studio::BrowserSource browser;
  // Set although the expected settings carry no stream id, so the row shows that a browser's id is
  // left out.
  browser.stream_id = "s-browser";
  browser.video = video_data();
  studio::ScreenSource screen;
  screen.stream_id = "s-screen";
  screen.video = video_data();
  studio::DevicesSource devices;
  devices.stream_id = "s-devices";
  devices.video = video_data();
  studio::FileSource file;
  file.stream_id = "s-file";
  file.video = video_data();

  struct Case {
    std::string name;
    studio::Source source;
    VideoSettings settings;
  };
  const std::vector<Case> cases = {
      {"browser (no stream id)", studio::Source{browser}, expected(std::nullopt)},
      {"screen", studio::Source{screen}, expected("s-screen")},
      {"devices", studio::Source{devices}, expected("s-devices")},
      {"file", studio::Source{file}, expected("s-file")},
  };
  for (const auto& c : cases) {
    auto got = video_settings(c.source);
    // Stops the test before the dereference below when a row has no settings.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.settings) << c.name;
  }
}

TEST(SourceVideoSettings, SourcesWithoutVideoFail) {
  studio::DevicesSource devices;
  devices.id = "mic-only";
  // Audio is present, so the missing video alone causes the failure.
  devices.audio = studio::AudioSourceData::make("mic");
  studio::FileSource file;
  file.id = "song";

  struct Case {
    std::string name;
    studio::Source source;
    errors::ApplicationError::Variant variant;
    std::string message;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"text", studio::Source{studio::source::TextSource{}},
       errors::ApplicationError::Variant::Graphics,
       "Source has no video settings or has not been implemented yet", std::nullopt},
      {"devices with only audio", studio::Source{devices}, errors::ApplicationError::Variant::Graph,
       "Failed to get video settings, device source does not have video", "mic-only"},
      {"file without video", studio::Source{file}, errors::ApplicationError::Variant::Graph,
       "File does not have video settings", "song"},
  };
  for (const auto& c : cases) {
    auto got = video_settings(c.source);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().variant(), c.variant) << c.name;
    EXPECT_EQ(got.error().inner().message, c.message) << c.name;
    // Device and file errors name the source by its id; the text error carries none.
    EXPECT_EQ(got.error().inner().id, c.id) << c.name;
    // The error code is compared for the Graph rows only; the text row is a Graphics error and its
    // code is left open.
    if (c.variant == errors::ApplicationError::Variant::Graph) {
      EXPECT_EQ(got.error().inner().error_code, errors::ErrorCode::InvalidType) << c.name;
    }
  }
}

}  // namespace
}  // namespace shared_lib::media_stream
