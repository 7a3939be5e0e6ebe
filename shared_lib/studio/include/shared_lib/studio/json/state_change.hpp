// JSON form of the studio edit record (`StateChange`) and of the small records it carries.
//
// Written as one object whose first entry is the tag, {"type":"setNodeAlpha","id":...}, fields
// in declaration order; optional fields are left out when empty, except "headline" of
// renameClient and "url" of setClientAvatar, written as null. Read from buffered content as an
// object (tag anywhere) or an array (tag first, then the fields in order); the tag may also be
// the operation's position 0 to 66. The nested records (sources, graphs, clients, graphics data,
// settings) are read and written by their own descriptions.
//
// Reading and writing a `StateChange` go through `platform::json::Codec<StateChange>`, compiled
// once in this library, so that users of `from_content`, `to_text` and the collaboration messages
// do not instantiate the 67 operation readers again:
//
//   auto change = platform::json::from_content<StateChange>(data);   // Result<StateChange>
//   std::string text = platform::json::to_text(change);
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string_view>

#include "platform/json/json.hpp"
#include "shared_lib/studio/json/client.hpp"
#include "shared_lib/studio/json/graph.hpp"
#include "shared_lib/studio/json/graphics.hpp"
#include "shared_lib/studio/json/source.hpp"
#include "shared_lib/studio/json/studio_state.hpp"
#include "shared_lib/studio/state_change.hpp"

namespace shared_lib::studio {

// ---- Small records carried by edit records ------------------------------------------------

// Written with a constant "type" entry first; reading skips it like any unknown key.
constexpr auto json_description(platform::json::type_tag<IdKeyPair>) {
  using namespace platform::json::describe;
  // The "type" entry comes from a function and not from a member, so there is nothing to read it
  // back into. The unary plus turns the captureless lambda into a plain function pointer, and the
  // returned view points at a string literal, which outlives the call. The result is
  // {"type":"IdKeyPair","id":...,"key":...}; this "type" belongs to the small record and is
  // separate from the operation tag of the edit record.
  return record<IdKeyPair>(
      "IdKeyPair",
      computed(
          "type", +[](const IdKeyPair&) { return std::string_view("IdKeyPair"); }),
      field("id", &IdKeyPair::id), field("key", &IdKeyPair::key));
}

// The overload is chosen by the type inside type_tag alone; the parameter has no name because it
// carries no value. Keep the function in shared_lib::studio, the namespace of LayoutChange,
// because argument-dependent lookup from platform::json can find it there. Being constexpr it is
// also implicitly inline, so many source files may include this header.
constexpr auto json_description(platform::json::type_tag<LayoutChange>) {
  using namespace platform::json::describe;
  // Each text is tied to a member by a member pointer. Renaming layout_name in C++ only means
  // updating the pointer, whereas changing "layoutName" changes the JSON and stops older content
  // from matching.
  return record<LayoutChange>("LayoutChange", field("id", &LayoutChange::id),
                              field("key", &LayoutChange::key),
                              field("layoutName", &LayoutChange::layout_name));
}

// The using-directive stays inside the function body, so that short names such as record, field
// and value do not leak into every source file that includes this header.
constexpr auto json_description(platform::json::type_tag<NewPlaceholder>) {
  using namespace platform::json::describe;
  using R = NewPlaceholder;
  // "nodeKey" stands before "prevNodeKey". In content given as an array the two are told apart by
  // position only, so the order of these calls is part of the format.
  return record<R>("NewPlaceholder", field("nodeId", &R::node_id), field("nodeKey", &R::node_key),
                   field("prevNodeKey", &R::prev_node_key), field("source", &R::source));
}

constexpr auto json_description(platform::json::type_tag<SetActiveCommentPayload>) {
  using namespace platform::json::describe;
  using R = SetActiveCommentPayload;
  // The subgraph is nested under its own key through the description in the graph header, so a
  // change to the graph's JSON form also changes this record.
  return record<R>("SetActiveCommentPayload", field("id", &R::id), field("subgraph", &R::subgraph));
}

// ---- The operations, in operation order (the two without fields have no description) ------

constexpr auto json_description(platform::json::type_tag<StateChange::AddBanner>) {
  using namespace platform::json::describe;
  using R = StateChange::AddBanner;
  // The banner sits one level down, under "banner", and is not merged with the operation's own
  // entries: {"type":"addBanner","banner":{...}}. Its entry names therefore cannot collide with
  // the operation tag.
  return record<R>("AddBanner", field("banner", &R::banner));
}
constexpr auto json_description(platform::json::type_tag<StateChange::AddClient>) {
  using namespace platform::json::describe;
  using R = StateChange::AddClient;
  // The tag of this operation is "addClient" or position 1. The client is read and written by its
  // own description, so new client fields need no change here.
  return record<R>("AddClient", field("client", &R::client));
}
constexpr auto json_description(platform::json::type_tag<StateChange::RenameClient>) {
  using namespace platform::json::describe;
  using R = StateChange::RenameClient;
  // Without write_null() an empty headline would vanish from the text like other empty optionals.
  // With it the entry is still written, as in
  // {"type":"renameClient","id":...,"key":...,"name":...,"headline":null}, so a receiver sees the
  // absence of a headline stated outright.
  return record<R>("RenameClient", field("id", &R::id), field("key", &R::key),
                   field("name", &R::name), field("headline", &R::headline).write_null());
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetClientAvatar>) {
  using namespace platform::json::describe;
  using R = StateChange::SetClientAvatar;
  // An empty url is written as "url":null and so stays visible in the text. Dropping write_null()
  // would change the written form of this operation even though the member itself stays the same.
  return record<R>("SetClientAvatar", field("id", &R::id), field("key", &R::key),
                   field("url", &R::url).write_null());
}
constexpr auto json_description(platform::json::type_tag<StateChange::AddSubgraph>) {
  using namespace platform::json::describe;
  using R = StateChange::AddSubgraph;
  // "layout" is an entry of the operation beside "subgraph", not a part of the subgraph. As an
  // array the operation reads as tag 4, then subgraph, then layout.
  return record<R>("AddSubgraph", field("subgraph", &R::subgraph), field("layout", &R::layout));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeSortOrder>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeSortOrder;
  // The node, scene and banner sort operations have the same two entries, "id" and "sortOrder".
  // Only the tag tells them apart, so a mixed-up tag could still parse and would then address the
  // wrong kind of object.
  return record<R>("SetNodeSortOrder", field("id", &R::id), field("sortOrder", &R::sort_order));
}
constexpr auto json_description(platform::json::type_tag<StateChange::RebalanceNodeSortOrder>) {
  using namespace platform::json::describe;
  using R = StateChange::RebalanceNodeSortOrder;
  // The node variant needs a parent to say which children are meant. The scene and banner
  // rebalances carry no fields at all and are therefore listed as unit entries in the StateChange
  // description.
  return record<R>("RebalanceNodeSortOrder", field("parentSourceId", &R::parent_source_id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetSceneSortOrder>) {
  using namespace platform::json::describe;
  using R = StateChange::SetSceneSortOrder;
  // Position 7 in the operation list. The next position, 8, belongs to the field-less scene
  // rebalance, which has no function here, so counting the functions in this header does not give
  // the numeric tags.
  return record<R>("SetSceneSortOrder", field("id", &R::id), field("sortOrder", &R::sort_order));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetBannerSortOrder>) {
  using namespace platform::json::describe;
  using R = StateChange::SetBannerSortOrder;
  // Position 9, not 8, because the field-less scene rebalance is counted too. The banner rebalance
  // then takes 10 and removeBanner takes 11.
  return record<R>("SetBannerSortOrder", field("id", &R::id), field("sortOrder", &R::sort_order));
}
constexpr auto json_description(platform::json::type_tag<StateChange::RemoveBanner>) {
  using namespace platform::json::describe;
  using R = StateChange::RemoveBanner;
  // The four remove operations share this shape, a lone "id". The tag decides whether that id is
  // looked at as a banner, a client, a node or a source, so their order in the operation list must
  // match the variant exactly.
  return record<R>("RemoveBanner", field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::RemoveClient>) {
  using namespace platform::json::describe;
  using R = StateChange::RemoveClient;
  return record<R>("RemoveClient", field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::RemoveNode>) {
  using namespace platform::json::describe;
  using R = StateChange::RemoveNode;
  // No "key" is carried here, unlike in most operations that set a property of a node; the array
  // form is just tag 13 and the id.
  return record<R>("RemoveNode", field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::RemoveSource>) {
  using namespace platform::json::describe;
  using R = StateChange::RemoveSource;
  return record<R>("RemoveSource", field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetActiveSceneId>) {
  using namespace platform::json::describe;
  using R = StateChange::SetActiveSceneId;
  // The member is called id, and the JSON follows it with "id", while the studio settings store
  // the active scene under "activeSceneId". The two texts are independent and must not be unified
  // on one side only.
  return record<R>("SetActiveSceneId", field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetBrowserUrl>) {
  using namespace platform::json::describe;
  using R = StateChange::SetBrowserUrl;
  // diagnostic_as gives the url a separate form for diagnostics, made by source::redacted_url,
  // while the member pointer still names the value that is read and written. Keep the call when
  // editing this field: without it diagnostics would have no redacted form to use for the address.
  return record<R>("SetBrowserUrl", field("id", &R::id), field("key", &R::key),
                   field("url", &R::url).diagnostic_as(source::redacted_url));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetFileLooping>) {
  using namespace platform::json::describe;
  using R = StateChange::SetFileLooping;
  // This and the three following file operations start with "id" and "key" and end with the one
  // value that changes. Array content such as tag 17, id, key, looping depends on that order.
  return record<R>("SetFileLooping", field("id", &R::id), field("key", &R::key),
                   field("looping", &R::looping));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetFilePlaybackState>) {
  using namespace platform::json::describe;
  using R = StateChange::SetFilePlaybackState;
  // One source is addressed by "id" and "key". The bulk operation updateFileSourcesPlaybackState
  // uses the same "playbackState" text but puts it after two other fields, so the array forms are
  // not interchangeable.
  return record<R>("SetFilePlaybackState", field("id", &R::id), field("key", &R::key),
                   field("playbackState", &R::playback_state));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetFileRestartWhenShown>) {
  using namespace platform::json::describe;
  using R = StateChange::SetFileRestartWhenShown;
  // The text "restartWhenShown" must stay distinct from "hideWhenDone" of the next operation, as
  // unknown keys are skipped when reading and a misspelt one would not be taken as this field.
  return record<R>("SetFileRestartWhenShown", field("id", &R::id), field("key", &R::key),
                   field("restartWhenShown", &R::restart_when_shown));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetFileHideWhenDone>) {
  using namespace platform::json::describe;
  using R = StateChange::SetFileHideWhenDone;
  return record<R>("SetFileHideWhenDone", field("id", &R::id), field("key", &R::key),
                   field("hideWhenDone", &R::hide_when_done));
}
constexpr auto json_description(
    platform::json::type_tag<StateChange::UpdateFileSourcesPlaybackState>) {
  using namespace platform::json::describe;
  using R = StateChange::UpdateFileSourcesPlaybackState;
  // The playback state comes last, after "sources" and "hiddenNodes", so the array form is tag 21,
  // sources, hiddenNodes, playbackState. Moving it to the front to match the single-source
  // operation would break such content.
  return record<R>("UpdateFileSourcesPlaybackState", field("sources", &R::sources),
                   field("hiddenNodes", &R::hidden_nodes),
                   field("playbackState", &R::playback_state));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioMute>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioMute;
  // "mutedByClientId" has no write_null(), so if it is an empty optional it is left out and not
  // written as null. This differs from the headline of renameClient, and readers must treat a
  // missing entry as the empty case.
  return record<R>("SetAudioMute", field("id", &R::id), field("key", &R::key),
                   field("mute", &R::mute), field("mutedByClientId", &R::muted_by_client_id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetVideoMute>) {
  using namespace platform::json::describe;
  using R = StateChange::SetVideoMute;
  // Entry for entry the same as setAudioMute, so content for one would also fit the other.
  // Position 22 is audio and 23 is video; exchanging the two entries in the operation list would
  // make a mute act on the wrong medium without any reading error.
  return record<R>("SetVideoMute", field("id", &R::id), field("key", &R::key),
                   field("mute", &R::mute), field("mutedByClientId", &R::muted_by_client_id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioVolume>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioVolume;
  // The description sets no range for the volume. Any limit on the value has to be applied by the
  // code that uses the record, not expected from this field list.
  return record<R>("SetAudioVolume", field("id", &R::id), field("key", &R::key),
                   field("volume", &R::volume));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioEchoCancellation>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioEchoCancellation;
  // Echo cancellation, noise suppression and gain control are three operations, each with one
  // value, and not one settings object. Changing one therefore says nothing about the other two.
  return record<R>("SetAudioEchoCancellation", field("id", &R::id), field("key", &R::key),
                   field("echoCancellation", &R::echo_cancellation));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioNoiseSuppression>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioNoiseSuppression;
  return record<R>("SetAudioNoiseSuppression", field("id", &R::id), field("key", &R::key),
                   field("noiseSuppression", &R::noise_suppression));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioAutoGainControl>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioAutoGainControl;
  return record<R>("SetAudioAutoGainControl", field("id", &R::id), field("key", &R::key),
                   field("autoGainControl", &R::auto_gain_control));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioSourceMixers>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioSourceMixers;
  // The whole "mixers" value travels as one field, in the JSON form of its own type. The operation
  // has no entry that addresses a single element of it.
  return record<R>("SetAudioSourceMixers", field("id", &R::id), field("key", &R::key),
                   field("mixers", &R::mixers));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetCameraResolution>) {
  using namespace platform::json::describe;
  using R = StateChange::SetCameraResolution;
  // Width stands before height. The array form, for example tag 29, id, key, 1280, 720, has no
  // names to tell them apart, so swapping the two calls would exchange the dimensions.
  return record<R>("SetCameraResolution", field("id", &R::id), field("key", &R::key),
                   field("width", &R::width), field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetVideoDimensions>) {
  using namespace platform::json::describe;
  using R = StateChange::SetVideoDimensions;
  // Has the same fields as setCameraResolution and differs only in the tag, 30 instead of 29. Keep
  // both operations separate in the list even though their bodies look interchangeable.
  return record<R>("SetVideoDimensions", field("id", &R::id), field("key", &R::key),
                   field("width", &R::width), field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetLayout>) {
  using namespace platform::json::describe;
  using R = StateChange::SetLayout;
  // The identifier is written as "sourceId" here, while the LayoutChange record, which also
  // carries a key and a layout name, calls it "id". An "id" entry sent with this operation is an
  // unknown key and does not fill source_id.
  return record<R>("SetLayout", field("sourceId", &R::source_id), field("key", &R::key),
                   field("layoutName", &R::layout_name));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeActive>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeActive;
  return record<R>("SetNodeActive", field("id", &R::id), field("key", &R::key),
                   field("active", &R::active));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeAlpha>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeAlpha;
  // Worked example: {"type":"setNodeAlpha","id":...,"key":...,"alpha":0.5} and the array with 33,
  // id, key, 0.5 describe the same edit. The number 33 is the zero-based place of setNodeAlpha in
  // the operation list, with the two field-less operations counted.
  return record<R>("SetNodeAlpha", field("id", &R::id), field("key", &R::key),
                   field("alpha", &R::alpha));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeLockAspectRatio>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeLockAspectRatio;
  return record<R>("SetNodeLockAspectRatio", field("id", &R::id), field("key", &R::key),
                   field("lockAspectRatio", &R::lock_aspect_ratio));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeCornerRadius>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeCornerRadius;
  // The radius belongs to one node. The theme has a "cornerRadius" entry as well, but that one is
  // part of the Theme description and is changed through setTheme.
  return record<R>("SetNodeCornerRadius", field("id", &R::id), field("key", &R::key),
                   field("cornerRadius", &R::corner_radius));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeBorder>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeBorder;
  // "border" is nested as one value, so its parts do not appear beside "id" and "key". Its own
  // description decides what it contains.
  return record<R>("SetNodeBorder", field("id", &R::id), field("key", &R::key),
                   field("border", &R::border));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeCrop>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeCrop;
  return record<R>("SetNodeCrop", field("id", &R::id), field("key", &R::key),
                   field("crop", &R::crop));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeEffects>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeEffects;
  // The value under "effects" is carried as one field; there is no entry here for adding or
  // removing a single effect.
  return record<R>("SetNodeEffects", field("id", &R::id), field("key", &R::key),
                   field("effects", &R::effects));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeName>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeName;
  // Node and source names are set by two operations with equal fields, positions 39 and 40. An id
  // put under the wrong tag still parses, so the sender has to choose the tag by what the id
  // refers to.
  return record<R>("SetNodeName", field("id", &R::id), field("key", &R::key),
                   field("name", &R::name));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetSourceName>) {
  using namespace platform::json::describe;
  using R = StateChange::SetSourceName;
  return record<R>("SetSourceName", field("id", &R::id), field("key", &R::key),
                   field("name", &R::name));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeTransform>) {
  using namespace platform::json::describe;
  using R = StateChange::SetNodeTransform;
  // Seven fields follow the tag: id, key, x, y, rotation, scaleX, scaleY. An array form thus has
  // eight entries, starting with "setNodeTransform" or 41. Rotation sits between the position pair
  // and the scale pair, and a new field belongs at the end so that the earlier places keep their
  // meaning.
  return record<R>("SetNodeTransform", field("id", &R::id), field("key", &R::key),
                   field("x", &R::x), field("y", &R::y), field("rotation", &R::rotation),
                   field("scaleX", &R::scale_x), field("scaleY", &R::scale_y));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetSourcesError>) {
  using namespace platform::json::describe;
  using R = StateChange::SetSourcesError;
  // One error value applies to the whole "sources" list. Different errors need separate
  // operations.
  return record<R>("SetSourcesError", field("sources", &R::sources), field("error", &R::error));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetSceneTransition>) {
  using namespace platform::json::describe;
  using R = StateChange::SetSceneTransition;
  // The transition is itself an object with a tag, so a fade reads
  // {"type":"setSceneTransition","sceneTransition":{"type":"fade"}}. The two "type" entries are on
  // different levels and do not clash. The inner one is handled by the codec for SceneTransition,
  // not by a field list.
  return record<R>("SetSceneTransition", field("sceneTransition", &R::scene_transition));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetLayoutSettings>) {
  using namespace platform::json::describe;
  using R = StateChange::SetLayoutSettings;
  // The entry is called "layouts", as in the studio settings, although the operation is
  // setLayoutSettings; the JSON follows the member name and not the tag.
  return record<R>("SetLayoutSettings", field("layouts", &R::layouts));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetTextNodeScale>) {
  using namespace platform::json::describe;
  using R = StateChange::SetTextNodeScale;
  // Two identifiers are needed, "nodeId" and "sourceId", so neither is called plain "id". The
  // array form has nine entries: tag 45, nodeId, sourceId, key, x, y, fontSize, width, height.
  // Node and source stand side by side, and exchanging them would address the wrong objects.
  return record<R>("SetTextNodeScale", field("nodeId", &R::node_id),
                   field("sourceId", &R::source_id), field("key", &R::key), field("x", &R::x),
                   field("y", &R::y), field("fontSize", &R::font_size), field("width", &R::width),
                   field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetTextFontColor>) {
  using namespace platform::json::describe;
  using R = StateChange::SetTextFontColor;
  // Only the colour is carried. The font size, text and font query operations below also carry
  // "width" and "height", so the text operations do not share one common shape.
  return record<R>("SetTextFontColor", field("id", &R::id), field("key", &R::key),
                   field("fontColor", &R::font_color));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetTextFontSize>) {
  using namespace platform::json::describe;
  using R = StateChange::SetTextFontSize;
  // The changed value comes first after the key, then width and height. setTextText and
  // setTextFontQuery keep the same pattern, with the text or the query in the place of "fontSize".
  return record<R>("SetTextFontSize", field("id", &R::id), field("key", &R::key),
                   field("fontSize", &R::font_size), field("width", &R::width),
                   field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetTextText>) {
  using namespace platform::json::describe;
  using R = StateChange::SetTextText;
  return record<R>("SetTextText", field("id", &R::id), field("key", &R::key),
                   field("text", &R::text), field("width", &R::width), field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetTextFontQuery>) {
  using namespace platform::json::describe;
  using R = StateChange::SetTextFontQuery;
  return record<R>("SetTextFontQuery", field("id", &R::id), field("key", &R::key),
                   field("fontQuery", &R::font_query), field("width", &R::width),
                   field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetShapeColor>) {
  using namespace platform::json::describe;
  using R = StateChange::SetShapeColor;
  return record<R>("SetShapeColor", field("id", &R::id), field("key", &R::key),
                   field("color", &R::color));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetShapeType>) {
  using namespace platform::json::describe;
  using R = StateChange::SetShapeType;
  // The entry is "shapeType" and not "type". The operation's fields share one object with the tag,
  // so a field spelled "type" would take the tag's name. The same rule holds for any field added
  // to an operation.
  return record<R>("SetShapeType", field("id", &R::id), field("key", &R::key),
                   field("shapeType", &R::shape_type));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetActiveBanner>) {
  using namespace platform::json::describe;
  using R = StateChange::SetActiveBanner;
  // "bannerType" keeps clear of the tag name "type" in the same object. The subgraph is nested
  // under its own key and follows the scene id in the array form.
  return record<R>("SetActiveBanner", field("bannerType", &R::banner_type),
                   field("sceneId", &R::scene_id), field("subgraph", &R::subgraph));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetActiveComment>) {
  using namespace platform::json::describe;
  using R = StateChange::SetActiveComment;
  // The payload's id and subgraph sit one level down, under "comment", and not next to the tag as
  // in setActiveBanner. Flattening them would change the format.
  return record<R>("SetActiveComment", field("comment", &R::comment));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetTheme>) {
  using namespace platform::json::describe;
  using R = StateChange::SetTheme;
  // The theme is written with a leading "fontColor" that is worked out from the primary colour at
  // that moment and skipped when read. Sending another "fontColor" has no effect: with a primary
  // colour of black the luma is 0, below the limit of 1280000, so white is written.
  return record<R>("SetTheme", field("theme", &R::theme));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetDisplayNames>) {
  using namespace platform::json::describe;
  using R = StateChange::SetDisplayNames;
  // The operation has an entry for the new value only, under the same text "displayNames" that the
  // studio settings use. No id or key goes with it.
  return record<R>("SetDisplayNames", field("displayNames", &R::display_names));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetDisplayNameHeadlines>) {
  using namespace platform::json::describe;
  using R = StateChange::SetDisplayNameHeadlines;
  return record<R>("SetDisplayNameHeadlines",
                   field("displayNameHeadlines", &R::display_name_headlines));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetVirtualBackground>) {
  using namespace platform::json::describe;
  using R = StateChange::SetVirtualBackground;
  // The key comes before the source id here, the reverse of setLayout and the other keyed
  // operations. Array content relies on this: tag 57, key, sourceId, virtualBackgroundData. Do not
  // reorder it for the sake of uniformity.
  return record<R>("SetVirtualBackground", field("key", &R::key), field("sourceId", &R::source_id),
                   field("virtualBackgroundData", &R::virtual_background_data));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioDevice>) {
  using namespace platform::json::describe;
  using R = StateChange::SetAudioDevice;
  // The device name is accompanied by "sampleRate" and "channels", which makes six array entries
  // with the tag: 58, id, key, deviceName, sampleRate, channels.
  return record<R>("SetAudioDevice", field("id", &R::id), field("key", &R::key),
                   field("deviceName", &R::device_name), field("sampleRate", &R::sample_rate),
                   field("channels", &R::channels));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SwitchNodeDevice>) {
  using namespace platform::json::describe;
  using R = StateChange::SwitchNodeDevice;
  // The updated subgraph and the new source travel in one operation, so both parts of a device
  // switch arrive together and cannot be separated by another edit.
  return record<R>("SwitchNodeDevice", field("updatedSubgraph", &R::updated_subgraph),
                   field("newSource", &R::new_source));
}
constexpr auto json_description(platform::json::type_tag<StateChange::JoinGuest>) {
  using namespace platform::json::describe;
  using R = StateChange::JoinGuest;
  return record<R>("JoinGuest", field("source", &R::source), field("linkId", &R::link_id),
                   field("placeholders", &R::placeholders));
}
constexpr auto json_description(platform::json::type_tag<StateChange::AssignSource>) {
  using namespace platform::json::describe;
  using R = StateChange::AssignSource;
  // Previous comes before next. In array form only the position distinguishes the two source ids,
  // so reversing these calls would turn an assignment round.
  return record<R>("AssignSource", field("prevSourceId", &R::prev_source_id),
                   field("nextSourceId", &R::next_source_id), field("swap", &R::swap),
                   field("sceneId", &R::scene_id));
}
constexpr auto json_description(
    platform::json::type_tag<StateChange::AssignSourceToNewPlaceholder>) {
  using namespace platform::json::describe;
  using R = StateChange::AssignSourceToNewPlaceholder;
  // "placeholder" is a single entry here, while joinGuest and unassignSource use the plural
  // "placeholders". A plural key in this operation would be skipped as unknown.
  return record<R>("AssignSourceToNewPlaceholder", field("prevSourceId", &R::prev_source_id),
                   field("placeholder", &R::placeholder), field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<StateChange::UnassignSource>) {
  using namespace platform::json::describe;
  using R = StateChange::UnassignSource;
  // The identifier is plain "id" here, although the two assign operations above say
  // "prevSourceId". Code that builds these operations cannot reuse one set of entry names for all
  // three.
  return record<R>("UnassignSource", field("id", &R::id), field("sceneId", &R::scene_id),
                   field("placeholders", &R::placeholders));
}
constexpr auto json_description(platform::json::type_tag<StateChange::UpdateSource>) {
  using namespace platform::json::describe;
  using R = StateChange::UpdateSource;
  // The operation has no separate id entry; what identifies the source has to come from the nested
  // source itself.
  return record<R>("UpdateSource", field("source", &R::source));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetScreenShowCursor>) {
  using namespace platform::json::describe;
  using R = StateChange::SetScreenShowCursor;
  return record<R>("SetScreenShowCursor", field("id", &R::id), field("key", &R::key),
                   field("showCursor", &R::show_cursor));
}
constexpr auto json_description(platform::json::type_tag<StateChange::SetScreenEnableAudio>) {
  using namespace platform::json::describe;
  using R = StateChange::SetScreenEnableAudio;
  return record<R>("SetScreenEnableAudio", field("id", &R::id), field("key", &R::key),
                   field("enableAudio", &R::enable_audio));
}

// ---- The edit record --------------------------------------------------------------------------

constexpr auto json_description(platform::json::type_tag<StateChange>) {
  using namespace platform::json::describe;
  // No entry names a C++ type, so an entry is linked to its variant alternative by position alone.
  // This list must follow the order of the alternatives in StateChange::value. Numeric tags depend
  // on the same order: addBanner is 0, rebalanceSceneSortOrder 8, setTheme 54,
  // setScreenEnableAudio 66. Inserting an operation in the middle shifts the later numbers, so
  // append new ones at the end, together with the variant alternative and a description.
  // Operations without fields use unit, since struct_variant needs a description for its
  // alternative. The second text of an entry repeats the name given to record.
  return internally_tagged<StateChange>(
      "StateChange", "type", &StateChange::value, struct_variant("addBanner", "AddBanner"),
      struct_variant("addClient", "AddClient"), struct_variant("renameClient", "RenameClient"),
      struct_variant("setClientAvatar", "SetClientAvatar"),
      struct_variant("addSubgraph", "AddSubgraph"),
      struct_variant("setNodeSortOrder", "SetNodeSortOrder"),
      struct_variant("rebalanceNodeSortOrder", "RebalanceNodeSortOrder"),
      struct_variant("setSceneSortOrder", "SetSceneSortOrder"),
      unit("rebalanceSceneSortOrder", "RebalanceSceneSortOrder"),
      struct_variant("setBannerSortOrder", "SetBannerSortOrder"),
      unit("rebalanceBannerSortOrder", "RebalanceBannerSortOrder"),
      struct_variant("removeBanner", "RemoveBanner"),
      struct_variant("removeClient", "RemoveClient"), struct_variant("removeNode", "RemoveNode"),
      struct_variant("removeSource", "RemoveSource"),
      struct_variant("setActiveSceneId", "SetActiveSceneId"),
      struct_variant("setBrowserUrl", "SetBrowserUrl"),
      struct_variant("setFileLooping", "SetFileLooping"),
      struct_variant("setFilePlaybackState", "SetFilePlaybackState"),
      struct_variant("setFileRestartWhenShown", "SetFileRestartWhenShown"),
      struct_variant("setFileHideWhenDone", "SetFileHideWhenDone"),
      struct_variant("updateFileSourcesPlaybackState", "UpdateFileSourcesPlaybackState"),
      struct_variant("setAudioMute", "SetAudioMute"),
      struct_variant("setVideoMute", "SetVideoMute"),
      struct_variant("setAudioVolume", "SetAudioVolume"),
      struct_variant("setAudioEchoCancellation", "SetAudioEchoCancellation"),
      struct_variant("setAudioNoiseSuppression", "SetAudioNoiseSuppression"),
      struct_variant("setAudioAutoGainControl", "SetAudioAutoGainControl"),
      struct_variant("setAudioSourceMixers", "SetAudioSourceMixers"),
      struct_variant("setCameraResolution", "SetCameraResolution"),
      struct_variant("setVideoDimensions", "SetVideoDimensions"),
      struct_variant("setLayout", "SetLayout"), struct_variant("setNodeActive", "SetNodeActive"),
      struct_variant("setNodeAlpha", "SetNodeAlpha"),
      struct_variant("setNodeLockAspectRatio", "SetNodeLockAspectRatio"),
      struct_variant("setNodeCornerRadius", "SetNodeCornerRadius"),
      struct_variant("setNodeBorder", "SetNodeBorder"),
      struct_variant("setNodeCrop", "SetNodeCrop"),
      struct_variant("setNodeEffects", "SetNodeEffects"),
      struct_variant("setNodeName", "SetNodeName"),
      struct_variant("setSourceName", "SetSourceName"),
      struct_variant("setNodeTransform", "SetNodeTransform"),
      struct_variant("setSourcesError", "SetSourcesError"),
      struct_variant("setSceneTransition", "SetSceneTransition"),
      struct_variant("setLayoutSettings", "SetLayoutSettings"),
      struct_variant("setTextNodeScale", "SetTextNodeScale"),
      struct_variant("setTextFontColor", "SetTextFontColor"),
      struct_variant("setTextFontSize", "SetTextFontSize"),
      struct_variant("setTextText", "SetTextText"),
      struct_variant("setTextFontQuery", "SetTextFontQuery"),
      struct_variant("setShapeColor", "SetShapeColor"),
      struct_variant("setShapeType", "SetShapeType"),
      struct_variant("setActiveBanner", "SetActiveBanner"),
      struct_variant("setActiveComment", "SetActiveComment"),
      struct_variant("setTheme", "SetTheme"), struct_variant("setDisplayNames", "SetDisplayNames"),
      struct_variant("setDisplayNameHeadlines", "SetDisplayNameHeadlines"),
      struct_variant("setVirtualBackground", "SetVirtualBackground"),
      struct_variant("setAudioDevice", "SetAudioDevice"),
      struct_variant("switchNodeDevice", "SwitchNodeDevice"),
      struct_variant("joinGuest", "JoinGuest"), struct_variant("assignSource", "AssignSource"),
      struct_variant("assignSourceToNewPlaceholder", "AssignSourceToNewPlaceholder"),
      struct_variant("unassignSource", "UnassignSource"),
      struct_variant("updateSource", "UpdateSource"),
      struct_variant("setScreenShowCursor", "SetScreenShowCursor"),
      struct_variant("setScreenEnableAudio", "SetScreenEnableAudio"));
}

}  // namespace shared_lib::studio

// Compiled once (src/json/state_change.cpp); takes precedence over the description above.
template <>
struct platform::json::Codec<shared_lib::studio::StateChange> {
  // The result reports success, and failures are described in err, so check it before using out.
  // This explicit specialization must be visible before code uses the codec for StateChange;
  // otherwise the generic one would be instantiated from the description in that source file, and
  // the program would hold two conflicting definitions.
  static bool read(const Input& in, shared_lib::studio::StateChange& out, Error& err);
  // The body is not in this header, so code that writes a StateChange has to link with this
  // library. After a description changes, the library must be rebuilt before the written form
  // follows.
  static void write(Writer& w, const shared_lib::studio::StateChange& v);
  // Builds a Value tree in memory instead of sending text to a Writer. Both outputs should
  // describe the same JSON, so a change to one belongs in the other as well.
  static Value to_value(const shared_lib::studio::StateChange& v);
};
