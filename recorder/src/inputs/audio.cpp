/*
 * Builds the chain that turns raw audio from a named inter channel into AAC at a tee, where the
 * outputs branch off. The elements are made and configured first, then put into the bin, and the
 * bin into the pipeline; only then are they linked, in chain order. The first step that fails ends
 * the build with its error. The caller gets the bin, the tee and the encoder.
 */
#include "recorder/inputs/audio.hpp"

#include "../gst_build.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/utils.hpp"

namespace recorder::inputs::audio {

using shared_lib::Result;

Result<EncoderBin> build_encoder_bin(const shared_lib::media_types::AudioSettings& settings,
                                     const std::string& channel_name,
                                     const shared_lib::gst::pipeline::GstreamerPipeline& pipeline) {
  using detail::make_element;
  auto bin = detail::make_bin("Audio encoder bin");

  auto source = make_element("interaudiosrc");
  if (!source) return std::move(source).error();
  // Times are in nanoseconds: 60 ms of buffer, 40 ms of latency, 10 ms periods. The channel name
  // has to match the interaudiosink's, or the source delivers silence.
  g_object_set(source->get(), "channel", channel_name.c_str(), "buffer-time", guint64(60000000),
               "latency-time", guint64(40000000), "period-time", guint64(10000000), "name",
               "audio_encoder_input", nullptr);
  // Made in this order; the resampler still comes first in the chain.
  auto convert = make_element("audioconvert", "audio_encoder_convert");
  if (!convert) return std::move(convert).error();
  auto resample = make_element("audioresample", "audio_encoder_resample");
  if (!resample) return std::move(resample).error();
  auto encoder = make_element("voaacenc", "audio_encoder");
  if (!encoder) return std::move(encoder).error();
  g_object_set(encoder->get(), "bitrate", gint(settings.bitrate), nullptr);
  auto parser = make_element("aacparse", "aac_parser");
  if (!parser) return std::move(parser).error();
  auto capsfilter = make_element("capsfilter", "audio_encoder_caps");
  if (!capsfilter) return std::move(capsfilter).error();
  GstCaps* caps = shared_lib::gst::media_types::to_aac_caps(settings);
  g_object_set(capsfilter->get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  auto queue = make_element("queue", "audio_encoder_queue");
  if (!queue) return std::move(queue).error();
  // The queue counts as full at whichever limit is hit first: 10 s, 2000 buffers or 50 MiB.
  g_object_set(queue->get(), "max-size-time", guint64(10000000000), "max-size-buffers", guint(2000),
               "max-size-bytes", guint(52428800), "flush-on-eos", FALSE, nullptr);
  // A full queue drops its oldest buffers instead of blocking the encoder.
  detail::set_from_text(queue->get(), "leaky", "downstream");
  auto tee = make_element("tee", "audio_encoder_tee");
  if (!tee) return std::move(tee).error();
  // Without this a tee with no output linked returns not-linked, which stops the source.
  g_object_set(tee->get(), "allow-not-linked", TRUE, nullptr);

  const std::vector<GstElement*> chain = {source->get(),  resample->get(),   convert->get(),
                                          encoder->get(), parser->get(),     capsfilter->get(),
                                          queue->get(),   tee->get()};
  if (auto added = shared_lib::gst::utils::add_elements_to_bin(bin.get(), chain); !added) {
    return std::move(added).error();
  }
  if (auto added = shared_lib::gst::utils::add_bin_to_pipeline(pipeline.downgrade(), bin.get());
      !added) {
    return std::move(added).error();
  }
  if (auto linked = shared_lib::gst::utils::link_elements(chain); !linked) {
    return std::move(linked).error();
  }
  return EncoderBin{std::move(bin), std::move(*tee), std::move(*encoder)};
}

}  // namespace recorder::inputs::audio
