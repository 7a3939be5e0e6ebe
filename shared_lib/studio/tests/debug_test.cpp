// Diagnostic renderings of the studio records and of the edit record.
#include "shared_lib/studio/state_change.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace shared_lib::studio {
namespace {

using utils::debug::to_debug;

// Counts the last line too, which has no newline after it: 10 newlines make 11 lines.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// No line of a pretty rendering ends in spaces, and every line is indented by whole levels.
void expect_well_indented(const std::string& pretty) {
  EXPECT_EQ(pretty.find(" \n"), std::string::npos) << pretty;
  std::size_t start = 0;
  while (start < pretty.size()) {
    std::size_t end = pretty.find('\n', start);
    // The last line has no newline, so it runs to the end of the text.
    if (end == std::string::npos) end = pretty.size();
    // Counts the leading spaces; an empty line gives 0, because the search stops at its newline.
    std::size_t spaces = pretty.find_first_not_of(' ', start) - start;
    // One level is four spaces, so a field inside two records has 8 and passes, while 6 would fail
    // with the line printed.
    EXPECT_EQ(spaces % 4, 0u) << pretty.substr(start, end - start);
    // Steps over the newline; after the last line this lies past the end and stops the loop.
    start = end + 1;
  }
}

// The values fill the fields by position: id, key, name, dynamic, width, height, sort order. Two
// tests spell out or reuse the result, so a change here changes their expected texts.
Source scene_source() {
  return Source{source::SceneSource{"scene-1", "key-1", "Main", false, 1920, 1080, 1048576}};
}

TEST(StudioDebug, SceneSourceCompactAndPretty) {
  // The outer "Scene(" comes from the variant in Source and the inner "SceneSource {" from the
  // record itself. The compact form has no comma after the last field.
  EXPECT_EQ(to_debug(scene_source()),
            "Scene(SceneSource { id: \"scene-1\", key: \"key-1\", name: \"Main\", dynamic: false, "
            "width: 1920, height: 1080, sort_order: 1048576 })");
  std::string pretty = to_debug(scene_source(), true);
  // The pretty form gives the variant's wrapper a level of its own, so fields stand at 8 spaces,
  // and each field, the last included, ends in a comma.
  EXPECT_EQ(pretty,
            "Scene(\n"
            "    SceneSource {\n"
            "        id: \"scene-1\",\n"
            "        key: \"key-1\",\n"
            "        name: \"Main\",\n"
            "        dynamic: false,\n"
            "        width: 1920,\n"
            "        height: 1080,\n"
            "        sort_order: 1048576,\n"
            "    },\n"
            ")");
  // Two opening lines, seven fields and two closing lines.
  EXPECT_EQ(line_count(pretty), 11u);
}

TEST(StudioDebug, ClientsGraphsAndOptionalTexts) {
  Client ann{std::nullopt, "Ann", std::nullopt, "c1", "k1", ClientRole::Owner, std::nullopt};
  // Optional texts that are unset show as None, while a plain text such as display_name is quoted
  // without a wrapper.
  EXPECT_EQ(to_debug(ann),
            "Client { avatar_url: None, display_name: \"Ann\", display_name_headline: None, "
            "id: \"c1\", key: \"k1\", role: Owner, user_id: None }");
  ann.avatar_url = "abc";
  // A set optional wraps its value in Some and keeps the quotes of the text inside.
  EXPECT_EQ(to_debug(ann.avatar_url), "Some(\"abc\")");
  // The two derived maps render too, though JSON never carries them.
  EXPECT_EQ(to_debug(SourceGraph{}),
            "SourceGraph { nodes: {}, sources: {}, dynamic_nodes: {}, dynamic_sources: {} }");
  // Empty maps stay on one line as {} even in the pretty form.
  EXPECT_EQ(to_debug(SourceGraph{}, true),
            "SourceGraph {\n    nodes: {},\n    sources: {},\n    dynamic_nodes: {},\n"
            "    dynamic_sources: {},\n}");
  SourceGraph g;
  g.sources.emplace("scene-1", scene_source());
  // The expected text is built from the scene's own rendering, so this checks only how a map
  // places a quoted key before its value.
  EXPECT_EQ(to_debug(g), "SourceGraph { nodes: {}, sources: {\"scene-1\": " + to_debug(scene_source()) +
                             "}, dynamic_nodes: {}, dynamic_sources: {} }");
}

TEST(StudioDebug, SourceKindsAndTheirParts) {
  // The text holds quotes and a newline to show that both are escaped, which keeps the rendering
  // on one line. The empty braces take the default font query, seen below as Inter with Normal for
  // the rest.
  source::TextSource text{"t1", "k", "Title", "say \"hi\"\n", {}, 48.0f, {1, 1, 1, 1}, 300, 60};
  // Whole floats keep their ".0", as in 48.0, while integer fields such as width print bare.
  EXPECT_EQ(to_debug(Source{text}),
            "Text(TextSource { id: \"t1\", key: \"k\", name: \"Title\", text: \"say \\\"hi\\\"\\n\", "
            "font_query: FontQuery { family_name: \"Inter\", weight: Normal, style: Normal, "
            "stretch: Normal }, font_size: 48.0, font_color: [1.0, 1.0, 1.0, 1.0], width: 300, "
            "height: 60 })");
  // The weight read as "bold" renders by its own name.
  auto query = platform::json::from_text<FontQuery>(
      R"({"familyName":"Inter","weight":"bold","style":"italic","stretch":"condensed"})");
  // Stops the test on a parse failure, because the next check dereferences query.
  ASSERT_TRUE(query.has_value()) << query.error().message();
  EXPECT_EQ(to_debug(*query),
            "FontQuery { family_name: \"Inter\", weight: Bold, style: Italic, stretch: Condensed }");

  source::ShapeSource shape{"s1", "k", "Box", {1, 0, 0, 1}, 10, 20, ShapeType::Circle};
  // Rendered without a Source around it, so there is no "Shape(" wrapper.
  EXPECT_EQ(to_debug(shape), "ShapeSource { id: \"s1\", key: \"k\", name: \"Box\", color: [1.0, 0.0, "
                             "0.0, 1.0], width: 10, height: 20, shape_type: Circle }");

  source::DevicesSource cam;
  cam.id = "d1";
  // The commas on both sides make sure that the whole field is matched, not the tail of a longer
  // name or value.
  EXPECT_NE(to_debug(cam).find(", video: None, "), std::string::npos);
  cam.video = source::VideoSourceData{"cam", 1280, 720, 29.97, false, std::nullopt};
  cam.error = SourceError::DeviceRemovedError;
  // Only the part from video to the end is compared; the closing brace after the error also shows
  // that error is the last field.
  EXPECT_NE(to_debug(cam).find(", video: Some(VideoSourceData { device_name: \"cam\", width: 1280, "
                               "height: 720, framerate: 29.97, mute: false, muted_by_client_id: "
                               "None }), virtual_background: None, error: "
                               "Some(DeviceRemovedError) }"),
            std::string::npos)
      << to_debug(cam);

  // A screen's video is always a record; its capture kind may carry a text.
  source::ScreenSource screen;
  // Unknown carries the text it was read from, the way capture_type_from_str keeps a kind it does
  // not recognise. The quotes inside have to come out escaped.
  screen.capture_type = source::capture_type::Unknown{"odd \"kind\""};
  std::string s = to_debug(screen);
  EXPECT_NE(s.find("capture_type: Unknown(\"odd \\\"kind\\\"\")"), std::string::npos) << s;
  EXPECT_NE(s.find("video: VideoSourceData { device_name: \"\", width: 0"), std::string::npos) << s;
  screen.capture_type = source::capture_type::Window{};
  // A kind without a payload renders as its bare name; the comma right after it rules out
  // parentheses.
  EXPECT_NE(to_debug(screen).find("capture_type: Window,"), std::string::npos);

  // make() sets only the name, so this also pins the defaults of the other fields: a new default
  // volume or mixer set has to be changed here too.
  source::AudioSourceData mic = source::AudioSourceData::make("mic");
  EXPECT_EQ(to_debug(mic),
            "AudioSourceData { device_name: \"mic\", sample_rate: 48000, channels: 2, volume: 1.0, "
            "mute: false, muted_by_client_id: None, echo_cancellation: false, noise_suppression: "
            "false, auto_gain_control: false, mixers: {Vod} }");
  // The explicit optional type brings the outer Some. Backdrop and sensitivity are optional fields
  // as well, so the plain values given here come out wrapped.
  EXPECT_EQ(to_debug(std::optional<VirtualBackgroundData>(
                source::virtual_background::Image{"/bg.png", source::Backdrop::GreenScreen, 40})),
            "Some(Image { path: \"/bg.png\", backdrop: Some(GreenScreen), sensitivity: Some(40) })");
}

TEST(StudioDebug, UrlsThatUsersEnterHideTheirCredentials) {
  source::BrowserSource browser;
  browser.id = "b1";
  // Holds one of each case: user and password before the host, a token parameter, and a harmless
  // one. The first two turn into ***, and theme=dark stays readable.
  browser.url = "https://ann:pw@widgets.example/alerts?token=abc123&theme=dark";
  std::string s = to_debug(Source{browser});
  EXPECT_NE(s.find("url: \"https://***@widgets.example/alerts?token=***&theme=dark\""),
            std::string::npos)
      << s;
  // Looks through the whole text, so the token may not show up in another field either.
  EXPECT_EQ(s.find("abc123"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(s.rfind("Browser(BrowserSource { id: \"b1\", stream_id: \"\", client_id: \"\", key: "
                    "\"\", name: \"\", url: ", 0),
            0u)
      << s;
  // A browser's audio is optional and shows None, while its video is a plain record without Some.
  EXPECT_NE(s.find(", audio: None, video: VideoSourceData { "), std::string::npos) << s;

  // The address inside an edit operation is masked like the one inside a source.
  StateChange set_url = StateChange::SetBrowserUrl{"b1", "k", "https://x.example/?key=s3cr3t"};
  EXPECT_EQ(to_debug(set_url),
            "SetBrowserUrl { id: \"b1\", key: \"k\", url: \"https://x.example/?key=***\" }");
  // Here the masked parameter is sig; host, path and parameter name stay.
  source::ImageSource image{"i1", "k", "Logo", "https://cdn.example/logo.png?sig=zz", 64, 64};
  EXPECT_EQ(to_debug(image), "ImageSource { id: \"i1\", key: \"k\", name: \"Logo\", url: "
                             "\"https://cdn.example/logo.png?sig=***\", width: 64, height: 64 }");
  // A plain URL renders as it is.
  browser.url = "https://example.com/page";
  // Guards against masking too much: with no credentials and no query, nothing changes.
  EXPECT_NE(to_debug(browser).find("url: \"https://example.com/page\""), std::string::npos);
}

TEST(StudioDebug, CommentSourceShowsItsCreationInstant) {
  source::CommentSource c;
  c.id = "cm1";
  // The non-ASCII letter in the name has to come out as it is, not as an escape.
  c.author = source::CommentAuthor{"a1", "Zoë", std::nullopt};
  // The third emote value is given as a plain true but renders as Some(true), since animated is
  // optional.
  c.fragments = {source::comment_fragment::Text{"gg"},
                 source::comment_fragment::Emote{"https://e/1.png", ":)", true}};
  // A fixed instant in place of the current time keeps the expected text stable: 2500 milliseconds
  // show as 2.5s.
  c.created_at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(2500));
  c.width = 400;
  c.height = 100;
  // Fields that were not set show their defaults, such as the Text comment type and the Customrtmp
  // platform.
  EXPECT_EQ(to_debug(c),
            "CommentSource { id: \"cm1\", key: \"\", author: CommentAuthor { id: \"a1\", name: "
            "\"Zoë\", picture: None }, badges: None, comment_id: \"\", comment_type: Text, "
            "fragments: [Text { text: \"gg\" }, Emote { url: \"https://e/1.png\", alt: \":)\", "
            "animated: Some(true) }], is_example_comment: None, platform: Customrtmp, "
            "special_event_details: None, created_at: Instant { t: 2.5s }, width: 400, "
            "height: 100 }");
  // Inside a source, too.
  EXPECT_EQ(to_debug(Source{c}), "Comment(" + to_debug(c) + ")");
}

TEST(StudioDebug, GraphicsNodeRecords) {
  // Distinct values reveal the field order, which runs clockwise from the top left.
  EXPECT_EQ(to_debug(CornerRadius{1, 2, 3, 4}),
            "CornerRadius { top_left: 1.0, top_right: 2.0, bottom_right: 3.0, bottom_left: 4.0 }");
  // The alternative is called Rect and its record RectCrop, so both names appear; for UserCrop
  // below the two are the same.
  EXPECT_EQ(to_debug(Crop{crop::Rect{0, 0, 1, 1}}), "Rect(RectCrop { x: 0.0, y: 0.0, width: 1.0, height: 1.0 })");
  EXPECT_EQ(to_debug(Crop{crop::UserCrop{0.25f, 0, 0, 0}}),
            "UserCrop(UserCrop { left: 0.25, right: 0.0, top: 0.0, bottom: 0.0 })");
  // An alternative with no fields has neither parentheses nor braces.
  EXPECT_EQ(to_debug(Crop{crop::Fit{}}), "Fit");
  Transition t;
  t.animation_type = animation::Translate{{0, 1}, {2, 3}};
  t.duration = 300;
  t.easing = easing::Spring{0.5f};
  // Must print as 0.1, not with the extra digits that appear when the float is widened to a
  // double.
  t.last_progress = 0.1f;
  // The direction was not set above, so Forwards is the default.
  EXPECT_EQ(to_debug(t),
            "Transition { animation_type: Translate { start: AnimationXY { x: 0.0, y: 1.0 }, "
            "end: AnimationXY { x: 2.0, y: 3.0 } }, duration: 300, easing: Spring { bounce: 0.5 }, "
            "last_progress: 0.1, direction: Forwards }");

  Node node;
  node.id = "n1";
  // An engaged optional with default contents: the checks below need a Some around a nested
  // record.
  node.graphics = GraphicsNodeData{};
  std::string pretty = to_debug(node, true);
  EXPECT_EQ(pretty.rfind("Node {\n    id: \"n1\",\n", 0), 0u) << pretty;
  // Some opens a level of its own: graphics stands at 4 spaces, its record at 8 and the record's
  // fields at 12.
  EXPECT_NE(pretty.find("    graphics: Some(\n        GraphicsNodeData {\n            x: 0.0,\n"),
            std::string::npos)
      << pretty;
  // The empty effects list stays on one line. The text searched for runs through every closing
  // bracket, so it also shows that graphics is the node's last field.
  EXPECT_NE(pretty.find("            crop: Stretch,\n            effects: [],\n"
                        "            overflow: Visible,\n        },\n    ),\n}"),
            std::string::npos)
      << pretty;
  expect_well_indented(pretty);
}

TEST(StudioDebug, StudioDocument) {
  // The default document has random ids, so its full text differs from run to run and only fixed
  // fragments can be compared.
  StudioState state = StudioState::new_default();
  std::string compact = to_debug(state);
  EXPECT_EQ(compact.rfind("StudioState { banners: {", 0), 0u) << compact;
  EXPECT_NE(compact.find(", settings: StudioSettings { active_comment_id: None, "),
            std::string::npos);
  // The brace right after Move shows that scene_transition closes the settings.
  EXPECT_NE(compact.find("scene_transition: Move }"), std::string::npos) << compact;
  EXPECT_EQ(to_debug(SceneTransition::Cut), "Cut");
  Theme theme;
  // A theme colour has three components, where the text and shape colours above have four.
  theme.primary_color = {0.5f, 0, 1};
  theme.font_name = "Inter";
  // Six fields: the derived font colour of the JSON form is not part of the text.
  EXPECT_EQ(to_debug(theme),
            "Theme { primary_color: [0.5, 0.0, 1.0], variant: Bubble, font_name: \"Inter\", border: "
            "ThemeBorder { enabled: false, width: 0, color: [0.0, 0.0, 0.0] }, corner_radius: 0, "
            "apply_to_media: false }");
  // Runs the indentation check over a whole document, with its maps, optionals and nested records.
  expect_well_indented(to_debug(state, true));
}

// ---- The edit record ----------------------------------------------------------------------

TEST(StateChangeDebug, EveryOperationRendersUnderItsOwnName) {
  for (std::size_t i = 0; i < StateChange::kOperationCount; ++i) {
    StateChange change;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (change.value.emplace<I>(), true) : false) || ...);
    }(std::make_index_sequence<StateChange::kOperationCount>{});
    std::string compact = to_debug(change);
    // Copied into a string because a string_view cannot be joined to a literal with +.
    std::string name(change.name());
    // Positions 8 and 10, counted from 0, are RebalanceSceneSortOrder and
    // RebalanceBannerSortOrder, which have no fields and render as a bare name. An operation
    // inserted before them shifts both numbers.
    if (i == 8 || i == 10) {
      EXPECT_EQ(compact, name);
      EXPECT_EQ(to_debug(change, true), name);
    } else {
      // The space and brace after the name matter: without them a longer name with the same
      // beginning would pass.
      EXPECT_EQ(compact.rfind(name + " { ", 0), 0u) << compact;
      std::string pretty = to_debug(change, true);
      EXPECT_EQ(pretty.rfind(name + " {\n    ", 0), 0u) << pretty;
      // The last field ends in a comma and the closing brace stands alone at the left edge.
      EXPECT_EQ(pretty.substr(pretty.size() - 3), ",\n}") << pretty;
      expect_well_indented(pretty);
    }
  }
  // Names the two operations without fields by type, so that the positions used in the loop are
  // tied to the right ones.
  EXPECT_EQ(to_debug(StateChange(StateChange::RebalanceSceneSortOrder{})), "RebalanceSceneSortOrder");
  EXPECT_EQ(to_debug(StateChange(StateChange::RebalanceBannerSortOrder{}), true),
            "RebalanceBannerSortOrder");
}

TEST(StateChangeDebug, OperationFamilies) {
  // Shared by the JoinGuest and UnassignSource cases, whose expected texts both spell out its
  // fields.
  source::PlaceholderSource guest_slot{"p1", "pk", "Guest", std::nullopt, "link", false};
  // The scene id is optional here and shows as Some("scene-1"); the list starts empty and gets its
  // one placeholder on the next line.
  StateChange::UnassignSource unassign{"src", "scene-1", {}};
  unassign.placeholders.push_back(NewPlaceholder{"n1", "nk", "pnk", Source{guest_slot}});
  SetActiveCommentPayload active{"cm1", {}};
  StateChange::AddSubgraph add_subgraph{{}, LayoutChange{"l1", "lk", LayoutName::PipTop}};

  // Pairs an edit with its expected compact text. Any operation converts to StateChange, so a new
  // case is one more row.
  struct Case {
    StateChange change;
    std::string text;
  } cases[] = {
      {StateChange::SetNodeTransform{"node-1", "key-2", 10, 20, 0, 1, 1},
       "SetNodeTransform { id: \"node-1\", key: \"key-2\", x: 10.0, y: 20.0, rotation: 0.0, "
       "scale_x: 1.0, scale_y: 1.0 }"},
      {StateChange::SetActiveComment{}, "SetActiveComment { comment: None }"},
      {StateChange::SetActiveComment{active},
       "SetActiveComment { comment: Some(SetActiveCommentPayload { id: \"cm1\", subgraph: "
       "SourceGraph { nodes: {}, sources: {}, dynamic_nodes: {}, dynamic_sources: {} } }) }"},
      // 64-bit volume and 32-bit alpha both render 0.1.
      {StateChange::SetAudioVolume{"a", "k", 0.1}, "SetAudioVolume { id: \"a\", key: \"k\", volume: 0.1 }"},
      {StateChange::SetNodeAlpha{"n", "k", 0.1f}, "SetNodeAlpha { id: \"n\", key: \"k\", alpha: 0.1 }"},
      {StateChange::JoinGuest{Source{guest_slot}, std::nullopt, std::nullopt},
       "JoinGuest { source: Placeholder(PlaceholderSource { id: \"p1\", key: \"pk\", name: "
       "\"Guest\", headline: None, link_id: \"link\", assigned: false }), link_id: None, "
       "placeholders: None }"},
      {StateChange::SetAudioSourceMixers{"a", "k", {}},
       "SetAudioSourceMixers { id: \"a\", key: \"k\", mixers: {} }"},
      {StateChange::SetAudioSourceMixers{"a", "k", {AudioMixerId::Vod, AudioMixerId::Monitor}},
       "SetAudioSourceMixers { id: \"a\", key: \"k\", mixers: {Vod, Monitor} }"},
      {StateChange::UpdateFileSourcesPlaybackState{{}, {}, PlaybackState::Paused},
       "UpdateFileSourcesPlaybackState { sources: [], hidden_nodes: [], playback_state: Paused }"},
      {StateChange::SetSourcesError{{IdKeyPair{"d1", "k1"}}, SourceError::DeviceRemovedError},
       "SetSourcesError { sources: [IdKeyPair { id: \"d1\", key: \"k1\" }], error: "
       "Some(DeviceRemovedError) }"},
      {StateChange::SetActiveBanner{BannerType::Ticker, "scene-1", std::nullopt},
       "SetActiveBanner { banner_type: Ticker, scene_id: \"scene-1\", subgraph: None }"},
      {StateChange::SetLayout{"l1", "k", LayoutName::SoloMargin},
       "SetLayout { source_id: \"l1\", key: \"k\", layout_name: SoloMargin }"},
      {StateChange::SetVirtualBackground{"k", "d1", VirtualBackgroundData{source::virtual_background::Blur{}}},
       "SetVirtualBackground { key: \"k\", source_id: \"d1\", virtual_background_data: Some(Blur) }"},
      {StateChange::SetTextNodeScale{"n1", "t1", "k", 1.5f, 2, 36, 200, 50},
       "SetTextNodeScale { node_id: \"n1\", source_id: \"t1\", key: \"k\", x: 1.5, y: 2.0, "
       "font_size: 36.0, width: 200, height: 50 }"},
      {StateChange::SetTextFontColor{"t1", "k", {1, 0, 0, 1}},
       "SetTextFontColor { id: \"t1\", key: \"k\", font_color: [1.0, 0.0, 0.0, 1.0] }"},
      {StateChange::SetNodeCrop{"n", "k", crop::Rect{0, 0, 1, 1}},
       "SetNodeCrop { id: \"n\", key: \"k\", crop: Rect(RectCrop { x: 0.0, y: 0.0, width: 1.0, "
       "height: 1.0 }) }"},
      {StateChange::SetNodeEffects{"n", "k", {GraphicsEffect{BlurEffect{4, true}}}},
       "SetNodeEffects { id: \"n\", key: \"k\", effects: [Blur(BlurEffect { radius: 4.0, active: "
       "true })] }"},
      {StateChange::SetNodeBorder{"n", "k", GraphicsNodeBorder{2, {0, 0, 1}}},
       "SetNodeBorder { id: \"n\", key: \"k\", border: Some(GraphicsNodeBorder { width: 2, color: "
       "[0.0, 0.0, 1.0] }) }"},
      {StateChange::SetLayoutSettings{{LayoutSetting{LayoutName::Cinema, LayoutGroup::Media, true}}},
       "SetLayoutSettings { layouts: [LayoutSetting { name: Cinema, group: Media, "
       "is_group_default: true }] }"},
      {StateChange::SetSceneTransition{SceneTransition::Fade},
       "SetSceneTransition { scene_transition: Fade }"},
      {add_subgraph,
       "AddSubgraph { subgraph: SourceGraph { nodes: {}, sources: {}, dynamic_nodes: {}, "
       "dynamic_sources: {} }, layout: Some(LayoutChange { id: \"l1\", key: \"lk\", layout_name: "
       "PipTop }) }"},
      {unassign,
       "UnassignSource { id: \"src\", scene_id: Some(\"scene-1\"), placeholders: [NewPlaceholder "
       "{ node_id: \"n1\", node_key: \"nk\", prev_node_key: \"pnk\", source: "
       "Placeholder(PlaceholderSource { id: \"p1\", key: \"pk\", name: \"Guest\", headline: None, "
       "link_id: \"link\", assigned: false }) }] }"},
      {StateChange::AssignSource{"a", "b", true, std::nullopt},
       "AssignSource { prev_source_id: \"a\", next_source_id: \"b\", swap: true, scene_id: None }"},
      {StateChange::RenameClient{"c1", "k", "Ann", "Host"},
       "RenameClient { id: \"c1\", key: \"k\", name: \"Ann\", headline: Some(\"Host\") }"},
      {StateChange::SetScreenEnableAudio{"s", "k", true},
       "SetScreenEnableAudio { id: \"s\", key: \"k\", enable_audio: true }"},
  };
  // EXPECT lets the remaining rows run after a failure, and its message prints both texts, which
  // identifies the row.
  for (const auto& c : cases) EXPECT_EQ(to_debug(c.change), c.text);
}

TEST(StateChangeDebug, PrettyNestsRecordsOneLevelPerField) {
  // The banner field holds a BannerSource directly, not a Source, so no "Banner(" wrapper takes up
  // a level below.
  StateChange change = StateChange::AddBanner{BannerSource{"b1", "k1", "Hello", 800, 100, 3, BannerType::Banner}};
  EXPECT_EQ(to_debug(change, true),
            "AddBanner {\n"
            "    banner: BannerSource {\n"
            "        id: \"b1\",\n"
            "        key: \"k1\",\n"
            "        content: \"Hello\",\n"
            "        width: 800,\n"
            "        height: 100,\n"
            "        sort_order: 3,\n"
            "        banner_type: Banner,\n"
            "    },\n"
            "}");
  StateChange theme = StateChange::SetTheme{Theme{}};
  std::string pretty = to_debug(theme, true);
  // Even a short colour array is spread over lines in the pretty form: theme stands at 4 spaces,
  // primary_color at 8 and each component at 12.
  EXPECT_NE(pretty.find("        primary_color: [\n            0.0,\n"), std::string::npos) << pretty;
  expect_well_indented(pretty);
}

}  // namespace
}  // namespace shared_lib::studio
