/*
 * Builds the chain that takes the programme picture from an inter channel, adapts its rate and
 * size, encodes it to H.264 and hands it to a tee for the outputs. The encoder is picked from
 * those the system reports, and make_encoder gives each kind its own factory and settings behind a
 * common shape, so the rest of the chain is the same for all of them. As with audio, elements are
 * made first, then added to the bin and the pipeline, then linked. An error at any step is
 * returned at once.
 */
#include "recorder/inputs/video.hpp"

#include "../gst_build.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/gst/video/settings.hpp"

namespace recorder::inputs::video {

using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::gst::ElementRef;
using shared_lib::gst::EncoderKind;

namespace {

constexpr std::string_view kTarget = "recorder::recorder::inputs::video";

// What make_encoder hands back: two elements that build_encoder_bin places next to each other in
// the chain, `before` first.
struct Encoder {
  ElementRef encoder;
  ElementRef before;  // the element between the scaler and the encoder
};

// AMD's encoder takes B-frames only where its element class has the property.
bool amd_supports_b_frames() {
  GstElementFactory* factory = gst_element_factory_find("amfh264enc");
  if (!factory) return false;
  GType type = gst_element_factory_get_element_type(factory);
  bool supported = false;
  // Without a usable type the answer stays false, and the encoder is then built without B-frames.
  if (type != G_TYPE_INVALID && g_type_is_a(type, GST_TYPE_ELEMENT)) {
    // Referencing the class runs its initialiser, which installs the properties, so they can be
    // looked up without creating an encoder. The reference is given back right after.
    gpointer klass = g_type_class_ref(type);
    supported = g_object_class_find_property(G_OBJECT_CLASS(klass), "b-frames") != nullptr;
    g_type_class_unref(klass);
  }
  gst_object_unref(factory);
  return supported;
}

// Works in two passes over `kind`: the first picks the factory, name and log text, the second sets
// properties on the finished element. Property names and types differ between the encoders, so a
// new kind needs a case in both. The common aim is constant bitrate and a keyframe at least every
// 60 frames, which is 2 s at 30 fps.
Result<Encoder> make_encoder(EncoderKind kind, guint bitrate) {
  using detail::make_element;
  using detail::set_from_text;
  auto& lg = platform::log::get(kTarget);
  std::string_view factory;
  std::string_view name;
  bool download = false;
  const char* info = "";
  switch (kind) {
    case EncoderKind::Nvidia:
      factory = "nvh264enc", name = "video_encoder-nv";
      info = "Using Nvidia hardware encoder for recording";
      break;
    case EncoderKind::AMD:
      factory = "amfh264enc", name = "video_encoder-amd", download = true;
      info = "Using AMD hardware encoder for recording";
      break;
    case EncoderKind::Quicksync:
      factory = "qsvh264enc", name = "video_encoder-intel";
      info = "Using Intel hardware encoder for recording";
      break;
    case EncoderKind::AppleMedia:
      factory = "vtenc_h264_hw", name = "video_encoder-apple";
      info = "Using Apple hardware encoder for recording";
      break;
    case EncoderKind::Software:
      lg.warn("No hardware encoders found on this system. Falling back to software encoder.");
      factory = "x264enc", name = "video_encoder-software", download = true;
      info = "Using software encoder for recording";
      break;
  }
  bool b_frames = true;
  // The assignment sits behind the kind check, so the class lookup runs for AMD only; b_frames
  // stays true for the others, which do not read it.
  if (kind == EncoderKind::AMD && !(b_frames = amd_supports_b_frames())) {
    lg.warn("AMD hardware encoder does not support b-frames");
  }
  auto encoder = make_element(factory, name);
  if (!encoder) return std::move(encoder).error();
  GstElement* e = encoder->get();
  switch (kind) {
    case EncoderKind::Nvidia:
      set_from_text(e, "preset", "12");
      g_object_set(e, "bitrate", bitrate, nullptr);
      set_from_text(e, "rc-mode", "cbr");
      set_from_text(e, "gop-size", "60");
      // g_object_set reads its arguments by the property's own type, so the casts matter: the
      // count is unsigned here and for Quick Sync, but signed for AMD. Values given as text avoid
      // the question.
      g_object_set(e, "bframes", guint(2), "strict-gop", TRUE, nullptr);
      break;
    case EncoderKind::AMD:
      set_from_text(e, "preset", "balanced");
      g_object_set(e, "bitrate", bitrate, nullptr);
      set_from_text(e, "rate-control", "cbr");
      set_from_text(e, "gop-size", "60");
      // Setting a property the class lacks only raises a GLib warning, hence the check beforehand.
      if (b_frames) g_object_set(e, "b-frames", gint(2), nullptr);
      break;
    case EncoderKind::Quicksync:
      g_object_set(e, "bitrate", bitrate, nullptr);
      set_from_text(e, "rate-control", "cbr");
      set_from_text(e, "gop-size", "60");
      g_object_set(e, "b-frames", guint(2), nullptr);
      break;
    case EncoderKind::AppleMedia:
      // No frame reordering means no B-frames, unlike the two that Nvidia and Quick Sync are
      // given.
      g_object_set(e, "allow-frame-reordering", FALSE, "bitrate", bitrate, nullptr);
      set_from_text(e, "rate-control", "cbr");
      g_object_set(e, "max-keyframe-interval", gint(60), nullptr);
      break;
    case EncoderKind::Software:
      // The Part's settings hold frames about two seconds here; these keep up in real time.
      set_from_text(e, "pass", "cbr");
      g_object_set(e, "bitrate", bitrate, "key-int-max", guint(60), nullptr);
      set_from_text(e, "speed-preset", "veryfast");
      set_from_text(e, "tune", "zerolatency");
      // Keyframes only every key-int-max frames: x264 otherwise cuts to a new (I) frame at
      // every change it takes for a scene cut, and the file muxer starts a fragment at every
      // keyframe, down to one per frame. A fixed group also suits RTMP servers.
      g_object_set(e, "option-string", "scenecut=0", nullptr);
      break;
  }
  // The download step turns the scaled picture into the encoder's system-memory input.
  auto before = download ? make_element("videoconvert", "video_encoder_download")
                         : make_element("identity");
  // identity passes buffers through untouched; it fills the place so that the chain has the same
  // length with or without a download step.
  if (!before) return std::move(before).error();
  // Logged only once both elements exist, so the line never names an encoder that could not be
  // created.
  lg.info("{}", info);
  return Encoder{std::move(*encoder), std::move(*before)};
}

}  // namespace

// Takes the first kind in the set's sort order, so the order of EncoderKind's values is the order
// of preference: reordering them changes which encoder a machine with several ends up using.
Result<EncoderKind> choose_encoder(const std::set<EncoderKind>& encoders) {
  if (encoders.empty()) {
    return ApplicationError::recorder(
        ErrorCode::Error,
        "No encoders found on this system. Please install the latest drivers for your GPU.");
  }
  return *encoders.begin();
}

Result<EncoderBin> build_encoder_bin(const shared_lib::media_types::VideoSettings& settings,
                                     const shared_lib::gst::pipeline::GstreamerPipeline& pipeline) {
  using detail::make_element;
  auto bin = detail::make_bin("Video encoder bin");

  auto source = make_element("intersrc");
  if (!source) return std::move(source).error();
  // The channel is the fixed static track's, so unlike the audio builder this one takes no channel
  // name.
  const std::string channel = shared_lib::media_stream::static_track_key().to_channel_name();
  g_object_set(source->get(), "producer-name", channel.c_str(), "name", "video_encoder_input",
               nullptr);
  auto rate = make_element("videorate");
  if (!rate) return std::move(rate).error();
  auto scale = make_element("videoscale", "video_encoder_convert");
  if (!scale) return std::move(scale).error();

  auto sets = shared_lib::gst::system_encoders();
  // Two cases look alike but differ: when the system query gives no result, Software is assumed
  // and the build goes on; when it gives a result with an empty set, choose_encoder returns its
  // error and no bin is built.
  auto kind = choose_encoder(sets ? sets->encoders : std::set<EncoderKind>{EncoderKind::Software});
  if (!kind) return std::move(kind).error();
  auto encoder = make_encoder(*kind, guint(settings.bitrate));
  if (!encoder) return std::move(encoder).error();

  auto parser = make_element("h264parse", "h264_parser");
  if (!parser) return std::move(parser).error();
  // The parser repeats the SPS and PPS within the stream, at intervals of a second or more, rather
  // than relying on the ones sent at the start.
  g_object_set(parser->get(), "update-timecode", TRUE, "config-interval", gint(1), nullptr);
  auto capsfilter = make_element("capsfilter", "video_encoder_caps");
  if (!capsfilter) return std::move(capsfilter).error();
  // No rate or size is set on videorate and videoscale themselves; what they have to deliver
  // reaches them only by caps negotiation from this filter back through the encoder.
  GstCaps* caps = shared_lib::gst::video::settings::h264_caps(settings);
  g_object_set(capsfilter->get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  auto tee = make_element("tee", "video_encoder_tee");
  if (!tee) return std::move(tee).error();
  g_object_set(tee->get(), "allow-not-linked", TRUE, nullptr);

  // These are borrowed pointers: the local references keep the elements alive until the bin holds
  // its own. The order is the link order, with scaling ahead of `before` so that a conversion
  // works on the scaled picture.
  const std::vector<GstElement*> chain = {source->get(),         rate->get(),
                                          scale->get(),          encoder->before.get(),
                                          encoder->encoder.get(), parser->get(),
                                          capsfilter->get(),     tee->get()};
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
  return EncoderBin{std::move(bin), std::move(*tee), std::move(encoder->encoder)};
}

}  // namespace recorder::inputs::video
