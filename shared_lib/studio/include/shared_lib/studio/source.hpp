// The sources of the studio document: the 13 source kinds with their records, their audio and
// video settings, and the operations every kind answers (size, key, name, stream id, ...).
// Plain values; no thread affinity. Logs under `shared_lib::studio::source`.
#pragma once

#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graphics.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace shared_lib::studio::source {

using errors::GraphError;

// ---- Shared parts ------------------------------------------------------------------------

enum class LayoutName : std::uint8_t {
  Solo,
  SoloMargin,
  Group,
  Cropped,
  Cinema,
  NewsLeft,
  NewsRight,
  ScreenLeft,
  ScreenRight,
  SpotlightLeft,
  SpotlightRight,
  PipTop,
  PipBottom,
};
inline constexpr std::array<std::string_view, 13> kLayoutNames = {
    "solo",       "soloMargin",    "group",          "cropped", "cinema",
    "newsLeft",   "newsRight",     "screenLeft",     "screenRight",
    "spotlightLeft", "spotlightRight", "pipTop",     "pipBottom"};
// The text form ("solo", "pipTop", ...), used as node names and in JSON.
constexpr std::string_view layout_name_str(LayoutName name) {
  return kLayoutNames[static_cast<std::size_t>(name)];
}
std::optional<LayoutName> layout_name_from_str(std::string_view text);

enum class AudioMixerId : std::uint8_t { Vod, Streaming, Twitch, Monitor };
using AudioMixers = std::set<AudioMixerId>;

struct AudioSourceData {
  std::string device_name;
  std::uint32_t sample_rate = 48000;  // Hz
  std::uint32_t channels = 2;
  double volume = 1.0;  // 1.0 = unity gain
  bool mute = false;
  std::optional<std::string> muted_by_client_id;
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
  AudioMixers mixers{AudioMixerId::Vod};

  // The defaults for a device: 48 kHz stereo, unity gain, unmuted, processing off, mix {Vod}.
  static AudioSourceData make(std::string device_name);
  bool operator==(const AudioSourceData&) const = default;
};

// The default mixer set {Vod}.
inline AudioMixers default_mixer_set() { return {AudioMixerId::Vod}; }

struct VideoSourceData {
  std::string device_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double framerate = 0;  // frames per second
  bool mute = false;     // the video is switched off
  std::optional<std::string> muted_by_client_id;
  bool operator==(const VideoSourceData&) const = default;
};

enum class Backdrop : std::uint8_t { GreenScreen, BlueScreen };

namespace virtual_background {
struct Blur {
  bool operator==(const Blur&) const = default;
};
struct Image {
  std::string path;
  std::optional<Backdrop> backdrop;
  std::optional<std::uint32_t> sensitivity;
  bool operator==(const Image&) const = default;
};
}  // namespace virtual_background
using VirtualBackgroundData = std::variant<virtual_background::Blur, virtual_background::Image>;

enum class SourceError : std::uint8_t { DeviceRemovedError };

enum class FontWeight : std::uint8_t {
  Thin,
  ExtraLight,
  Light,
  Normal,
  Medium,
  SemiBold,
  Bold,
  ExtraBold,
  Black
};
enum class FontStyle : std::uint8_t { Normal, Italic, Oblique };
enum class FontStretch : std::uint8_t {
  UltraCondensed,
  ExtraCondensed,
  Condensed,
  SemiCondensed,
  Normal,
  SemiExpanded,
  Expanded,
  ExtraExpanded,
  UltraExpanded
};

struct FontQuery {
  std::string family_name = "Inter";
  FontWeight weight = FontWeight::Normal;
  FontStyle style = FontStyle::Normal;
  FontStretch stretch = FontStretch::Normal;
  // "Inter", normal weight, style and stretch.
  static FontQuery make_default() { return FontQuery{}; }
  bool operator==(const FontQuery&) const = default;
};

enum class BannerType : std::uint8_t { Banner, Ticker };
enum class PlaybackState : std::uint8_t { Playing, Stopped, Paused };
enum class ShapeType : std::uint8_t { Rectangle, Circle };

namespace capture_type {
struct App {
  bool operator==(const App&) const = default;
};
struct Display {
  bool operator==(const Display&) const = default;
};
struct Window {
  bool operator==(const Window&) const = default;
};
struct Unknown {
  std::string value;
  bool operator==(const Unknown&) const = default;
};
}  // namespace capture_type
using CaptureType =
    std::variant<capture_type::App, capture_type::Display, capture_type::Window,
                 capture_type::Unknown>;

// ---- Comments ----------------------------------------------------------------------------

struct CommentAuthor {
  std::string id;
  std::string name;
  std::optional<std::string> picture;
  bool operator==(const CommentAuthor&) const = default;
};

enum class BadgeSide : std::uint8_t { Left, Right };

struct CommentBadge {
  std::string url;
  std::string alt;
  BadgeSide side = BadgeSide::Left;
  bool operator==(const CommentBadge&) const = default;
};

enum class CommentType : std::uint8_t {
  MemberMilestone,
  MembershipGift,
  NewMember,
  SuperChat,
  SuperSticker,
  Text
};

namespace comment_fragment {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Emote {
  std::string url;
  std::string alt;
  std::optional<bool> animated;  // none: not said
  bool operator==(const Emote&) const = default;
};
struct Sticker {
  std::string url;
  std::string alt;
  std::optional<bool> animated;  // none: not said
  bool operator==(const Sticker&) const = default;
};
}  // namespace comment_fragment
using CommentFragment =
    std::variant<comment_fragment::Text, comment_fragment::Emote, comment_fragment::Sticker>;

enum class CommentPlatform : std::uint8_t {
  Customrtmp,
  Facebook,
  Linkedin,
  Twitch,
  Xtwitter,
  Youtube
};

struct CommentSpecialEventDetails {
  std::string background_color;
  std::string background_color_secondary;
  std::optional<std::string> extra_text;
  std::optional<bool> is_text_white;
  bool operator==(const CommentSpecialEventDetails&) const = default;
};

// ---- The 13 source records, in tag order -------------------------------------------------

struct BannerSource {
  static constexpr std::string_view type_tag = "banner";
  std::string id;
  std::string key;
  std::string content;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sort_order = 0;  // order within the banner library
  BannerType banner_type = BannerType::Banner;
  bool operator==(const BannerSource&) const = default;
};

struct BrowserSource {
  static constexpr std::string_view type_tag = "browser";
  std::string id;
  std::string stream_id;
  std::string client_id;
  std::string key;
  std::string name;
  std::string url;
  std::optional<AudioSourceData> audio;
  VideoSourceData video;
  std::optional<VirtualBackgroundData> virtual_background;
  bool operator==(const BrowserSource&) const = default;
};

struct CommentSource {
  static constexpr std::string_view type_tag = "comment";
  std::string id;
  std::string key;
  CommentAuthor author;
  std::optional<std::vector<CommentBadge>> badges;
  std::string comment_id;
  CommentType comment_type = CommentType::Text;
  std::vector<CommentFragment> fragments;
  std::optional<bool> is_example_comment;
  CommentPlatform platform = CommentPlatform::Customrtmp;
  std::optional<CommentSpecialEventDetails> special_event_details;
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();  // not JSON
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CommentSource&) const = default;
};

struct DevicesSource {
  static constexpr std::string_view type_tag = "devices";
  std::string id;
  std::string key;
  std::string name;
  std::string client_id;
  std::string stream_id;
  std::optional<bool> is_extra;  // added as an extra camera or microphone
  std::optional<AudioSourceData> audio;
  std::optional<VideoSourceData> video;
  std::optional<VirtualBackgroundData> virtual_background;
  std::optional<SourceError> error;

  // (width, height) of the video; InvalidType "Failed to get video size, device source does not
  // have video" (with the source id) without video.
  Result<std::pair<std::uint32_t, std::uint32_t>, GraphError> video_size() const;
  bool operator==(const DevicesSource&) const = default;
};

struct FileSource {
  static constexpr std::string_view type_tag = "file";
  std::string id;
  std::string stream_id;
  std::string client_id;
  std::string key;
  std::string name;
  PlaybackState playback_state = PlaybackState::Playing;
  bool looping = false;
  std::uint64_t duration_ms = 0;
  std::optional<AudioSourceData> audio;
  std::optional<VideoSourceData> video;
  bool restart_when_shown = false;
  bool hide_when_done = false;
  bool operator==(const FileSource&) const = default;
};

struct GroupSource {
  static constexpr std::string_view type_tag = "group";
  std::string id;
  std::string key;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const GroupSource&) const = default;
};

struct ImageSource {
  static constexpr std::string_view type_tag = "image";
  std::string id;
  std::string key;
  std::string name;
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSource&) const = default;
};

struct LayoutSource {
  static constexpr std::string_view type_tag = "layout";
  std::string id;
  std::string key;
  LayoutName name = LayoutName::Solo;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LayoutSource&) const = default;
};

struct PlaceholderSource {
  static constexpr std::string_view type_tag = "placeholder";
  std::string id;
  std::string key;
  std::string name;
  std::optional<std::string> headline;
  std::string link_id;
  bool assigned = false;  // a source has been assigned to this placeholder
  bool operator==(const PlaceholderSource&) const = default;
};

struct SceneSource {
  static constexpr std::string_view type_tag = "scene";
  std::string id;
  std::string key;
  std::string name;
  bool dynamic = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sort_order = 0;  // order among scenes
  bool operator==(const SceneSource&) const = default;
};

struct ScreenSource {
  static constexpr std::string_view type_tag = "screen";
  std::string id;
  std::string client_id;
  std::string stream_id;
  std::string key;
  std::string capture_id;
  CaptureType capture_type = capture_type::Display{};
  std::string name;
  bool show_cursor = false;
  bool hide_current_app = false;
  std::optional<AudioSourceData> audio;
  VideoSourceData video;
  bool operator==(const ScreenSource&) const = default;
};

struct ShapeSource {
  static constexpr std::string_view type_tag = "shape";
  std::string id;
  std::string key;
  std::string name;
  Rgba color{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ShapeType shape_type = ShapeType::Rectangle;
  bool operator==(const ShapeSource&) const = default;
};

struct TextSource {
  static constexpr std::string_view type_tag = "text";
  std::string id;
  std::string key;
  std::string name;
  std::string text;
  FontQuery font_query;
  float font_size = 0;
  Rgba font_color{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TextSource&) const = default;
};

using SourceVariant =
    std::variant<BannerSource, BrowserSource, CommentSource, DevicesSource, FileSource,
                 GroupSource, ImageSource, LayoutSource, PlaceholderSource, SceneSource,
                 ScreenSource, ShapeSource, TextSource>;

// The kind of a source: the index of its record in `SourceVariant`.
enum class SourceKind : std::uint8_t {
  Banner,
  Browser,
  Comment,
  Devices,
  File,
  Group,
  Image,
  Layout,
  Placeholder,
  Scene,
  Screen,
  Shape,
  Text
};

// Exactly one of the 13 source records. Copies are deep.
struct Source {
  SourceVariant value;

  SourceKind kind() const { return static_cast<SourceKind>(value.index()); }
  // The JSON "type" text of the kind ("banner", "browser", ...).
  std::string_view tag() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  const std::string& id() const;
  const std::string& key() const;
  // Replaces the key (every kind has one).
  void set_key(std::string key);
  // Replaces the name of the kinds with a name text; banner, comment and layout sources keep
  // theirs and the given text is dropped.
  void set_name(std::string name);
  // Devices sources: stores the error and tells whether it changed. Other kinds: logs the
  // misuse and returns false.
  bool set_error(std::optional<SourceError> error);
  // The stream id of browser, devices, file and screen sources.
  std::optional<std::string> stream_id() const;
  // The client id of browser, devices, file and screen sources.
  const std::string* client_id() const;

  // (width, height) by kind; devices and file sources without video fail with InvalidType
  // "<tag> source does not have size" and the source's id.
  Result<std::pair<std::uint32_t, std::uint32_t>, GraphError> size() const;
  Result<std::pair<float, float>, GraphError> size_f32() const;
  // The size without building (and logging) an error: none where `size` fails.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> try_size() const;

  // Audio settings of browser, devices, file and screen sources, when present.
  const AudioSourceData* audio() const;
  AudioSourceData* audio();
  // Video settings of browser and screen sources, and of devices and file sources that have
  // them.
  const VideoSourceData* video() const;
  VideoSourceData* video();

  // Whether removing the source needs an explicit removal (see source removal).
  bool requires_explicit_removal(const Clients& clients) const;

  // A devices source with video settings (a camera).
  bool is_camera() const;
  // A file or screen source.
  bool is_media() const;

  bool operator==(const Source&) const = default;
};

}  // namespace shared_lib::studio::source

namespace shared_lib::studio {
using source::AudioMixerId;
using source::AudioMixers;
using source::AudioSourceData;
using source::Backdrop;
using source::BadgeSide;
using source::BannerSource;
using source::BannerType;
using source::BrowserSource;
using source::CaptureType;
using source::CommentAuthor;
using source::CommentBadge;
using source::CommentFragment;
using source::CommentPlatform;
using source::CommentSource;
using source::CommentSpecialEventDetails;
using source::CommentType;
using source::DevicesSource;
using source::FileSource;
using source::FontQuery;
using source::FontStretch;
using source::FontStyle;
using source::FontWeight;
using source::GroupSource;
using source::ImageSource;
using source::LayoutName;
using source::LayoutSource;
using source::PlaceholderSource;
using source::PlaybackState;
using source::SceneSource;
using source::ScreenSource;
using source::ShapeSource;
using source::ShapeType;
using source::Source;
using source::SourceError;
using source::SourceKind;
using source::SourceVariant;
using source::TextSource;
using source::VideoSourceData;
using source::VirtualBackgroundData;
}  // namespace shared_lib::studio
