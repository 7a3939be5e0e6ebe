// The sources of the studio document: the 13 source kinds with their records, their audio and
// video settings, and the operations every kind answers (size, key, name, stream id, ...).
// Plain values; no thread affinity. Logs under `shared_lib::studio::source`.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/utils/debug_described.hpp"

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
  // The numeric value of an enumerator is its index into `kLayoutNames`: Solo is 0 and PipBottom
  // is 12. A new layout must be added at the same position in both lists, or the names after it
  // shift by one.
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
// The size is spelled out, so a 14th text fails to compile, but a missing one leaves an empty text
// at the end. Entry 11 is "pipTop", which matches `LayoutName::PipTop`. The JSON enumeration of
// `LayoutName` repeats these texts, and both copies must agree.
inline constexpr std::array<std::string_view, 13> kLayoutNames = {
    "solo",       "soloMargin",    "group",          "cropped", "cinema",
    "newsLeft",   "newsRight",     "screenLeft",     "screenRight",
    "spotlightLeft", "spotlightRight", "pipTop",     "pipBottom"};
// The text form ("solo", "pipTop", ...), used as node names and in JSON.
constexpr std::string_view layout_name_str(LayoutName name) {
  // Indexing has no range check, so `name` must be a declared enumerator and not an unchecked cast
  // from an integer. For example, NewsLeft is 5 and gives "newsLeft". The view refers to static
  // text and can be kept.
  return kLayoutNames[static_cast<std::size_t>(name)];
}
// The reverse direction of `layout_name_str`. The result is optional because a text need not name
// a layout, so check it before use.
std::optional<LayoutName> layout_name_from_str(std::string_view text);

// The declaration order is also the sort order inside `AudioMixers`. A set built as {Monitor, Vod}
// is iterated as Vod, Monitor, and reordering the enumerators would change that.
enum class AudioMixerId : std::uint8_t { Vod, Streaming, Twitch, Monitor };
using AudioMixers = std::set<AudioMixerId>;

// Carried as an optional by devices, file, screen and browser sources. An absent record means the
// source has no audio settings, which differs from a present record with `mute` set.
struct AudioSourceData {
  std::string device_name;
  std::uint32_t sample_rate = 48000;  // Hz
  std::uint32_t channels = 2;
  // A linear-looking plain double with no range enforced by the record, so code that sets it has
  // to apply its own limits.
  double volume = 1.0;  // 1.0 = unity gain
  bool mute = false;
  // Held apart from `mute`, and nothing in the record ties the two together. Code that changes
  // `mute` must also set or clear this id, or the two will disagree.
  std::optional<std::string> muted_by_client_id;
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
  // The same default as `default_mixer_set`; change both together. Being a set, it ignores a mixer
  // added twice, and it may also be empty, which is a different value from the default.
  AudioMixers mixers{AudioMixerId::Vod};

  // The defaults for a device: 48 kHz stereo, unity gain, unmuted, processing off, mix {Vod}.
  static AudioSourceData make(std::string device_name);
  // Compares every field, `volume` exactly as a double. Two gains that differ only by rounding
  // make the records unequal, and so does a NaN volume compared with its own copy.
  bool operator==(const AudioSourceData&) const = default;
};

// The default mixer set {Vod}.
inline AudioMixers default_mixer_set() { return {AudioMixerId::Vod}; }

// Browser and screen sources hold this by value, devices and file sources as an optional. That
// difference is why asking for a size can fail for the latter two kinds. A default record is 0 x
// 0, so having video settings does not imply a usable size.
struct VideoSourceData {
  std::string device_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double framerate = 0;  // frames per second
  bool mute = false;     // the video is switched off
  // Independent of `mute` as far as the record is concerned, so update the two together, as with
  // the audio settings.
  std::optional<std::string> muted_by_client_id;
  // `framerate` is compared exactly: 29.97 and 30000.0 / 1001 count as different settings although
  // they describe nearly the same rate.
  bool operator==(const VideoSourceData&) const = default;
};

// Optional where it is used, so "no backdrop" is expressed by absence and needs no enumerator
// here.
enum class Backdrop : std::uint8_t { GreenScreen, BlueScreen };

namespace virtual_background {
// Has no settings, so two blurred backgrounds compare equal. It is the first alternative of
// `VirtualBackgroundData`, which makes a default-constructed variant a blur. "No virtual
// background" therefore has to be an empty optional around the variant.
struct Blur {
  bool operator==(const Blur&) const = default;
};
// The second alternative of `VirtualBackgroundData`. Its position must match the second entry of
// the variant's JSON description.
struct Image {
  std::string path;
  std::optional<Backdrop> backdrop;
  // Absent and 0 are different values: absent is left out of the JSON, while 0 is written as a
  // number.
  std::optional<std::uint32_t> sensitivity;
  bool operator==(const Image&) const = default;
};
}  // namespace virtual_background
using VirtualBackgroundData = std::variant<virtual_background::Blur, virtual_background::Image>;

// There is no "no error" enumerator. Holders use an optional, and an empty one means the source
// has no error.
enum class SourceError : std::uint8_t { DeviceRemovedError };

// Ordered from thin to black, so the enumerators compare by weight. The stored number is not the
// weight itself: weight = (value + 1) * 100, so Normal is 3 for 400 and Black is 8 for 900. An
// enumerator inserted in the middle would break that relation.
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
// Normal comes first, so a zero-initialised style is Normal. `FontStretch` differs in this
// respect.
enum class FontStyle : std::uint8_t { Normal, Italic, Oblique };
// Ordered from narrowest to widest with Normal in the middle at value 4. A zero-initialised
// stretch would be UltraCondensed, so a field of this type needs an explicit default, as
// `FontQuery` has.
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

// A request for a font by its properties. The record itself does not say whether such a font is
// installed.
struct FontQuery {
  std::string family_name = "Inter";
  FontWeight weight = FontWeight::Normal;
  FontStyle style = FontStyle::Normal;
  FontStretch stretch = FontStretch::Normal;
  // "Inter", normal weight, style and stretch.
  static FontQuery make_default() { return FontQuery{}; }
  // The family name is compared byte for byte, so "Inter" and "inter" are different queries.
  bool operator==(const FontQuery&) const = default;
};

// Both kinds are stored in the same `BannerSource` record, and this value is what tells a ticker
// from a still banner.
enum class BannerType : std::uint8_t { Banner, Ticker };
// Stopped and Paused are separate states, so "not Playing" is not enough to tell which of them
// applies. Playing is the zero value.
enum class PlaybackState : std::uint8_t { Playing, Stopped, Paused };
enum class ShapeType : std::uint8_t { Rectangle, Circle };

namespace capture_type {
// App, Display and Window carry no data, so two values of the same kind compare equal. What is
// being captured is identified by `ScreenSource::capture_id`, not here.
struct App {
  bool operator==(const App&) const = default;
};
struct Display {
  bool operator==(const Display&) const = default;
};
struct Window {
  bool operator==(const Window&) const = default;
};
// Keeps the unrecognised text rather than dropping it, so a kind such as "tab" can be written back
// unchanged and two different unknown kinds compare unequal.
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
  // Identifies the author, not the comment; the comment has its own `id` and `comment_id` in
  // `CommentSource`.
  std::string id;
  std::string name;
  // Absent and empty are different values: an absent picture is left out of the JSON, an empty
  // text is written as a field.
  std::optional<std::string> picture;
  bool operator==(const CommentAuthor&) const = default;
};

enum class BadgeSide : std::uint8_t { Left, Right };

// Badges are kept in a vector, so their order is part of the comment and counts in comparisons.
struct CommentBadge {
  std::string url;
  std::string alt;
  BadgeSide side = BadgeSide::Left;
  bool operator==(const CommentBadge&) const = default;
};

// Text is the last enumerator and not the zero value, so fields of this type set Text explicitly.
// Without that, a value-initialised comment type would be MemberMilestone.
enum class CommentType : std::uint8_t {
  MemberMilestone,
  MembershipGift,
  NewMember,
  SuperChat,
  SuperSticker,
  Text
};

namespace comment_fragment {
// One run of plain text. A comment is a sequence of fragments, so "hi", an emote and "bye" are
// three entries, and their order gives the reading order.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// Same fields as `Sticker` but a distinct type, so the variant and the JSON tag can tell them
// apart. An emote and a sticker with equal fields are still unequal fragments.
struct Emote {
  std::string url;
  std::string alt;
  std::optional<bool> animated;  // none: not said
  bool operator==(const Emote&) const = default;
};
// Add a field here and to the JSON description of `Sticker` together; a member that is not
// described there does not reach the JSON.
struct Sticker {
  std::string url;
  std::string alt;
  std::optional<bool> animated;  // none: not said
  bool operator==(const Sticker&) const = default;
};
}  // namespace comment_fragment
using CommentFragment =
    std::variant<comment_fragment::Text, comment_fragment::Emote, comment_fragment::Sticker>;

// Customrtmp is the zero value and also the explicit default in the records that use this type. A
// comment whose platform was not set is therefore indistinguishable from one that really has this
// platform.
enum class CommentPlatform : std::uint8_t {
  Customrtmp,
  Facebook,
  Linkedin,
  Twitch,
  Xtwitter,
  Youtube
};

// Present as a whole or absent as a whole. When it is present both colours are there, though they
// may be empty texts, as the record does not check their format.
struct CommentSpecialEventDetails {
  std::string background_color;
  std::string background_color_secondary;
  std::optional<std::string> extra_text;
  // Has three states: true, false and not stated. Testing the optional itself only asks whether a
  // value was given, so dereference it to get the answer.
  std::optional<bool> is_text_white;
  bool operator==(const CommentSpecialEventDetails&) const = default;
};

// ---- The 13 source records, in tag order -------------------------------------------------

struct BannerSource {
  // A static constant, so it takes no room in the record and plays no part in equality. Each
  // record's `type_tag` must equal the text at its position in the JSON description of `Source`.
  static constexpr std::string_view type_tag = "banner";
  std::string id;
  std::string key;
  std::string content;
  // Width and height start at 0, so code that creates a banner must set them before the size means
  // anything.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sort_order = 0;  // order within the banner library
  BannerType banner_type = BannerType::Banner;
  bool operator==(const BannerSource&) const = default;
};

// Video is held by value while audio is optional. A browser source thus has a size to report in
// its video settings even when it has no sound.
struct BrowserSource {
  static constexpr std::string_view type_tag = "browser";
  std::string id;
  std::string stream_id;
  std::string client_id;
  std::string key;
  std::string name;
  std::string url;
  // Absent means there are no audio settings at all, so `Source::audio` gives null. Test that
  // before reading `mute` or `volume`.
  std::optional<AudioSourceData> audio;
  VideoSourceData video;
  std::optional<VirtualBackgroundData> virtual_background;
  bool operator==(const BrowserSource&) const = default;
};

// `id` names the source in the document while `comment_id` is a separate identifier, so the two
// must not be swapped in lookups.
struct CommentSource {
  static constexpr std::string_view type_tag = "comment";
  std::string id;
  std::string key;
  CommentAuthor author;
  // No list and an empty list are different values. The first leaves "badges" out of the JSON, the
  // second writes an empty list, and the two compare unequal.
  std::optional<std::vector<CommentBadge>> badges;
  std::string comment_id;
  CommentType comment_type = CommentType::Text;
  std::vector<CommentFragment> fragments;
  std::optional<bool> is_example_comment;
  CommentPlatform platform = CommentPlatform::Customrtmp;
  std::optional<CommentSpecialEventDetails> special_event_details;
  // The initialiser runs for each new record that does not supply a value, while a copy keeps the
  // moment of its original. The steady clock does not jump when the wall clock is set, so it suits
  // measuring age, but its values mean nothing in another run of the program.
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();  // not JSON
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Includes `created_at`, so equality means more than the same content. Two comments built
  // separately from the same data normally differ by their creation moments, while a copy equals
  // its original. To match by content, compare the relevant fields instead.
  bool operator==(const CommentSource&) const = default;
};

// Audio and video are both optional: a microphone alone has audio only and a camera has video.
// `Source::is_camera` depends on the video part being present.
struct DevicesSource {
  static constexpr std::string_view type_tag = "devices";
  std::string id;
  std::string key;
  std::string name;
  std::string client_id;
  std::string stream_id;
  // Not stated and false are distinct: an absent value is left out of the JSON and compares
  // unequal to false. Use `value_or(false)` where the difference does not matter.
  std::optional<bool> is_extra;  // added as an extra camera or microphone
  std::optional<AudioSourceData> audio;
  std::optional<VideoSourceData> video;
  std::optional<VirtualBackgroundData> virtual_background;
  // `Source::set_error` reports whether this value changed. Writing the field directly bypasses
  // that answer, so the caller must compare old and new itself.
  std::optional<SourceError> error;

  // (width, height) of the video; InvalidType "Failed to get video size, device source does not
  // have video" (with the source id) without video.
  Result<std::pair<std::uint32_t, std::uint32_t>, GraphError> video_size() const;
  // Covers `error` as well, so a device that was removed no longer equals its earlier copy even
  // though its settings are unchanged.
  bool operator==(const DevicesSource&) const = default;
};

// Audio and video are optional independently of each other. A sound file has no video settings, so
// it has no size and `Source::try_size` gives none for it.
struct FileSource {
  static constexpr std::string_view type_tag = "file";
  std::string id;
  std::string stream_id;
  std::string client_id;
  std::string key;
  std::string name;
  // A new record starts as Playing. Set another state explicitly when a file should be added
  // without running.
  PlaybackState playback_state = PlaybackState::Playing;
  bool looping = false;
  // Whole milliseconds, so 90 seconds is 90000. 32 bits would overflow after about 49.7 days, so
  // keep the 64-bit type when passing the value on.
  std::uint64_t duration_ms = 0;
  std::optional<AudioSourceData> audio;
  std::optional<VideoSourceData> video;
  // `looping`, `restart_when_shown` and `hide_when_done` are independent flags. The record accepts
  // every combination, including looping together with hiding at the end.
  bool restart_when_shown = false;
  bool hide_when_done = false;
  bool operator==(const FileSource&) const = default;
};

// Holds no list of children; it describes the group itself by its name and size.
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
  // May carry credentials or tokens. Diagnostic renderings pass it through `redacted_url`, so do
  // not log the field directly.
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSource&) const = default;
};

// Here the name is a `LayoutName`, not free text, which is why `Source::set_name` leaves it
// unchanged. To switch layouts, assign the enumerator.
struct LayoutSource {
  static constexpr std::string_view type_tag = "layout";
  std::string id;
  std::string key;
  LayoutName name = LayoutName::Solo;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LayoutSource&) const = default;
};

// Has no width or height fields, unlike most of the other records, so a size cannot be read from
// the record itself.
struct PlaceholderSource {
  static constexpr std::string_view type_tag = "placeholder";
  std::string id;
  std::string key;
  std::string name;
  // Separate from `name`: an absent headline is left out of the JSON, whereas `name` is a plain
  // string and can only be empty.
  std::optional<std::string> headline;
  std::string link_id;
  bool assigned = false;  // a source has been assigned to this placeholder
  bool operator==(const PlaceholderSource&) const = default;
};

// Describes the scene itself; which sources it contains is not stored here.
struct SceneSource {
  static constexpr std::string_view type_tag = "scene";
  std::string id;
  std::string key;
  std::string name;
  bool dynamic = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Nothing in the record keeps the value unique, so code that sorts scenes by it needs its own
  // rule for ties.
  std::uint32_t sort_order = 0;  // order among scenes
  bool operator==(const SceneSource&) const = default;
};

// Video is held by value, as in a browser source, so the size does not depend on an optional.
// Audio may be missing.
struct ScreenSource {
  static constexpr std::string_view type_tag = "screen";
  std::string id;
  std::string client_id;
  std::string stream_id;
  std::string key;
  std::string capture_id;
  // The explicit default matters: App is the first alternative, so a plain default-constructed
  // `CaptureType` would be an app capture and not a display.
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
  // The braces value-initialise the colour, so a new record does not start with indeterminate
  // channels. The same applies to `TextSource::font_color`.
  Rgba color{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ShapeType shape_type = ShapeType::Rectangle;
  bool operator==(const ShapeSource&) const = default;
};

// The text, its font and its size are stored next to width and height, and nothing here recomputes
// the box when the text changes. Code that edits the text or font must see to the dimensions
// itself.
struct TextSource {
  static constexpr std::string_view type_tag = "text";
  std::string id;
  std::string key;
  std::string name;
  std::string text;
  FontQuery font_query;
  // Starts at 0 and is compared exactly as a float, so set it explicitly when creating a text
  // source.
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
  // `Source::kind` casts the variant index straight to this type, so the order must follow
  // `SourceVariant`: Banner is 0, File is 4, Text is 12. A new kind goes at the same position in
  // both lists and in the JSON description of `Source`. A mismatch compiles but reports the wrong
  // kind.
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
  // A default-constructed `Source` holds the first alternative, an empty banner; there is no "no
  // source" state. Assigning a record of another kind destroys the current one, along with
  // whatever pointers and references into it refer to.
  SourceVariant value;

  // Reads the index without looking at the record. With a `FileSource` inside, the index is 4 and
  // the result is `SourceKind::File`.
  SourceKind kind() const { return static_cast<SourceKind>(value.index()); }
  // The JSON "type" text of the kind ("banner", "browser", ...).
  std::string_view tag() const;

  template <class T>
  bool is() const {
    // `T` must be one of the 13 record types; another type fails to compile rather than giving
    // false.
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    // Gives null when another kind is held, so test the result. The pointer leads into this
    // object, so changes through it change the source, and it dangles once `value` takes another
    // kind or the source is destroyed.
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    // The read-only form for const sources. The pointer has the same lifetime limit as the mutable
    // one, so copy the record if it must outlive the source.
    return std::get_if<T>(&value);
  }

  // Each of the 13 records has an `id` and a `key`, so no kind needs a missing-value case. A new
  // record type must provide both fields too.
  const std::string& id() const;
  // Returned by reference, so copy the text before a call to `set_key` if the old key is still
  // needed afterwards.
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
  // For callers that calculate in floats. A 32-bit float holds whole numbers exactly up to
  // 16,777,216, so usual pixel sizes such as 1920 x 1080 convert without rounding.
  Result<std::pair<float, float>, GraphError> size_f32() const;
  // The size without building (and logging) an error: none where `size` fails.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> try_size() const;

  // Audio settings of browser, devices, file and screen sources, when present.
  const AudioSourceData* audio() const;
  // The mutable form lets a caller change the settings in place. It cannot add settings to a
  // source that has none; for that, get the record and assign its optional.
  AudioSourceData* audio();
  // Video settings of browser and screen sources, and of devices and file sources that have
  // them.
  const VideoSourceData* video() const;
  // Null has to be handled even for kinds that may carry video, because a devices or file source
  // can lack it.
  VideoSourceData* video();

  // Whether removing the source needs an explicit removal (see source removal).
  bool requires_explicit_removal(const Clients& clients) const;

  // A devices source with video settings (a camera).
  bool is_camera() const;
  // A file or screen source.
  bool is_media() const;

  // Sources of different kinds are unequal; for the same kind the records' own equality decides.
  // For comments that includes the creation moment, so a reloaded comment normally does not equal
  // the one that was saved.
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

// ---- JSON forms ----------------------------------------------------------------------------------
// JSON forms of the studio sources: the 13 source records, the records they carry (audio and
// video settings, virtual background, font, capture type, comment parts) and the enumerations
// written as strings. `Source` is internally tagged by "type"; each variant's fields follow the
// tag in declaration order, optional fields are left out when absent.

namespace shared_lib::studio::source {

// A URL as diagnostic renderings show it: without credentials or tokens.
std::string redacted_url(const std::string& url);

namespace virtual_background {

namespace json_forms {
using namespace platform::json::describe;

// Lookup finds this by the namespace of the described type, through the using-declaration after
// `json_forms`. The nested namespace keeps the description helpers out of `virtual_background`
// itself.
constexpr auto json_description(platform::json::type_tag<Image>) {
  // With only a path set the fields are {"path":"bg.png"}; backdrop and sensitivity appear once
  // they have a value.
  return record<Image>("Image", field("path", &Image::path), field("backdrop", &Image::backdrop),
                       field("sensitivity", &Image::sensitivity));
}

// The tags keep their capital letters: {"type":"Blur"}, {"type":"Image","path":...}.
constexpr auto json_description(platform::json::type_tag<VirtualBackgroundData>) {
  // The entries name no C++ type, so they are matched to the alternatives by position: Blur first,
  // Image second. Blur is a unit because it has no fields, while the fields of an image stand
  // beside the tag.
  return internally_tagged<VirtualBackgroundData>("VirtualBackgroundData", "type", unit("Blur"),
                                                  struct_variant("Image"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace virtual_background

namespace capture_type {

namespace json_forms {
using namespace platform::json::describe;

// "app", "display", "window", or {"unknown": text} for a kind the program does not know.
constexpr auto json_description(platform::json::type_tag<CaptureType>) {
  // Matched to the alternatives by position. A display capture is the plain string "display", and
  // `Unknown{"tab"}` becomes {"unknown":"tab"}, with the inner string coming from the `Codec` of
  // `Unknown` below.
  return externally_tagged<CaptureType>("CaptureType", unit("app"), unit("display"), unit("window"),
                                        newtype("unknown"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace capture_type

// "app", "display" and "window" (exact) give those kinds; any other text, the empty one
// included, gives the unknown kind carrying the text.
CaptureType capture_type_from_str(std::string text);

namespace comment_fragment {

namespace json_forms {
using namespace platform::json::describe;

// The tag and the field share a word: a text fragment is written as {"type":"text","text":"hi"},
// where the first "text" is the kind and the second is the key.
constexpr auto json_description(platform::json::type_tag<Text>) {
  return record<Text>("Text", field("text", &Text::text));
}

constexpr auto json_description(platform::json::type_tag<Emote>) {
  // `animated` keeps its three states in JSON: true, false, or no key when it was not said.
  return record<Emote>("Emote", field("url", &Emote::url), field("alt", &Emote::alt),
                       field("animated", &Emote::animated));
}

constexpr auto json_description(platform::json::type_tag<Sticker>) {
  // The keys are the same as for an emote, so a reader can tell the two apart only by the "type"
  // that the fragment variant adds.
  return record<Sticker>("Sticker", field("url", &Sticker::url), field("alt", &Sticker::alt),
                         field("animated", &Sticker::animated));
}

constexpr auto json_description(platform::json::type_tag<CommentFragment>) {
  // The order must follow the alternatives of `CommentFragment`. Swapping "emote" and "sticker"
  // would still compile, because both records have the same fields, but would label them wrongly.
  return internally_tagged<CommentFragment>("CommentFragment", "type", struct_variant("text"),
                                            struct_variant("emote"), struct_variant("sticker"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace comment_fragment

// ---- Enumerations ----------------------------------------------------------------------------

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<LayoutName>) {
  using L = LayoutName;
  // Pairs each enumerator with its text explicitly, so the order here does not matter, unlike in
  // `kLayoutNames`. The texts themselves must stay equal to that array, as node names and JSON
  // share them.
  return enumeration<L>(
      "LayoutName", value(L::Solo, "solo"), value(L::SoloMargin, "soloMargin"),
      value(L::Group, "group"), value(L::Cropped, "cropped"), value(L::Cinema, "cinema"),
      value(L::NewsLeft, "newsLeft"), value(L::NewsRight, "newsRight"),
      value(L::ScreenLeft, "screenLeft"), value(L::ScreenRight, "screenRight"),
      value(L::SpotlightLeft, "spotlightLeft"), value(L::SpotlightRight, "spotlightRight"),
      value(L::PipTop, "pipTop"), value(L::PipBottom, "pipBottom"));
}

constexpr auto json_description(platform::json::type_tag<AudioMixerId>) {
  // These texts are part of the saved form, so renaming an enumerator is harmless while changing a
  // text makes existing data unreadable under the new name.
  return enumeration<AudioMixerId>(
      "AudioMixerId", value(AudioMixerId::Vod, "vod"), value(AudioMixerId::Streaming, "streaming"),
      value(AudioMixerId::Twitch, "twitch"), value(AudioMixerId::Monitor, "monitor"));
}

constexpr auto json_description(platform::json::type_tag<Backdrop>) {
  // Written with capital letters, like the "Blur" and "Image" tags and unlike the camelCase texts
  // of most enumerations here. Keep the case when adding a value.
  return enumeration<Backdrop>("Backdrop", value(Backdrop::GreenScreen, "GreenScreen"),
                               value(Backdrop::BlueScreen, "BlueScreen"));
}

constexpr auto json_description(platform::json::type_tag<SourceError>) {
  return enumeration<SourceError>("SourceError",
                                  value(SourceError::DeviceRemovedError, "deviceRemovedError"));
}

// Weights 400 and 700 are the words "normal" and "bold"; the others digit strings.
constexpr auto json_description(platform::json::type_tag<FontWeight>) {
  // The digits are JSON strings, so Medium is "500" and not the number 500. The entries with
  // digits also pass the enumerator's own name as a third text; Normal and Bold have words and
  // need none.
  return enumeration<FontWeight>(
      "FontWeight", value(FontWeight::Thin, "100", "Thin"),
      value(FontWeight::ExtraLight, "200", "ExtraLight"), value(FontWeight::Light, "300", "Light"),
      value(FontWeight::Normal, "normal"), value(FontWeight::Medium, "500", "Medium"),
      value(FontWeight::SemiBold, "600", "SemiBold"), value(FontWeight::Bold, "bold"),
      value(FontWeight::ExtraBold, "800", "ExtraBold"), value(FontWeight::Black, "900", "Black"));
}

constexpr auto json_description(platform::json::type_tag<FontStyle>) {
  // Like the stretch texts, these are the keywords CSS uses for the same property.
  return enumeration<FontStyle>("FontStyle", value(FontStyle::Normal, "normal"),
                                value(FontStyle::Italic, "italic"),
                                value(FontStyle::Oblique, "oblique"));
}

constexpr auto json_description(platform::json::type_tag<FontStretch>) {
  using S = FontStretch;
  // Multi-word texts are hyphenated, not camelCase: SemiExpanded is "semi-expanded". They follow
  // the CSS font-stretch keywords.
  return enumeration<S>("FontStretch", value(S::UltraCondensed, "ultra-condensed"),
                        value(S::ExtraCondensed, "extra-condensed"),
                        value(S::Condensed, "condensed"), value(S::SemiCondensed, "semi-condensed"),
                        value(S::Normal, "normal"), value(S::SemiExpanded, "semi-expanded"),
                        value(S::Expanded, "expanded"), value(S::ExtraExpanded, "extra-expanded"),
                        value(S::UltraExpanded, "ultra-expanded"));
}

constexpr auto json_description(platform::json::type_tag<BannerType>) {
  // Written under "bannerType", while the "type" of the same object is "banner" for both values. A
  // ticker therefore has "type":"banner" and "bannerType":"ticker".
  return enumeration<BannerType>("BannerType", value(BannerType::Banner, "banner"),
                                 value(BannerType::Ticker, "ticker"));
}

constexpr auto json_description(platform::json::type_tag<PlaybackState>) {
  // The state is saved with the file source, so a source that was paused when written is read back
  // as Paused.
  return enumeration<PlaybackState>("PlaybackState", value(PlaybackState::Playing, "playing"),
                                    value(PlaybackState::Stopped, "stopped"),
                                    value(PlaybackState::Paused, "paused"));
}

constexpr auto json_description(platform::json::type_tag<ShapeType>) {
  // The text goes under "shapeType"; the "type" key of the object stays "shape" for both values.
  return enumeration<ShapeType>("ShapeType", value(ShapeType::Rectangle, "rectangle"),
                                value(ShapeType::Circle, "circle"));
}

constexpr auto json_description(platform::json::type_tag<BadgeSide>) {
  // The side is a plain field with no optional around it, so a badge is written with "left" even
  // when the default was not changed.
  return enumeration<BadgeSide>("BadgeSide", value(BadgeSide::Left, "left"),
                                value(BadgeSide::Right, "right"));
}

constexpr auto json_description(platform::json::type_tag<CommentType>) {
  // The text "text" here is a comment type under "commentType". It is unrelated to the "text" tags
  // of fragments and of text sources, which appear under "type".
  return enumeration<CommentType>(
      "CommentType", value(CommentType::MemberMilestone, "memberMilestone"),
      value(CommentType::MembershipGift, "membershipGift"),
      value(CommentType::NewMember, "newMember"), value(CommentType::SuperChat, "superChat"),
      value(CommentType::SuperSticker, "superSticker"), value(CommentType::Text, "text"));
}

constexpr auto json_description(platform::json::type_tag<CommentPlatform>) {
  // The texts are entirely lower case, so Customrtmp is "customrtmp". The overlay page receives
  // the same texts, because its comment record uses this type too.
  return enumeration<CommentPlatform>(
      "CommentPlatform", value(CommentPlatform::Customrtmp, "customrtmp"),
      value(CommentPlatform::Facebook, "facebook"), value(CommentPlatform::Linkedin, "linkedin"),
      value(CommentPlatform::Twitch, "twitch"), value(CommentPlatform::Xtwitter, "xtwitter"),
      value(CommentPlatform::Youtube, "youtube"));
}

// ---- Audio, video, virtual background, font ---------------------------------------------------

constexpr auto json_description(platform::json::type_tag<AudioSourceData>) {
  using A = AudioSourceData;
  // Keys are spelled out separately from the member names, so renaming a member leaves the JSON
  // unchanged. A new member needs its own entry here, or its value is lost when the settings are
  // written and read back.
  return record<A>("AudioSourceData", field("deviceName", &A::device_name),
                   field("sampleRate", &A::sample_rate), field("channels", &A::channels),
                   field("volume", &A::volume), field("mute", &A::mute),
                   field("mutedByClientId", &A::muted_by_client_id),
                   field("echoCancellation", &A::echo_cancellation),
                   field("noiseSuppression", &A::noise_suppression),
                   field("autoGainControl", &A::auto_gain_control), field("mixers", &A::mixers));
}

constexpr auto json_description(platform::json::type_tag<VideoSourceData>) {
  // `mute` and `mutedByClientId` use the same keys as in the audio settings, but they sit in the
  // separate "video" object and do not clash.
  return record<VideoSourceData>(
      "VideoSourceData", field("deviceName", &VideoSourceData::device_name),
      field("width", &VideoSourceData::width), field("height", &VideoSourceData::height),
      field("framerate", &VideoSourceData::framerate), field("mute", &VideoSourceData::mute),
      field("mutedByClientId", &VideoSourceData::muted_by_client_id));
}

constexpr auto json_description(platform::json::type_tag<FontQuery>) {
  // The default query is written as
  // {"familyName":"Inter","weight":"normal","style":"normal","stretch":"normal"}; none of its
  // fields is optional, so nothing is left out.
  return record<FontQuery>("FontQuery", field("familyName", &FontQuery::family_name),
                           field("weight", &FontQuery::weight), field("style", &FontQuery::style),
                           field("stretch", &FontQuery::stretch));
}

// ---- Comment parts ---------------------------------------------------------------------------

constexpr auto json_description(platform::json::type_tag<CommentAuthor>) {
  // "picture" is missing when the author has none. The overlay record carries the same information
  // under "authorPicture".
  return record<CommentAuthor>("CommentAuthor", field("id", &CommentAuthor::id),
                               field("name", &CommentAuthor::name),
                               field("picture", &CommentAuthor::picture));
}

constexpr auto json_description(platform::json::type_tag<CommentBadge>) {
  // Only the three plain fields; where the list of badges itself is absent, the comment leaves out
  // the whole "badges" key.
  return record<CommentBadge>("CommentBadge", field("url", &CommentBadge::url),
                              field("alt", &CommentBadge::alt), field("side", &CommentBadge::side));
}

constexpr auto json_description(platform::json::type_tag<CommentSpecialEventDetails>) {
  using D = CommentSpecialEventDetails;
  // The two colours are written whenever the details exist, while "extraText" and "isTextWhite"
  // appear only with a value.
  return record<D>("CommentSpecialEventDetails", field("backgroundColor", &D::background_color),
                   field("backgroundColorSecondary", &D::background_color_secondary),
                   field("extraText", &D::extra_text), field("isTextWhite", &D::is_text_white));
}

// ---- The 13 source records -------------------------------------------------------------------

// Written by itself (the banner library, edit records) a banner carries "type":"banner" before
// its fields; its reader skips any "type".
constexpr auto json_description(platform::json::type_tag<BannerSource>) {
  // The computed entry has no member behind it, so it is produced on writing and stores nothing on
  // reading. The unary plus turns the lambda into a plain function pointer, which works because it
  // captures nothing. A `Source` merges this entry with its own tag.
  return record<BannerSource>(
      "BannerSource",
      computed(
          "type", +[](const BannerSource&) { return std::string_view("banner"); }),
      field("id", &BannerSource::id), field("key", &BannerSource::key),
      field("content", &BannerSource::content), field("width", &BannerSource::width),
      field("height", &BannerSource::height), field("sortOrder", &BannerSource::sort_order),
      field("bannerType", &BannerSource::banner_type));
}

constexpr auto json_description(platform::json::type_tag<BrowserSource>) {
  using S = BrowserSource;
  // `redacted_url` applies to the diagnostic form of the URL, so the address needs this marker
  // wherever it is described. The field order follows the record, with the stream and client ids
  // before the key.
  return record<S>("BrowserSource", field("id", &S::id), field("streamId", &S::stream_id),
                   field("clientId", &S::client_id), field("key", &S::key),
                   field("name", &S::name), field("url", &S::url).diagnostic_as(redacted_url),
                   field("audio", &S::audio),
                   field("video", &S::video),
                   field("virtualBackground", &S::virtual_background));
}

// The creation moment is not part of the JSON form: a comment read from JSON is made (and
// stamped) at the moment of reading.
constexpr auto json_description(platform::json::type_tag<CommentSource>) {
  using S = CommentSource;
  // `created_at` is listed but skipped, so it stays in memory only. Writing a comment and reading
  // it back keeps the content but gives a new creation moment, so a plain equality check between
  // the two normally fails.
  return record<S>("CommentSource", field("id", &S::id), field("key", &S::key),
                   field("author", &S::author), field("badges", &S::badges),
                   field("commentId", &S::comment_id), field("commentType", &S::comment_type),
                   field("fragments", &S::fragments),
                   field("isExampleComment", &S::is_example_comment),
                   field("platform", &S::platform),
                   field("specialEventDetails", &S::special_event_details),
                   field("createdAt", &S::created_at).skip(),  // a monotonic instant: memory only
                   field("width", &S::width), field("height", &S::height));
}

constexpr auto json_description(platform::json::type_tag<DevicesSource>) {
  using S = DevicesSource;
  // A microphone without optional extras is written with "audio" but without "video",
  // "virtualBackground", "isExtra" or "error". Readers must take a missing key as an absent value.
  return record<S>("DevicesSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("clientId", &S::client_id),
                   field("streamId", &S::stream_id), field("isExtra", &S::is_extra),
                   field("audio", &S::audio), field("video", &S::video),
                   field("virtualBackground", &S::virtual_background),
                   field("error", &S::error));
}

constexpr auto json_description(platform::json::type_tag<FileSource>) {
  using S = FileSource;
  // Both "audio" and "video" can be missing, while the playback state and the flags are plain
  // fields and are written even at their defaults.
  return record<S>("FileSource", field("id", &S::id), field("streamId", &S::stream_id),
                   field("clientId", &S::client_id), field("key", &S::key),
                   field("name", &S::name), field("playbackState", &S::playback_state),
                   field("looping", &S::looping), field("durationMs", &S::duration_ms),
                   field("audio", &S::audio), field("video", &S::video),
                   field("restartWhenShown", &S::restart_when_shown),
                   field("hideWhenDone", &S::hide_when_done));
}

constexpr auto json_description(platform::json::type_tag<GroupSource>) {
  // Only the group's own fields; its members do not appear in this object.
  return record<GroupSource>("GroupSource", field("id", &GroupSource::id),
                             field("key", &GroupSource::key), field("name", &GroupSource::name),
                             field("width", &GroupSource::width),
                             field("height", &GroupSource::height));
}

constexpr auto json_description(platform::json::type_tag<ImageSource>) {
  // The URL carries the same diagnostic marker as that of a browser source. Keep it when changing
  // this entry, or tokens in the address would show up in diagnostic output.
  return record<ImageSource>("ImageSource", field("id", &ImageSource::id),
                             field("key", &ImageSource::key), field("name", &ImageSource::name),
                             field("url", &ImageSource::url).diagnostic_as(redacted_url),
                             field("width", &ImageSource::width),
                             field("height", &ImageSource::height));
}

constexpr auto json_description(platform::json::type_tag<LayoutSource>) {
  // "name" holds the text of the `LayoutName`, such as "pipTop", although in most other records it
  // is free text.
  return record<LayoutSource>("LayoutSource", field("id", &LayoutSource::id),
                              field("key", &LayoutSource::key), field("name", &LayoutSource::name),
                              field("width", &LayoutSource::width),
                              field("height", &LayoutSource::height));
}

constexpr auto json_description(platform::json::type_tag<PlaceholderSource>) {
  using S = PlaceholderSource;
  // "headline" is left out when absent, whereas "assigned" is a plain flag and is written as false
  // too.
  return record<S>("PlaceholderSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("headline", &S::headline),
                   field("linkId", &S::link_id), field("assigned", &S::assigned));
}

constexpr auto json_description(platform::json::type_tag<SceneSource>) {
  // "sortOrder" is stored as a number in the object, so the order of scenes does not depend on
  // where they stand in the saved data.
  return record<SceneSource>(
      "SceneSource", field("id", &SceneSource::id), field("key", &SceneSource::key),
      field("name", &SceneSource::name), field("dynamic", &SceneSource::dynamic),
      field("width", &SceneSource::width), field("height", &SceneSource::height),
      field("sortOrder", &SceneSource::sort_order));
}

constexpr auto json_description(platform::json::type_tag<ScreenSource>) {
  using S = ScreenSource;
  // "captureType" is a string for the known kinds but an object for an unknown one, so code that
  // handles the JSON must accept both shapes.
  return record<S>("ScreenSource", field("id", &S::id), field("clientId", &S::client_id),
                   field("streamId", &S::stream_id), field("key", &S::key),
                   field("captureId", &S::capture_id), field("captureType", &S::capture_type),
                   field("name", &S::name), field("showCursor", &S::show_cursor),
                   field("hideCurrentApp", &S::hide_current_app), field("audio", &S::audio),
                   field("video", &S::video));
}

constexpr auto json_description(platform::json::type_tag<ShapeSource>) {
  // "color" uses the JSON form that belongs to `Rgba`, which comes from the graphics header and
  // not from this one.
  return record<ShapeSource>(
      "ShapeSource", field("id", &ShapeSource::id), field("key", &ShapeSource::key),
      field("name", &ShapeSource::name), field("color", &ShapeSource::color),
      field("width", &ShapeSource::width), field("height", &ShapeSource::height),
      field("shapeType", &ShapeSource::shape_type));
}

constexpr auto json_description(platform::json::type_tag<TextSource>) {
  // "fontQuery" is a nested object while "fontSize" and "fontColor" stand beside it, so the font
  // settings are spread over three keys.
  return record<TextSource>(
      "TextSource", field("id", &TextSource::id), field("key", &TextSource::key),
      field("name", &TextSource::name), field("text", &TextSource::text),
      field("fontQuery", &TextSource::font_query), field("fontSize", &TextSource::font_size),
      field("fontColor", &TextSource::font_color), field("width", &TextSource::width),
      field("height", &TextSource::height));
}

// {"type":"<tag>", fields...}. The banner's own "type" entry merges with the tag, so a banner
// source carries "type" once, like every other kind.
constexpr auto json_description(platform::json::type_tag<Source>) {
  // The 13 entries are matched to `SourceVariant` by position, so their order must follow it and
  // each text must equal the `type_tag` of its record. A screen source becomes
  // {"type":"screen","id":...}. The member pointer is needed because `Source` wraps the variant
  // instead of being one.
  return internally_tagged<Source>("Source", "type", &Source::value, newtype("banner").merged_tag(),
                                   newtype("browser"), newtype("comment"), newtype("devices"),
                                   newtype("file"), newtype("group"), newtype("image"),
                                   newtype("layout"), newtype("placeholder"), newtype("scene"),
                                   newtype("screen"), newtype("shape"), newtype("text"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::studio::source

namespace shared_lib::studio::source::capture_type {
// The text of the unknown capture kind, so that the kind renders `Unknown("...")`.
void debug_fmt(utils::debug::Formatter& f, const Unknown& v);
}  // namespace shared_lib::studio::source::capture_type

namespace platform::json {

// The text carried by the unknown capture kind: a JSON string.
template <>
struct Codec<shared_lib::studio::source::capture_type::Unknown> {
  using T = shared_lib::studio::source::capture_type::Unknown;
  // Returns the outcome of the string read, and the error details arrive in `err`. Use `out` only
  // after a true result.
  static bool read(const Input& in, T& out, Error& err) {
    // The value goes straight into the wrapped string, so no text is rejected for what it says.
    // Even {"unknown":"app"} gives an unknown kind holding "app", not an app capture.
    return platform::json::read(in, out.value, err);
  }
  // Writes the bare string; the {"unknown": ...} object around it comes from the description of
  // `CaptureType`.
  static void write(Writer& w, const T& v) { w.string(v.value); }
  // Must give the same shape as `write`, a string with no wrapper, so that both output paths
  // agree.
  static Value to_value(const T& v) { return Value(v.value); }
};

}  // namespace platform::json

namespace shared_lib::studio {
using source::capture_type_from_str;
}  // namespace shared_lib::studio
