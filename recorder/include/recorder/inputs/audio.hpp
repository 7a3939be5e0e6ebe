// The audio input: the audio engine's "vod" mix read from its channel and encoded to AAC.
// Thread-safety: see input.hpp.
#pragma once

#include <string>

#include "recorder/inputs/input.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace recorder::inputs::audio {

using AudioInput = EncoderInput<shared_lib::media_types::AudioSettings>;

// Builds "Audio encoder bin" (interaudiosrc on `channel_name` through voaacenc to
// "audio_encoder_tee"), adds it to the pipeline and links it.
shared_lib::Result<EncoderBin> build_encoder_bin(
    const shared_lib::media_types::AudioSettings& settings, const std::string& channel_name,
    const shared_lib::gst::pipeline::GstreamerPipeline& pipeline);

}  // namespace recorder::inputs::audio
