// The video settings a studio source carries. Their caps are GStreamer's side
// (shared_lib/gst/video/settings.hpp).
// Thread-safety: pure functions.
#pragma once

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace shared_lib::studio::source {
struct Source;
}

namespace shared_lib::media_stream {

// The video settings of a browser, devices, file or screen source: raw BGRA at its video data's
// size and rate, 8000 b/s, tagged with the source's stream id (none for a browser). A devices or
// file source without video is a Graph InvalidType error naming the source; any other source
// type is a Graphics error.
Result<media_types::VideoSettings> video_settings(const studio::source::Source& source);

}  // namespace shared_lib::media_stream
