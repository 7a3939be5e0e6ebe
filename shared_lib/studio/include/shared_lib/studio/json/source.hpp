// JSON forms of the studio sources: the 13 source records, the records they carry (audio and
// video settings, virtual background, font, capture type, comment parts) and the enumerations
// written as strings. `Source` is internally tagged by "type"; each variant's fields follow the
// tag in declaration order, optional fields are left out when absent.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/json/client.hpp"
#include "shared_lib/studio/json/graphics.hpp"
#include "shared_lib/studio/source.hpp"

#include <string>
#include <string_view>

namespace shared_lib::studio::source {

// A URL as diagnostic renderings show it: without credentials or tokens.
std::string redacted_url(const std::string& url);

// ---- Enumerations ----------------------------------------------------------------------------

constexpr auto json_description(platform::json::type_tag<LayoutName>) {
  using namespace platform::json::describe;
  using L = LayoutName;
  return enumeration<L>(
      "LayoutName", value(L::Solo, "solo", "Solo"), value(L::SoloMargin, "soloMargin", "SoloMargin"),
      value(L::Group, "group", "Group"), value(L::Cropped, "cropped", "Cropped"),
      value(L::Cinema, "cinema", "Cinema"), value(L::NewsLeft, "newsLeft", "NewsLeft"),
      value(L::NewsRight, "newsRight", "NewsRight"), value(L::ScreenLeft, "screenLeft", "ScreenLeft"),
      value(L::ScreenRight, "screenRight", "ScreenRight"),
      value(L::SpotlightLeft, "spotlightLeft", "SpotlightLeft"),
      value(L::SpotlightRight, "spotlightRight", "SpotlightRight"),
      value(L::PipTop, "pipTop", "PipTop"), value(L::PipBottom, "pipBottom", "PipBottom"));
}

constexpr auto json_description(platform::json::type_tag<AudioMixerId>) {
  using namespace platform::json::describe;
  return enumeration<AudioMixerId>(
      "AudioMixerId", value(AudioMixerId::Vod, "vod", "Vod"),
      value(AudioMixerId::Streaming, "streaming", "Streaming"),
      value(AudioMixerId::Twitch, "twitch", "Twitch"),
      value(AudioMixerId::Monitor, "monitor", "Monitor"));
}

constexpr auto json_description(platform::json::type_tag<Backdrop>) {
  using namespace platform::json::describe;
  return enumeration<Backdrop>("Backdrop",
                               value(Backdrop::GreenScreen, "GreenScreen", "GreenScreen"),
                               value(Backdrop::BlueScreen, "BlueScreen", "BlueScreen"));
}

constexpr auto json_description(platform::json::type_tag<SourceError>) {
  using namespace platform::json::describe;
  return enumeration<SourceError>(
      "SourceError",
      value(SourceError::DeviceRemovedError, "deviceRemovedError", "DeviceRemovedError"));
}

// Weights 400 and 700 are the words "normal" and "bold"; the others digit strings.
constexpr auto json_description(platform::json::type_tag<FontWeight>) {
  using namespace platform::json::describe;
  using W = FontWeight;
  return enumeration<W>("FontWeight", value(W::Thin, "100", "Thin"),
                        value(W::ExtraLight, "200", "ExtraLight"), value(W::Light, "300", "Light"),
                        value(W::Normal, "normal", "Normal"), value(W::Medium, "500", "Medium"),
                        value(W::SemiBold, "600", "SemiBold"), value(W::Bold, "bold", "Bold"),
                        value(W::ExtraBold, "800", "ExtraBold"), value(W::Black, "900", "Black"));
}

constexpr auto json_description(platform::json::type_tag<FontStyle>) {
  using namespace platform::json::describe;
  return enumeration<FontStyle>("FontStyle", value(FontStyle::Normal, "normal", "Normal"),
                                value(FontStyle::Italic, "italic", "Italic"),
                                value(FontStyle::Oblique, "oblique", "Oblique"));
}

constexpr auto json_description(platform::json::type_tag<FontStretch>) {
  using namespace platform::json::describe;
  using S = FontStretch;
  return enumeration<S>(
      "FontStretch", value(S::UltraCondensed, "ultra-condensed", "UltraCondensed"),
      value(S::ExtraCondensed, "extra-condensed", "ExtraCondensed"),
      value(S::Condensed, "condensed", "Condensed"),
      value(S::SemiCondensed, "semi-condensed", "SemiCondensed"), value(S::Normal, "normal", "Normal"),
      value(S::SemiExpanded, "semi-expanded", "SemiExpanded"),
      value(S::Expanded, "expanded", "Expanded"),
      value(S::ExtraExpanded, "extra-expanded", "ExtraExpanded"),
      value(S::UltraExpanded, "ultra-expanded", "UltraExpanded"));
}

constexpr auto json_description(platform::json::type_tag<BannerType>) {
  using namespace platform::json::describe;
  return enumeration<BannerType>("BannerType", value(BannerType::Banner, "banner", "Banner"),
                                 value(BannerType::Ticker, "ticker", "Ticker"));
}

constexpr auto json_description(platform::json::type_tag<PlaybackState>) {
  using namespace platform::json::describe;
  return enumeration<PlaybackState>("PlaybackState",
                                    value(PlaybackState::Playing, "playing", "Playing"),
                                    value(PlaybackState::Stopped, "stopped", "Stopped"),
                                    value(PlaybackState::Paused, "paused", "Paused"));
}

constexpr auto json_description(platform::json::type_tag<ShapeType>) {
  using namespace platform::json::describe;
  return enumeration<ShapeType>("ShapeType",
                                value(ShapeType::Rectangle, "rectangle", "Rectangle"),
                                value(ShapeType::Circle, "circle", "Circle"));
}

constexpr auto json_description(platform::json::type_tag<BadgeSide>) {
  using namespace platform::json::describe;
  return enumeration<BadgeSide>("BadgeSide", value(BadgeSide::Left, "left", "Left"),
                                value(BadgeSide::Right, "right", "Right"));
}

constexpr auto json_description(platform::json::type_tag<CommentType>) {
  using namespace platform::json::describe;
  using C = CommentType;
  return enumeration<C>("CommentType",
                        value(C::MemberMilestone, "memberMilestone", "MemberMilestone"),
                        value(C::MembershipGift, "membershipGift", "MembershipGift"),
                        value(C::NewMember, "newMember", "NewMember"),
                        value(C::SuperChat, "superChat", "SuperChat"),
                        value(C::SuperSticker, "superSticker", "SuperSticker"),
                        value(C::Text, "text", "Text"));
}

constexpr auto json_description(platform::json::type_tag<CommentPlatform>) {
  using namespace platform::json::describe;
  using P = CommentPlatform;
  return enumeration<P>("CommentPlatform", value(P::Customrtmp, "customrtmp", "Customrtmp"),
                        value(P::Facebook, "facebook", "Facebook"),
                        value(P::Linkedin, "linkedin", "Linkedin"),
                        value(P::Twitch, "twitch", "Twitch"),
                        value(P::Xtwitter, "xtwitter", "Xtwitter"),
                        value(P::Youtube, "youtube", "Youtube"));
}

// ---- Audio, video, virtual background, font ---------------------------------------------------

constexpr auto json_description(platform::json::type_tag<AudioSourceData>) {
  using namespace platform::json::describe;
  using A = AudioSourceData;
  return record<A>("AudioSourceData", field("deviceName", &A::device_name),
                   field("sampleRate", &A::sample_rate), field("channels", &A::channels),
                   field("volume", &A::volume), field("mute", &A::mute),
                   field("mutedByClientId", &A::muted_by_client_id),
                   field("echoCancellation", &A::echo_cancellation),
                   field("noiseSuppression", &A::noise_suppression),
                   field("autoGainControl", &A::auto_gain_control), field("mixers", &A::mixers));
}

constexpr auto json_description(platform::json::type_tag<VideoSourceData>) {
  using namespace platform::json::describe;
  using V = VideoSourceData;
  return record<V>("VideoSourceData", field("deviceName", &V::device_name),
                   field("width", &V::width), field("height", &V::height),
                   field("framerate", &V::framerate), field("mute", &V::mute),
                   field("mutedByClientId", &V::muted_by_client_id));
}

namespace virtual_background {

constexpr auto json_description(platform::json::type_tag<Image>) {
  using namespace platform::json::describe;
  return record<Image>("Image", field("path", &Image::path), field("backdrop", &Image::backdrop),
                       field("sensitivity", &Image::sensitivity));
}

// The tags keep their capital letters: {"type":"Blur"}, {"type":"Image","path":...}.
constexpr auto json_description(platform::json::type_tag<VirtualBackgroundData>) {
  using namespace platform::json::describe;
  return internally_tagged<VirtualBackgroundData>("VirtualBackgroundData", "type",
                                                  unit("Blur", "Blur"),
                                                  struct_variant("Image", "Image"));
}

}  // namespace virtual_background

constexpr auto json_description(platform::json::type_tag<FontQuery>) {
  using namespace platform::json::describe;
  return record<FontQuery>("FontQuery", field("familyName", &FontQuery::family_name),
                           field("weight", &FontQuery::weight), field("style", &FontQuery::style),
                           field("stretch", &FontQuery::stretch));
}

namespace capture_type {

// "app", "display", "window", or {"unknown": text} for a kind the program does not know.
constexpr auto json_description(platform::json::type_tag<CaptureType>) {
  using namespace platform::json::describe;
  return externally_tagged<CaptureType>("CaptureType", unit("app", "App"),
                                        unit("display", "Display"), unit("window", "Window"),
                                        newtype("unknown", "Unknown"));
}

}  // namespace capture_type

// "app", "display" and "window" (exact) give those kinds; any other text, the empty one
// included, gives the unknown kind carrying the text.
CaptureType capture_type_from_str(std::string text);

// ---- Comment parts ---------------------------------------------------------------------------

constexpr auto json_description(platform::json::type_tag<CommentAuthor>) {
  using namespace platform::json::describe;
  return record<CommentAuthor>("CommentAuthor", field("id", &CommentAuthor::id),
                               field("name", &CommentAuthor::name),
                               field("picture", &CommentAuthor::picture));
}

constexpr auto json_description(platform::json::type_tag<CommentBadge>) {
  using namespace platform::json::describe;
  return record<CommentBadge>("CommentBadge", field("url", &CommentBadge::url),
                              field("alt", &CommentBadge::alt), field("side", &CommentBadge::side));
}

namespace comment_fragment {

constexpr auto json_description(platform::json::type_tag<Text>) {
  using namespace platform::json::describe;
  return record<Text>("Text", field("text", &Text::text));
}
constexpr auto json_description(platform::json::type_tag<Emote>) {
  using namespace platform::json::describe;
  return record<Emote>("Emote", field("url", &Emote::url), field("alt", &Emote::alt),
                       field("animated", &Emote::animated));
}
constexpr auto json_description(platform::json::type_tag<Sticker>) {
  using namespace platform::json::describe;
  return record<Sticker>("Sticker", field("url", &Sticker::url), field("alt", &Sticker::alt),
                         field("animated", &Sticker::animated));
}

constexpr auto json_description(platform::json::type_tag<CommentFragment>) {
  using namespace platform::json::describe;
  return internally_tagged<CommentFragment>("CommentFragment", "type",
                                            struct_variant("text", "Text"),
                                            struct_variant("emote", "Emote"),
                                            struct_variant("sticker", "Sticker"));
}

}  // namespace comment_fragment

constexpr auto json_description(platform::json::type_tag<CommentSpecialEventDetails>) {
  using namespace platform::json::describe;
  using D = CommentSpecialEventDetails;
  return record<D>("CommentSpecialEventDetails", field("backgroundColor", &D::background_color),
                   field("backgroundColorSecondary", &D::background_color_secondary),
                   field("extraText", &D::extra_text), field("isTextWhite", &D::is_text_white));
}

// ---- The 13 source records -------------------------------------------------------------------

// Written by itself (the banner library, edit records) a banner carries "type":"banner" before
// its fields; its reader skips any "type".
constexpr auto json_description(platform::json::type_tag<BannerSource>) {
  using namespace platform::json::describe;
  using B = BannerSource;
  return record<B>("BannerSource",
                   computed("type", +[](const B&) { return std::string_view("banner"); }),
                   field("id", &B::id), field("key", &B::key), field("content", &B::content),
                   field("width", &B::width), field("height", &B::height),
                   field("sortOrder", &B::sort_order), field("bannerType", &B::banner_type));
}

constexpr auto json_description(platform::json::type_tag<BrowserSource>) {
  using namespace platform::json::describe;
  using S = BrowserSource;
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
  using namespace platform::json::describe;
  using S = CommentSource;
  return record<S>("CommentSource", field("id", &S::id), field("key", &S::key),
                   field("author", &S::author), field("badges", &S::badges),
                   field("commentId", &S::comment_id), field("commentType", &S::comment_type),
                   field("fragments", &S::fragments),
                   field("isExampleComment", &S::is_example_comment),
                   field("platform", &S::platform),
                   field("specialEventDetails", &S::special_event_details),
                   field("width", &S::width), field("height", &S::height));
}

constexpr auto json_description(platform::json::type_tag<DevicesSource>) {
  using namespace platform::json::describe;
  using S = DevicesSource;
  return record<S>("DevicesSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("clientId", &S::client_id),
                   field("streamId", &S::stream_id), field("isExtra", &S::is_extra),
                   field("audio", &S::audio), field("video", &S::video),
                   field("virtualBackground", &S::virtual_background),
                   field("error", &S::error));
}

constexpr auto json_description(platform::json::type_tag<FileSource>) {
  using namespace platform::json::describe;
  using S = FileSource;
  return record<S>("FileSource", field("id", &S::id), field("streamId", &S::stream_id),
                   field("clientId", &S::client_id), field("key", &S::key),
                   field("name", &S::name), field("playbackState", &S::playback_state),
                   field("looping", &S::looping), field("durationMs", &S::duration_ms),
                   field("audio", &S::audio), field("video", &S::video),
                   field("restartWhenShown", &S::restart_when_shown),
                   field("hideWhenDone", &S::hide_when_done));
}

constexpr auto json_description(platform::json::type_tag<GroupSource>) {
  using namespace platform::json::describe;
  using S = GroupSource;
  return record<S>("GroupSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("width", &S::width),
                   field("height", &S::height));
}

constexpr auto json_description(platform::json::type_tag<ImageSource>) {
  using namespace platform::json::describe;
  using S = ImageSource;
  return record<S>("ImageSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("url", &S::url).diagnostic_as(redacted_url),
                   field("width", &S::width),
                   field("height", &S::height));
}

constexpr auto json_description(platform::json::type_tag<LayoutSource>) {
  using namespace platform::json::describe;
  using S = LayoutSource;
  return record<S>("LayoutSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("width", &S::width),
                   field("height", &S::height));
}

constexpr auto json_description(platform::json::type_tag<PlaceholderSource>) {
  using namespace platform::json::describe;
  using S = PlaceholderSource;
  return record<S>("PlaceholderSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("headline", &S::headline),
                   field("linkId", &S::link_id), field("assigned", &S::assigned));
}

constexpr auto json_description(platform::json::type_tag<SceneSource>) {
  using namespace platform::json::describe;
  using S = SceneSource;
  return record<S>("SceneSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("dynamic", &S::dynamic),
                   field("width", &S::width), field("height", &S::height),
                   field("sortOrder", &S::sort_order));
}

constexpr auto json_description(platform::json::type_tag<ScreenSource>) {
  using namespace platform::json::describe;
  using S = ScreenSource;
  return record<S>("ScreenSource", field("id", &S::id), field("clientId", &S::client_id),
                   field("streamId", &S::stream_id), field("key", &S::key),
                   field("captureId", &S::capture_id), field("captureType", &S::capture_type),
                   field("name", &S::name), field("showCursor", &S::show_cursor),
                   field("hideCurrentApp", &S::hide_current_app), field("audio", &S::audio),
                   field("video", &S::video));
}

constexpr auto json_description(platform::json::type_tag<ShapeSource>) {
  using namespace platform::json::describe;
  using S = ShapeSource;
  return record<S>("ShapeSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("color", &S::color),
                   field("width", &S::width), field("height", &S::height),
                   field("shapeType", &S::shape_type));
}

constexpr auto json_description(platform::json::type_tag<TextSource>) {
  using namespace platform::json::describe;
  using S = TextSource;
  return record<S>("TextSource", field("id", &S::id), field("key", &S::key),
                   field("name", &S::name), field("text", &S::text),
                   field("fontQuery", &S::font_query), field("fontSize", &S::font_size),
                   field("fontColor", &S::font_color), field("width", &S::width),
                   field("height", &S::height));
}

// {"type":"<tag>", fields...}. The banner's own "type" entry merges with the tag, so a banner
// source carries "type" once, like every other kind.
constexpr auto json_description(platform::json::type_tag<Source>) {
  using namespace platform::json::describe;
  return internally_tagged<Source>(
      "Source", "type", &Source::value, newtype("banner", "Banner").merged_tag(),
      newtype("browser", "Browser"), newtype("comment", "Comment"),
      newtype("devices", "Devices"), newtype("file", "File"), newtype("group", "Group"),
      newtype("image", "Image"), newtype("layout", "Layout"),
      newtype("placeholder", "Placeholder"), newtype("scene", "Scene"),
      newtype("screen", "Screen"), newtype("shape", "Shape"), newtype("text", "Text"));
}

}  // namespace shared_lib::studio::source

namespace platform::json {

// The text carried by the unknown capture kind: a JSON string.
template <>
struct Codec<shared_lib::studio::source::capture_type::Unknown> {
  using T = shared_lib::studio::source::capture_type::Unknown;
  static bool read(const Input& in, T& out, Error& err) {
    return platform::json::read(in, out.value, err);
  }
  static void write(Writer& w, const T& v) { w.string(v.value); }
  static Value to_value(const T& v) { return Value(v.value); }
};

}  // namespace platform::json

namespace shared_lib::studio {
using source::capture_type_from_str;
}  // namespace shared_lib::studio
