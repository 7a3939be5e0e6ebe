// What a media stream reads of a studio source to capture its audio.
// Thread-safety: a pure function of its argument.
#pragma once

#include <string>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace shared_lib::studio::source {
struct Source;
struct AudioSourceData;
}

namespace shared_lib::media_stream {

// The audio settings of a devices source: F32LE interleaved raw audio at its rate and channel
// count, 128000 b/s, tagged with the source's stream id. Any other source type is an Audio
// error; a devices source without audio is a Graph InvalidType error naming the source.
Result<media_types::AudioSettings> source_audio_settings(const studio::source::Source& source);
// The same for any source's audio data: another participant's camera, file or screen sound as
// its own client describes it.
media_types::AudioSettings audio_data_settings(const studio::source::AudioSourceData& audio,
                                               std::string stream_id);

}  // namespace shared_lib::media_stream
