#include "shared_lib/media_types/media_types.hpp"

#include "platform/json/describe.hpp"
#include "shared_lib/media_types/device.hpp"

namespace shared_lib::media_types {
namespace {

template <class E>
std::string_view json_of(E v) {
  const auto* e = platform::json::enum_entry(v);
  return e ? e->json : std::string_view{};
}

template <class E>
void write_name(utils::debug::Formatter& f, E v) {
  const auto* e = platform::json::enum_entry(v);
  f.write(e ? e->name : std::string_view("?"));
}

}  // namespace

std::string_view json_name(AudioCodec v) { return json_of(v); }
std::string_view json_name(VideoCodec v) { return json_of(v); }
std::string_view json_name(SampleFormat v) { return json_of(v); }
std::string_view json_name(AudioLayout v) { return json_of(v); }
std::string_view json_name(PixelFormat v) { return json_of(v); }
std::string_view json_name(DeviceType v) { return json_of(v); }
std::string_view json_name(DeviceApi v) { return json_of(v); }

void debug_fmt(utils::debug::Formatter& f, AudioCodec v) { write_name(f, v); }
void debug_fmt(utils::debug::Formatter& f, VideoCodec v) { write_name(f, v); }
void debug_fmt(utils::debug::Formatter& f, SampleFormat v) { write_name(f, v); }
void debug_fmt(utils::debug::Formatter& f, AudioLayout v) { write_name(f, v); }
void debug_fmt(utils::debug::Formatter& f, PixelFormat v) { write_name(f, v); }
void debug_fmt(utils::debug::Formatter& f, DeviceType v) { write_name(f, v); }
void debug_fmt(utils::debug::Formatter& f, DeviceApi v) { write_name(f, v); }

void debug_fmt(utils::debug::Formatter& f, const AudioSettings& v) {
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

void debug_fmt(utils::debug::Formatter& f, const VideoSettings& v) {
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

void debug_fmt(utils::debug::Formatter& f, const AudioConstraints& v) {
  f.debug_struct("AudioConstraints")
      .field("sample_rate", v.sample_rate)
      .field("channels", v.channels)
      .finish();
}

void debug_fmt(utils::debug::Formatter& f, const VideoConstraints& v) {
  f.debug_struct("VideoConstraints")
      .field("width", v.width)
      .field("height", v.height)
      .field("framerate", v.framerate)
      .finish();
}

}  // namespace shared_lib::media_types
