// The generic rendering of described records, enumerations and unions.
#include "shared_lib/utils/debug_described.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace sample {

// The values 0, 1 and 2 also order sets and maps keyed by Mixer, so Vod comes before Monitor in
// their renderings.
enum class Mixer { Vod, Streaming, Monitor };

// Described under another name, AudioSourceData, which shows that the rendered name comes from the
// description and not from the C++ type.
struct Audio {
  std::string device_name;
  double volume = 1.0;
  std::optional<std::string> muted_by_client_id;
  std::set<Mixer> mixers;
};

struct Scene {
  std::string id;
  std::string key;
  bool dynamic = false;
  std::uint32_t width = 0;
  std::uint32_t sort_order = 0;
  float last_progress = 0;                  // not in the JSON form
  std::optional<Audio> audio;
  std::array<float, 4> color{};
};

// With no field, finish() writes the empty text, so only the name is left, without braces.
struct Empty {};

struct RectCrop {
  float x = 0, y = 0;
};

// Its description is named SpringRecord but its variant Spring. The names differ, so alternative()
// renders the fields under the variant's name and SpringRecord does not appear.
struct Spring {
  float bounce = 0;
};

// A union held in a member: unit, newtype (record and text) and struct variants.
struct Crop {
  // Needs no description: a unit variant writes its name and its payload is not rendered.
  struct Fit {};
  // The order of the alternatives must match the order of the variants in Crop's description,
  // because union_ picks the variant by index().
  std::variant<Fit, RectCrop, std::string, Spring> value;
};

// A union that is the std::variant itself.
struct Blur {};
// Record and variant are both named Image, so this one takes the other branch of alternative(),
// which goes through value() and would honour an overload of its own.
struct Image {
  std::string path;
  std::optional<std::uint32_t> sensitivity;
};
using Background = std::variant<Blur, Image>;

struct Graph {
  std::map<std::string, Scene> nodes;
  std::map<Mixer, std::vector<Crop>> by_mixer;
  std::vector<Background> backgrounds;
};

// A described record with a rendering of its own: the overload wins over the generic one.
struct Secret {
  std::string id;
  std::string token;
};

namespace json_forms {
using namespace platform::json::describe;

// The second argument is the JSON text and the third the diagnostic name, which is what the
// renderings below show.
constexpr auto json_description(platform::json::type_tag<Mixer>) {
  return enumeration<Mixer>("Mixer", value(Mixer::Vod, "vod", "Vod"),
                            value(Mixer::Streaming, "streaming", "Streaming"),
                            value(Mixer::Monitor, "monitor", "Monitor"));
}

constexpr auto json_description(platform::json::type_tag<Audio>) {
  return record<Audio>("AudioSourceData", field("deviceName", &Audio::device_name),
                       field("volume", &Audio::volume),
                       field("mutedByClientId", &Audio::muted_by_client_id),
                       field("mixers", &Audio::mixers));
}

// A field renders under the snake_case form of its JSON name, sortOrder as sort_order, unless
// named() sets another, as it does for w. The computed type has no member behind it and does not
// appear in the rendering, whereas the skipped lastProgress does.
constexpr auto json_description(platform::json::type_tag<Scene>) {
  return record<Scene>("SceneSource", field("id", &Scene::id), field("key", &Scene::key),
                       field("dynamic", &Scene::dynamic), field("w", &Scene::width).named("width"),
                       field("sortOrder", &Scene::sort_order),
                       field("lastProgress", &Scene::last_progress).skip(),
                       computed("type", +[](const Scene&) { return std::string_view("scene"); }),
                       field("audio", &Scene::audio), field("color", &Scene::color));
}

constexpr auto json_description(platform::json::type_tag<Empty>) {
  return record<Empty>("Empty");
}

constexpr auto json_description(platform::json::type_tag<RectCrop>) {
  return record<RectCrop>("RectCrop", field("x", &RectCrop::x), field("y", &RectCrop::y));
}

constexpr auto json_description(platform::json::type_tag<Spring>) {
  return record<Spring>("SpringRecord", field("bounce", &Spring::bounce));
}

// Listed in the order of the std::variant: index 0 is Fit, 1 RectCrop, 2 the string and 3 Spring.
// Swapping two entries would render a payload under the wrong variant.
constexpr auto json_description(platform::json::type_tag<Crop>) {
  return internally_tagged<Crop>("Crop", "type", &Crop::value, unit("fit", "Fit"),
                                 newtype("rect", "Rect"), newtype("unknown", "Unknown"),
                                 struct_variant("spring", "Spring"));
}

constexpr auto json_description(platform::json::type_tag<Image>) {
  return record<Image>("Image", field("path", &Image::path),
                       field("sensitivity", &Image::sensitivity));
}

constexpr auto json_description(platform::json::type_tag<Background>) {
  return internally_tagged<Background>("VirtualBackgroundData", "type", unit("blur", "Blur"),
                                       struct_variant("image", "Image"));
}

constexpr auto json_description(platform::json::type_tag<Graph>) {
  return record<Graph>("Graph", field("nodes", &Graph::nodes), field("byMixer", &Graph::by_mixer),
                       field("backgrounds", &Graph::backgrounds));
}

// The description lists token like any other field, so the generic rendering would print it; only
// the overload below keeps it out of diagnostic text.
constexpr auto json_description(platform::json::type_tag<Secret>) {
  return record<Secret>("Secret", field("id", &Secret::id), field("token", &Secret::token));
}
}  // namespace json_forms
using json_forms::json_description;

// Being a non-template with an equally exact match, it is preferred to the constrained template.
// It has to stand in Secret's own namespace, where argument-dependent lookup from value() finds
// it.
void debug_fmt(shared_lib::utils::debug::Formatter& f, const Secret& v) {
  f.debug_struct("Secret").field("id", v.id).field_with("token", [](auto& out) {
    out.write("<redacted>");
  }).finish();
}

}  // namespace sample

namespace shared_lib::utils::debug {
namespace {

using namespace sample;

// Values are given by position, so they depend on Scene's member order. The key contains a
// quotation mark to exercise the escaping.
Scene scene() {
  return Scene{"s1", "k\"1", false, 1920, 1048576, 0.5f, std::nullopt, {1, 0, 0, 1}};
}

TEST(DebugDescribed, RecordFieldsInDeclarationOrderWithSkippedFieldsAndNames) {
  EXPECT_EQ(to_debug(scene()),
            "SceneSource { id: \"s1\", key: \"k\\\"1\", dynamic: false, width: 1920, "
            "sort_order: 1048576, last_progress: 0.5, audio: None, color: [1.0, 0.0, 0.0, 1.0] }");
  EXPECT_EQ(to_debug(Empty{}), "Empty");
  EXPECT_EQ(to_debug(Empty{}, true), "Empty");
}

TEST(DebugDescribed, PrettyNestingIndentsEveryLevel) {
  Scene s = scene();
  s.audio = Audio{"mic", 1.0, std::nullopt, {Mixer::Vod, Mixer::Monitor}};
  // The optional adds the Some(...) layer, and the set lists Vod before Monitor by enumerator
  // value.
  EXPECT_EQ(to_debug(s.audio), "Some(AudioSourceData { device_name: \"mic\", volume: 1.0, "
                               "muted_by_client_id: None, mixers: {Vod, Monitor} })");
  // One Formatter serves the whole tree and its level rises by one inside each open item. The
  // mixers' entries lie within audio, Some, the record's field and the set, which is level 4 and
  // so 16 spaces.
  EXPECT_EQ(to_debug(s, true),
            "SceneSource {\n"
            "    id: \"s1\",\n"
            "    key: \"k\\\"1\",\n"
            "    dynamic: false,\n"
            "    width: 1920,\n"
            "    sort_order: 1048576,\n"
            "    last_progress: 0.5,\n"
            "    audio: Some(\n"
            "        AudioSourceData {\n"
            "            device_name: \"mic\",\n"
            "            volume: 1.0,\n"
            "            muted_by_client_id: None,\n"
            "            mixers: {\n"
            "                Vod,\n"
            "                Monitor,\n"
            "            },\n"
            "        },\n"
            "    ),\n"
            "    color: [\n"
            "        1.0,\n"
            "        0.0,\n"
            "        0.0,\n"
            "        1.0,\n"
            "    ],\n"
            "}");
}

// Covers each variant kind. Rect shows both names because a newtype wraps its payload's full
// rendering. The line break inside the text payload is escaped before it is written, so it starts
// no new line in the pretty form.
TEST(DebugDescribed, UnionsRenderTheirVariantNeverTheirOwnName) {
  struct Case {
    Crop crop;
    const char* compact;
    const char* pretty;
  } cases[] = {
      {{Crop::Fit{}}, "Fit", "Fit"},
      {{RectCrop{0, 1}}, "Rect(RectCrop { x: 0.0, y: 1.0 })",
       "Rect(\n    RectCrop {\n        x: 0.0,\n        y: 1.0,\n    },\n)"},
      {{std::string("a\nb")}, "Unknown(\"a\\nb\")", "Unknown(\n    \"a\\nb\",\n)"},
      // A struct variant renders as a record named after the variant.
      {{Spring{0.25f}}, "Spring { bounce: 0.25 }", "Spring {\n    bounce: 0.25,\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_debug(c.crop), c.compact);
    EXPECT_EQ(to_debug(c.crop, true), c.pretty);
  }
  EXPECT_EQ(to_debug(Background{Blur{}}), "Blur");
  // Image becomes a Background inside the optional, so the output has the optional's Some but
  // nothing of VirtualBackgroundData.
  EXPECT_EQ(to_debug(std::optional<Background>(Image{"/bg.png", 7})),
            "Some(Image { path: \"/bg.png\", sensitivity: Some(7) })");
}

TEST(DebugDescribed, EnumerationsByDiagnosticName) {
  EXPECT_EQ(to_debug(Mixer::Streaming), "Streaming");
  // A vector keeps its insertion order, so Monitor stays first here, unlike in a set.
  EXPECT_EQ(to_debug(std::vector<Mixer>{Mixer::Monitor, Mixer::Vod}, true),
            "[\n    Monitor,\n    Vod,\n]");
  // Only a cast makes a value outside the description; it still renders.
  EXPECT_EQ(to_debug(static_cast<Mixer>(9)), "Mixer(9)");
}

TEST(DebugDescribed, ContainersEmptyAndNested) {
  // Empty containers write their bracket pair in one piece, so the pretty form below puts no line
  // break inside them.
  EXPECT_EQ(to_debug(Graph{}), "Graph { nodes: {}, by_mixer: {}, backgrounds: [] }");
  EXPECT_EQ(to_debug(Graph{}, true), "Graph {\n    nodes: {},\n    by_mixer: {},\n    backgrounds: [],\n}");
  Graph g;
  g.by_mixer[Mixer::Vod] = {Crop{Crop::Fit{}}, Crop{RectCrop{}}};
  g.backgrounds = {Blur{}};
  EXPECT_EQ(to_debug(g), "Graph { nodes: {}, by_mixer: {Vod: [Fit, Rect(RectCrop { x: 0.0, y: 0.0 })]}, "
                         "backgrounds: [Blur] }");
  // A map entry is a single item: the key, a colon and the value share one level, and the list
  // opens on the key's line. From by_mixer down to x there are five open items, hence 20 spaces.
  EXPECT_EQ(to_debug(g, true),
            "Graph {\n"
            "    nodes: {},\n"
            "    by_mixer: {\n"
            "        Vod: [\n"
            "            Fit,\n"
            "            Rect(\n"
            "                RectCrop {\n"
            "                    x: 0.0,\n"
            "                    y: 0.0,\n"
            "                },\n"
            "            ),\n"
            "        ],\n"
            "    },\n"
            "    backgrounds: [\n"
            "        Blur,\n"
            "    ],\n"
            "}");
}

TEST(DebugDescribed, OwnOverloadWinsOverTheGenericRendering) {
  Secret s{"c1", "hunter2"};
  EXPECT_EQ(to_debug(s), "Secret { id: \"c1\", token: <redacted> }");
  // List elements are rendered through value() too, so the redaction also holds inside a
  // container.
  EXPECT_EQ(to_debug(std::vector<Secret>{s}), "[Secret { id: \"c1\", token: <redacted> }]");
}

}  // namespace
}  // namespace shared_lib::utils::debug
