#include "shared_lib/gst/media_types.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace shared_lib::gst::media_types {

namespace {

constexpr std::array<std::string_view, 26> kAudioCapsNames{
    "audio/x-raw",   "audio/x-opus",  "audio/x-ac3",   "audio/x-alaw",  "audio/mpeg",
    "audio/x-flac",  "audio/x-vorbis", "audio/x-wma",  "audio/x-adpcm", "audio/x-cinepak",
    "audio/x-dv",    "audio/x-dts",   "audio/x-gsm",   "audio/x-mulaw", "audio/x-mace",
    "audio/x-qdm2",  "audio/x-pn-realaudio", "audio/x-speex", "audio/x-paris", "audio/x-svx",
    "audio/x-nist",  "audio/x-voc",   "audio/x-ircam", "audio/x-w64",   "audio/*",
    "audio/unknown"};

// Caps names by codec value; Unknown has none. VP9 and Sorensen use GStreamer's own names.
constexpr std::array<std::string_view, 29> kVideoCapsNames{
    "video/x-raw",        "video/x-h264",        "video/x-h265",   "video/x-vp8",
    "video/x-vp9",        "video/mpeg",          "video/x-flv",    "video/x-wmv",
    "video/x-xvid",       "video/x-divx",        "video/x-h263",   "video/x-pn-realvideo",
    "video/x-dv",         "video/x-huffyuv",     "video/x-indeo",  "video/x-intel-h263",
    "video/x-3ivx",       "video/x-msmpeg",      "video/x-msvideocodec", "video/x-rle",
    "video/x-svq",        "video/x-tarkin",      "video/x-theora", "image/gif",
    "video/x-jpeg",       "image/jpeg",          "image/tiff",     "image/png",
    "video/*"};

// The tables follow the shared enumerations position by position.
static_assert(kAudioCapsNames.size() == std::size_t(AudioCodec::Unknown) + 1);
static_assert(kVideoCapsNames.size() == std::size_t(VideoCodec::Unknown));

template <class Enum, class Names>
std::string_view lookup(const Names& names, Enum v) {
  auto index = static_cast<std::size_t>(v);
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

}  // namespace

std::string_view caps_name(AudioCodec codec) { return lookup(kAudioCapsNames, codec); }

std::optional<AudioCodec> mimetype_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kAudioCapsNames.size(); ++i) {
    if (kAudioCapsNames[i] == text) return static_cast<AudioCodec>(i);
  }
  return std::nullopt;
}

std::string_view format_text(SampleFormat format) {
  constexpr std::array<std::string_view, 6> texts{"S16LE", "S16BE", "S24LE",
                                                  "F32LE", "F32BE", "UNKNOWN"};
  return lookup(texts, format);
}

std::string_view layout_text(AudioLayout layout) {
  constexpr std::array<std::string_view, 3> texts{"interleaved", "non-interleaved", "unknown"};
  return lookup(texts, layout);
}

std::optional<VideoCodec> video_codec_from_caps_name(std::string_view text) {
  for (std::size_t i = 0; i < kVideoCapsNames.size(); ++i) {
    if (kVideoCapsNames[i] == text) return static_cast<VideoCodec>(i);
  }
  return std::nullopt;
}

GstCaps* to_caps(const AudioSettings& settings) {
  std::string format(format_text(settings.format));
  std::string layout_name(layout_text(settings.layout));
  // By quark: "audio/*" is not a name that gst_structure_new would accept.
  std::string name(caps_name(settings.mimetype));
  GstStructure* structure = gst_structure_new_id_empty(g_quark_from_string(name.c_str()));
  gst_structure_set(structure, "format", G_TYPE_STRING, format.c_str(), "rate", G_TYPE_INT,
                    gint(settings.sample_rate), "channels", G_TYPE_INT, gint(settings.channels),
                    "layout", G_TYPE_STRING, layout_name.c_str(), nullptr);
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, structure);
  return caps;
}

GstCaps* to_aac_caps(const AudioSettings& settings) {
  return gst_caps_new_simple("audio/mpeg", "rate", G_TYPE_INT, gint(settings.sample_rate),
                             "channels", G_TYPE_INT, gint(settings.channels), "mpegversion",
                             G_TYPE_INT, 4, "stream-format", G_TYPE_STRING, "raw", "level",
                             G_TYPE_STRING, "2", "base-profile", G_TYPE_STRING, "lc", "profile",
                             G_TYPE_STRING, "lc", "framed", G_TYPE_BOOLEAN, TRUE, nullptr);
}

}  // namespace shared_lib::gst::media_types
