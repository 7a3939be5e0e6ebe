// The two halves of a recording pipeline: an encoder chain in its own bin that ends in a tee,
// from which every output requests one source pad.
// Thread-safety: the handles are set once at build time; `pads` is guarded by its mutex.
#pragma once

#include <gst/gst.h>

#include <map>
#include <string>

#include "platform/runtime/mutex.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/traits.hpp"
#include "shared_lib/media_stream/track_key.hpp"

namespace recorder::inputs {

// What building one input leaves behind; the other elements belong to the bin only.
struct EncoderBin {
  shared_lib::gst::BinRef bin;
  shared_lib::gst::ElementRef tee;
  shared_lib::gst::ElementRef encoder;
};

template <class Settings>
class EncoderInput final : public shared_lib::gst::video::traits::TeeSource {
 public:
  EncoderInput(shared_lib::media_stream::MediaTrackKey key_in, Settings settings_in,
               EncoderBin built, shared_lib::gst::pipeline::GstreamerPipeline pipeline)
      : key(std::move(key_in)),
        settings(std::move(settings_in)),
        bin(std::move(built.bin)),
        tee_(std::move(built.tee)),
        encoder(std::move(built.encoder)),
        pipeline_(std::move(pipeline)) {}

  GstElement* tee() const override { return tee_.get(); }
  platform::runtime::Mutex<std::map<std::string, shared_lib::gst::PadRef>>& src_pads() override {
    return pads;
  }
  const shared_lib::gst::pipeline::GstreamerPipeline& pipeline() const override {
    return pipeline_;
  }

  const shared_lib::media_stream::MediaTrackKey key;
  const Settings settings;
  const shared_lib::gst::BinRef bin;

 private:
  shared_lib::gst::ElementRef tee_;

 public:
  // The end of stream that finishes a recording is sent into it.
  const shared_lib::gst::ElementRef encoder;
  // The tee pads requested by the outputs, by output id.
  platform::runtime::Mutex<std::map<std::string, shared_lib::gst::PadRef>> pads;

 private:
  shared_lib::gst::pipeline::GstreamerPipeline pipeline_;
};

}  // namespace recorder::inputs
