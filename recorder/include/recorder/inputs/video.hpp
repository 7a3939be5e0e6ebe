// The video input: the compositor's programme picture read from its channel and encoded to
// H.264 by the preferred encoder family.
// Thread-safety: see input.hpp.
#pragma once

#include <set>

#include "recorder/inputs/input.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace recorder::inputs::video {

using VideoInput = EncoderInput<shared_lib::media_types::VideoSettings>;

// The family used with the encoder sets found at start-up: the first (lowest) member; a
// recorder error when there is none.
shared_lib::Result<shared_lib::gst::EncoderKind> choose_encoder(
    const std::set<shared_lib::gst::EncoderKind>& encoders);

// Builds "Video encoder bin" (intersrc on the programme channel through the chosen encoder to
// "video_encoder_tee"), adds it to the pipeline and links it. The sets are the start-up's (only
// Software before it ran).
shared_lib::Result<EncoderBin> build_encoder_bin(
    const shared_lib::media_types::VideoSettings& settings,
    const shared_lib::gst::pipeline::GstreamerPipeline& pipeline);

}  // namespace recorder::inputs::video
