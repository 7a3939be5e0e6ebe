// JSON forms of the studio document's records other than sources: graphics node data and its
// parts, nodes, clients, settings, theme, the document. Golden texts of both forms, read-back,
// the theme's derived font colour, and the reading errors that name these records.
#include "json_test_util.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace shared_lib::studio;
using namespace studio_json_test;

// Pins down how the studio records are written to JSON and read back, by comparison with literal
// texts. Builders with optional fields set and with them absent feed both the golden table and the
// round trips, so a changed field shows up in the builder, its expected constants and the
// read-back. The text form keeps a fixed key order of its own, while the value form sorts keys
// alphabetically and widens floats to double. Further tests cover the font colour computed from
// the theme, the exact wording of reading errors, and unusual shapes that are accepted.
GraphicsNodeData full_graphics() {
  GraphicsNodeData g;
  g.x = 100;
  g.y = -20.5f;
  // 0.3 has no exact float. The text form prints the short 0.3, the value form the widened
  // 0.30000001192092896, so this field shows the difference between the two.
  g.rotation = 0.3f;
  g.scale_x = 1.5f;
  g.scale_y = 2;
  g.lock_aspect_ratio = true;
  g.border = GraphicsNodeBorder{2, {1, 0, 0.5f}};
  g.alpha = 0.5f;
  // The corners run clockwise from the top left: top right is 0, bottom right 0.25 and bottom left
  // 0.5.
  g.corner_radius = CornerRadius{0.1f, 0, 0.25f, 0.5f};
  g.show_transition = Transition{animation::Translate{{0, 0}, {0, -40}}, 500,
                                 easing::Spring{0.5f}, 0, AnimationDirection::Forwards};
  // The 0.7 is last_progress. It is deliberately not zero here, as the expected texts have no key
  // for it and a read-back has to give 0.
  g.hide_transition = Transition{animation::CornerRadius{{0, 0, 0, 0}, {1, 1, 1, 1}}, 300,
                                 easing::EaseInOut{}, 0.7f, AnimationDirection::Backwards};
  // The order is left, right, top, bottom, so 0.25 is cut from the right side.
  g.crop = crop::UserCrop{0, 0.25f, 0, 0};
  // One effect is active and one is not, which shows that the flag is written in both states and
  // that the list keeps its order.
  g.effects = {BlurEffect{4, true}, BlurEffect{8, false}};
  g.overflow = Overflow::Hidden;
  return g;
}

// Border and corner radius stay unset and must leave no key behind. Position, scale, alpha and
// overflow keep their defaults, which are written all the same.
GraphicsNodeData plain_graphics() {
  GraphicsNodeData g;
  // Uses other animations, easings and another crop than full_graphics, so the two builders
  // together cover more of the variants.
  g.show_transition = Transition{animation::Scale{{1, 1}, {2, 2}}, 250, easing::EaseOut{}, 0,
                                 AnimationDirection::Forwards};
  // This animation has no start and end. Its two numbers are written straight beside the tag as x
  // and y.
  g.hide_transition = Transition{animation::InfiniteScroll{0, 30}, 0, easing::Ease{}, 0,
                                 AnimationDirection::Forwards};
  g.crop = crop::Rect{0.25f, 0.25f, 0.5f, 0.5f};
  return g;
}

// The initialiser goes by position: avatar, display name, headline, id, key, role, user id. Most
// are strings, so swapping two of them would still compile and show up only in the expected text.
Client full_client() {
  return Client{"https://a/x.png", "Ann", "Host", "c1", "k1", ClientRole::Owner, "u1"};
}
// The three nullopt fields, avatar, headline and user id, have to vanish from the output and not
// appear as null.
Client plain_client() {
  return Client{std::nullopt, "Bo", std::nullopt, "c2", "k2", ClientRole::Guest, std::nullopt};
}

// Without graphics the record ends at the parent id. Active is false, which has to be written even
// so.
Node plain_node() {
  return Node{"n1", "k", "Cam", false, 1048576, "s1", "scene", std::nullopt};
}

StudioSettings full_settings() {
  StudioSettings s;
  s.active_comment_id = "cm1";
  s.active_scene_id = "sc1";
  s.display_names = true;
  s.display_name_headlines = false;
  // In order: primary colour, variant, font name, border, corner radius, applyToMedia. There is no
  // font colour to set, as it is worked out from the primary one. Here the components become 255,
  // 128 and 0, which weigh 255 x 2126 + 128 x 7152 = 1457586. That is over the limit of 1280000,
  // so the font is black.
  s.theme = Theme{{1, 0.5f, 0}, ThemeVariant::Bubble, "Inter", ThemeBorder{true, 3, {0, 0, 0}},
                  8, true};
  // One entry is its group's default and one is not, so both values of the flag appear in the
  // output.
  s.layouts = {LayoutSetting{LayoutName::Solo, LayoutGroup::SingleCam, true},
               LayoutSetting{LayoutName::PipBottom, LayoutGroup::Media, false}};
  s.scene_transition = SceneTransition::Fade;
  return s;
}

// No active comment and no layouts: the first leaves its key out, the second is still written as
// an empty list. Apart from the primary colour, the theme keeps its defaults.
StudioSettings plain_settings() {
  StudioSettings s;
  s.active_scene_id = "sc1";
  s.display_names = false;
  s.display_name_headlines = true;
  // Each component becomes 51 and the weights add up to 10000, so the sum is 510000. That is below
  // 1280000 and gives a white font.
  s.theme.primary_color = {0.2f, 0.2f, 0.2f};
  s.scene_transition = SceneTransition::Cut;
  return s;
}

// The 3 is the sort order, after width and height. The return type is the plain BannerSource, not
// the Source that wraps it in the graph.
BannerSource ticker() { return BannerSource{"b1", "kb", "News", 800, 100, 3, BannerType::Ticker}; }

// Holds one entry in each of the maps that are written and one in each derived map, so a derived
// entry that slipped into the output would change the expected text.
StudioState small_studio() {
  StudioState s;
  s.settings = plain_settings();
  s.banners.emplace("b1", ticker());
  s.clients.emplace("c2", plain_client());
  // The node names a source "s1" and a parent "scene" that the graph does not hold. Writing and
  // reading don't look such ids up, so the document survives the round trip with them.
  s.graph.nodes.emplace("n1", plain_node());
  s.graph.sources.emplace("sc1",
                          Source{SceneSource{"sc1", "ks", "Main", true, 1920, 1080, 1048576}});
  // Derived entries never reach JSON.
  s.graph.dynamic_nodes.emplace("dn", Node{"dn", "k", "Name", true, 0, "ds", "sc1", {}});
  s.graph.dynamic_sources.emplace("ds", Source{GroupSource{"ds", "k", "Name", 10, 10}});
  return s;
}

// The text form, with keys in the order the record is written and floats in their shortest form.
// Neither transition has a key for the 0.7 progress. The literals join into one string without
// separators, so each comma has to stand inside a piece.
constexpr const char* kFullGraphicsText =
    R"({"x":100.0,"y":-20.5,"rotation":0.3,"scaleX":1.5,"scaleY":2.0,"lockAspectRatio":true,)"
    R"("border":{"width":2,"color":[1.0,0.0,0.5]},"alpha":0.5,)"
    R"("cornerRadius":{"topLeft":0.1,"topRight":0.0,"bottomRight":0.25,"bottomLeft":0.5},)"
    R"("showTransition":{"animationType":{"type":"translate","start":{"x":0.0,"y":0.0},)"
    R"("end":{"x":0.0,"y":-40.0}},"duration":500,"easing":{"type":"spring","bounce":0.5},)"
    R"("direction":"forwards"},)"
    R"("hideTransition":{"animationType":{"type":"cornerRadius","start":[0.0,0.0,0.0,0.0],)"
    R"("end":[1.0,1.0,1.0,1.0]},"duration":300,"easing":{"type":"easeInOut"},)"
    R"("direction":"backwards"},)"
    R"("crop":{"type":"userCrop","left":0.0,"right":0.25,"top":0.0,"bottom":0.0},)"
    R"("effects":[{"type":"blur","radius":4.0,"active":true},)"
    R"({"type":"blur","radius":8.0,"active":false}],"overflow":"hidden"})";

// The same record in the value form. Keys are sorted at every level, so even the "type" tag moves
// behind "end" and "start". Values such as 0.5 are exact in binary and look alike in both forms,
// while 0.1 becomes 0.10000000149011612.
constexpr const char* kFullGraphicsValue =
    R"({"alpha":0.5,"border":{"color":[1.0,0.0,0.5],"width":2},)"
    R"("cornerRadius":{"bottomLeft":0.5,"bottomRight":0.25,"topLeft":0.10000000149011612,)"
    R"("topRight":0.0},"crop":{"bottom":0.0,"left":0.0,"right":0.25,"top":0.0,"type":"userCrop"},)"
    R"("effects":[{"active":true,"radius":4.0,"type":"blur"},)"
    R"({"active":false,"radius":8.0,"type":"blur"}],)"
    R"("hideTransition":{"animationType":{"end":[1.0,1.0,1.0,1.0],"start":[0.0,0.0,0.0,0.0],)"
    R"("type":"cornerRadius"},"direction":"backwards","duration":300,)"
    R"("easing":{"type":"easeInOut"}},"lockAspectRatio":true,"overflow":"hidden",)"
    R"("rotation":0.30000001192092896,"scaleX":1.5,"scaleY":2.0,)"
    R"("showTransition":{"animationType":{"end":{"x":0.0,"y":-40.0},"start":{"x":0.0,"y":0.0},)"
    R"("type":"translate"},"direction":"forwards","duration":500,)"
    R"("easing":{"bounce":0.5,"type":"spring"}},"x":100.0,"y":-20.5})";

// There is no "border" and no "cornerRadius" key, yet "effects" is there as an empty list: an
// absent optional is left out, an empty container is not.
constexpr const char* kPlainGraphicsText =
    R"({"x":0.0,"y":0.0,"rotation":0.0,"scaleX":1.0,"scaleY":1.0,"lockAspectRatio":false,)"
    R"("alpha":1.0,"showTransition":{"animationType":{"type":"scale","start":{"x":1.0,"y":1.0},)"
    R"("end":{"x":2.0,"y":2.0}},"duration":250,"easing":{"type":"easeOut"},)"
    R"("direction":"forwards"},"hideTransition":{"animationType":{"type":"infiniteScroll",)"
    R"("x":0.0,"y":30.0},"duration":0,"easing":{"type":"ease"},"direction":"forwards"},)"
    R"("crop":{"type":"rect","x":0.25,"y":0.25,"width":0.5,"height":0.5},"effects":[],)"
    R"("overflow":"visible"})";

// Sorted, "alpha" comes first and "x" and "y" last. All numbers here are exact as floats, so only
// the order of keys differs from the text form.
constexpr const char* kPlainGraphicsValue =
    R"({"alpha":1.0,"crop":{"height":0.5,"type":"rect","width":0.5,"x":0.25,"y":0.25},)"
    R"("effects":[],"hideTransition":{"animationType":{"type":"infiniteScroll","x":0.0,)"
    R"("y":30.0},"direction":"forwards","duration":0,"easing":{"type":"ease"}},)"
    R"("lockAspectRatio":false,"overflow":"visible","rotation":0.0,"scaleX":1.0,"scaleY":1.0,)"
    R"("showTransition":{"animationType":{"end":{"x":2.0,"y":2.0},"start":{"x":1.0,"y":1.0},)"
    R"("type":"scale"},"direction":"forwards","duration":250,"easing":{"type":"easeOut"}},)"
    R"("x":0.0,"y":0.0})";

constexpr const char* kPlainSettingsText =
    R"({"activeSceneId":"sc1","displayNames":false,"displayNameHeadlines":true,)"
    R"("theme":{"fontColor":[1.0,1.0,1.0],"primaryColor":[0.2,0.2,0.2],"variant":"bubble",)"
    R"("fontName":"","border":{"enabled":false,"width":0,"color":[0.0,0.0,0.0]},)"
    R"("cornerRadius":0,"applyToMedia":false},"layouts":[],"sceneTransition":{"type":"cut"}})";

constexpr const char* kPlainSettingsValue =
    R"({"activeSceneId":"sc1","displayNameHeadlines":true,"displayNames":false,"layouts":[],)"
    R"("sceneTransition":{"type":"cut"},"theme":{"applyToMedia":false,)"
    R"("border":{"color":[0.0,0.0,0.0],"enabled":false,"width":0},"cornerRadius":0,)"
    R"("fontColor":[1.0,1.0,1.0],"fontName":"","primaryColor":[0.20000000298023224,)"
    R"(0.20000000298023224,0.20000000298023224],"variant":"bubble"}})";

// One constant serves both forms, because the client's own key order is already alphabetical.
constexpr const char* kPlainClientText = R"({"displayName":"Bo","id":"c2","key":"k2","role":"guest"})";
// Ends at the parent id with no "graphics" key. The last test reuses it as the output expected
// after reading an explicit null.
constexpr const char* kPlainNodeText =
    R"({"id":"n1","key":"k","name":"Cam","active":false,"sortOrder":1048576,"sourceId":"s1",)"
    R"("parentSourceId":"scene"})";
// The "type" tag is present even though the banner is written by itself and not through the Source
// variant, so an entry in the banner library looks the same as a source.
constexpr const char* kTickerText =
    R"({"type":"banner","id":"b1","key":"kb","content":"News","width":800,"height":100,)"
    R"("sortOrder":3,"bannerType":"ticker"})";
// The scene's tag comes first, followed by its fields. It forms the "sources" entry of the whole
// document's text.
constexpr const char* kSceneText =
    R"({"type":"scene","id":"sc1","key":"ks","name":"Main","dynamic":true,"width":1920,)"
    R"("height":1080,"sortOrder":1048576})";

// text and value are what the writer produced, want_text and want_value what it should have. All
// four are strings filled in by position, so a swapped pair would compile.
struct FormCase {
  const char* name;
  std::string text, value;          // written
  std::string want_text, want_value;
};

// Writes each record in both forms and compares whole strings, so a changed key order, number
// format or stray null fails as well as a wrong value.
TEST(StudioJsonRecords, GoldenTextsOfBothForms) {
  // The document is put together from the smaller constants, so a change in one record's form is
  // made in one place. Neither "dn" nor "ds" occurs, though small_studio puts both in the graph.
  const std::string studio_text = std::string(R"({"banners":{"b1":)") + kTickerText +
                                  R"(},"clients":{"c2":)" + kPlainClientText +
                                  R"(},"graph":{"nodes":{"n1":)" + kPlainNodeText +
                                  R"(},"sources":{"sc1":)" + kSceneText + R"(}},"settings":)" +
                                  kPlainSettingsText + "}";
  // Banner, node and scene are spelled out again, as their keys sort differently in this form.
  // Only the client text can be shared between the two.
  const std::string studio_value =
      R"({"banners":{"b1":{"bannerType":"ticker","content":"News","height":100,"id":"b1",)"
      R"("key":"kb","sortOrder":3,"type":"banner","width":800}},"clients":{"c2":)" +
      std::string(kPlainClientText) +
      R"(},"graph":{"nodes":{"n1":{"active":false,"id":"n1","key":"k","name":"Cam",)"
      R"("parentSourceId":"scene","sortOrder":1048576,"sourceId":"s1"}},"sources":{"sc1":)"
      R"({"dynamic":true,"height":1080,"id":"sc1","key":"ks","name":"Main",)"
      R"("sortOrder":1048576,"type":"scene","width":1920}}},"settings":)" +
      kPlainSettingsValue + "}";

  // Both forms of each row are produced while this array is being built, before the first
  // comparison runs. The fade row carries a progress of 0.4 that its expected texts do not show.
  const FormCase cases[] = {
      {"graphics, every optional present", text_of(full_graphics()), value_of(full_graphics()),
       kFullGraphicsText, kFullGraphicsValue},
      {"graphics, optionals absent", text_of(plain_graphics()), value_of(plain_graphics()),
       kPlainGraphicsText, kPlainGraphicsValue},
      {"crop fit", text_of(Crop{crop::Fit{}}), value_of(Crop{crop::Fit{}}), R"({"type":"fit"})",
       R"({"type":"fit"})"},
      {"crop fill", text_of(Crop{crop::Fill{}}), value_of(Crop{crop::Fill{}}),
       R"({"type":"fill"})", R"({"type":"fill"})"},
      {"easings", text_of(std::vector<Easing>{easing::Linear{}, easing::EaseIn{}}),
       value_of(std::vector<Easing>{easing::Linear{}, easing::EaseIn{}}),
       R"([{"type":"linear"},{"type":"easeIn"}])", R"([{"type":"linear"},{"type":"easeIn"}])"},
      {"fade transition", text_of(Transition{animation::Fade{}, 500, easing::Linear{}, 0.4f,
                                             AnimationDirection::Forwards}),
       value_of(Transition{animation::Fade{}, 500, easing::Linear{}, 0.4f,
                           AnimationDirection::Forwards}),
       R"({"animationType":{"type":"fade"},"duration":500,"easing":{"type":"linear"},)"
       R"("direction":"forwards"})",
       R"({"animationType":{"type":"fade"},"direction":"forwards","duration":500,)"
       R"("easing":{"type":"linear"}})"},
      {"client, every optional present", text_of(full_client()), value_of(full_client()),
       R"({"avatarUrl":"https://a/x.png","displayName":"Ann","displayNameHeadline":"Host",)"
       R"("id":"c1","key":"k1","role":"owner","userId":"u1"})",
       R"({"avatarUrl":"https://a/x.png","displayName":"Ann","displayNameHeadline":"Host",)"
       R"("id":"c1","key":"k1","role":"owner","userId":"u1"})"},
      {"client, optionals absent", text_of(plain_client()), value_of(plain_client()),
       kPlainClientText, kPlainClientText},
      {"node without graphics", text_of(plain_node()), value_of(plain_node()), kPlainNodeText,
       R"({"active":false,"id":"n1","key":"k","name":"Cam","parentSourceId":"scene",)"
       R"("sortOrder":1048576,"sourceId":"s1"})"},
      {"settings, every optional present", text_of(full_settings()), value_of(full_settings()),
       R"({"activeCommentId":"cm1","activeSceneId":"sc1","displayNames":true,)"
       R"("displayNameHeadlines":false,"theme":{"fontColor":[0.0,0.0,0.0],)"
       R"("primaryColor":[1.0,0.5,0.0],"variant":"bubble","fontName":"Inter",)"
       R"("border":{"enabled":true,"width":3,"color":[0.0,0.0,0.0]},"cornerRadius":8,)"
       R"("applyToMedia":true},"layouts":[{"name":"solo","group":"singleCam",)"
       R"("isGroupDefault":true},{"name":"pipBottom","group":"media","isGroupDefault":false}],)"
       R"("sceneTransition":{"type":"fade"}})",
       R"({"activeCommentId":"cm1","activeSceneId":"sc1","displayNameHeadlines":false,)"
       R"("displayNames":true,"layouts":[{"group":"singleCam","isGroupDefault":true,)"
       R"("name":"solo"},{"group":"media","isGroupDefault":false,"name":"pipBottom"}],)"
       R"("sceneTransition":{"type":"fade"},"theme":{"applyToMedia":true,)"
       R"("border":{"color":[0.0,0.0,0.0],"enabled":true,"width":3},"cornerRadius":8,)"
       R"("fontColor":[0.0,0.0,0.0],"fontName":"Inter","primaryColor":[1.0,0.5,0.0],)"
       R"("variant":"bubble"}})"},
      {"settings, optionals absent", text_of(plain_settings()), value_of(plain_settings()),
       kPlainSettingsText, kPlainSettingsValue},
      {"banner by itself", text_of(ticker()), value_of(ticker()), kTickerText,
       R"({"bannerType":"ticker","content":"News","height":100,"id":"b1","key":"kb",)"
       R"("sortOrder":3,"type":"banner","width":800})"},
      {"document without derived entries", text_of(small_studio()), value_of(small_studio()),
       studio_text, studio_value},
      {"empty document maps", text_of(SourceGraph{}), value_of(SourceGraph{}),
       R"({"nodes":{},"sources":{}})", R"({"nodes":{},"sources":{}})"},
  };
  // EXPECT lets the loop run on after a mismatch, so one run reports every row that differs, each
  // by name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.want_text) << c.name;
    EXPECT_EQ(c.value, c.want_value) << c.name;
  }
}

// Needs T to be comparable with ==. ASSERT leaves only this helper, so a record that can't be read
// is reported and the caller goes on with the next one. It also keeps *back from being used
// without a value.
template <class T>
void expect_round_trip(const T& v, const char* name) {
  auto back = pj::from_text<T>(pj::to_text(v));
  ASSERT_TRUE(back) << name << ": " << back.error().message();
  EXPECT_EQ(*back, v) << name;
}

TEST(StudioJsonRecords, ReadBackGivesEqualRecords) {
  // Not sent through expect_round_trip, because the 0.7 progress in the hide transition is lost in
  // writing and the result would not match the original.
  GraphicsNodeData g = full_graphics();
  auto back = pj::from_text<GraphicsNodeData>(pj::to_text(g));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->hide_transition.last_progress, 0.0f);  // runtime state is not carried
  // Brings the expected copy in line with what reading gives, so that the comparison covers all
  // the other fields.
  g.hide_transition.last_progress = 0;
  EXPECT_EQ(*back, g);

  expect_round_trip(plain_graphics(), "plain graphics");
  expect_round_trip(full_client(), "full client");
  expect_round_trip(plain_client(), "plain client");
  expect_round_trip(plain_node(), "node");
  expect_round_trip(full_settings(), "full settings");  // "fontColor" is skipped on reading
  expect_round_trip(plain_settings(), "plain settings");
  expect_round_trip(ticker(), "banner");

  // The two derived maps are cleared on the original before comparing, since the read document has
  // them empty. Banners, clients, settings and the stored graph have to match unchanged.
  StudioState studio = small_studio();
  auto read = pj::from_text<StudioState>(pj::to_text(studio));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->graph.dynamic_nodes.empty());
  EXPECT_TRUE(read->graph.dynamic_sources.empty());
  studio.graph.dynamic_nodes.clear();
  studio.graph.dynamic_sources.clear();
  EXPECT_EQ(*read, studio);

  // The value form reads back too (keys in another order).
  auto from_value = pj::from_value<StudioSettings>(pj::to_value(full_settings()));
  ASSERT_TRUE(from_value) << from_value.error().message();
  // Fields are matched by key, so sorted input gives the same record. The widened doubles also
  // turn back into the same floats.
  EXPECT_EQ(*from_value, full_settings());
}

// Each component is multiplied by 255 and rounded, then weighted with 2126, 7152 and 722. A sum of
// 1280000 or more gives a black font, less gives white. For {1.2, 0.4, 0} the components are 306
// and 102, so 306 x 2126 + 102 x 7152 = 1380060 and black. Clamping 306 to 255 first would give
// 1271634 and white, so the sum has to use the unclamped values.
TEST(StudioJsonRecords, ThemeFontColourBoundaries) {
  // NaN and the infinities are legal floats in a colour, and converting them to an integer without
  // a check is undefined in C++. They need a set result: 0 for NaN, the nearest limit for the
  // others.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    Rgb primary;
    bool white;
  } rows[] = {
      {{0.5f, 0.5f, 0.5f}, false},         // 128 each: luma exactly 1280000
      {{0.498f, 0.498f, 0.498f}, true},    // 127 each: 1270000
      {{1, 0, 0}, true},                   // 542130
      {{0, 1, 0}, false},                  // 1823760
      {{0, 0, 1}, true},                   // 184110
      {{0, 0, 0}, true},
      {{1, 1, 1}, false},
      {{1.2f, 0.4f, 0}, false},            // 306 unclamped tips it: 1380060
      {{nan, 0, 0}, true},                 // NaN counts 0
      {{nan, 1, 1}, false},
      {{1e30f, 0, 0}, false},              // saturates, no overflow
      {{-1e30f, 1, 1}, true},
      {{inf, 0, 0}, false},
      {{-inf, 0, 0}, true},
      {{-inf, inf, inf}, false},
  };
  // The saturated rows need a sum wider than 32 bits: the largest int32 times 2126 is already
  // about 4.6 trillion. In the last row the two positive parts, with weight 7874, outweigh the
  // negative one with 2126, so the font is black.
  for (const auto& r : rows) {
    const Rgb want = r.white ? Rgb{1, 1, 1} : Rgb{0, 0, 0};
    EXPECT_EQ(theme_font_color(r.primary), want)
        << r.primary[0] << "," << r.primary[1] << "," << r.primary[2];
  }
  // This conversion keeps values outside 0 to 255 and limits them only to the range of int32. The
  // font colour relies on it.
  EXPECT_EQ(colour_component_i32(nan), 0);
  EXPECT_EQ(colour_component_i32(1e30f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(colour_component_i32(-1e30f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(colour_component_i32(0.5f), 128);   // 127.5 rounds away from zero
  // Half goes away from zero on the negative side too: -127.5 becomes -128, not -127.
  EXPECT_EQ(colour_component_i32(-0.5f), -128);
  // The byte version clamps to 0 and 255 instead of wrapping, so 306 gives 255 and not 50.
  EXPECT_EQ(colour_component_u8(1.2f), 255);
  EXPECT_EQ(colour_component_u8(-0.5f), 0);
  EXPECT_EQ(colour_component_u8(nan), 0);

  // A NaN component is written null in "primaryColor" and counts 0 for "fontColor".
  Theme t;
  // With the first component counted as 0, the sum is 1823760 + 184110 = 2007870, which is over
  // the limit and gives black.
  t.primary_color = {nan, 1, 1};
  // 51 is the exact length of the expected start, up to the first 1.0 of the primary colour. If
  // that text changes, the number has to change with it.
  EXPECT_EQ(text_of(t).substr(0, 51), R"({"fontColor":[0.0,0.0,0.0],"primaryColor":[null,1.0)");
}

using Reader = std::string (*)(std::string_view);

// A plain function pointer hides the record type, so rows for different records fit into one
// table. The reader returns a string in success as in failure, which allows a row to expect "ok".
struct ErrorCase {
  Reader read;
  const char* input;
  const char* want;  // "ok" or the error's text
};

TEST(StudioJsonRecords, ReadingErrorsNameTheRecords) {
  // Records may also come as arrays with the fields in order. Too few elements give the count
  // found, and a variant's tag is not counted: ["rect",0.25,0.25,0.5] has length 3. Unknown keys
  // are skipped, as "version" shows. The content and value readers differ on one point: {"type":0}
  // picks a variant by index in the first and is refused by the second. An index must be below the
  // number of variants, so 5 fails for the five animations.
  const ErrorCase cases[] = {
      // document
      {content_outcome<StudioState>, R"([{}, {}, {"nodes":{},"sources":{}}])",
       "invalid length 3, expected struct StudioState with 4 elements"},
      {content_outcome<StudioState>, R"({"banners":[],"clients":{}})",
       "invalid type: sequence, expected a map"},
      {content_outcome<SourceGraph>, R"({"nodes":{},"sources":{},"version":2})", "ok"},
      {content_outcome<SourceGraph>, R"({"nodes":[]})", "invalid type: sequence, expected a map"},
      // node
      {content_outcome<Node>,
       R"({"id":"n","key":"k","name":"x","active":true,"sortOrder":1,"sourceId":"s"})",
       "missing field `parentSourceId`"},
      {content_outcome<Node>,
       R"({"id":"n","key":"k","name":"x","active":true,"sortOrder":3.0,"sourceId":"s"})",
       "invalid type: floating point `3.0`, expected u32"},
      {content_outcome<Node>,
       R"({"id":"n","key":"k","name":"x","active":true,"sortOrder":-1,"sourceId":"s"})",
       "invalid value: integer `-1`, expected u32"},
      {content_outcome<Node>,
       R"({"id":"n","key":"k","name":"x","active":true,"sortOrder":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {content_outcome<Node>,
       R"({"id":"n","key":"k","name":"x","active":true,"sortOrder":1,"sourceId":"s",)"
       R"("parentSourceId":"p","graphics":null})",
       "ok"},
      // client
      {content_outcome<Client>, R"({"displayName":"a","id":"c"})", "missing field `key`"},
      {content_outcome<Client>, R"([null,"a",null,"c","k","guest"])",
       "invalid length 6, expected struct Client with 7 elements"},
      {content_outcome<Client>, R"({"displayName":"a","id":"c","key":"k","role":"host"})",
       "unknown variant `host`, expected `owner` or `guest`"},
      // settings and theme
      {content_outcome<StudioSettings>, R"({"activeSceneId":"s","layouts":[]})",
       "missing field `displayNames`"},
      {content_outcome<StudioSettings>, R"([null,"s",true,true,[[0,0,0],"bubble","x",[true,1,[0,0,0]],0,false],[]])",
       "invalid length 6, expected struct StudioSettings with 7 elements"},
      {content_outcome<StudioSettings>, R"(["s",true,true])",
       "invalid type: boolean `true`, expected a string"},
      {content_outcome<ThemeBorder>, "[true,3]",
       "invalid length 2, expected struct ThemeBorder with 3 elements"},
      {content_outcome<ThemeBorder>, "[true,3,[1,0,0]]", "ok"},
      {value_outcome<Theme>,
       R"({"applyToMedia":true,"border":[true,2,[0,0,0]],"cornerRadius":2.0,"fontName":"x",)"
       R"("primaryColor":[0,0,0],"variant":"bubble"})",
       "invalid type: floating point `2.0`, expected u32"},
      {value_outcome<Theme>,
       R"({"applyToMedia":true,"border":[true,2,[0,0,0]],"cornerRadius":2,"fontName":"x",)"
       R"("primaryColor":[0,0,0]})",
       "missing field `variant`"},
      {content_outcome<std::vector<LayoutSetting>>, "{}", "invalid type: map, expected a sequence"},
      {content_outcome<LayoutSetting>, R"({"name":"solo","group":"media","isGroupDefault":1})",
       "invalid type: integer `1`, expected a boolean"},
      {content_outcome<SceneTransition>, R"({"type":"Fade"})",
       "unknown variant `Fade`, expected one of `cut`, `fade`, `move`"},
      {content_outcome<SceneTransition>, R"({"type":"move","duration":300})", "ok"},
      {content_outcome<SceneTransition>, R"("cut")",
       "invalid type: string \"cut\", expected internally tagged enum SceneTransition"},
      // transitions
      {content_outcome<Transition>,
       R"([{"type":"fade"},500,{"type":"easeOut"},"forwards"])", "ok"},
      {content_outcome<Transition>,
       R"({"animationType":{"type":"fade"},"duration":500,"easing":{"type":"easeOut"}})",
       "missing field `direction`"},
      {content_outcome<Transition>,
       R"({"animationType":{"type":"fade"},"duration":500.0,"easing":{"type":"easeOut"}})",
       "invalid type: floating point `500.0`, expected u64"},
      {content_outcome<Transition>,
       R"({"animationType":{"type":"fade"},"duration":-1})",
       "invalid value: integer `-1`, expected u64"},
      {content_outcome<Transition>,
       R"({"animationType":{"type":"fade"},"duration":1,"easing":"linear","direction":"forwards"})",
       "invalid type: string \"linear\", expected internally tagged enum Easing"},
      {content_outcome<Transition>, "[]",
       "invalid length 0, expected struct Transition with 4 elements"},
      {content_outcome<Easing>, R"({"type":"spring"})", "missing field `bounce`"},
      {content_outcome<Easing>, R"(["spring"])",
       "invalid length 0, expected struct variant Easing::Spring with 1 element"},
      {content_outcome<AnimationType>, R"(["translate",[0,0]])",
       "invalid length 1, expected struct variant AnimationType::Translate with 2 elements"},
      {content_outcome<AnimationType>, R"({"type":"cornerRadius","start":[0,0,0],"end":[0,0,0,0]})",
       "invalid length 3, expected an array of length 4"},
      {content_outcome<AnimationType>, R"({"type":"infiniteScroll","start":{"x":0,"y":0}})",
       "missing field `x`"},
      {content_outcome<AnimationType>, R"({"type":5})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {content_outcome<AnimationType>, R"({"type":"bounce"})",
       "unknown variant `bounce`, expected one of `fade`, `translate`, `scale`, `cornerRadius`, "
       "`infiniteScroll`"},
      {content_outcome<AnimationDirection>, R"("Backwards")",
       "unknown variant `Backwards`, expected `forwards` or `backwards`"},
      // graphics
      {content_outcome<GraphicsNodeData>,
       "[0,0,0,1,1,false,null,1,null,[{\"type\":\"fade\"},0,{\"type\":\"linear\"},\"forwards\"],"
       "[{\"type\":\"fade\"},0,{\"type\":\"linear\"},\"forwards\"],{\"type\":\"fit\"},[]]",
       "invalid length 13, expected struct GraphicsNodeData with 14 elements"},
      {content_outcome<GraphicsNodeData>, R"({"x":"10"})",
       "invalid type: string \"10\", expected f32"},
      {content_outcome<GraphicsNodeData>, R"({"lockAspectRatio":1})",
       "invalid type: integer `1`, expected a boolean"},
      {content_outcome<GraphicsNodeData>, R"({"showTransition":null})",
       "invalid type: null, expected struct Transition"},
      {content_outcome<GraphicsNodeData>, R"({"effects":null})",
       "invalid type: null, expected a sequence"},
      {content_outcome<GraphicsNodeData>, R"({"x":1,"y":2})", "missing field `rotation`"},
      {content_outcome<GraphicsNodeBorder>, R"({"width":2.5,"color":[1,0,0]})",
       "invalid type: floating point `2.5`, expected u32"},
      {content_outcome<GraphicsNodeBorder>, "[2,[1,0,0]]", "ok"},
      {content_outcome<GraphicsNodeBorder>, R"({"width":2,"color":[1,0,0,1]})",
       "invalid length 4, expected 3 elements in sequence"},
      {content_outcome<GraphicsNodeBorder>, R"({"width":2,"color":[1,0]})",
       "invalid length 2, expected an array of length 3"},
      {content_outcome<GraphicsNodeBorder>, R"({"width":2,"color":{"r":1,"g":0,"b":0}})",
       "invalid type: map, expected an array of length 3"},
      {content_outcome<CornerRadius>, "[0.1,0.1]",
       "invalid length 2, expected struct CornerRadius with 4 elements"},
      {content_outcome<Crop>, R"({"type":"fit","left":5})", "ok"},
      {content_outcome<Crop>, R"(["fit",5])", "invalid length 1, expected 0 elements in sequence"},
      {content_outcome<Crop>, R"({"type":"userCrop","left":0.1,"right":0.1,"top":0})",
       "missing field `bottom`"},
      {content_outcome<Crop>, R"(["rect",0.25,0.25,0.5])",
       "invalid length 3, expected struct RectCrop with 4 elements"},
      {content_outcome<Crop>, R"({"type":0})", "ok"},
      {value_outcome<Crop>, R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {content_outcome<Crop>, "7", "invalid type: integer `7`, expected internally tagged enum Crop"},
      {content_outcome<std::vector<GraphicsEffect>>, R"([{"type":"blur","radius":4},["blur",4]])",
       "ok"},
      {content_outcome<GraphicsEffect>, R"({"type":"Blur","radius":4})",
       "unknown variant `Blur`, expected `blur`"},
      {content_outcome<Overflow>, R"({"hidden":1})", "invalid type: integer `1`, expected unit"},
      {content_outcome<Overflow>, R"({"hidden":{}})", "ok"},
      {content_outcome<Overflow>, R"({"bogus":{}})",
       "unknown variant `bogus`, expected `visible` or `hidden`"},
  };
  // The input is printed with a mismatch, as the rows have no names. The returned std::string is
  // compared with the expected text by content, not by pointer.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

// Covers what reading makes of input that is accepted in more than one shape: defaults, tags given
// by index, nulls and repeated keys.
TEST(StudioJsonRecords, ReadingKeepsWhatTheRulesSay) {
  // A blur without "active" is active, in both forms.
  auto effects = content_value<std::vector<GraphicsEffect>>(
      R"([{"type":"blur","radius":4},["blur",4]])");
  // Has to be an ASSERT, since the two lines below index the list and would read past its end if
  // it were shorter.
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(std::get<BlurEffect>(effects[0]), (BlurEffect{4, true}));
  // The array form simply ends after the radius, and the missing last element gets the same
  // default as the missing key.
  EXPECT_EQ(std::get<BlurEffect>(effects[1]), (BlurEffect{4, true}));

  // A tag may be an index in buffered content; the progress key is just an unknown key.
  auto t = content_value<Transition>(
      R"({"animationType":{"type":1,"start":{"x":0,"y":0},"end":{"x":0,"y":1}},"duration":5,)"
      R"("easing":["spring",0.4],"direction":{"backwards":null},"lastProgress":0.7})");
  // Variants count from 0 in the order fade, translate, scale, cornerRadius, infiniteScroll, so
  // index 1 is translate. Its points are objects with x and y.
  EXPECT_EQ(t.animation_type, AnimationType(animation::Translate{{0, 0}, {0, 1}}));
  // The easing came as an array: the tag first, then the variant's single field.
  EXPECT_EQ(t.easing, Easing(easing::Spring{0.4f}));
  // A variant without data may also be written as an object with one key and null, here
  // {"backwards":null}.
  EXPECT_EQ(t.direction, AnimationDirection::Backwards);
  // The input says 0.7, but the key is skipped and progress starts at 0, so stored documents can't
  // resume an animation halfway.
  EXPECT_EQ(t.last_progress, 0.0f);

  // A repeated id in a map is refused: neither record is kept.
  auto graph = platform::json::testing::read_content<SourceGraph>(
      R"({"nodes":{"a":{"id":"x","key":"1","name":"n","active":true,"sortOrder":0,)"
      R"("sourceId":"s","parentSourceId":"p"},"a":{"id":"y","key":"2","name":"n","active":true,)"
      R"("sortOrder":0,"sourceId":"s","parentSourceId":"p"}},"sources":{}})");
  // The two records under "a" differ in id and key, so keeping either would silently lose the
  // other. The whole graph fails to read instead.
  ASSERT_FALSE(graph);
  // Looks for the phrase inside the message, so any wording around it may change without breaking
  // the test.
  EXPECT_NE(graph.error().message().find("duplicate field `a`"), std::string::npos) << graph.error().message();

  // "activeCommentId": null is none and is left out on writing.
  auto settings = content_value<StudioSettings>(std::string(kPlainSettingsText).insert(1,
      R"("activeCommentId":null,)"));
  EXPECT_EQ(settings.active_comment_id, std::nullopt);
  // The extra key was inserted at position 1, right behind the opening brace. Writing the settings
  // gives the golden text without it, so null and an absent key end up the same.
  EXPECT_EQ(text_of(settings), kPlainSettingsText);

  // Nodes: graphics null or absent gives none and writes no key.
  auto node = content_value<Node>(
      R"({"id":"n1","key":"k","name":"Cam","active":false,"sortOrder":1048576,"sourceId":"s1",)"
      R"("parentSourceId":"scene","graphics":null})");
  // The input differs from this text only by the trailing null graphics, so the comparison shows
  // that null is dropped on writing.
  EXPECT_EQ(text_of(node), kPlainNodeText);
}

}  // namespace
