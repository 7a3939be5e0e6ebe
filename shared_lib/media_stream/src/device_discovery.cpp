#include "shared_lib/media_stream/device_discovery.hpp"

#include <algorithm>
#include <numeric>
#include <regex>
#include <utility>

#include "platform/log/log.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/media_types.hpp"

namespace shared_lib::media_stream::devices {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::AudioDeviceCap;
using media_types::DeviceApi;
using media_types::DeviceType;
using media_types::MediaDevice;
using media_types::SerializableFraction;
using media_types::VideoCodec;
using media_types::VideoDeviceCap;

namespace {

auto& log() { return platform::log::get(kLogTarget); }

std::string_view diagnostic_name(DeviceType type) {
  switch (type) {
    case DeviceType::AudioSource: return "AudioSource";
    case DeviceType::VideoSource: return "VideoSource";
    case DeviceType::AudioSink: return "AudioSink";
    case DeviceType::VideoSink: return "VideoSink";
    case DeviceType::DisplaySource: return "DisplaySource";
    case DeviceType::Unknown: break;
  }
  return "Unknown";
}

// Owns a g_free'd text.
std::string take_text(gchar* text) {
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

// A text property of the device's property structure; missing, mistyped or null: none.
std::optional<std::string> text_property(const GstStructure* props, const char* name) {
  if (!props) return std::nullopt;
  const gchar* v = gst_structure_get_string(props, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Keeps the first of equal entries, in order.
template <class T>
void add_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

media_types::IntRange int_range(const GstStructure* s, const char* field) {
  const GValue* v = gst_structure_get_value(s, field);
  if (v && GST_VALUE_HOLDS_INT_RANGE(v))
    return {gst_value_get_int_range_min(v), gst_value_get_int_range_max(v)};
  if (v && G_VALUE_HOLDS_INT(v)) return {g_value_get_int(v), g_value_get_int(v)};
  return {0, 0};
}

std::vector<std::string> audio_formats(const GstStructure* s) {
  std::vector<std::string> out;
  const GValue* v = gst_structure_get_value(s, "format");
  if (!v) return out;
  if (G_VALUE_HOLDS_STRING(v)) {
    if (const gchar* t = g_value_get_string(v)) out.emplace_back(t);
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue* e = gst_value_list_get_value(v, i);
      if (G_VALUE_HOLDS_STRING(e) && g_value_get_string(e)) out.emplace_back(g_value_get_string(e));
    }
  }
  return out;
}

std::vector<std::optional<std::string>> video_formats(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "format");
  if (v && G_VALUE_HOLDS_STRING(v) && g_value_get_string(v)) return {std::string(g_value_get_string(v))};
  if (v && GST_VALUE_HOLDS_LIST(v)) {
    std::vector<std::optional<std::string>> out;
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue* e = gst_value_list_get_value(v, i);
      if (G_VALUE_HOLDS_STRING(e) && g_value_get_string(e))
        out.emplace_back(std::string(g_value_get_string(e)));
      else
        out.emplace_back(std::nullopt);
    }
    return out;
  }
  return {std::nullopt};
}

SerializableFraction reduced(int n, int d) {
  if (d == 0 || n == 0) return {0, 1};
  std::int64_t num = n, den = d;
  if (den < 0) {
    num = -num;
    den = -den;
  }
  const std::int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // -2^31 / -1 would not fit: saturate.
  num = std::clamp<std::int64_t>(num, INT32_MIN, INT32_MAX);
  den = std::clamp<std::int64_t>(den, 1, INT32_MAX);
  return {static_cast<std::int32_t>(num), static_cast<std::int32_t>(den)};
}

std::vector<SerializableFraction> framerates(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "framerate");
  if (v && GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
    const GValue* max = gst_value_get_fraction_range_max(v);
    return {reduced(gst_value_get_fraction_numerator(max), gst_value_get_fraction_denominator(max))};
  }
  if (v && GST_VALUE_HOLDS_FRACTION(v))
    return {reduced(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v))};
  if (v && GST_VALUE_HOLDS_LIST(v)) {
    std::vector<SerializableFraction> out;
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue* e = gst_value_list_get_value(v, i);
      if (GST_VALUE_HOLDS_FRACTION(e))
        add_unique(out, reduced(gst_value_get_fraction_numerator(e),
                                gst_value_get_fraction_denominator(e)));
    }
    if (!out.empty()) return out;
  }
  return {{0, 1}};
}

int single_int(const GstStructure* s, const char* field) {
  int v = -1;
  const GValue* value = gst_structure_get_value(s, field);
  if (value && G_VALUE_HOLDS_INT(value)) v = g_value_get_int(value);
  return v;
}

struct Props {
  GstStructure* s = nullptr;
  ~Props() {
    if (s) gst_structure_free(s);
  }
};

DeviceApi api_of(const GstStructure* props) {
  auto text = text_property(props, "device.api");
  return text ? device_api(*text) : DeviceApi::Unknown;
}

// The PulseAudio device's name, what `pulsesrc device=` takes.
std::optional<std::string> internal_name(GstDevice* device) {
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name");
  if (!property || property->value_type != G_TYPE_STRING) return std::nullopt;
  gchar* value = nullptr;
  g_object_get(device, "internal-name", &value, nullptr);
  if (!value) return std::nullopt;
  return take_text(value);
}

Result<MediaDevice> video_record(GstDevice* device, std::string name, DeviceType type,
                                 const GstStructure* props) {
  const DeviceApi api = props ? api_of(props) : DeviceApi::Unknown;
  auto path = text_property(props, "device.path");
  if (!path && api == DeviceApi::Avf) path = text_property(props, "avf.unique_id");
  media_types::VideoDevice record;
  record.caps = caps_to_media_types(gst_device_get_caps(device));
  record.dedupe_id = path ? *path : device_id_patterns(name, api);
  record.id = path.value_or("");
  record.name = std::move(name);
  record.path = std::move(path);
  record.device = media_types::DeviceHandle::adopt(device);
  record.device_class = type;
  record.api = api;
  return MediaDevice{std::move(record)};
}

Result<MediaDevice> audio_record(GstDevice* device, std::string name, DeviceType type,
                                 const GstStructure* props) {
  DeviceApi api = DeviceApi::Unknown;
  std::string id = name;
  bool is_loopback = false;
  if (props) {
    api = api_of(props);
    std::optional<std::string> found;
    for (const char* key : {"device.guid", "device.strid", "device.id", "device.clsid"}) {
      if ((found = text_property(props, key))) break;
    }
    if (!found) found = internal_name(device);
    if (!found) {
      log().error("Failed to set id to device {}", gst::object_name(device));
      gst_object_unref(device);
      return ApplicationError::device(ErrorCode::NotFound, "Failed to get device id", name);
    }
    id = std::move(*found);
    if (type == DeviceType::AudioSource) {
      if (api == DeviceApi::Wasapi2) {
        gboolean loopback = FALSE;
        is_loopback = gst_structure_get_boolean(props, "wasapi2.device.loopback", &loopback) &&
                      loopback;
      } else {
        is_loopback = text_property(props, "device.class") == std::optional<std::string>("monitor");
      }
    }
  }

  std::vector<AudioDeviceCap> caps;
  if (GstCaps* gcaps = gst_device_get_caps(device)) {
    for (guint i = 0; i < gst_caps_get_size(gcaps); ++i) {
      const GstStructure* s = gst_caps_get_structure(gcaps, i);
      const char* media = gst_structure_get_name(s);
      auto codec = gst::media_types::mimetype_from_str(media);
      if (!codec) log().warn("Found unknown media type: {}", media);
      const auto channels = int_range(s, "channels");
      const auto rate = int_range(s, "rate");
      for (auto& format : audio_formats(s)) {
        add_unique(caps, AudioDeviceCap{codec.value_or(media_types::AudioCodec::Unknown), channels,
                                        rate, std::move(format)});
      }
    }
    gst_caps_unref(gcaps);
  }
  if (caps.empty()) {
    gst_object_unref(device);
    return ApplicationError::device(ErrorCode::NotFound, "Failed to get audio caps", name);
  }
  media_types::AudioDevice record;
  record.dedupe_id = device_id_patterns(id, api);
  record.id = std::move(id);
  record.name = std::move(name);
  record.caps = std::move(caps);
  record.device = media_types::DeviceHandle::adopt(device);
  record.is_loopback = is_loopback;
  record.device_class = type;
  record.api = api;
  return MediaDevice{std::move(record)};
}

}  // namespace

std::optional<DeviceType> device_class_from_str(std::string_view text) {
  if (text == "Audio/Source") return DeviceType::AudioSource;
  if (text == "Video/Source" || text == "Source/Video") return DeviceType::VideoSource;
  if (text == "Audio/Sink") return DeviceType::AudioSink;
  if (text == "Video/Sink") return DeviceType::VideoSink;
  if (text == "Source/Monitor") return DeviceType::DisplaySource;
  return std::nullopt;
}

DeviceApi device_api(std::string_view text) {
  if (text == "directsound") return DeviceApi::DirectSound;
  if (text == "wasapi") return DeviceApi::Wasapi;
  if (text == "wasapi2") return DeviceApi::Wasapi2;
  if (text == "d3d11") return DeviceApi::D3D11;
  if (text == "d3d12") return DeviceApi::D3D12;
  if (text == "mediafoundation") return DeviceApi::MediaFoundation;
  if (text == "avf") return DeviceApi::Avf;
  if (text == "osxaudio") return DeviceApi::OSXAudio;
  if (text == "asio") return DeviceApi::ASIO;
  // Linux's own APIs have no name in the shared vocabulary: expected, not an error.
  if (text == "alsa" || text == "bluez" || text == "v4l2" || text == "libcamera") {
    log().debug("Unknown Device API: {}", text);
  } else {
    log().error("Unknown Device API: {}", text);
  }
  return DeviceApi::Unknown;
}

std::string device_id_patterns(std::string_view text, DeviceApi api) {
  const char* pattern = nullptr;
  switch (api) {
    case DeviceApi::DirectSound: pattern = R"(\{([a-f0-9-]+)\})"; break;
    case DeviceApi::Wasapi: pattern = R"(\}\.\{([a-f0-9-]+)\})"; break;
    case DeviceApi::Wasapi2: pattern = R"(\}\.\{([a-f0-9-]+)\}#\{)"; break;
    default: return std::string(text);
  }
  const std::regex re(pattern);
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(text.begin(), text.end(), m, re)) return m[1].str();
  return std::string(text);
}

std::vector<VideoDeviceCap> caps_to_media_types(GstCaps* caps) {
  std::vector<VideoDeviceCap> out;
  if (!caps) {
    log().warn("No caps");
    return out;
  }
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    const char* media = gst_structure_get_name(s);
    auto codec = gst::media_types::video_codec_from_caps_name(media);
    if (!codec) log().warn("Found unknown media type: {}", media);
    const int width = single_int(s, "width");
    const int height = single_int(s, "height");
    const auto rates = framerates(s);
    for (const auto& format : video_formats(s)) {
      for (const auto& rate : rates) {
        add_unique(out, VideoDeviceCap{codec.value_or(VideoCodec::Unknown), format, width, height,
                                       rate});
      }
    }
  }
  gst_caps_unref(caps);
  return out;
}

Result<MediaDevice> media_device_from_gst(GstDevice* device) {
  std::string name = take_text(gst_device_get_display_name(device));
  const std::string class_text = take_text(gst_device_get_device_class(device));
  const bool video = class_text.find("Video") != std::string::npos ||
                     class_text.find("Monitor") != std::string::npos;
  if (!video && class_text.find("Audio") == std::string::npos) {
    gst_object_unref(device);
    return ApplicationError::device(ErrorCode::NotFound, "Failed to get device class", class_text);
  }
  auto parsed = device_class_from_str(class_text);
  if (!parsed) {
    if (video) {
      log().error("Unknown class: {}", diagnostic_name(DeviceType::Unknown));
    } else {
      log().error("Device: {} found unknown class: {}", name, diagnostic_name(DeviceType::Unknown));
    }
  }
  const DeviceType type = parsed.value_or(DeviceType::Unknown);
  Props props{gst_device_get_properties(device)};
  if (video) return video_record(device, std::move(name), type, props.s);
  return audio_record(device, std::move(name), type, props.s);
}

}  // namespace shared_lib::media_stream::devices
