// Property edits of nodes and sources: each case edits a fixture document and compares the
// whole document with the fixture changed by hand.
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace studio_test {
namespace {

// A layout holding a camera and a screen share, and a text, a shape (two nodes), a file, a
// browser, an image without placement and a microphone in the scene.
StudioState document() {
  // Nearly every test below starts from this document and relies on its ids, sizes and scales, so
  // a change here can alter the numbers they expect.
  StudioState s = studio_with_layout(LayoutName::Solo);
  Source cam = camera("cam", 1280, 720);
  cam.get_if<DevicesSource>()->audio = AudioSourceData::make("mic0");
  // At scale 1.5 the 1280 x 720 camera is displayed at 1920 x 1080, which the camera resolution
  // test uses as its starting size.
  place(s, std::move(cam), "cam_n", "layout", 0xFFEFFFFF, shown_at(100, 0, 1.5f, 1.5f));
  place(s, screen("scr"), "scr_n", "layout", 0xFFDFFFFF);
  place(s, text("txt"), "txt_n", "scene", 0xFFCFFFFF, shown_at(10, 20));
  place(s, shape("shp"), "shp_n", "scene", 0xFFBFFFFF);
  // A second node of the same shape without graphics. Edits that walk over all nodes of a source
  // must pass it by instead of failing.
  add(s.graph, node("shp_n2", "shp", "scene", 0xFFAFFFFF, std::nullopt));
  Source clip = file("file");
  clip.get_if<FileSource>()->audio = AudioSourceData::make("clip");
  place(s, std::move(clip), "file_n", "scene", 0xFF9FFFFF);
  place(s, browser("web"), "web_n", "scene", 0xFF8FFFFF);
  // Without graphics, this node serves the cases where an edit needs a placement and the ones
  // where it does not, such as renaming.
  place(s, image("img", 10, 10), "img_n", "scene", 0xFF7FFFFF, std::nullopt);
  // The microphone is a source with no node, so the edits on it show that a source need not be
  // displayed to be changed.
  add(s.graph, microphone("mic"));
  return s;
}

// These helpers return references into the document, so writing through them changes it directly,
// without the edit functions and without renewing a key. They do not check the lookup: the id must
// exist, and for gr the node must have graphics.
Node& node_of(StudioState& s, std::string_view id) { return *s.graph.get_node(id); }
GraphicsNodeData& gr(StudioState& s, std::string_view id) { return *node_of(s, id).graphics; }
// T must be the type the source really holds, because get_if gives a null pointer for another type
// and the result is dereferenced at once.
template <class T>
T& src(StudioState& s, std::string_view id) {
  return *s.graph.get_source(id)->get_if<T>();
}

// One row of the table test. An empty expected_change means that the edit must leave the document
// exactly as it was, keys included.
struct Case {
  const char* name;
  std::function<std::string(StudioState&)> edit;       // returns the error text, "" on success
  std::function<void(StudioState&)> expected_change;  // applied to the fixture by hand
};

// The edits return results of different value types. Reducing each to its error text lets all the
// cases share one std::function signature; the values themselves are checked in ResultsOfTheEdits.
template <class R>
std::string run(R&& result) {
  return error_text(result);
}

// Comparing whole documents also catches side effects: an edit that touched another node, another
// source or a second key would fail its case. A successful edit here stores the new key "K" on the
// node or source it was called for.
TEST(EditsProperty, EachEditChangesItsTargetAndKey) {
  // The name of a case is also its lookup key in the errors table below, so the two must be
  // renamed together. The alpha of 1.5 is expected back as given, without clamping.
  const Case cases[] = {
      {"alpha", [](auto& s) { return run(s.graph.set_node_alpha("txt_n", "K", 1.5f)); },
       [](auto& s) { gr(s, "txt_n").alpha = 1.5f; node_of(s, "txt_n").key = "K"; }},
      {"lock aspect",
       [](auto& s) { return run(s.graph.set_node_lock_aspect_ratio("txt_n", "K", true)); },
       [](auto& s) { gr(s, "txt_n").lock_aspect_ratio = true; node_of(s, "txt_n").key = "K"; }},
      {"corner radius",
       [](auto& s) {
         return run(s.graph.set_node_corner_radius("txt_n", "K", CornerRadius{1, 2, 3, 4}));
       },
       [](auto& s) {
         gr(s, "txt_n").corner_radius = CornerRadius{1, 2, 3, 4};
         node_of(s, "txt_n").key = "K";
       }},
      {"border",
       [](auto& s) {
         return run(s.graph.set_node_border("txt_n", "K", GraphicsNodeBorder{3, {1, 1, 1}}));
       },
       [](auto& s) {
         gr(s, "txt_n").border = GraphicsNodeBorder{3, {1, 1, 1}};
         node_of(s, "txt_n").key = "K";
       }},
      {"crop",
       [](auto& s) { return run(s.graph.set_node_crop("txt_n", "K", crop::UserCrop{1, 2, 3, 4})); },
       [](auto& s) { gr(s, "txt_n").crop = crop::UserCrop{1, 2, 3, 4}; node_of(s, "txt_n").key = "K"; }},
      {"transform",
       [](auto& s) { return run(s.graph.set_node_transform("txt_n", "K", 1, 2, 3, 4, 5)); },
       [](auto& s) {
         // The five numbers are x, y, scale_x, scale_y and rotation in that order. Distinct values
         // make a swapped argument show up.
         auto& g = gr(s, "txt_n");
         g.x = 1, g.y = 2, g.scale_x = 3, g.scale_y = 4, g.rotation = 5;
         node_of(s, "txt_n").key = "K";
       }},
      {"node name", [](auto& s) { return run(s.graph.set_node_name("img_n", "K", "Logo")); },
       [](auto& s) { node_of(s, "img_n").name = "Logo"; node_of(s, "img_n").key = "K"; }},
      {"alpha without graphics",
       [](auto& s) { return run(s.graph.set_node_alpha("img_n", "K", 0.5f)); }, nullptr},
      {"alpha of a missing node",
       [](auto& s) { return run(s.graph.set_node_alpha("nope", "K", 0.5f)); }, nullptr},
      {"browser url",
       [](auto& s) { return run(s.graph.set_browser_url("web", "K", "https://a.example/")); },
       [](auto& s) {
         src<BrowserSource>(s, "web").url = "https://a.example/";
         src<BrowserSource>(s, "web").key = "K";
       }},
      {"browser url on a text",
       [](auto& s) { return run(s.graph.set_browser_url("txt", "K", "x")); }, nullptr},
      {"file looping", [](auto& s) { return run(s.graph.set_file_looping("file", "K", true)); },
       [](auto& s) { src<FileSource>(s, "file").looping = true; src<FileSource>(s, "file").key = "K"; }},
      {"file playback",
       [](auto& s) {
         return run(s.graph.set_file_playback_state("file", "K", PlaybackState::Paused));
       },
       [](auto& s) {
         src<FileSource>(s, "file").playback_state = PlaybackState::Paused;
         src<FileSource>(s, "file").key = "K";
       }},
      {"file restart",
       [](auto& s) { return run(s.graph.set_file_restart_when_shown("file", "K", true)); },
       [](auto& s) {
         src<FileSource>(s, "file").restart_when_shown = true;
         src<FileSource>(s, "file").key = "K";
       }},
      {"file hide",
       [](auto& s) { return run(s.graph.set_file_hide_when_done("file", "K", true)); },
       [](auto& s) {
         src<FileSource>(s, "file").hide_when_done = true;
         src<FileSource>(s, "file").key = "K";
       }},
      {"file edit on a screen",
       [](auto& s) { return run(s.graph.set_file_looping("scr", "K", true)); }, nullptr},
      {"text colour",
       [](auto& s) { return run(s.graph.set_text_font_color("txt", "K", {0, 1, 0, 1})); },
       [](auto& s) {
         src<TextSource>(s, "txt").font_color = {0, 1, 0, 1};
         src<TextSource>(s, "txt").key = "K";
       }},
      {"text size",
       [](auto& s) { return run(s.graph.set_text_font_size("txt", "K", 48, 800, 200)); },
       [](auto& s) {
         // The width and height are stored as passed in. The edit does not measure the text, so
         // the caller has to supply a size that fits the new font size; the same holds for the
         // text and font query edits.
         auto& t = src<TextSource>(s, "txt");
         t.font_size = 48, t.width = 800, t.height = 200, t.key = "K";
       }},
      {"text text",
       [](auto& s) { return run(s.graph.set_text_text("txt", "K", "bye", 300, 90)); },
       [](auto& s) {
         auto& t = src<TextSource>(s, "txt");
         t.text = "bye", t.width = 300, t.height = 90, t.key = "K";
       }},
      {"text font query",
       [](auto& s) {
         return run(s.graph.set_text_font_query(
             "txt", "K", FontQuery{"Mono", FontWeight::Bold, FontStyle::Italic, FontStretch::Normal},
             1, 2));
       },
       [](auto& s) {
         auto& t = src<TextSource>(s, "txt");
         t.font_query = FontQuery{"Mono", FontWeight::Bold, FontStyle::Italic, FontStretch::Normal};
         t.width = 1, t.height = 2, t.key = "K";
       }},
      {"text edit on a shape",
       [](auto& s) { return run(s.graph.set_text_text("shp", "K", "x", 1, 1)); }, nullptr},
      {"shape colour",
       [](auto& s) { return run(s.graph.set_shape_color("shp", "K", {0, 0, 1, 1})); },
       [](auto& s) {
         src<ShapeSource>(s, "shp").color = {0, 0, 1, 1};
         src<ShapeSource>(s, "shp").key = "K";
       }},
      {"shape circle",
       [](auto& s) { return run(s.graph.set_shape_type("shp", "K", ShapeType::Circle)); },
       [](auto& s) {
         src<ShapeSource>(s, "shp").shape_type = ShapeType::Circle;
         src<ShapeSource>(s, "shp").key = "K";
         // Changing the source type reaches into the nodes showing it: shp_n gets a radius of 540
         // on each corner although the shape is 200 x 200. The node key stays "k", since the edit
         // renews the key of the source alone.
         gr(s, "shp_n").corner_radius = CornerRadius{540, 540, 540, 540};  // shp_n2 has none
       }},
      {"screen cursor",
       [](auto& s) { return run(s.graph.set_screen_show_cursor("scr", "K", true)); },
       [](auto& s) {
         src<ScreenSource>(s, "scr").show_cursor = true;
         src<ScreenSource>(s, "scr").key = "K";
       }},
      {"screen audio on",
       [](auto& s) { return run(s.graph.set_screen_enable_audio("scr", "K", true)); },
       [](auto& s) {
         // Enabling audio creates a whole new audio record with default settings, not just a flag.
         src<ScreenSource>(s, "scr").audio = AudioSourceData::make("Screen");
         src<ScreenSource>(s, "scr").key = "K";
       }},
      {"screen edit on a camera",
       [](auto& s) { return run(s.graph.set_screen_show_cursor("cam", "K", true)); }, nullptr},
      {"audio mute",
       [](auto& s) { return run(s.graph.set_audio_mute("mic", "K", true, "alice")); },
       [](auto& s) {
         auto& d = src<DevicesSource>(s, "mic");
         // The mute flag and the client who muted are stored together, and here the client is
         // "alice".
         d.audio->mute = true, d.audio->muted_by_client_id = "alice", d.key = "K";
       }},
      {"video mute",
       [](auto& s) { return run(s.graph.set_video_mute("web", "K", true, std::nullopt)); },
       [](auto& s) {
         // With no client given, nothing but the flag and the source key may differ from the
         // fixture.
         src<BrowserSource>(s, "web").video.mute = true;
         src<BrowserSource>(s, "web").key = "K";
       }},
      {"video mute without video",
       [](auto& s) { return run(s.graph.set_video_mute("mic", "K", true, std::nullopt)); },
       nullptr},
      {"volume (out of range is stored)",
       [](auto& s) { return run(s.graph.set_audio_volume("file", "K", -2.0)); },
       [](auto& s) {
         src<FileSource>(s, "file").audio->volume = -2.0;
         src<FileSource>(s, "file").key = "K";
       }},
      {"echo cancellation",
       [](auto& s) { return run(s.graph.set_audio_echo_cancellation("mic", "K", true)); },
       [](auto& s) {
         src<DevicesSource>(s, "mic").audio->echo_cancellation = true;
         src<DevicesSource>(s, "mic").key = "K";
       }},
      {"noise suppression",
       [](auto& s) { return run(s.graph.set_audio_noise_suppression("mic", "K", true)); },
       [](auto& s) {
         src<DevicesSource>(s, "mic").audio->noise_suppression = true;
         src<DevicesSource>(s, "mic").key = "K";
       }},
      {"auto gain",
       [](auto& s) { return run(s.graph.set_audio_auto_gain_control("mic", "K", true)); },
       [](auto& s) {
         src<DevicesSource>(s, "mic").audio->auto_gain_control = true;
         src<DevicesSource>(s, "mic").key = "K";
       }},
      {"mixers",
       [](auto& s) {
         return run(s.graph.set_audio_source_mixers(
             "mic", "K", AudioMixers{AudioMixerId::Monitor, AudioMixerId::Twitch}));
       },
       [](auto& s) {
         // The given set replaces the earlier mixers; it is not merged with them.
         src<DevicesSource>(s, "mic").audio->mixers = {AudioMixerId::Monitor, AudioMixerId::Twitch};
         src<DevicesSource>(s, "mic").key = "K";
       }},
      {"audio edit on a scene",
       [](auto& s) { return run(s.graph.set_audio_volume("scene", "K", 1)); }, nullptr},
      {"video dimensions",
       [](auto& s) { return run(s.graph.set_video_dimensions("scr", "K", 800, 600)); },
       [](auto& s) {
         // The picture size changes but scr_n keeps its scale, so the displayed size changes with
         // it. set_camera_resolution, tested further down, rescales the nodes instead.
         src<ScreenSource>(s, "scr").video.width = 800;
         src<ScreenSource>(s, "scr").video.height = 600;
         src<ScreenSource>(s, "scr").key = "K";
       }},
      {"source name", [](auto& s) { return run(s.graph.set_source_name("txt", "K", "Title")); },
       [](auto& s) { src<TextSource>(s, "txt").name = "Title"; src<TextSource>(s, "txt").key = "K"; }},
      {"layout name is kept",
       [](auto& s) { return run(s.graph.set_source_name("layout", "K", "cinema")); },
       [](auto& s) { src<LayoutSource>(s, "layout").key = "K"; }},
      {"virtual background on a camera",
       [](auto& s) {
         return run(s.graph.set_virtual_background("cam", "K", source::virtual_background::Blur{}));
       },
       [](auto& s) {
         src<DevicesSource>(s, "cam").virtual_background = source::virtual_background::Blur{};
         src<DevicesSource>(s, "cam").key = "K";
       }},
      {"virtual background on a screen",
       [](auto& s) {
         // A screen accepts this call without an error and stores no background, yet its key is
         // renewed. Renaming a layout behaves the same way: the name stays and the key changes.
         return run(s.graph.set_virtual_background("scr", "K", source::virtual_background::Blur{}));
       },
       [](auto& s) { src<ScreenSource>(s, "scr").key = "K"; }},
      {"source name of a missing source",
       [](auto& s) { return run(s.graph.set_source_name("none", "K", "x")); }, nullptr},
  };
  // A case missing from this table must succeed. Each case listed here has no expected_change, so
  // a refused edit must not have renewed the key either.
  const std::map<std::string, std::string> errors = {
      {"alpha without graphics", "Node is not a graphics node"},
      {"alpha of a missing node", "No node found"},
      {"browser url on a text", "Source is not a browser"},
      {"file edit on a screen", "Source is not a file"},
      {"text edit on a shape", "Source is not a text"},
      {"screen edit on a camera", "Source is not a screen source"},
      {"video mute without video", "No source video found"},
      {"audio edit on a scene", "No source audio found"},
      {"source name of a missing source", "No source found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh document, so edits do not build up from one case to the next. The
    // copy is taken before the edit and must not share data with s, or the comparison would prove
    // nothing.
    StudioState s = document();
    StudioState expected = s;
    const std::string error = c.edit(s);
    auto wanted_error = errors.find(c.name);
    EXPECT_EQ(error, wanted_error == errors.end() ? "" : wanted_error->second);
    if (c.expected_change) c.expected_change(expected);
    // This prints no difference between the documents when it fails; the trace with the case name
    // tells which edit to look at.
    EXPECT_TRUE(s == expected);
  }
}

// Covers what the table drops: the values returned by the edits, and what happens when edits
// follow one another.
TEST(EditsProperty, ResultsOfTheEdits) {
  StudioState s = document();
  GraphicsNodeData& g = gr(s, "txt_n");
  g.effects = {BlurEffect{3, true}};
  // The edit hands back the list it replaced, so a caller can tell what was there before. The new
  // list replaces the old one whole.
  auto previous = s.graph.set_node_effects("txt_n", "K", {BlurEffect{9, false}});
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, (std::vector<GraphicsEffect>{BlurEffect{3, true}}));
  EXPECT_EQ(gr(s, "txt_n").effects, (std::vector<GraphicsEffect>{BlurEffect{9, false}}));

  // The returned source is the state after the edit, with both the new url and the new key, unlike
  // set_node_effects, which returns the old value.
  auto web = s.graph.set_browser_url("web", "K2", "u");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->url, "u");
  EXPECT_EQ(web->key, "K2");
  auto clip = s.graph.set_file_looping("file", "K3", true);
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->looping);
  auto copy = s.graph.set_video_dimensions("cam", "K4", 640, 480);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *s.graph.get_source("cam"));

  // The audio device: a change set with the source updated; the key is renewed even when the
  // source has no audio.
  auto diff = s.graph.set_audio_device("mic", "K5", "usb", 44100, 1);
  // The last call returns a diff naming the updated source instead of the source itself.
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, StudioDiff::source_updated("mic"));
  EXPECT_EQ(s.graph.get_source("mic")->get_if<DevicesSource>()->audio->device_name, "usb");
  // A browser without audio yields an error, but its key has already become "K6". This differs
  // from set_audio_volume, which leaves the document untouched when there is no audio.
  EXPECT_EQ(error_text(s.graph.set_audio_device("web", "K6", "x", 1, 1)), "No source audio found");
  EXPECT_EQ(s.graph.get_source("web")->key(), "K6");

  // Screen audio enabled twice gets the defaults twice; disabled it has none.
  ASSERT_TRUE(s.graph.set_screen_enable_audio("scr", "K", true));
  // The volume is changed by hand so that the second enabling has something to overwrite. Enabling
  // audio that is already on resets it to the defaults, and the 0.1 is lost.
  s.graph.get_source("scr")->audio()->volume = 0.1;
  ASSERT_TRUE(s.graph.set_screen_enable_audio("scr", "K", true));
  EXPECT_EQ(*s.graph.get_source("scr")->audio(), AudioSourceData::make("Screen"));
  ASSERT_TRUE(s.graph.set_screen_enable_audio("scr", "K", false));
  EXPECT_EQ(s.graph.get_source("scr")->audio(), nullptr);

  // Back to a rectangle: no corner radius.
  ASSERT_TRUE(s.graph.set_shape_type("shp", "K", ShapeType::Circle));
  // The circle set a radius on shp_n, and going back clears the optional rather than storing four
  // zeros.
  ASSERT_TRUE(s.graph.set_shape_type("shp", "K", ShapeType::Rectangle));
  EXPECT_FALSE(gr(s, "shp_n").corner_radius.has_value());
}

TEST(EditsProperty, ReplaceSourceNeverInserts) {
  StudioState s = document();
  StudioState before = s;
  // An unknown id returns nullopt and adds nothing, so a caller has to check the result to learn
  // whether the source was there.
  EXPECT_EQ(s.graph.replace_source(text("ghost")), std::nullopt);
  EXPECT_TRUE(s == before);
  // Same id and contents as the fixture's text, apart from the key. replace_source takes no key
  // argument: the stored key is the one carried by the replacement, and the old source comes back
  // with "k".
  Source renamed = text("txt");
  renamed.set_key("new");
  auto previous = s.graph.replace_source(renamed);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->key(), "k");
  EXPECT_EQ(*s.graph.get_source("txt"), renamed);
}

// The displayed size is the picture size times the node scale, so a new picture size has to be
// balanced by a new scale in every node showing the camera.
TEST(EditsProperty, CameraResolutionKeepsTheDisplayedSize) {
  StudioState s = document();
  // A uniformly scaled node follows the camera's aspect about its centre; another keeps both
  // its width and height.
  add(s.graph, node("cam_n2", "cam", "scene", 5, shown_at(0, 0, 1.5f, 2.0f)));
  add(s.graph, Source{ShapeSource{"bg_avatar_cam", "k", "bg", {0, 0, 0, 1}, 640, 360,
                                  ShapeType::Rectangle}});
  // This node hangs under the camera itself, so the test also shows that a resolution change
  // resizes the avatar background.
  add(s.graph, node("bg_n", "bg_avatar_cam", "cam", 2, shown_at()));
  ASSERT_TRUE(s.graph.set_camera_resolution("cam", "K", 1920, 1080));
  // 1280 * 1.5 = 1920 wide and 720 * 1.5 = 1080 high, so at 1920 x 1080 the scale becomes 1. The
  // aspect is the same as before, hence the centre needs no correction and x stays 100.
  EXPECT_EQ(gr(s, "cam_n").scale_x, 1.0f);
  EXPECT_EQ(gr(s, "cam_n").scale_y, 1.0f);
  EXPECT_EQ(gr(s, "cam_n").x, 100.0f);
  // The uneven node keeps each side on its own: 1280 * 1.5 / 1920 = 1 across, and 720 * 2 / 1080 =
  // 1.3333 down.
  EXPECT_EQ(gr(s, "cam_n2").scale_x, 1.0f);
  EXPECT_FLOAT_EQ(gr(s, "cam_n2").scale_y, 1.3333334f);
  EXPECT_EQ(gr(s, "cam_n2").x, 0.0f);
  // The 640 x 360 background grows to the new picture: 1920 / 640 = 3.
  EXPECT_EQ(gr(s, "bg_n").scale_x, 3.0f);
  EXPECT_EQ(s.graph.get_source("cam")->key(), "K");
  // The placement of cam_n has changed but its key has not; the new key goes to the camera source.
  EXPECT_EQ(node_of(s, "cam_n").key, "k");

  // A size without area leaves the placement alone instead of making it infinite.
  ASSERT_TRUE(s.graph.set_camera_resolution("cam", "K", 0, 0));
  EXPECT_EQ(gr(s, "cam_n").scale_x, 1.0f);
  EXPECT_EQ(s.graph.get_source("cam")->video()->width, 0u);
  EXPECT_EQ(error_text(s.graph.set_camera_resolution("mic", "K", 1, 1)), "No source video found");
}

TEST(EditsProperty, NodeActivationReturnsItsTransition) {
  StudioState s = document();
  // Leaves the transition partly played, so the test can see that activation starts it again from
  // zero.
  gr(s, "txt_n").show_transition.last_progress = 0.7f;
  auto shown = s.graph.set_node_active("txt_n", "K", true);
  // There are two layers to check: the result tells whether the node was found, and the optional
  // inside it whether there is a transition to play.
  ASSERT_TRUE(shown && *shown);
  // show_fade has a last progress of 0, so this equality also shows that the returned transition
  // was reset, not just the stored one checked next.
  EXPECT_EQ((*shown)->transition, show_fade());
  EXPECT_EQ(gr(s, "txt_n").show_transition.last_progress, 0.0f);
  // Deactivating picks the hide transition instead, and the node is marked inactive at once,
  // without waiting for the fade to end.
  auto hidden = s.graph.set_node_active("txt_n", "K", false);
  EXPECT_EQ((*hidden)->transition, hide_fade());
  EXPECT_FALSE(node_of(s, "txt_n").active);
  // A node without graphics has no transitions. Activation accepts it and returns an empty
  // optional, where set_node_alpha reports an error for the same node.
  auto plain = s.graph.set_node_active("img_n", "K", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
  EXPECT_EQ(error_text(s.graph.set_node_active("none", "K", true)), "No node found");
}

}  // namespace
}  // namespace studio_test
