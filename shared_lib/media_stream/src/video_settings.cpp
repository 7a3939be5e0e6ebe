/*
 * Derives raw BGRA video settings from a studio source by trying the source types that can carry
 * video, one after another. Size and frame rate come from the source's own video data, while
 * codec, pixel format and the fixed fifth field are the same for each result.
 */
#include "shared_lib/media_stream/video_settings.hpp"

#include <optional>
#include <string>
#include <utility>

#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::PixelFormat;
using media_types::VideoCodec;
using media_types::VideoSettings;

namespace {

VideoSettings raw_bgra(const studio::VideoSourceData& video, std::optional<std::string> stream_id) {
  return VideoSettings{VideoCodec::Raw, video.width,       video.height,        video.framerate,
                       8000,            PixelFormat::Bgra, std::move(stream_id)};
}

}  // namespace

Result<VideoSettings> video_settings(const studio::source::Source& source) {
  if (const auto* browser = source.get_if<studio::BrowserSource>())
    return raw_bgra(browser->video, std::nullopt);
  // Screen, device and file sources pass their stream id on; a browser source has none to give.
  if (const auto* screen = source.get_if<studio::ScreenSource>())
    return raw_bgra(screen->video, screen->stream_id);
  if (const auto* devices = source.get_if<studio::DevicesSource>()) {
    // Video is optional on a device source, so it is tested before the dereference below. The
    // error carries the source's id to show which one failed.
    if (!devices->video) {
      return ApplicationError(errors::GraphError::make(
          ErrorCode::InvalidType, "Failed to get video settings, device source does not have video",
          devices->id));
    }
    return raw_bgra(*devices->video, devices->stream_id);
  }
  if (const auto* file = source.get_if<studio::FileSource>()) {
    if (!file->video) {
      return ApplicationError(errors::GraphError::make(
          ErrorCode::InvalidType, "File does not have video settings", file->id));
    }
    return raw_bgra(*file->video, file->stream_id);
  }
  return ApplicationError::graphics(ErrorCode::Error,
                                    "Source has no video settings or has not been implemented yet");
}

}  // namespace shared_lib::media_stream
