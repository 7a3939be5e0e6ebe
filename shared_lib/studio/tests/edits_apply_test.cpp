// Applying received edit records: every operation once on one document, the refusals, and the
// edge cases of the operations made of several steps.
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace studio_test {
namespace {

using S = StateChange;

// A studio with one of every kind of source, two clients, a banner library and a second scene.
StudioState document() {
  // Each test in this file starts from this document, and the expected results below repeat its
  // ids, scales and sort orders. Changing a number here means recalculating those expectations.
  StudioState s = studio_with_layout(LayoutName::Solo);
  s.add_client(client("me", "Me", ClientRole::Owner));
  s.add_client(client("guest", "Guest", ClientRole::Guest));
  // At scale 1.5 the 1280x720 camera covers 1920x1080. The cases that change its resolution or
  // replace it rely on that shown size.
  Source cam = camera("cam", 1280, 720, "me");
  // The audio data is put in by hand; the cases for mute, echo cancellation, mixers and audio
  // device need it to write to.
  cam.get_if<DevicesSource>()->audio = AudioSourceData::make("mic0");
  // The sort orders go down in steps of 0x00100000 from 0xFFEFFFFF. This node is the layout's only
  // child and already has the value that a rebalance hands out first.
  place(s, std::move(cam), "cam_n", "layout", 0xFFEFFFFF, shown_at(0, 0, 1.5f, 1.5f));
  place(s, camera("gcam", 1280, 720, "guest"), "gcam_n", "scene", 0xFFDFFFFF);
  place(s, screen("scr"), "scr_n", "scene", 0xFFCFFFFF);
  place(s, text("txt"), "txt_n", "scene", 0xFFBFFFFF);
  place(s, shape("shp"), "shp_n", "scene", 0xFFAFFFFF);
  Source clip = file("file");
  clip.get_if<FileSource>()->audio = AudioSourceData::make("clip");
  place(s, std::move(clip), "file_n", "scene", 0xFF9FFFFF);
  place(s, browser("web"), "web_n", "scene", 0xFF8FFFFF);
  // Half scale gives a shown size of 960x540, which a 1280x720 camera fills at 0.75. JoinGuest and
  // AssignSource expect that number.
  place(s, placeholder("ph", "joiner"), "ph_n", "scene", 0xFF7FFFFF, shown_at(0, 0, 0.5f, 0.5f));
  place(s, banner_source("ban"), "ban_n", "scene", 1);
  // "ban" is both in the banner library and on the scene, while "lib" is in the library only, so
  // the banner cases meet both situations.
  s.add_banner(BannerSource{"ban", "k", "Breaking", 800, 100, 0, BannerType::Banner});
  s.add_banner(BannerSource{"lib", "k", "Later", 800, 100, 0, BannerType::Ticker});
  add(s.graph, scene("second"));
  return s;
}

// One record, the error text it must give and up to two ways of judging the result. Either
// function may be null, and the test then skips that step.
struct Case {
  StateChange change;
  std::string error;                          // "" for success
  // Applied to a fresh copy of the fixture and compared as a whole document, so a side effect that
  // is not written here makes the case fail.
  std::function<void(StudioState&)> expect;   // the expected document, made from the fixture
  std::function<void(const StudioState&)> check = nullptr;  // further checks of the result
};

// These three helpers dereference without a test: the id must exist, the node must have graphics,
// and T must be the kind the source really holds.
Node& nd(StudioState& s, std::string_view id) { return *s.graph.get_node(id); }
GraphicsNodeData& gr(StudioState& s, std::string_view id) { return *nd(s, id).graphics; }
template <class T>
T& src(StudioState& s, std::string_view id) {
  return *s.graph.get_source(id)->get_if<T>();
}

// The text node, scaled uniformly, keeps its height and follows the placeholder's aspect.
void fit_text_node_to_placeholder(GraphicsNodeData& g) {
  // The text is 400x100 and the placeholder 1920x1080, so the scale is 100 / 1080, about 0.0926.
  // The placeholder is then about 177.8 wide, and x moves by (400 - 177.8) / 2, about 111.1, which
  // keeps the centre in place. The height is still 100, so y stays.
  const float scale = 1.0f * (100.0f / 1080.0f);
  g.scale_x = g.scale_y = scale;
  g.x += (1.0f * 400.0f - scale * 1920.0f) * 0.5f;
}

// Builds a new list on each call. The finiteness and cycle tests also run through it, as records
// that must be accepted, so a case added here has to pass those checks too.
std::vector<Case> every_operation() {
  std::vector<Case> cases;
  // The last argument may be left out; most cases need only an expected document.
  auto add_case = [&](StateChange change, std::string error, std::function<void(StudioState&)> e,
                      std::function<void(const StudioState&)> check = nullptr) {
    cases.push_back(Case{std::move(change), std::move(error), std::move(e), std::move(check)});
  };
  const BannerSource new_banner{"nb", "k", "New", 800, 100, 3, BannerType::Ticker};
  // The banner goes into the library and into the graph as a source, but no node is made for it.
  // The lambda captures by copy because it runs after this function has returned and the local
  // banner is gone.
  add_case(S::AddBanner{new_banner}, "", [=](StudioState& s) {
    s.banners.emplace("nb", new_banner);
    add(s.graph, Source{new_banner});
  });
  add_case(S::AddClient{client("c2", "Two")}, "",
           [](StudioState& s) { s.clients.emplace("c2", client("c2", "Two")); });
  // The record brings the new key along, and the client takes it as it stands. The keyed edits
  // below work the same way for sources and nodes.
  add_case(S::RenameClient{"guest", "K", "G2", "Host"}, "", [](StudioState& s) {
    auto& c = s.clients.at("guest");
    c.key = "K", c.display_name = "G2", c.display_name_headline = "Host";
  });
  add_case(S::SetClientAvatar{"guest", "K", "https://a.example/a.png"}, "", [](StudioState& s) {
    s.clients.at("guest").key = "K";
    s.clients.at("guest").avatar_url = "https://a.example/a.png";
  });
  // One record merges new entries and sets the layout. Both the layout's name and its key come
  // from the record.
  add_case(S::AddSubgraph{SourceGraph::from_parts(image("img", 10, 10),
                                                  node("img_n", "img", "scene", 7)),
                          LayoutChange{"layout", "LK", LayoutName::Cropped}},
           "", [](StudioState& s) {
             add(s.graph, image("img", 10, 10));
             add(s.graph, node("img_n", "img", "scene", 7));
             src<LayoutSource>(s, "layout").key = "LK";
             src<LayoutSource>(s, "layout").name = LayoutName::Cropped;
           });
  // Sort order records carry no key, and the node's key must stay as it was.
  add_case(S::SetNodeSortOrder{"txt_n", 5}, "",
           [](StudioState& s) { nd(s, "txt_n").sort_order = 5; });
  // The layout has one child, which gets the first slot. The fixture already gave it that value,
  // so the expected document equals the fixture.
  add_case(S::RebalanceNodeSortOrder{"layout"}, "",
           [](StudioState& s) { nd(s, "cam_n").sort_order = 0xFFEFFFFF; });
  add_case(S::SetSceneSortOrder{"second", 9}, "",
           [](StudioState& s) { src<SceneSource>(s, "second").sort_order = 9; });
  // Which scene gets which slot is left open here, so there is no expected document. Comparing the
  // set of orders still shows that the two scenes got different values, 0x00100000 apart.
  add_case(S::RebalanceSceneSortOrder{}, "", nullptr, [](const StudioState& s) {
    std::set<std::uint32_t> orders;
    for (const auto& [id, scene] : s.graph.scenes_by_id()) orders.insert(scene.sort_order);
    EXPECT_EQ(orders, (std::set<std::uint32_t>{0xFFEFFFFF, 0xFFDFFFFF}));
  });
  // A banner on a scene is held twice, in the library and as a graph source, and both copies must
  // get the new order.
  add_case(S::SetBannerSortOrder{"ban", 8}, "", [](StudioState& s) {
    s.banners.at("ban").sort_order = 8;
    src<BannerSource>(s, "ban").sort_order = 8;
  });
  // The check asks that both copies of "ban" agree after the rebalance, and that "lib", which has
  // no source in the graph, is moved too. With two banners the lower slot is 0xFFDFFFFF, hence the
  // bound.
  add_case(S::RebalanceBannerSortOrder{}, "", nullptr, [](const StudioState& s) {
    EXPECT_EQ(s.graph.get_source("ban")->get_if<BannerSource>()->sort_order,
              s.banners.at("ban").sort_order);
    EXPECT_GE(s.banners.at("lib").sort_order, 0xFFDFFFFFu);
  });
  // Removing a banner clears three places: the library entry, the source and the node that showed
  // it.
  add_case(S::RemoveBanner{"ban"}, "", [](StudioState& s) {
    s.banners.erase("ban");
    s.graph.sources.erase("ban");
    s.graph.nodes.erase("ban_n");
  });
  // The client's camera and its node go together with the client entry.
  add_case(S::RemoveClient{"guest"}, "", [](StudioState& s) {
    s.clients.erase("guest");
    s.graph.sources.erase("gcam");  // shown only in the dynamic scene
    s.graph.nodes.erase("gcam_n");
  });
  // "txt_n" is the only node showing the text, so the source goes with it.
  add_case(S::RemoveNode{"txt_n"}, "", [](StudioState& s) {
    s.graph.nodes.erase("txt_n");
    s.graph.sources.erase("txt");
  });
  add_case(S::RemoveSource{"gcam"}, "", [](StudioState& s) {  // the guest's: its sender checked
    s.graph.sources.erase("gcam");
    s.graph.nodes.erase("gcam_n");
  });
  // Only the setting moves; neither scene is touched.
  add_case(S::SetActiveSceneId{"second"}, "",
           [](StudioState& s) { s.settings.active_scene_id = "second"; });
  add_case(S::SetBrowserUrl{"web", "K", "https://b.example/"}, "", [](StudioState& s) {
    src<BrowserSource>(s, "web").url = "https://b.example/";
    src<BrowserSource>(s, "web").key = "K";
  });
  add_case(S::SetFileLooping{"file", "K", true}, "", [](StudioState& s) {
    src<FileSource>(s, "file").looping = true;
    src<FileSource>(s, "file").key = "K";
  });
  add_case(S::SetFilePlaybackState{"file", "K", PlaybackState::Paused}, "", [](StudioState& s) {
    src<FileSource>(s, "file").playback_state = PlaybackState::Paused;
    src<FileSource>(s, "file").key = "K";
  });
  add_case(S::SetFileRestartWhenShown{"file", "K", true}, "", [](StudioState& s) {
    src<FileSource>(s, "file").restart_when_shown = true;
    src<FileSource>(s, "file").key = "K";
  });
  add_case(S::SetFileHideWhenDone{"file", "K", true}, "", [](StudioState& s) {
    src<FileSource>(s, "file").hide_when_done = true;
    src<FileSource>(s, "file").key = "K";
  });
  // The first list pairs source ids with new keys, the second pairs node ids with new keys.
  // Stopping the file also makes its node inactive.
  add_case(S::UpdateFileSourcesPlaybackState{{{"file", "K"}}, {{"file_n", "NK"}},
                                             PlaybackState::Stopped},
           "", [](StudioState& s) {
             src<FileSource>(s, "file").playback_state = PlaybackState::Stopped;
             src<FileSource>(s, "file").key = "K";
             nd(s, "file_n").active = false;
             nd(s, "file_n").key = "NK";
           });
  // The client who muted is stored next to the flag.
  add_case(S::SetAudioMute{"cam", "K", true, "me"}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").audio->mute = true;
    src<DevicesSource>(s, "cam").audio->muted_by_client_id = "me";
    src<DevicesSource>(s, "cam").key = "K";
  });
  add_case(S::SetVideoMute{"cam", "K", true, std::nullopt}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").video->mute = true;
    src<DevicesSource>(s, "cam").key = "K";
  });
  // The volume edit reaches the audio of a file as well as that of a camera, which is why the
  // fixture gives the clip audio data.
  add_case(S::SetAudioVolume{"file", "K", 0.25}, "", [](StudioState& s) {
    src<FileSource>(s, "file").audio->volume = 0.25;
    src<FileSource>(s, "file").key = "K";
  });
  add_case(S::SetAudioEchoCancellation{"cam", "K", true}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").audio->echo_cancellation = true;
    src<DevicesSource>(s, "cam").key = "K";
  });
  add_case(S::SetAudioNoiseSuppression{"cam", "K", true}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").audio->noise_suppression = true;
    src<DevicesSource>(s, "cam").key = "K";
  });
  add_case(S::SetAudioAutoGainControl{"cam", "K", true}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").audio->auto_gain_control = true;
    src<DevicesSource>(s, "cam").key = "K";
  });
  // The list in the record replaces the mixers as a whole.
  add_case(S::SetAudioSourceMixers{"cam", "K", {AudioMixerId::Streaming}}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").audio->mixers = {AudioMixerId::Streaming};
    src<DevicesSource>(s, "cam").key = "K";
  });
  // The shown size is kept: 1280 * 1.5 = 1920 * 1 and 720 * 1.5 = 1080 * 1. The node's scale
  // changes for that, but its key does not; only the source takes "K".
  add_case(S::SetCameraResolution{"cam", "K", 1920, 1080}, "", [](StudioState& s) {
    src<DevicesSource>(s, "cam").video->width = 1920;
    src<DevicesSource>(s, "cam").video->height = 1080;
    src<DevicesSource>(s, "cam").key = "K";
    gr(s, "cam_n").scale_x = 1, gr(s, "cam_n").scale_y = 1;
  });
  // Unlike the camera resolution edit, this one leaves the scale of the screen's node alone.
  add_case(S::SetVideoDimensions{"scr", "K", 800, 600}, "", [](StudioState& s) {
    src<ScreenSource>(s, "scr").video.width = 800;
    src<ScreenSource>(s, "scr").video.height = 600;
    src<ScreenSource>(s, "scr").key = "K";
  });
  add_case(S::SetLayout{"layout", "K", LayoutName::Group}, "", [](StudioState& s) {
    src<LayoutSource>(s, "layout").key = "K";
    src<LayoutSource>(s, "layout").name = LayoutName::Group;
  });
  // From here on the edits of a node put the new key on the node, and the source it shows keeps
  // its own.
  add_case(S::SetNodeActive{"txt_n", "K", false}, "", [](StudioState& s) {
    nd(s, "txt_n").active = false;
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetNodeAlpha{"txt_n", "K", 0.5f}, "", [](StudioState& s) {
    gr(s, "txt_n").alpha = 0.5f;
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetNodeLockAspectRatio{"txt_n", "K", true}, "", [](StudioState& s) {
    gr(s, "txt_n").lock_aspect_ratio = true;
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetNodeCornerRadius{"txt_n", "K", CornerRadius{1, 1, 1, 1}}, "", [](StudioState& s) {
    gr(s, "txt_n").corner_radius = CornerRadius{1, 1, 1, 1};
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetNodeBorder{"txt_n", "K", GraphicsNodeBorder{2, {0, 0, 0}}}, "",
           [](StudioState& s) {
             gr(s, "txt_n").border = GraphicsNodeBorder{2, {0, 0, 0}};
             nd(s, "txt_n").key = "K";
           });
  add_case(S::SetNodeCrop{"txt_n", "K", crop::Fill{}}, "", [](StudioState& s) {
    gr(s, "txt_n").crop = crop::Fill{};
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetNodeEffects{"txt_n", "K", {BlurEffect{4, true}}}, "", [](StudioState& s) {
    gr(s, "txt_n").effects = {BlurEffect{4, true}};
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetNodeName{"txt_n", "K", "Title"}, "", [](StudioState& s) {
    nd(s, "txt_n").name = "Title";
    nd(s, "txt_n").key = "K";
  });
  // The counterpart of the node name edit: the source takes the name and key, and the node is
  // unchanged.
  add_case(S::SetSourceName{"txt", "K", "Title"}, "", [](StudioState& s) {
    src<TextSource>(s, "txt").name = "Title";
    src<TextSource>(s, "txt").key = "K";
  });
  add_case(S::SetNodeTransform{"txt_n", "K", 1, 2, 3, 4, 5}, "", [](StudioState& s) {
    auto& g = gr(s, "txt_n");
    g.x = 1, g.y = 2, g.rotation = 3, g.scale_x = 4, g.scale_y = 5;
    nd(s, "txt_n").key = "K";
  });
  // The error is written to each listed source together with that source's own key.
  add_case(S::SetSourcesError{{{"cam", "K"}}, SourceError::DeviceRemovedError}, "",
           [](StudioState& s) {
             src<DevicesSource>(s, "cam").error = SourceError::DeviceRemovedError;
             src<DevicesSource>(s, "cam").key = "K";
           });
  add_case(S::SetSceneTransition{SceneTransition::Cut}, "",
           [](StudioState& s) { s.settings.scene_transition = SceneTransition::Cut; });
  add_case(S::SetLayoutSettings{{{LayoutName::PipTop, LayoutGroup::Media, true}}}, "",
           [](StudioState& s) {
             s.settings.layouts = {{LayoutName::PipTop, LayoutGroup::Media, true}};
           });
  // One edit of two entries: position goes to the node, font size and dimensions to the text
  // source, and both take the same key.
  add_case(S::SetTextNodeScale{"txt_n", "txt", "K", 7, 8, 30, 500, 120}, "", [](StudioState& s) {
    auto& t = src<TextSource>(s, "txt");
    t.font_size = 30, t.width = 500, t.height = 120, t.key = "K";
    gr(s, "txt_n").x = 7, gr(s, "txt_n").y = 8;
    nd(s, "txt_n").key = "K";
  });
  add_case(S::SetTextFontColor{"txt", "K", {1, 1, 1, 1}}, "", [](StudioState& s) {
    src<TextSource>(s, "txt").font_color = {1, 1, 1, 1};
    src<TextSource>(s, "txt").key = "K";
  });
  // The record carries the measured width and height next to the font size, and they are stored as
  // given. The text and font query edits below do the same.
  add_case(S::SetTextFontSize{"txt", "K", 12, 50, 20}, "", [](StudioState& s) {
    auto& t = src<TextSource>(s, "txt");
    t.font_size = 12, t.width = 50, t.height = 20, t.key = "K";
  });
  add_case(S::SetTextText{"txt", "K", "new", 60, 20}, "", [](StudioState& s) {
    auto& t = src<TextSource>(s, "txt");
    t.text = "new", t.width = 60, t.height = 20, t.key = "K";
  });
  add_case(S::SetTextFontQuery{"txt", "K", FontQuery{"Mono"}, 70, 20}, "", [](StudioState& s) {
    auto& t = src<TextSource>(s, "txt");
    t.font_query = FontQuery{"Mono"}, t.width = 70, t.height = 20, t.key = "K";
  });
  add_case(S::SetShapeColor{"shp", "K", {0, 1, 0, 1}}, "", [](StudioState& s) {
    src<ShapeSource>(s, "shp").color = {0, 1, 0, 1};
    src<ShapeSource>(s, "shp").key = "K";
  });
  // The record names only the source, yet the node showing it gets a corner radius of 540 on each
  // corner. The node's key stays.
  add_case(S::SetShapeType{"shp", "K", ShapeType::Circle}, "", [](StudioState& s) {
    src<ShapeSource>(s, "shp").shape_type = ShapeType::Circle;
    src<ShapeSource>(s, "shp").key = "K";
    gr(s, "shp_n").corner_radius = CornerRadius{540, 540, 540, 540};
  });
  // Without a subgraph the record takes the shown banner off the scene. The library entry stays,
  // which is the difference from RemoveBanner.
  add_case(S::SetActiveBanner{BannerType::Banner, "scene", std::nullopt}, "", [](StudioState& s) {
    s.graph.nodes.erase("ban_n");
    s.graph.sources.erase("ban");
  });
  const Source shown_comment = comment("com");  // one instant of creation for both
  // Besides merging the node and source, the edit records the comment's id in the settings.
  add_case(S::SetActiveComment{SetActiveCommentPayload{
               "com", SourceGraph::from_parts(shown_comment, node("com_n", "com", "scene", 2))}},
           "", [=](StudioState& s) {
             add(s.graph, shown_comment);
             add(s.graph, node("com_n", "com", "scene", 2));
             s.settings.active_comment_id = "com";
           });
  // The theme is replaced as a whole, so fields not set here come from a default Theme.
  Theme theme;
  theme.font_name = "Serif";
  add_case(S::SetTheme{theme}, "", [=](StudioState& s) { s.settings.theme = theme; });
  add_case(S::SetDisplayNames{false}, "",
           [](StudioState& s) { s.settings.display_names = false; });
  add_case(S::SetDisplayNameHeadlines{false}, "",
           [](StudioState& s) { s.settings.display_name_headlines = false; });
  // In this record the key comes before the source id, the reverse of the edits above.
  add_case(S::SetVirtualBackground{"K", "cam", source::virtual_background::Blur{}}, "",
           [](StudioState& s) {
             src<DevicesSource>(s, "cam").virtual_background = source::virtual_background::Blur{};
             src<DevicesSource>(s, "cam").key = "K";
           });
  add_case(S::SetAudioDevice{"cam", "K", "usb", 44100, 1}, "", [](StudioState& s) {
    auto& a = *src<DevicesSource>(s, "cam").audio;
    a.device_name = "usb", a.sample_rate = 44100, a.channels = 1;
    src<DevicesSource>(s, "cam").key = "K";
  });
  // The subgraph holds a node under the existing id "txt_n", so it replaces that node and makes it
  // show "cam2". The text source stays although no node shows it any longer.
  add_case(S::SwitchNodeDevice{SourceGraph::from_parts(
                                   camera("cam2", 1280, 720, "me"),
                                   node("txt_n", "cam2", "scene", 0xFFBFFFFF, shown_at())),
                               camera("cam", 640, 360, "me")},
           "", [](StudioState& s) {
             add(s.graph, camera("cam2", 1280, 720, "me"));
             add(s.graph, node("txt_n", "cam2", "scene", 0xFFBFFFFF, shown_at()));
             add(s.graph, camera("cam", 640, 360, "me"));  // replaces the old version
             // The camera shrinks to 640x360, so its node needs 1920 / 640 = 3 to keep its shown
             // size.
             gr(s, "cam_n").scale_x = 3, gr(s, "cam_n").scale_y = 3;
           });
  // The placeholder made for "joiner" gives way to the guest's camera. The node keeps its id and
  // is pointed at the new source, and its scale goes from 0.5 to 0.75, since 1920 * 0.5 = 1280 *
  // 0.75.
  add_case(S::JoinGuest{camera("joiner", 1280, 720, "guest"), "link", std::nullopt}, "",
           [](StudioState& s) {
             add(s.graph, camera("joiner", 1280, 720, "guest"));
             s.graph.sources.erase("ph");
             nd(s, "ph_n").source_id = "joiner";
             gr(s, "ph_n").scale_x = 0.75f, gr(s, "ph_n").scale_y = 0.75f;
           });
  // An existing source fills the placeholder, with the same scale arithmetic as above. The
  // camera's first node stays, so "gcam" is now shown by two nodes.
  add_case(S::AssignSource{"ph", "gcam", false, std::nullopt}, "", [](StudioState& s) {
    nd(s, "ph_n").source_id = "gcam";
    gr(s, "ph_n").scale_x = 0.75f, gr(s, "ph_n").scale_y = 0.75f;
    s.graph.sources.erase("ph");
  });
  // The reverse of an assignment: the new placeholder takes over the text's node, and the text
  // source goes because nothing shows it any more. The node keeps its key.
  add_case(S::AssignSourceToNewPlaceholder{"txt", placeholder("p2"), std::nullopt}, "",
           [](StudioState& s) {
             nd(s, "txt_n").source_id = "p2";
             fit_text_node_to_placeholder(gr(s, "txt_n"));
             add(s.graph, placeholder("p2"));
             s.graph.sources.erase("txt");
           });
  // Here each listed node brings its own new key and its own placeholder, so unlike the case above
  // the node's key changes.
  add_case(S::UnassignSource{"txt", std::nullopt, {{"txt_n", "NK", "k", placeholder("p3")}}}, "",
           [](StudioState& s) {
             nd(s, "txt_n").source_id = "p3";
             nd(s, "txt_n").key = "NK";
             fit_text_node_to_placeholder(gr(s, "txt_n"));
             add(s.graph, placeholder("p3"));
             s.graph.sources.erase("txt");
           });
  // The source is swapped for the one in the record under the same id. Its size drops to 1x1, yet
  // the node's scale is not adapted.
  add_case(S::UpdateSource{text("txt", 1, 1)}, "",
           [](StudioState& s) { add(s.graph, text("txt", 1, 1)); });
  add_case(S::SetScreenShowCursor{"scr", "K", true}, "", [](StudioState& s) {
    src<ScreenSource>(s, "scr").show_cursor = true;
    src<ScreenSource>(s, "scr").key = "K";
  });
  // The screen has no audio data until this edit, which creates it under the name "Screen".
  add_case(S::SetScreenEnableAudio{"scr", "K", true}, "", [](StudioState& s) {
    src<ScreenSource>(s, "scr").audio = AudioSourceData::make("Screen");
    src<ScreenSource>(s, "scr").key = "K";
  });
  return cases;
}

TEST(EditsApply, EveryOperationOnceOnOneDocument) {
  const StudioState fixture = document();
  // Gathers the kind of each record that ran. The count at the end makes the test fail when an
  // operation has no case in the list.
  std::set<std::size_t> seen;
  for (Case& c : every_operation()) {
    SCOPED_TRACE(std::string(c.change.tag()));
    seen.insert(c.change.index());
    // Each operation works on its own copy, so the cases do not depend on their order.
    StudioState s = fixture;
    auto result = s.apply_state_change(c.change, "me");
    EXPECT_EQ(error_text(result), c.error);
    if (c.expect) {
      // The expected document also starts from the fixture, never from the result, so leftovers of
      // the operation cannot hide in it.
      StudioState expected = fixture;
      c.expect(expected);
      EXPECT_TRUE(s == expected);
    }
    if (c.check) c.check(s);
  }
  EXPECT_EQ(seen.size(), StateChange::kOperationCount);
}

TEST(EditsApply, FailuresCarryTheMutationsError) {
  struct Failing {
    StateChange change;
    std::string message;
    shared_lib::errors::ErrorCode code;
  };
  using shared_lib::errors::ErrorCode;
  const Failing cases[] = {
      {S::SetNodeAlpha{"missing", "K", 1}, "No node found", ErrorCode::NotFound},
      {S::RemoveSource{"txt"}, "Source does not require explicit removal",
       ErrorCode::InvalidType},
      {S::SetActiveSceneId{"layout"}, "Scene not found", ErrorCode::NotFound},
      {S::RenameClient{"x", "K", "n", std::nullopt}, "Client not found", ErrorCode::NotFound},
      {S::SetNodeSortOrder{"x", 1}, "No node found", ErrorCode::NotFound},
      {S::SetBannerSortOrder{"x", 1}, "Banner not found", ErrorCode::NotFound},
      {S::SetBrowserUrl{"txt", "K", "u"}, "Source is not a browser", ErrorCode::InvalidType},
      {S::AssignSource{"x", "txt", false, std::nullopt}, "No source found", ErrorCode::NotFound},
  };
  const StudioState fixture = document();
  for (const Failing& c : cases) {
    SCOPED_TRACE(std::string(c.change.tag()));
    StudioState s = fixture;
    auto result = s.apply_state_change(c.change, "me");
    // The assertion ends the test on an unexpected success, because error() below may only be read
    // from a failed result.
    ASSERT_FALSE(result);
    // The error is asked for its graph form, which can be null for another kind, so that is
    // checked before message and code are read.
    const auto* graph_error = result.error().graph();
    ASSERT_NE(graph_error, nullptr);
    EXPECT_EQ(graph_error->inner.message, c.message);
    EXPECT_EQ(graph_error->inner.error_code, c.code);
    // These records fail before anything is written. The next test holds the operations for which
    // that is not so.
    EXPECT_TRUE(s == fixture);
  }
}

TEST(EditsApply, StepsThatStayWhenALaterStepFails) {
  {  // The subgraph is merged although its layout names no layout.
    // The layout change names a text source. It is looked at only after the merge, so the error
    // comes back while the image's node is already in the graph.
    StudioState s = document();
    auto result = s.apply_state_change(
        S::AddSubgraph{SourceGraph::from_parts(image("img", 1, 1), node("img_n", "img", "scene", 3)),
                       LayoutChange{"txt", "K", LayoutName::Group}},
        "me");
    EXPECT_EQ(error_text(result), "Source is not a layout");
    EXPECT_NE(s.graph.get_node("img_n"), nullptr);
  }
  {  // The text source keeps its new size when its node is missing.
    // The source is written before the node is looked up. In this record 1 and 2 are the position,
    // 3 the font size, 4 and 5 the dimensions, so a font size of 3 proves the first step ran.
    StudioState s = document();
    auto result = s.apply_state_change(S::SetTextNodeScale{"none", "txt", "K", 1, 2, 3, 4, 5}, "me");
    EXPECT_EQ(error_text(result), "No node found");
    EXPECT_EQ(s.graph.get_source("txt")->get_if<TextSource>()->font_size, 3.0f);
  }
}

TEST(EditsApply, AddBannerTwiceLeavesOneOfEach) {
  StudioState s = document();
  const BannerSource b{"nb", "k", "x", 1, 1, 0, BannerType::Banner};
  ASSERT_TRUE(s.apply_state_change(S::AddBanner{b}, "me"));
  // Receiving the same record again succeeds and replaces the entry under its id; it is neither an
  // error nor a second copy.
  ASSERT_TRUE(s.apply_state_change(S::AddBanner{b}, "me"));
  EXPECT_EQ(s.banners.count("nb"), 1u);
  EXPECT_EQ(s.graph.sources.count("nb"), 1u);
  // Two applications together add one banner to the two of the fixture.
  EXPECT_EQ(s.banners.size(), document().banners.size() + 1);
}

TEST(EditsApply, RemoveBannerOutsideTheLibraryChangesNothing) {
  StudioState s = document();
  // Only the library entry goes; the source and node called "ban" are still in the graph. The
  // record then succeeds without touching them.
  s.banners.erase("ban");
  // Taken after the erase, so the comparison covers only what the record does.
  const StudioState before = s;
  ASSERT_TRUE(s.apply_state_change(S::RemoveBanner{"ban"}, "me"));
  EXPECT_TRUE(s == before);
}

TEST(EditsApply, RemoveSourceGivesTheSameResultOnEveryClient) {
  // The guest removes its own camera: the sender and every receiver end with the same document.
  StudioState sender = document();
  StudioState receiver = document();
  // The sender calls the mutation directly under the guest's id, while the receiver applies the
  // record under "me". Ownership is not held against the receiver, or the two documents would
  // part.
  ASSERT_TRUE(sender.remove_source("gcam", "guest"));
  ASSERT_TRUE(receiver.apply_state_change(S::RemoveSource{"gcam"}, "me"));
  EXPECT_TRUE(sender == receiver);
}

TEST(EditsApply, SendersLayoutOverridesTheReceiversRule) {
  StudioState s = document();
  // A screen under the solo layout with a camera: the local rule picks screenLeft.
  auto result = s.apply_state_change(
      S::AddSubgraph{SourceGraph::from_parts(screen("s2"), node("s2_n", "s2", "layout", 3)),
                     LayoutChange{"layout", "SK", LayoutName::PipBottom}},
      "me");
  ASSERT_TRUE(result);
  // The name and key in the record win over the layout that the receiver's own rule would have
  // chosen.
  EXPECT_EQ(s.graph.get_source("layout")->get_if<LayoutSource>()->name, LayoutName::PipBottom);
  EXPECT_EQ(s.graph.get_source("layout")->key(), "SK");
}

// An edit that makes the receiver's own rule switch the layout, without naming the layout
// itself: every copy that applies it switches alike, to the same new key, and the copies stay
// equal. The key follows the edit: another edit gives another key.
TEST(EditsApply, LayoutSwitchOfAnEditWithoutLayoutIsTheSameOnEveryCopy) {
  // Wraps a source and a node that places it in the layout. The node's key is the only thing the
  // two records of a case differ in.
  auto under_layout = [](Source source, std::string node_key) {
    // The id is copied first, because the source is moved away in the return statement.
    std::string id = source.id();
    Node shown = node(id + "_n", id, "layout", 3);
    shown.key = std::move(node_key);
    return SourceGraph::from_parts(std::move(source), std::move(shown));
  };
  struct Case {
    const char* name;
    StateChange change;
    StateChange other;  // the same kind of edit with another key
  };
  // None of these records names a layout change, so any switch comes from the rule that runs on
  // the receiver.
  const Case cases[] = {
      {"file source added", S::AddSubgraph{under_layout(file("f2"), "K1"), std::nullopt},
       S::AddSubgraph{under_layout(file("f2"), "K2"), std::nullopt}},
      {"screen source added", S::AddSubgraph{under_layout(screen("s2"), "K1"), std::nullopt},
       S::AddSubgraph{under_layout(screen("s2"), "K2"), std::nullopt}},
      {"comment showing a file",
       S::SetActiveComment{SetActiveCommentPayload{"cmt", under_layout(file("f3"), "K1")}},
       S::SetActiveComment{SetActiveCommentPayload{"cmt", under_layout(file("f3"), "K2")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two copies get the same record from different client ids, the third gets the
    // record with the other key.
    StudioState first = document();
    StudioState second = document();
    StudioState third = document();
    // Held as a copy, since the edit gives the layout a new key.
    const std::string before = first.graph.get_source("layout")->key();
    ASSERT_TRUE(first.apply_state_change(c.change, "me"));
    ASSERT_TRUE(second.apply_state_change(c.change, "guest"));
    ASSERT_TRUE(third.apply_state_change(c.other, "me"));
    const auto* layout = first.graph.get_source("layout")->get_if<LayoutSource>();
    // A camera is under the solo layout: the rule picks screenLeft.
    EXPECT_EQ(layout->name, LayoutName::ScreenLeft);
    EXPECT_NE(layout->key, before);
    // The layout's new key is made during the edit, not taken from the record, whose keys are just
    // "K1" and "K2".
    EXPECT_EQ(layout->key.size(), 24u);
    // Equal whole documents show that the new key does not depend on which client applies the
    // record. A key drawn at random on each copy would fail here.
    EXPECT_TRUE(first == second);
    EXPECT_EQ(second.graph.get_source("layout")->key(), layout->key);
    EXPECT_NE(third.graph.get_source("layout")->key(), layout->key);
  }
}

TEST(EditsApply, EmptyDeviceSwitchChangesNothing) {
  StudioState s = document();
  // A default record has neither a subgraph nor an old source. It counts as a success that does
  // nothing, not as an error.
  ASSERT_TRUE(s.apply_state_change(S::SwitchNodeDevice{}, "me"));
  EXPECT_TRUE(s == document());
}

// ---- Refused records ---------------------------------------------------------------------------

TEST(EditsApply, NumbersThatAreNotFiniteAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bad numbers are also placed deep inside records: in a node's transition, one colour
  // component, a camera's frame rate and the theme's border. A check of top-level fields alone
  // would let these through.
  GraphicsNodeData bad_transition = shown_at();
  bad_transition.hide_transition.animation_type = animation::Translate{{0, 0}, {nan, 0}};
  Source bad_text = text("t9");
  bad_text.get_if<TextSource>()->font_color[2] = inf;
  Source bad_camera = camera("cam", 1280, 720, "me");
  bad_camera.get_if<DevicesSource>()->video->framerate = std::numeric_limits<double>::infinity();
  Theme bad_theme;
  bad_theme.border.color[0] = nan;

  // Both NaN and infinity occur, in float and in double fields, and in plain edits as well as in
  // whole nodes, sources and subgraphs.
  const StateChange cases[] = {
      S::SetNodeAlpha{"txt_n", "K", nan},
      S::SetNodeTransform{"txt_n", "K", 0, inf, 0, 1, 1},
      S::SetAudioVolume{"cam", "K", std::numeric_limits<double>::quiet_NaN()},
      S::SetNodeCrop{"txt_n", "K", crop::Rect{0, 0, inf, 1}},
      S::SetNodeEffects{"txt_n", "K", {BlurEffect{nan, true}}},
      S::SetTextNodeScale{"txt_n", "txt", "K", 0, 0, inf, 1, 1},
      S::SetShapeColor{"shp", "K", {0, nan, 0, 1}},
      S::SetTheme{bad_theme},
      S::AddSubgraph{SourceGraph::from_parts(std::nullopt,
                                             node("x_n", "txt", "scene", 3, bad_transition)),
                     std::nullopt},
      S::AddSubgraph{SourceGraph::from_parts(bad_text, std::nullopt), std::nullopt},
      S::UpdateSource{bad_camera},
      S::JoinGuest{bad_camera, std::nullopt, std::nullopt},
  };
  const StudioState fixture = document();
  for (const StateChange& change : cases) {
    SCOPED_TRACE(std::string(change.tag()));
    // The check is asked by itself first, then through the apply call, which must refuse the
    // record and leave the document as it was.
    EXPECT_FALSE(edits::is_finite(change));
    StudioState s = fixture;
    auto result = s.apply_state_change(change, "me");
    EXPECT_EQ(error_text(result), "Edit record carries a number that is not finite");
    EXPECT_TRUE(s == fixture);
  }
  // The opposite direction: an ordinary record must not be refused, so a check that is too strict
  // fails here.
  for (Case& c : every_operation()) EXPECT_TRUE(edits::is_finite(c.change)) << c.change.tag();
}

TEST(EditsApply, EditsThatWouldMakeTheGraphCyclicAreRefused) {
  // "scene" contains "grp"; making "grp" contain "scene" would close a cycle.
  StudioState fixture = document();
  // This gives the edge from "scene" to "grp". The placeholder below sits inside "grp", so an edit
  // that puts the scene in its place adds the way back.
  place(fixture, group("grp", 100, 100), "grp_n", "scene", 3);
  place(fixture, placeholder("gph", "grp"), "gph_n", "grp", 2);
  Source scene_as_placeholder = placeholder("scene");  // a placeholder under the scene's id
  // A loop among more sources than the check's quick look takes in.
  SourceGraph many = SourceGraph::from_node(node("loop", "scene", "grp", 1));
  // The twelve extra nodes show sources that exist nowhere, so they cannot form a cycle
  // themselves. The one loop is the node added first, and it must still be found among them.
  for (int i = 0; i < 12; ++i) {
    add(many, node("many" + std::to_string(i), "src" + std::to_string(i), "scene", 5));
  }

  // A cycle can come from a merged node, or from an existing node that is pointed at another
  // source, so the assign, unassign and join records are tried as well as the subgraphs.
  const StateChange cases[] = {
      S::AddSubgraph{many, std::nullopt},
      S::AddSubgraph{SourceGraph::from_node(node("loop", "scene", "grp", 1)), std::nullopt},
      S::AddSubgraph{SourceGraph::from_node(node("self", "grp", "grp", 1)), std::nullopt},
      S::SetActiveBanner{BannerType::Banner, "scene",
                         SourceGraph::from_node(node("loop", "scene", "grp", 1))},
      S::SetActiveComment{SetActiveCommentPayload{
          "c", SourceGraph::from_node(node("loop", "scene", "grp", 1))}},
      // The node that places the group now shows the scene inside it.
      S::SwitchNodeDevice{SourceGraph::from_node(node("gph_n", "scene", "grp", 2)), std::nullopt},
      // The guest's source takes the id of the scene holding the placeholder's node.
      S::JoinGuest{Source{GroupSource{"nested", "k", "G", 1, 1}}, std::nullopt,
                   SourceGraph::from_node(node("back", "scene", "nested", 1))},
      S::AssignSource{"gph", "scene", false, std::nullopt},
      S::AssignSourceToNewPlaceholder{"gph", scene_as_placeholder, std::nullopt},
      S::UnassignSource{"gph", std::nullopt, {{"gph_n", "NK", "k", scene_as_placeholder}}},
  };
  for (const StateChange& change : cases) {
    SCOPED_TRACE(std::string(change.tag()));
    StudioState s = fixture;
    // The join case needs a placeholder waiting for "nested". Once the guest replaces it,
    // "nested_n" shows "nested" inside the scene, and the record's node shows the scene inside
    // "nested", which closes the loop. Before the join the document has no cycle.
    if (change.is<S::JoinGuest>()) {
      // "nested" is placed in the scene already, and shown under the group by a placeholder.
      place(s, placeholder("link_ph", "nested"), "lp_n", "grp", 1);
      add(s.graph, node("nested_n", "link_ph", "scene", 4));
    }
    // Taken after the extra setup, so it holds for the join case too.
    const StudioState before = s;
    // The question is put to the document before the edit, and the comparison below would also
    // show if asking it had changed anything.
    EXPECT_TRUE(edits::would_make_cyclic(s, change));
    auto result = s.apply_state_change(change, "me");
    EXPECT_EQ(error_text(result), "Edit record would make the graph cyclic");
    EXPECT_TRUE(s == before);
  }

  // Edges into a source that does not exist lead nowhere; a cycle the document already holds
  // does not stop other edits.
  StudioState s = fixture;
  add(s.graph, node("dangling", "ghost", "grp", 1));
  // A group that contains itself: the document is cyclic before any edit, and the harmless edit
  // below must still be let through.
  add(s.graph, node("old_loop", "grp", "grp", 1));
  EXPECT_FALSE(edits::would_make_cyclic(
      s, S::AddSubgraph{SourceGraph::from_node(node("ok", "txt", "grp", 1)), std::nullopt}));
  // Once "ghost" exists, the dangling node becomes a real edge, and the path runs "grp", "ghost",
  // "scene" and back to "grp". Neither new part would close it without the node already there.
  EXPECT_TRUE(edits::would_make_cyclic(
      s, S::AddSubgraph{SourceGraph::from_parts(group("ghost", 1, 1),
                                                node("g2", "scene", "ghost", 1)),
                        std::nullopt}));
  // No ordinary operation may be taken for a cycle on the plain fixture.
  for (Case& c : every_operation()) {
    EXPECT_FALSE(edits::would_make_cyclic(document(), c.change)) << c.change.tag();
  }
}

}  // namespace
}  // namespace studio_test
