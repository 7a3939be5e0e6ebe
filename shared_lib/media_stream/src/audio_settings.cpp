#include "shared_lib/media_stream/audio_settings.hpp"

#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;

Result<media_types::AudioSettings> source_audio_settings(const studio::source::Source& source) {
  const auto* devices = source.get_if<studio::DevicesSource>();
  if (!devices) {
    return ApplicationError::audio(ErrorCode::Error,
                                   "Source has no audio settings or has not been implemented yet");
  }
  if (!devices->audio) {
    return ApplicationError(errors::GraphError::make(
        ErrorCode::InvalidType, "Failed to get audio settings, device source does not have audio",
        devices->id));
  }
  return audio_data_settings(*devices->audio, devices->stream_id);
}

media_types::AudioSettings audio_data_settings(const studio::source::AudioSourceData& audio, std::string stream_id) {
  return media_types::AudioSettings{media_types::AudioCodec::Raw,
                                    audio.sample_rate,
                                    audio.channels,
                                    128000,
                                    media_types::AudioLayout::Interleaved,
                                    media_types::SampleFormat::F32LE,
                                    std::move(stream_id)};
}

}  // namespace shared_lib::media_stream
