// One sample of every edit operation with the exact text peers expect for it, and a few extra
// samples for the optional and nested parts.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shared_lib/studio/state_change.hpp"

namespace shared_lib::studio::edit_samples {

using SC = StateChange;

// Fixed group source that many samples nest. Its five values must stay in step with kGroupText,
// because every expected text holding a group is built from that constant and would stop matching
// if only one side changed.
inline Source group_source() { return Source{GroupSource{"g1", "gk", "Group", 1920, 1080}}; }
// The text for group_source(), key for key and in this order. The view points at a string literal,
// so it stays valid for the whole run and can be shared by every sample.
inline constexpr std::string_view kGroupText =
    R"({"type":"group","id":"g1","key":"gk","name":"Group","width":1920,"height":1080})";

// The values here are repeated by hand in graph_text(), so an edit to one needs the same edit in
// the other. Only these seven fields are assigned; the expected text names just these seven, so a
// further field set here would have to be added there if it is written out.
inline Node sample_node() {
  Node n;
  n.id = "n1";
  n.key = "nk";
  n.name = "Node";
  n.active = true;
  n.sort_order = 1048576;
  n.source_id = "g1";
  n.parent_source_id = "s1";
  return n;
}

// One node and one source: map order does not matter with a single entry.
inline SourceGraph one_node_graph() {
  // Each map key repeats the id held inside its value, and the text shows both: "n1" appears as
  // the member name and again as "id". The parent "s1" that the node names is not an entry of this
  // graph.
  SourceGraph g;
  g.nodes.emplace("n1", sample_node());
  g.sources.emplace("g1", group_source());
  return g;
}

// Pairs an edit with its text. The samples fill it by position, so swapping the two members would
// break every entry below. The text is an owning string because some entries are joined together
// at run time from temporaries.
struct Golden {
  StateChange change;
  std::string text;
};

// Puts kGroupText between two fragments. The caller supplies all surrounding punctuation: "before"
// ends just after a colon, and "after" closes whatever "before" opened. The views are copied into
// strings first, since the joined result has to own its characters.
inline std::string with_group(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kGroupText) + std::string(after);
}

// Text of one_node_graph(). The prefix stops after "g1":, with_group adds the group, and the
// closing "}}" ends first the sources object and then the graph. Callers embed the result as a
// value and close their own object themselves.
inline std::string graph_text() {
  return with_group(
      R"({"nodes":{"n1":{"id":"n1","key":"nk","name":"Node","active":true,"sortOrder":1048576,)"
      R"("sourceId":"g1","parentSourceId":"s1"}},"sources":{"g1":)",
      "}}");
}

// The 67 operations in operation order, one each.
inline std::vector<Golden> one_of_each() {
  // Entries are appended in operation order, so a new operation belongs at its matching position
  // rather than at the end. In every text the "type" tag comes first, and the comparison text has
  // no spaces, so key order and spacing are both part of what is pinned down.
  std::vector<Golden> g;
  g.push_back(
      {SC::AddBanner{BannerSource{"b1", "k1", "Hello", 1920, 100, 1048576, BannerType::Ticker}},
       R"({"type":"addBanner","banner":{"type":"banner","id":"b1","key":"k1",)"
       R"("content":"Hello","width":1920,"height":100,"sortOrder":1048576,)"
       R"("bannerType":"ticker"}})"});
  // The two empty optionals leave no trace: the client text goes straight from "displayName" to
  // "id" with no null in between.
  g.push_back({SC::AddClient{
                   Client{std::nullopt, "Ann", std::nullopt, "c1", "k1", ClientRole::Owner, "u1"}},
               R"({"type":"addClient","client":{"displayName":"Ann","id":"c1","key":"k1",)"
               R"("role":"owner","userId":"u1"}})"});
  // Here an empty optional is written as an explicit null, unlike most operations in this list,
  // which drop the key. The avatar url in the next entry follows the same rule. Treating all
  // optionals alike would break one group or the other.
  g.push_back({SC::RenameClient{"c1", "k2", "Bob", std::nullopt},
               R"({"type":"renameClient","id":"c1","key":"k2","name":"Bob","headline":null})"});
  g.push_back({SC::SetClientAvatar{"c1", "k3", std::nullopt},
               R"({"type":"setClientAvatar","id":"c1","key":"k3","url":null})"});
  // Adjacent raw literals are joined by the compiler, but graph_text() is a run-time string and
  // needs +. The final literal starts with a comma because the graph text ends at its own closing
  // brace.
  g.push_back({SC::AddSubgraph{one_node_graph(), LayoutChange{"l1", "lk", LayoutName::PipTop}},
               R"({"type":"addSubgraph","subgraph":)" + graph_text() +
                   R"(,"layout":{"id":"l1","key":"lk","layoutName":"pipTop"}})"});
  // The largest unsigned 32-bit value. Passing it through a signed 32-bit integer would typically
  // print -1, which this entry would expose.
  g.push_back({SC::SetNodeSortOrder{"n1", 4294967295u},
               R"({"type":"setNodeSortOrder","id":"n1","sortOrder":4294967295})"});
  g.push_back({SC::RebalanceNodeSortOrder{"s1"},
               R"({"type":"rebalanceNodeSortOrder","parentSourceId":"s1"})"});
  g.push_back(
      {SC::SetSceneSortOrder{"s1", 0}, R"({"type":"setSceneSortOrder","id":"s1","sortOrder":0})"});
  g.push_back({SC::RebalanceSceneSortOrder{}, R"({"type":"rebalanceSceneSortOrder"})"});
  g.push_back({SC::SetBannerSortOrder{"b1", 2097152},
               R"({"type":"setBannerSortOrder","id":"b1","sortOrder":2097152})"});
  g.push_back({SC::RebalanceBannerSortOrder{}, R"({"type":"rebalanceBannerSortOrder"})"});
  g.push_back({SC::RemoveBanner{"b1"}, R"({"type":"removeBanner","id":"b1"})"});
  g.push_back({SC::RemoveClient{"c1"}, R"({"type":"removeClient","id":"c1"})"});
  g.push_back({SC::RemoveNode{"n1"}, R"({"type":"removeNode","id":"n1"})"});
  g.push_back({SC::RemoveSource{"g1"}, R"({"type":"removeSource","id":"g1"})"});
  g.push_back({SC::SetActiveSceneId{"s1"}, R"({"type":"setActiveSceneId","id":"s1"})"});
  g.push_back({SC::SetBrowserUrl{"w1", "k", "https://example.com/?q=\"x\"&r=\\"},
               R"({"type":"setBrowserUrl","id":"w1","key":"k",)"
               R"("url":"https://example.com/?q=\"x\"&r=\\"})"});
  g.push_back({SC::SetFileLooping{"f1", "k", true},
               R"({"type":"setFileLooping","id":"f1","key":"k","looping":true})"});
  g.push_back({SC::SetFilePlaybackState{"f1", "k", PlaybackState::Paused},
               R"({"type":"setFilePlaybackState","id":"f1","key":"k","playbackState":"paused"})"});
  g.push_back({SC::SetFileRestartWhenShown{"f1", "k", false},
               R"({"type":"setFileRestartWhenShown","id":"f1","key":"k",)"
               R"("restartWhenShown":false})"});
  g.push_back({SC::SetFileHideWhenDone{"f1", "k", true},
               R"({"type":"setFileHideWhenDone","id":"f1","key":"k","hideWhenDone":true})"});
  // The outer braces make the list and the inner ones a single id and key. Elements of such a list
  // carry their own "IdKeyPair" tag, and the empty second list is still written as [] rather than
  // dropped.
  g.push_back({SC::UpdateFileSourcesPlaybackState{{{"f1", "k1"}}, {}, PlaybackState::Stopped},
               R"({"type":"updateFileSourcesPlaybackState",)"
               R"("sources":[{"type":"IdKeyPair","id":"f1","key":"k1"}],"hiddenNodes":[],)"
               R"("playbackState":"stopped"})"});
  // With no client given, "mutedByClientId" is left out entirely; the next entry shows it present.
  g.push_back({SC::SetAudioMute{"m1", "k", true, std::nullopt},
               R"({"type":"setAudioMute","id":"m1","key":"k","mute":true})"});
  g.push_back({SC::SetVideoMute{"m1", "k", false, "c2"},
               R"({"type":"setVideoMute","id":"m1","key":"k","mute":false,)"
               R"("mutedByClientId":"c2"})"});
  g.push_back({SC::SetAudioVolume{"m1", "k", 0.1},
               R"({"type":"setAudioVolume","id":"m1","key":"k","volume":0.1})"});
  g.push_back({SC::SetAudioEchoCancellation{"m1", "k", true},
               R"({"type":"setAudioEchoCancellation","id":"m1","key":"k",)"
               R"("echoCancellation":true})"});
  g.push_back({SC::SetAudioNoiseSuppression{"m1", "k", false},
               R"({"type":"setAudioNoiseSuppression","id":"m1","key":"k",)"
               R"("noiseSuppression":false})"});
  g.push_back({SC::SetAudioAutoGainControl{"m1", "k", true},
               R"({"type":"setAudioAutoGainControl","id":"m1","key":"k",)"
               R"("autoGainControl":true})"});
  // The mixers are given as Monitor, Vod but expected as vod, monitor. The output order is
  // therefore not the order of the call, and a sender that kept the given order would fail here.
  g.push_back({SC::SetAudioSourceMixers{"m1", "k", {AudioMixerId::Monitor, AudioMixerId::Vod}},
               R"({"type":"setAudioSourceMixers","id":"m1","key":"k",)"
               R"("mixers":["vod","monitor"]})"});
  g.push_back({SC::SetCameraResolution{"d1", "k", 1280, 720},
               R"({"type":"setCameraResolution","id":"d1","key":"k","width":1280,"height":720})"});
  g.push_back({SC::SetVideoDimensions{"d1", "k", 1920, 1080},
               R"({"type":"setVideoDimensions","id":"d1","key":"k","width":1920,"height":1080})"});
  g.push_back({SC::SetLayout{"l1", "k", LayoutName::SpotlightRight},
               R"({"type":"setLayout","sourceId":"l1","key":"k","layoutName":"spotlightRight"})"});
  g.push_back({SC::SetNodeActive{"n1", "k", false},
               R"({"type":"setNodeActive","id":"n1","key":"k","active":false})"});
  g.push_back({SC::SetNodeAlpha{"n1", "k", 0.5f},
               R"({"type":"setNodeAlpha","id":"n1","key":"k","alpha":0.5})"});
  g.push_back({SC::SetNodeLockAspectRatio{"n1", "k", true},
               R"({"type":"setNodeLockAspectRatio","id":"n1","key":"k",)"
               R"("lockAspectRatio":true})"});
  // Whole-number floats keep a decimal point, so 1 becomes 1.0. Integer fields such as width and
  // height elsewhere have none, which makes the field's C++ type visible in the text.
  g.push_back({SC::SetNodeCornerRadius{"n1", "k", CornerRadius{1, 2, 3, 4.5f}},
               R"({"type":"setNodeCornerRadius","id":"n1","key":"k","cornerRadius":)"
               R"({"topLeft":1.0,"topRight":2.0,"bottomRight":3.0,"bottomLeft":4.5}})"});
  // An empty border drops the key, so clearing a border looks different from the null used for a
  // client's headline.
  g.push_back({SC::SetNodeBorder{"n1", "k", std::nullopt},
               R"({"type":"setNodeBorder","id":"n1","key":"k"})"});
  // 0.1f has to come out as 0.1. Widening it to double before printing with full precision would
  // give 0.10000000149011612, so the shortest form that fits a float is needed. Values like 0.5
  // are exact in binary and would not reveal the difference.
  g.push_back({SC::SetNodeCrop{"n1", "k", crop::UserCrop{0.1f, 0.2f, 0, 0}},
               R"({"type":"setNodeCrop","id":"n1","key":"k","crop":)"
               R"({"type":"userCrop","left":0.1,"right":0.2,"top":0.0,"bottom":0.0}})"});
  g.push_back({SC::SetNodeEffects{"n1", "k", {BlurEffect{8, true}}},
               R"({"type":"setNodeEffects","id":"n1","key":"k",)"
               R"("effects":[{"type":"blur","radius":8.0,"active":true}]})"});
  g.push_back({SC::SetNodeName{"n1", "k", "Cam"},
               R"({"type":"setNodeName","id":"n1","key":"k","name":"Cam"})"});
  // An empty name is a real value and is written as "", not treated as absent.
  g.push_back({SC::SetSourceName{"g1", "k", ""},
               R"({"type":"setSourceName","id":"g1","key":"k","name":""})"});
  g.push_back({SC::SetNodeTransform{"n1", "k", 10, -20.5f, 90, 1, 1},
               R"({"type":"setNodeTransform","id":"n1","key":"k","x":10.0,"y":-20.5,)"
               R"("rotation":90.0,"scaleX":1.0,"scaleY":1.0})"});
  g.push_back({SC::SetSourcesError{{{"d1", "k"}}, SourceError::DeviceRemovedError},
               R"({"type":"setSourcesError","sources":[{"type":"IdKeyPair","id":"d1","key":"k"}],)"
               R"("error":"deviceRemovedError"})"});
  // The transition is a plain enumerator in the code but becomes an object with its own "type" in
  // the text, unlike other enumerators here, which are written as bare strings.
  g.push_back({SC::SetSceneTransition{SceneTransition::Fade},
               R"({"type":"setSceneTransition","sceneTransition":{"type":"fade"}})"});
  g.push_back(
      {SC::SetLayoutSettings{{LayoutSetting{LayoutName::Solo, LayoutGroup::SingleCam, true}}},
       R"({"type":"setLayoutSettings","layouts":)"
       R"([{"name":"solo","group":"singleCam","isGroupDefault":true}]})"});
  // The three scale and font values are written as floats, the last two as integers: 48 becomes
  // 48.0 while 300 stays 300.
  g.push_back({SC::SetTextNodeScale{"n1", "t1", "k", 1.5f, 2.5f, 48, 300, 60},
               R"({"type":"setTextNodeScale","nodeId":"n1","sourceId":"t1","key":"k",)"
               R"("x":1.5,"y":2.5,"fontSize":48.0,"width":300,"height":60})"});
  g.push_back({SC::SetTextFontColor{"t1", "k", {1, 0.5f, 0, 1}},
               R"({"type":"setTextFontColor","id":"t1","key":"k","fontColor":[1.0,0.5,0.0,1.0]})"});
  g.push_back({SC::SetTextFontSize{"t1", "k", 24, 200, 40},
               R"({"type":"setTextFontSize","id":"t1","key":"k","fontSize":24.0,"width":200,)"
               R"("height":40})"});
  g.push_back({SC::SetTextText{"t1", "k", "Line\n\"two\"\x01", 200, 40},
               R"({"type":"setTextText","id":"t1","key":"k","text":"Line\n\"two\"\u0001",)"
               R"("width":200,"height":40})"});
  g.push_back({SC::SetTextFontQuery{
                   "t1", "k",
                   FontQuery{"Inter", FontWeight::Bold, FontStyle::Italic, FontStretch::Condensed},
                   200, 40},
               R"({"type":"setTextFontQuery","id":"t1","key":"k","fontQuery":)"
               R"({"familyName":"Inter","weight":"bold","style":"italic","stretch":"condensed"},)"
               R"("width":200,"height":40})"});
  g.push_back({SC::SetShapeColor{"sh1", "k", {0, 0, 1, 0.25f}},
               R"({"type":"setShapeColor","id":"sh1","key":"k","color":[0.0,0.0,1.0,0.25]})"});
  g.push_back({SC::SetShapeType{"sh1", "k", ShapeType::Circle},
               R"({"type":"setShapeType","id":"sh1","key":"k","shapeType":"circle"})"});
  g.push_back({SC::SetActiveBanner{BannerType::Ticker, "s1", std::nullopt},
               R"({"type":"setActiveBanner","bannerType":"ticker","sceneId":"s1"})"});
  g.push_back({SC::SetActiveComment{std::nullopt}, R"({"type":"setActiveComment"})"});
  // The text starts with "fontColor", although no initializer here supplies it; the first braces
  // fill "primaryColor". White is expected for it all the same. The border width and corner radius
  // are integers here, so 4 and 12 have no decimal point, unlike a node's corner radius.
  g.push_back({SC::SetTheme{Theme{{0.2f, 0.4f, 0.6f},
                                  ThemeVariant::Bubble,
                                  "Inter",
                                  ThemeBorder{true, 4, {1, 1, 1}},
                                  12,
                                  true}},
               R"({"type":"setTheme","theme":{"fontColor":[1.0,1.0,1.0],)"
               R"("primaryColor":[0.2,0.4,0.6],"variant":"bubble","fontName":"Inter",)"
               R"("border":{"enabled":true,"width":4,"color":[1.0,1.0,1.0]},"cornerRadius":12,)"
               R"("applyToMedia":true}})"});
  g.push_back({SC::SetDisplayNames{true}, R"({"type":"setDisplayNames","displayNames":true})"});
  g.push_back({SC::SetDisplayNameHeadlines{false},
               R"({"type":"setDisplayNameHeadlines","displayNameHeadlines":false})"});
  // The key comes before the source id in both the initializer and the text. The nested names
  // "Image" and "GreenScreen" keep their capital letter, while enumerators in the other operations
  // start in lower case.
  g.push_back(
      {SC::SetVirtualBackground{
           "k", "d1", source::virtual_background::Image{"/bg.png", Backdrop::GreenScreen, 50}},
       R"({"type":"setVirtualBackground","key":"k","sourceId":"d1",)"
       R"("virtualBackgroundData":{"type":"Image","path":"/bg.png",)"
       R"("backdrop":"GreenScreen","sensitivity":50}})"});
  g.push_back({SC::SetAudioDevice{"m1", "k", "Mic", 48000, 2},
               R"({"type":"setAudioDevice","id":"m1","key":"k","deviceName":"Mic",)"
               R"("sampleRate":48000,"channels":2})"});
  // An empty graph still writes both of its maps as {}. The prefix ends inside the outer object,
  // so the suffix needs only one brace.
  g.push_back({SC::SwitchNodeDevice{SourceGraph{}, group_source()},
               with_group(R"({"type":"switchNodeDevice","updatedSubgraph":)"
                          R"({"nodes":{},"sources":{}},"newSource":)",
                          "}")});
  g.push_back({SC::JoinGuest{group_source(), std::nullopt, std::nullopt},
               with_group(R"({"type":"joinGuest","source":)", "}")});
  g.push_back({SC::AssignSource{"a", "b", true, std::nullopt},
               R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":true})"});
  g.push_back({SC::AssignSourceToNewPlaceholder{"a", group_source(), "s1"},
               with_group(R"({"type":"assignSourceToNewPlaceholder","prevSourceId":"a",)"
                          R"("placeholder":)",
                          R"(,"sceneId":"s1"})")});
  // The second argument is empty, so "sceneId" is missing. The placeholder takes its new key
  // before its previous one, nk2 then nk1. The suffix "}]}" closes the placeholder, the list and
  // the operation in that order.
  g.push_back(
      {SC::UnassignSource{"a", std::nullopt, {NewPlaceholder{"n1", "nk2", "nk1", group_source()}}},
       with_group(R"({"type":"unassignSource","id":"a","placeholders":)"
                  R"([{"nodeId":"n1","nodeKey":"nk2","prevNodeKey":"nk1","source":)",
                  "}]}")});
  g.push_back(
      {SC::UpdateSource{group_source()}, with_group(R"({"type":"updateSource","source":)", "}")});
  g.push_back({SC::SetScreenShowCursor{"x1", "k", true},
               R"({"type":"setScreenShowCursor","id":"x1","key":"k","showCursor":true})"});
  g.push_back({SC::SetScreenEnableAudio{"x1", "k", false},
               R"({"type":"setScreenEnableAudio","id":"x1","key":"k","enableAudio":false})"});
  return g;
}

// The optional fields present, and the other shapes of the nested records.
inline std::vector<Golden> filled_variants() {
  // These entries complement one_of_each() by taking the other side of a choice: an optional that
  // was empty there is filled here or the reverse, a list is empty, or a nested record takes
  // another shape. Operations may repeat, so position says nothing about the operation.
  std::vector<Golden> g;
  g.push_back({SC::RenameClient{"c1", "k2", "Bob", "Host"},
               R"({"type":"renameClient","id":"c1","key":"k2","name":"Bob","headline":"Host"})"});
  g.push_back({SC::SetClientAvatar{"c1", "k3", "https://a/b.png"},
               R"({"type":"setClientAvatar","id":"c1","key":"k3","url":"https://a/b.png"})"});
  g.push_back({SC::AddSubgraph{SourceGraph{}, std::nullopt},
               R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}}})"});
  g.push_back(
      {SC::SetAudioMute{"m1", "k", true, "c9"},
       R"({"type":"setAudioMute","id":"m1","key":"k","mute":true,"mutedByClientId":"c9"})"});
  g.push_back({SC::SetNodeBorder{"n1", "k", GraphicsNodeBorder{3, {1, 0, 0}}},
               R"({"type":"setNodeBorder","id":"n1","key":"k",)"
               R"("border":{"width":3,"color":[1.0,0.0,0.0]}})"});
  g.push_back({SC::SetNodeCornerRadius{"n1", "k", std::nullopt},
               R"({"type":"setNodeCornerRadius","id":"n1","key":"k"})"});
  g.push_back({SC::SetNodeCrop{"n1", "k", crop::Rect{0.25f, 0, 0.5f, 1}},
               R"({"type":"setNodeCrop","id":"n1","key":"k","crop":)"
               R"({"type":"rect","x":0.25,"y":0.0,"width":0.5,"height":1.0}})"});
  g.push_back({SC::SetNodeCrop{"n1", "k", crop::Stretch{}},
               R"({"type":"setNodeCrop","id":"n1","key":"k","crop":{"type":"stretch"}})"});
  g.push_back({SC::SetNodeEffects{"n1", "k", {}},
               R"({"type":"setNodeEffects","id":"n1","key":"k","effects":[]})"});
  // Both absences in one entry: the empty list stays as [], while the empty error drops its key.
  g.push_back(
      {SC::SetSourcesError{{}, std::nullopt}, R"({"type":"setSourcesError","sources":[]})"});
  g.push_back({SC::SetActiveBanner{BannerType::Banner, "s1", one_node_graph()},
               R"({"type":"setActiveBanner","bannerType":"banner","sceneId":"s1","subgraph":)" +
                   graph_text() + "}"});
  // The suffix needs two braces, one for the comment record and one for the operation, because
  // graph_text() closes only itself.
  g.push_back(
      {SC::SetActiveComment{SetActiveCommentPayload{"cm1", one_node_graph()}},
       R"({"type":"setActiveComment","comment":{"id":"cm1","subgraph":)" + graph_text() + "}}"});
  g.push_back({SC::SetVirtualBackground{"k", "d1", source::virtual_background::Blur{}},
               R"({"type":"setVirtualBackground","key":"k","sourceId":"d1",)"
               R"("virtualBackgroundData":{"type":"Blur"}})"});
  g.push_back({SC::SetVirtualBackground{"k", "d1", std::nullopt},
               R"({"type":"setVirtualBackground","key":"k","sourceId":"d1"})"});
  // The two empty braces leave backdrop and sensitivity unset, and neither key appears, so only
  // the tag and the path remain.
  g.push_back({SC::SetVirtualBackground{"k", "d1", source::virtual_background::Image{"/p", {}, {}}},
               R"({"type":"setVirtualBackground","key":"k","sourceId":"d1",)"
               R"("virtualBackgroundData":{"type":"Image","path":"/p"}})"});
  g.push_back({SC::JoinGuest{group_source(), "link1", SourceGraph{}},
               with_group(R"({"type":"joinGuest","source":)",
                          R"(,"linkId":"link1","placeholders":{"nodes":{},"sources":{}}})")});
  g.push_back({SC::AssignSource{"a", "b", false, "s1"},
               R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":false,)"
               R"("sceneId":"s1"})"});
  g.push_back({SC::UnassignSource{"a", "s1", {}},
               R"({"type":"unassignSource","id":"a","sceneId":"s1","placeholders":[]})"});
  g.push_back({SC::SetAudioSourceMixers{"m1", "k", {}},
               R"({"type":"setAudioSourceMixers","id":"m1","key":"k","mixers":[]})"});
  // A double holding a whole number keeps its .0 as well, so the volume never looks like an
  // integer.
  g.push_back({SC::SetAudioVolume{"m1", "k", 1.0},
               R"({"type":"setAudioVolume","id":"m1","key":"k","volume":1.0})"});
  // Characters outside ASCII go through unescaped, in contrast to the control character in the
  // other text sample. Zero sizes are written as 0 and not left out.
  g.push_back({SC::SetTextText{"t1", "k", "Grüße ✓", 0, 0},
               R"({"type":"setTextText","id":"t1","key":"k","text":"Grüße ✓","width":0,)"
               R"("height":0})"});
  return g;
}

}  // namespace shared_lib::studio::edit_samples
