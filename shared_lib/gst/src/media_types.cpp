#include "shared_lib/gst/media_types.hpp"

#include <array>
#include <utility>

namespace shared_lib::gst::media_types {

namespace {

constexpr std::array<std::string_view, 26> kAudioCodecNames{
    "Raw",  "Opus",  "Ac3",  "Alaw",      "Mpeg",  "Flac",  "Vorbis", "Wma", "ADPCM",
    "Cinepak", "Dv", "DTS",  "GSM",       "Mulay", "Mace",  "QDMv2",  "RealAudio",
    "Speex", "PARIS", "Svx", "NIST",      "VOC",   "IRCAM", "W64",    "Any", "Unknown"};

constexpr std::array<std::string_view, 26> kAudioCapsNames{
    "audio/x-raw",   "audio/x-opus",  "audio/x-ac3",   "audio/x-alaw",  "audio/mpeg",
    "audio/x-flac",  "audio/x-vorbis", "audio/x-wma",  "audio/x-adpcm", "audio/x-cinepak",
    "audio/x-dv",    "audio/x-dts",   "audio/x-gsm",   "audio/x-mulaw", "audio/x-mace",
    "audio/x-qdm2",  "audio/x-pn-realaudio", "audio/x-speex", "audio/x-paris", "audio/x-svx",
    "audio/x-nist",  "audio/x-voc",   "audio/x-ircam", "audio/x-w64",   "audio/*",
    "audio/unknown"};

constexpr std::array<std::string_view, 30> kVideoCodecNames{
    "Raw",      "H264",           "H265",           "Vp8",       "Vp9",       "Mpeg",
    "Flv",      "Wmv",            "Xvid",           "Divx",      "H263",      "RealVideo",
    "Dv",       "HuffYUV",        "Indeo",          "IntelH263", "Ivx",       "MicrosoftMpeg4",
    "MicrosoftVideo", "Rle",      "Sorensen",       "Tarkin",    "Theora",    "GifImage",
    "JpegVideo", "JpegImage",     "TiffImage",      "PngImage",  "Any",       "Unknown"};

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

template <class Enum, class Names>
std::string_view lookup(const Names& names, Enum v) {
  auto index = static_cast<std::size_t>(v);
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

}  // namespace

std::string_view name(AudioCodec v) { return lookup(kAudioCodecNames, v); }
std::string_view name(VideoCodec v) { return lookup(kVideoCodecNames, v); }
std::string_view name(SampleFormat v) {
  constexpr std::array<std::string_view, 6> names{"S16LE", "S16BE", "S24LE",
                                                  "F32LE", "F32BE", "Unknown"};
  return lookup(names, v);
}
std::string_view name(PixelFormat v) {
  constexpr std::array<std::string_view, 3> names{"Rgba", "Bgra", "Unknown"};
  return lookup(names, v);
}
std::string_view name(AudioLayout v) {
  constexpr std::array<std::string_view, 3> names{"Interleaved", "NonInterleaved", "Unknown"};
  return lookup(names, v);
}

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

GstCaps* AudioSettings::to_caps() const {
  std::string format(format_text(this->format));
  std::string layout_name(layout_text(layout));
  // By quark: "audio/*" is not a name that gst_structure_new would accept.
  GstStructure* structure =
      gst_structure_new_id_empty(g_quark_from_string(std::string(caps_name(mimetype)).c_str()));
  gst_structure_set(structure, "format", G_TYPE_STRING, format.c_str(), "rate", G_TYPE_INT,
                    gint(sample_rate), "channels", G_TYPE_INT, gint(channels), "layout",
                    G_TYPE_STRING, layout_name.c_str(), nullptr);
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, structure);
  return caps;
}

GstCaps* AudioSettings::to_aac_caps() const {
  return gst_caps_new_simple("audio/mpeg", "rate", G_TYPE_INT, gint(sample_rate), "channels",
                             G_TYPE_INT, gint(channels), "mpegversion", G_TYPE_INT, 4,
                             "stream-format", G_TYPE_STRING, "raw", "level", G_TYPE_STRING, "2",
                             "base-profile", G_TYPE_STRING, "lc", "profile", G_TYPE_STRING, "lc",
                             "framed", G_TYPE_BOOLEAN, TRUE, nullptr);
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, AudioCodec v) { f.write(name(v)); }
void debug_fmt(::shared_lib::utils::debug::Formatter& f, VideoCodec v) { f.write(name(v)); }
void debug_fmt(::shared_lib::utils::debug::Formatter& f, SampleFormat v) { f.write(name(v)); }
void debug_fmt(::shared_lib::utils::debug::Formatter& f, PixelFormat v) { f.write(name(v)); }
void debug_fmt(::shared_lib::utils::debug::Formatter& f, AudioLayout v) { f.write(name(v)); }

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const AudioSettings& v) {
  f.debug_struct("AudioSettings")
      .field("mimetype", v.mimetype)
      .field("sample_rate", v.sample_rate)
      .field("channels", v.channels)
      .field("bitrate", v.bitrate)
      .field("layout", v.layout)
      .field("format", v.format)
      .field("stream_id", v.stream_id)
      .finish();
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const VideoSettings& v) {
  f.debug_struct("VideoSettings")
      .field("mimetype", v.mimetype)
      .field("width", v.width)
      .field("height", v.height)
      .field("framerate", v.framerate)
      .field("bitrate", v.bitrate)
      .field("format", v.format)
      .field("stream_id", v.stream_id)
      .finish();
}

}  // namespace shared_lib::gst::media_types
