// The studio edit record: one edit operation on the studio document, exchanged between the
// clients of a studio and applied to a document by `StudioState::apply_state_change`.
//
// `StateChange` holds exactly one of 67 operations in `value`; the alternatives stand in the
// fixed order of the operations (the position is the operation's index, 0 to 66, which peers may
// send in place of the tag), each a struct with its fields in declaration order.
// Plain values; no thread affinity. A record owns all its texts, lists, graphs and sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::studio {

// ---- Small records carried by edit records ------------------------------------------------

// An object (source or node) with the fresh key it takes over.
struct IdKeyPair {
  // Id and key are both strings, so a swapped pair still compiles. By position the id comes first,
  // as in `IdKeyPair{"s1", "k2"}`, and the JSON entries follow the same order.
  std::string id;
  std::string key;
  bool operator==(const IdKeyPair&) const = default;
};

// A layout switch made together with an edit: the layout source, its new key and layout.
struct LayoutChange {
  std::string id;
  std::string key;
  // There is no "unset" layout: a record built without one asks for `Solo`. An edit that makes no
  // layout switch leaves the optional around this struct empty instead.
  LayoutName layout_name = LayoutName::Solo;
  bool operator==(const LayoutChange&) const = default;
};

// A placeholder that unassigning a source puts back: the node, its new key, the key it had
// before, and the placeholder source itself.
struct NewPlaceholder {
  // The first three members describe the node, the last is the complete source. Three strings in a
  // row can be swapped without a compile error; by position they are node id, new key, previous
  // key.
  std::string node_id;
  std::string node_key;
  std::string prev_node_key;
  Source source;
  bool operator==(const NewPlaceholder&) const = default;
};

// The comment source that becomes active, with the sources and nodes that show it.
struct SetActiveCommentPayload {
  // Nothing in this struct ties the id to the content of the graph, so the code that builds the
  // payload has to fill both for the same comment.
  std::string id;
  SourceGraph subgraph;
  bool operator==(const SetActiveCommentPayload&) const = default;
};

// ---- The edit record -------------------------------------------------------------------------

struct StateChange {
  // 0
  struct AddBanner {
    // As the first alternative of `Value`, this is what a default-built `StateChange` holds. It
    // must stay default-constructible, or `StateChange() = default` would be deleted.
    BannerSource banner;
    // Each operation has its own comparison because `StateChange` compares through the variant,
    // which needs an `==` for every alternative. A member type without one would delete this
    // operator and break the comparison of the whole record.
    bool operator==(const AddBanner&) const = default;
  };
  // 1
  struct AddClient {
    // Carries the complete client. The later edits of a client, such as `RenameClient`, send just
    // its id, a key and the changed parts.
    Client client;
    bool operator==(const AddClient&) const = default;
  };
  // 2
  struct RenameClient {
    std::string id;  // the client
    std::string key;
    std::string name;
    // An optional has two states, so empty cannot tell "no headline" from "headline unchanged".
    // Pass the current headline along when just the name is to change.
    std::optional<std::string> headline;
    bool operator==(const RenameClient&) const = default;
  };
  // 3
  struct SetClientAvatar {
    std::string id;  // the client
    std::string key;
    // Empty stands for "no picture address" and is written as null, so the entry is present in the
    // JSON either way.
    std::optional<std::string> url;
    bool operator==(const SetClientAvatar&) const = default;
  };
  // 4
  struct AddSubgraph {
    SourceGraph subgraph;
    // When filled, the new graph and the layout switch travel in one record and cannot arrive
    // separately. When empty, the JSON has no "layout" entry.
    std::optional<LayoutChange> layout;
    bool operator==(const AddSubgraph&) const = default;
  };
  // 5
  struct SetNodeSortOrder {
    std::string id;  // the node
    // Unsigned, so a place before 0 has no form: a caller computing 0 - 1 would send 4294967295.
    // Unlike the other node setters, this operation carries no key.
    std::uint32_t sort_order = 0;
    bool operator==(const SetNodeSortOrder&) const = default;
  };
  // 6
  struct RebalanceNodeSortOrder {
    // Names the parent and carries no new order values. Whoever applies the edit must derive them
    // from the document at hand, so two clients can be expected to agree on the result only if
    // their documents already agree.
    std::string parent_source_id;
    bool operator==(const RebalanceNodeSortOrder&) const = default;
  };
  // 7
  struct SetSceneSortOrder {
    std::string id;  // the scene
    // The scene, node and banner sort operations have the same shape. Only the type, or the tag in
    // JSON, says what the id refers to; the fields alone would fit each of the three.
    std::uint32_t sort_order = 0;
    bool operator==(const SetSceneSortOrder&) const = default;
  };
  // 8
  struct RebalanceSceneSortOrder {
    // Without members, two values of this type are always equal. The JSON is the tag alone,
    // {"type":"rebalanceSceneSortOrder"}, produced by a `unit` entry in the tag list.
    bool operator==(const RebalanceSceneSortOrder&) const = default;
  };
  // 9
  struct SetBannerSortOrder {
    std::string id;  // the banner
    std::uint32_t sort_order = 0;
    bool operator==(const SetBannerSortOrder&) const = default;
  };
  // 10
  struct RebalanceBannerSortOrder {
    // If this struct ever gains a field, it also needs a `json_description`, and its entry in the
    // tag list must change from `unit` to `struct_variant`.
    bool operator==(const RebalanceBannerSortOrder&) const = default;
  };
  // 11
  struct RemoveBanner {
    std::string id;
    bool operator==(const RemoveBanner&) const = default;
  };
  // 12
  struct RemoveClient {
    std::string id;
    bool operator==(const RemoveClient&) const = default;
  };
  // 13
  struct RemoveNode {
    // `RemoveNode{"x"}` and `RemoveSource{"x"}` hold the same data and differ just in type. As
    // records they compare unequal, because the variant compares the held alternative first.
    std::string id;
    bool operator==(const RemoveNode&) const = default;
  };
  // 14
  struct RemoveSource {
    std::string id;
    bool operator==(const RemoveSource&) const = default;
  };
  // 15
  struct SetActiveSceneId {
    // A plain string, not an optional: this operation has no separate form for "no active scene",
    // in contrast to `SetActiveComment`, where an empty optional has a meaning.
    std::string id;  // the scene
    bool operator==(const SetActiveSceneId&) const = default;
  };
  // 16
  struct SetBrowserUrl {
    std::string id;
    std::string key;
    // Holds the full URL. The redacted form is attached in the JSON description, so code that
    // prints this member directly does not go through it.
    std::string url;
    bool operator==(const SetBrowserUrl&) const = default;
  };
  // 17
  struct SetFileLooping {
    std::string id;
    std::string key;
    bool looping = false;
    bool operator==(const SetFileLooping&) const = default;
  };
  // 18
  struct SetFilePlaybackState {
    std::string id;
    std::string key;
    // A record that leaves this unset asks for `Playing`; each other state must be set explicitly.
    PlaybackState playback_state = PlaybackState::Playing;
    bool operator==(const SetFilePlaybackState&) const = default;
  };
  // 19
  struct SetFileRestartWhenShown {
    std::string id;
    std::string key;
    bool restart_when_shown = false;
    bool operator==(const SetFileRestartWhenShown&) const = default;
  };
  // 20
  struct SetFileHideWhenDone {
    std::string id;
    std::string key;
    bool hide_when_done = false;
    bool operator==(const SetFileHideWhenDone&) const = default;
  };
  // 21
  struct UpdateFileSourcesPlaybackState {
    // The two lists are independent and may differ in length. Either may be empty, for example
    // when no node has to be hidden.
    std::vector<IdKeyPair> sources;       // file sources with their fresh keys
    std::vector<IdKeyPair> hidden_nodes;  // nodes to hide with their fresh keys
    // One state for the whole record. Sources that are to end in different states need separate
    // records.
    PlaybackState playback_state = PlaybackState::Playing;
    bool operator==(const UpdateFileSourcesPlaybackState&) const = default;
  };
  // 22
  struct SetAudioMute {
    std::string id;
    std::string key;
    bool mute = false;
    // Independent of `mute`: the record can hold a mute with no client named, and nothing here
    // clears the id when `mute` is false. The code building the edit sets both.
    std::optional<std::string> muted_by_client_id;
    bool operator==(const SetAudioMute&) const = default;
  };
  // 23
  struct SetVideoMute {
    std::string id;
    std::string key;
    bool mute = false;
    // Field for field the same as `SetAudioMute`. It has to remain a type of its own, because
    // lookup by type, as in `is<SetVideoMute>()`, compiles only when a type occurs once in
    // `Value`.
    std::optional<std::string> muted_by_client_id;
    bool operator==(const SetVideoMute&) const = default;
  };
  // 24
  struct SetAudioVolume {
    std::string id;
    std::string key;
    // A double, whereas node alpha is a float. Passing a volume such as 0.1 through a float on the
    // way here would change its value slightly. The record does not clamp the number.
    double volume = 1.0;
    bool operator==(const SetAudioVolume&) const = default;
  };
  // 25
  struct SetAudioEchoCancellation {
    std::string id;
    std::string key;
    // Echo cancellation, noise suppression and gain control are separate operations, so changing
    // two of them takes two records, each with its own key.
    bool echo_cancellation = false;
    bool operator==(const SetAudioEchoCancellation&) const = default;
  };
  // 26
  struct SetAudioNoiseSuppression {
    std::string id;
    std::string key;
    bool noise_suppression = false;
    bool operator==(const SetAudioNoiseSuppression&) const = default;
  };
  // 27
  struct SetAudioAutoGainControl {
    std::string id;
    std::string key;
    bool auto_gain_control = false;
    bool operator==(const SetAudioAutoGainControl&) const = default;
  };
  // 28
  struct SetAudioSourceMixers {
    std::string id;
    std::string key;
    // The complete mixer set is sent, not the change to one mixer. To change a single one, start
    // from the current set and modify that.
    AudioMixers mixers;
    bool operator==(const SetAudioSourceMixers&) const = default;
  };
  // 29
  struct SetCameraResolution {
    std::string id;
    std::string key;
    // Width and height share one type and default to 0, so a swap or a forgotten value compiles. A
    // 1280 by 720 camera is `{id, key, 1280, 720}`.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetCameraResolution&) const = default;
  };
  // 30
  struct SetVideoDimensions {
    std::string id;
    std::string key;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetVideoDimensions&) const = default;
  };
  // 31
  struct SetLayout {
    // Called `source_id`, and "sourceId" in JSON, where the neighbouring setters use `id`. The
    // operation holds the same three values as `LayoutChange`, which is the form used when the
    // switch accompanies an added graph.
    std::string source_id;  // the layout source
    std::string key;
    LayoutName layout_name = LayoutName::Solo;
    bool operator==(const SetLayout&) const = default;
  };
  // 32
  struct SetNodeActive {
    std::string id;
    std::string key;
    bool active = false;
    bool operator==(const SetNodeActive&) const = default;
  };
  // 33
  struct SetNodeAlpha {
    std::string id;
    std::string key;
    float alpha = 1;
    // Floats are compared exactly: 0.5 and 0.5000001 give unequal records, and a record holding
    // NaN is not equal even to itself. Do not use this comparison to detect a "nearly unchanged"
    // value.
    bool operator==(const SetNodeAlpha&) const = default;
  };
  // 34
  struct SetNodeLockAspectRatio {
    std::string id;
    std::string key;
    bool lock_aspect_ratio = false;
    bool operator==(const SetNodeLockAspectRatio&) const = default;
  };
  // 35
  struct SetNodeCornerRadius {
    std::string id;
    std::string key;
    // An empty radius leaves "cornerRadius" out of the JSON, so a record without that entry is a
    // complete record that states "no radius".
    std::optional<CornerRadius> corner_radius;
    bool operator==(const SetNodeCornerRadius&) const = default;
  };
  // 36
  struct SetNodeBorder {
    std::string id;
    std::string key;
    std::optional<GraphicsNodeBorder> border;
    bool operator==(const SetNodeBorder&) const = default;
  };
  // 37
  struct SetNodeCrop {
    std::string id;
    std::string key;
    // Not optional, so the crop is written to the JSON even when it was left at `Fit`.
    Crop crop = crop::Fit{};
    bool operator==(const SetNodeCrop&) const = default;
  };
  // 38
  struct SetNodeEffects {
    std::string id;
    std::string key;
    // The whole list, not an addition to it. Comparison goes element by element, so the same
    // effects in another order make a different record, and an empty list is a value of its own.
    std::vector<GraphicsEffect> effects;
    bool operator==(const SetNodeEffects&) const = default;
  };
  // 39
  struct SetNodeName {
    std::string id;
    std::string key;
    std::string name;
    bool operator==(const SetNodeName&) const = default;
  };
  // 40
  struct SetSourceName {
    std::string id;
    std::string key;
    // Belongs to the source; the name of a node is changed by `SetNodeName`. Both operations have
    // the same fields, so mixing them up shows neither at compile time nor in the JSON fields.
    std::string name;
    bool operator==(const SetSourceName&) const = default;
  };
  // 41
  struct SetNodeTransform {
    std::string id;
    std::string key;
    // None of the five numbers is optional, so the full transform travels each time. To move a
    // node along x, also fill in its current y, rotation and scales; otherwise 0, 0, 1 and 1 are
    // sent for them.
    float x = 0;
    float y = 0;
    float rotation = 0;
    float scale_x = 1;
    float scale_y = 1;
    bool operator==(const SetNodeTransform&) const = default;
  };
  // 42
  struct SetSourcesError {
    // Each source has its own fresh key, but all of them share the single `error`. Sources with
    // different errors need separate records.
    std::vector<IdKeyPair> sources;
    std::optional<SourceError> error;  // none clears the mark
    bool operator==(const SetSourcesError&) const = default;
  };
  // 43
  struct SetSceneTransition {
    // There is no id or key, so this operation cannot address a single scene; it carries one value
    // for the whole document.
    SceneTransition scene_transition = SceneTransition::Move;
    bool operator==(const SetSceneTransition&) const = default;
  };
  // 44
  struct SetLayoutSettings {
    // Like the effects of a node, this is a full list whose order counts in comparison. Include
    // the settings that stay the same as well as the changed one.
    std::vector<LayoutSetting> layouts;
    bool operator==(const SetLayoutSettings&) const = default;
  };
  // 45
  struct SetTextNodeScale {
    // Two ids but a single key, and three strings in a row. By position the node comes first, then
    // the source, then the key.
    std::string node_id;
    std::string source_id;
    std::string key;
    float x = 0;
    float y = 0;
    // The position and the text size travel in one record, so scaling a text node is a single edit
    // instead of a transform followed by a font size change.
    float font_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetTextNodeScale&) const = default;
  };
  // 46
  struct SetTextFontColor {
    std::string id;
    std::string key;
    // The braces value-initialize the color. Without them, if `Rgba` is a plain array or struct of
    // numbers, a default-built record would hold indeterminate values, and comparing or writing it
    // would read them.
    Rgba font_color{};
    bool operator==(const SetTextFontColor&) const = default;
  };
  // 47
  struct SetTextFontSize {
    std::string id;
    std::string key;
    float font_size = 0;
    // The edits of font size, text and font query each carry a width and height beside the changed
    // value; the color edit does not. A record that fills in just the font size would send a box
    // of 0 by 0.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetTextFontSize&) const = default;
  };
  // 48
  struct SetTextText {
    std::string id;
    std::string key;
    std::string text;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetTextText&) const = default;
  };
  // 49
  struct SetTextFontQuery {
    std::string id;
    std::string key;
    FontQuery font_query;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetTextFontQuery&) const = default;
  };
  // 50
  struct SetShapeColor {
    std::string id;
    std::string key;
    Rgba color{};
    bool operator==(const SetShapeColor&) const = default;
  };
  // 51
  struct SetShapeType {
    std::string id;
    std::string key;
    ShapeType shape_type = ShapeType::Rectangle;
    bool operator==(const SetShapeType&) const = default;
  };
  // 52
  struct SetActiveBanner {
    BannerType banner_type = BannerType::Banner;
    // Always present, even when no graph is attached, so the scene concerned is known in both
    // cases.
    std::string scene_id;
    std::optional<SourceGraph> subgraph;
    bool operator==(const SetActiveBanner&) const = default;
  };
  // 53
  struct SetActiveComment {
    // One optional around id and graph together, so neither can be present without the other. Two
    // separate optionals would allow half a comment.
    std::optional<SetActiveCommentPayload> comment;  // none: no comment is shown
    bool operator==(const SetActiveComment&) const = default;
  };
  // 54
  struct SetTheme {
    // The whole theme is sent, so changing one property means copying the current theme and
    // editing the copy.
    Theme theme;
    bool operator==(const SetTheme&) const = default;
  };
  // 55
  struct SetDisplayNames {
    bool display_names = false;
    bool operator==(const SetDisplayNames&) const = default;
  };
  // 56
  struct SetDisplayNameHeadlines {
    // Not coupled to `display_names`: the record can switch headlines on while names are off. How
    // the two combine is left to the code that applies and draws them.
    bool display_name_headlines = false;
    bool operator==(const SetDisplayNameHeadlines&) const = default;
  };
  // 57
  struct SetVirtualBackground {
    // Here the key comes before the id, the reverse of the other operations that carry both. Both
    // are strings, so `{source_id, key}` would compile and address the wrong object; the JSON
    // array form has the same order.
    std::string key;
    std::string source_id;
    std::optional<VirtualBackgroundData> virtual_background_data;
    bool operator==(const SetVirtualBackground&) const = default;
  };
  // 58
  struct SetAudioDevice {
    std::string id;
    std::string key;
    std::string device_name;
    // The rate and channel count go with the device name in one edit. Both default to 0, so a
    // caller that sets the name alone sends 0 for each.
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const SetAudioDevice&) const = default;
  };
  // 59
  struct SwitchNodeDevice {
    SourceGraph updated_subgraph;
    // Empty when the switch needs no additional source; the updated graph is required in either
    // case.
    std::optional<Source> new_source;
    bool operator==(const SwitchNodeDevice&) const = default;
  };
  // 60
  struct JoinGuest {
    Source source;
    std::optional<std::string> link_id;
    // Optional as a whole: "no placeholders" is an absent entry, which is different from a graph
    // that is present but empty.
    std::optional<SourceGraph> placeholders;
    bool operator==(const JoinGuest&) const = default;
  };
  // 61
  struct AssignSource {
    // Both ids are strings of the same meaning, so their order carries the direction of the edit:
    // the previous source first, the next one second.
    std::string prev_source_id;
    std::string next_source_id;
    bool swap = false;
    // An empty optional and an optional holding "" are different values: the first leaves
    // "sceneId" out of the JSON, the second writes an empty text. Use the empty optional when no
    // scene is meant.
    std::optional<std::string> scene_id;
    bool operator==(const AssignSource&) const = default;
  };
  // 62
  struct AssignSourceToNewPlaceholder {
    std::string prev_source_id;
    // The complete placeholder source is carried, where `AssignSource` gives just an id for its
    // next source. The receiver can therefore add it without having seen it before.
    Source placeholder;
    std::optional<std::string> scene_id;
    bool operator==(const AssignSourceToNewPlaceholder&) const = default;
  };
  // 63
  struct UnassignSource {
    std::string id;  // the source
    std::optional<std::string> scene_id;
    // One entry for each node that gets a placeholder back, so a source shown by three nodes can
    // need three entries, each with its own source and keys. The list may be empty.
    std::vector<NewPlaceholder> placeholders;
    bool operator==(const UnassignSource&) const = default;
  };
  // 64
  struct UpdateSource {
    // The operation has no id of its own. The object it addresses can be found only through the
    // data inside `source`, which has to be complete because the record does not say which parts
    // changed.
    Source source;
    bool operator==(const UpdateSource&) const = default;
  };
  // 65
  struct SetScreenShowCursor {
    std::string id;
    std::string key;
    bool show_cursor = false;
    bool operator==(const SetScreenShowCursor&) const = default;
  };
  // 66
  struct SetScreenEnableAudio {
    std::string id;
    std::string key;
    bool enable_audio = false;
    bool operator==(const SetScreenEnableAudio&) const = default;
  };

  using Value = std::variant<
      AddBanner, AddClient, RenameClient, SetClientAvatar, AddSubgraph, SetNodeSortOrder,
      RebalanceNodeSortOrder, SetSceneSortOrder, RebalanceSceneSortOrder, SetBannerSortOrder,
      RebalanceBannerSortOrder, RemoveBanner, RemoveClient, RemoveNode, RemoveSource,
      SetActiveSceneId, SetBrowserUrl, SetFileLooping, SetFilePlaybackState,
      SetFileRestartWhenShown, SetFileHideWhenDone, UpdateFileSourcesPlaybackState, SetAudioMute,
      SetVideoMute, SetAudioVolume, SetAudioEchoCancellation, SetAudioNoiseSuppression,
      SetAudioAutoGainControl, SetAudioSourceMixers, SetCameraResolution, SetVideoDimensions,
      SetLayout, SetNodeActive, SetNodeAlpha, SetNodeLockAspectRatio, SetNodeCornerRadius,
      SetNodeBorder, SetNodeCrop, SetNodeEffects, SetNodeName, SetSourceName, SetNodeTransform,
      SetSourcesError, SetSceneTransition, SetLayoutSettings, SetTextNodeScale, SetTextFontColor,
      SetTextFontSize, SetTextText, SetTextFontQuery, SetShapeColor, SetShapeType, SetActiveBanner,
      SetActiveComment, SetTheme, SetDisplayNames, SetDisplayNameHeadlines, SetVirtualBackground,
      SetAudioDevice, SwitchNodeDevice, JoinGuest, AssignSource, AssignSourceToNewPlaceholder,
      UnassignSource, UpdateSource, SetScreenShowCursor, SetScreenEnableAudio>;
  // A new operation needs its struct, its place in `Value`, this count, a `json_description` if it
  // has fields, and an entry in the tag list. Append it at the end: inserted before
  // `SetNodeAlpha`, it would push that operation from 33 to 34, and a peer sending 33 would be
  // understood differently.
  static constexpr std::size_t kOperationCount = 67;
  // Checks the number of alternatives, not their order. Swapping two entries of `Value` still
  // compiles, yet changes their positions and pairs them with each other's tags.
  static_assert(std::variant_size_v<Value> == kOperationCount);

  // Public, and may be assigned directly. Assigning another operation destroys the current one, so
  // pointers obtained from `get_if` must not be used afterwards.
  Value value;

  // Has to be declared because the converting constructor below suppresses the implicit one. There
  // is no "no operation" state: a default-built record is a real `AddBanner` edit with a default
  // banner and index 0, so fill it before sending.
  StateChange() = default;
  // Any operation converts: `StateChange change = StateChange::RemoveNode{"n1"};`.
  template <class Op>
    requires(!std::is_same_v<std::remove_cvref_t<Op>, StateChange> &&
             std::is_constructible_v<Value, Op &&>)
  StateChange(Op&& op) : value(std::forward<Op>(op)) {}  // NOLINT: implicit by design

  // The operation's position, 0 to 66.
  std::size_t index() const { return value.index(); }
  // The operation's tag ("setNodeAlpha").
  std::string_view tag() const;
  // The operation's name ("SetNodeAlpha").
  std::string_view name() const;

  // `Op` must be one of the operations listed in `Value`; another type is a compile error, not a
  // false result. Write `change.is<StateChange::RemoveNode>()`.
  template <class Op>
  bool is() const {
    return std::holds_alternative<Op>(value);
  }
  // Returns null when the record holds another operation, so the result has to be tested before
  // use. The pointer refers to the data inside `value` and lets the caller edit the operation in
  // place; it lives no longer than the record.
  template <class Op>
  Op* get_if() {
    return std::get_if<Op>(&value);
  }
  // Same lookup for a const record, giving read-only access. A typical use is `if (auto* op =
  // change.get_if<StateChange::RemoveNode>())`, which tests and fetches in one step.
  template <class Op>
  const Op* get_if() const {
    return std::get_if<Op>(&value);
  }

  // Two records are equal when they hold the same operation and its fields are equal, keys
  // included. The same edit made twice with different fresh keys therefore compares unequal.
  bool operator==(const StateChange&) const = default;
};

}  // namespace shared_lib::studio

// ---- JSON forms ----------------------------------------------------------------------------------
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

namespace shared_lib::studio {

// ---- Small records carried by edit records ------------------------------------------------

namespace json_forms {
using namespace platform::json::describe;

// Written with a constant "type" entry first; reading skips it like any unknown key.
constexpr auto json_description(platform::json::type_tag<IdKeyPair>) {
  // The leading `+` turns the lambda, which captures nothing, into a plain function pointer. The
  // entry depends on no member, so `{"s1", "k2"}` is written as
  // {"type":"IdKeyPair","id":"s1","key":"k2"}. This "type" names the small record and has nothing
  // to do with the operation tag.
  return record<IdKeyPair>(
      "IdKeyPair",
      computed(
          "type", +[](const IdKeyPair&) { return std::string_view("IdKeyPair"); }),
      field("id", &IdKeyPair::id), field("key", &IdKeyPair::key));
}

// The overloads sit in `json_forms` so that the names from `describe`, such as `field` and
// `record`, do not spill into `studio`. The using-declaration after the last overload makes them
// reachable through `studio`; it brings in just what is declared before it, so new descriptions
// belong above it.
constexpr auto json_description(platform::json::type_tag<LayoutChange>) {
  return record<LayoutChange>("LayoutChange", field("id", &LayoutChange::id),
                              field("key", &LayoutChange::key),
                              field("layoutName", &LayoutChange::layout_name));
}

// The text in each `field` is the JSON name, the member pointer the C++ side. Renaming a member
// leaves the JSON unchanged; changing the text breaks the exchange with peers that use the old
// name.
constexpr auto json_description(platform::json::type_tag<NewPlaceholder>) {
  return record<NewPlaceholder>("NewPlaceholder", field("nodeId", &NewPlaceholder::node_id),
                                field("nodeKey", &NewPlaceholder::node_key),
                                field("prevNodeKey", &NewPlaceholder::prev_node_key),
                                field("source", &NewPlaceholder::source));
}

constexpr auto json_description(platform::json::type_tag<SetActiveCommentPayload>) {
  return record<SetActiveCommentPayload>("SetActiveCommentPayload",
                                         field("id", &SetActiveCommentPayload::id),
                                         field("subgraph", &SetActiveCommentPayload::subgraph));
}

// ---- The operations, in operation order (the two without fields have no description) ------

constexpr auto json_description(platform::json::type_tag<StateChange::AddBanner>) {
  // The first argument is the name of the record type. The tag that appears in the JSON,
  // "addBanner", comes from the list in the description of `StateChange`, so the two spellings are
  // maintained separately.
  return record<StateChange::AddBanner>("AddBanner",
                                        field("banner", &StateChange::AddBanner::banner));
}

constexpr auto json_description(platform::json::type_tag<StateChange::AddClient>) {
  return record<StateChange::AddClient>("AddClient",
                                        field("client", &StateChange::AddClient::client));
}

constexpr auto json_description(platform::json::type_tag<StateChange::RenameClient>) {
  using R = StateChange::RenameClient;
  // `write_null` keeps the entry when the headline is empty: client "c1" renamed to "Ann" with key
  // "k2" gives {"type":"renameClient","id":"c1","key":"k2","name":"Ann","headline":null}. Without
  // it the last entry would disappear.
  return record<R>("RenameClient", field("id", &R::id), field("key", &R::key),
                   field("name", &R::name), field("headline", &R::headline).write_null());
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetClientAvatar>) {
  using R = StateChange::SetClientAvatar;
  return record<R>("SetClientAvatar", field("id", &R::id), field("key", &R::key),
                   field("url", &R::url).write_null());
}

constexpr auto json_description(platform::json::type_tag<StateChange::AddSubgraph>) {
  return record<StateChange::AddSubgraph>("AddSubgraph",
                                          field("subgraph", &StateChange::AddSubgraph::subgraph),
                                          field("layout", &StateChange::AddSubgraph::layout));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeSortOrder>) {
  // The order of the `field` calls is the order of the array form, so ["setNodeSortOrder","n1",3]
  // puts 3 into `sort_order`. Moving a field here changes what such arrays mean.
  return record<StateChange::SetNodeSortOrder>(
      "SetNodeSortOrder", field("id", &StateChange::SetNodeSortOrder::id),
      field("sortOrder", &StateChange::SetNodeSortOrder::sort_order));
}

constexpr auto json_description(platform::json::type_tag<StateChange::RebalanceNodeSortOrder>) {
  return record<StateChange::RebalanceNodeSortOrder>(
      "RebalanceNodeSortOrder",
      field("parentSourceId", &StateChange::RebalanceNodeSortOrder::parent_source_id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetSceneSortOrder>) {
  return record<StateChange::SetSceneSortOrder>(
      "SetSceneSortOrder", field("id", &StateChange::SetSceneSortOrder::id),
      field("sortOrder", &StateChange::SetSceneSortOrder::sort_order));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetBannerSortOrder>) {
  return record<StateChange::SetBannerSortOrder>(
      "SetBannerSortOrder", field("id", &StateChange::SetBannerSortOrder::id),
      field("sortOrder", &StateChange::SetBannerSortOrder::sort_order));
}

constexpr auto json_description(platform::json::type_tag<StateChange::RemoveBanner>) {
  return record<StateChange::RemoveBanner>("RemoveBanner",
                                           field("id", &StateChange::RemoveBanner::id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::RemoveClient>) {
  return record<StateChange::RemoveClient>("RemoveClient",
                                           field("id", &StateChange::RemoveClient::id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::RemoveNode>) {
  return record<StateChange::RemoveNode>("RemoveNode", field("id", &StateChange::RemoveNode::id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::RemoveSource>) {
  return record<StateChange::RemoveSource>("RemoveSource",
                                           field("id", &StateChange::RemoveSource::id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetActiveSceneId>) {
  return record<StateChange::SetActiveSceneId>("SetActiveSceneId",
                                               field("id", &StateChange::SetActiveSceneId::id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetBrowserUrl>) {
  using R = StateChange::SetBrowserUrl;
  // The single field among these descriptions with a diagnostic form: `source::redacted_url` is
  // registered as what diagnostics use for the URL. Keep the call when editing this line, since a
  // plain `field` would drop it.
  return record<R>("SetBrowserUrl", field("id", &R::id), field("key", &R::key),
                   field("url", &R::url).diagnostic_as(source::redacted_url));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetFileLooping>) {
  using R = StateChange::SetFileLooping;
  return record<R>("SetFileLooping", field("id", &R::id), field("key", &R::key),
                   field("looping", &R::looping));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetFilePlaybackState>) {
  using R = StateChange::SetFilePlaybackState;
  return record<R>("SetFilePlaybackState", field("id", &R::id), field("key", &R::key),
                   field("playbackState", &R::playback_state));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetFileRestartWhenShown>) {
  using R = StateChange::SetFileRestartWhenShown;
  return record<R>("SetFileRestartWhenShown", field("id", &R::id), field("key", &R::key),
                   field("restartWhenShown", &R::restart_when_shown));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetFileHideWhenDone>) {
  using R = StateChange::SetFileHideWhenDone;
  return record<R>("SetFileHideWhenDone", field("id", &R::id), field("key", &R::key),
                   field("hideWhenDone", &R::hide_when_done));
}

constexpr auto json_description(
    platform::json::type_tag<StateChange::UpdateFileSourcesPlaybackState>) {
  using R = StateChange::UpdateFileSourcesPlaybackState;
  // The elements of both lists use the description of `IdKeyPair`, so each carries its own "type"
  // entry inside the operation's object.
  return record<R>("UpdateFileSourcesPlaybackState", field("sources", &R::sources),
                   field("hiddenNodes", &R::hidden_nodes),
                   field("playbackState", &R::playback_state));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioMute>) {
  using R = StateChange::SetAudioMute;
  // No `write_null` here: when no client is named, "mutedByClientId" is missing from the object,
  // unlike the headline of a rename.
  return record<R>("SetAudioMute", field("id", &R::id), field("key", &R::key),
                   field("mute", &R::mute), field("mutedByClientId", &R::muted_by_client_id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetVideoMute>) {
  using R = StateChange::SetVideoMute;
  return record<R>("SetVideoMute", field("id", &R::id), field("key", &R::key),
                   field("mute", &R::mute), field("mutedByClientId", &R::muted_by_client_id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioVolume>) {
  using R = StateChange::SetAudioVolume;
  return record<R>("SetAudioVolume", field("id", &R::id), field("key", &R::key),
                   field("volume", &R::volume));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioEchoCancellation>) {
  using R = StateChange::SetAudioEchoCancellation;
  return record<R>("SetAudioEchoCancellation", field("id", &R::id), field("key", &R::key),
                   field("echoCancellation", &R::echo_cancellation));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioNoiseSuppression>) {
  using R = StateChange::SetAudioNoiseSuppression;
  return record<R>("SetAudioNoiseSuppression", field("id", &R::id), field("key", &R::key),
                   field("noiseSuppression", &R::noise_suppression));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioAutoGainControl>) {
  using R = StateChange::SetAudioAutoGainControl;
  return record<R>("SetAudioAutoGainControl", field("id", &R::id), field("key", &R::key),
                   field("autoGainControl", &R::auto_gain_control));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioSourceMixers>) {
  using R = StateChange::SetAudioSourceMixers;
  return record<R>("SetAudioSourceMixers", field("id", &R::id), field("key", &R::key),
                   field("mixers", &R::mixers));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetCameraResolution>) {
  using R = StateChange::SetCameraResolution;
  return record<R>("SetCameraResolution", field("id", &R::id), field("key", &R::key),
                   field("width", &R::width), field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetVideoDimensions>) {
  using R = StateChange::SetVideoDimensions;
  return record<R>("SetVideoDimensions", field("id", &R::id), field("key", &R::key),
                   field("width", &R::width), field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetLayout>) {
  return record<StateChange::SetLayout>("SetLayout",
                                        field("sourceId", &StateChange::SetLayout::source_id),
                                        field("key", &StateChange::SetLayout::key),
                                        field("layoutName", &StateChange::SetLayout::layout_name));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeActive>) {
  using R = StateChange::SetNodeActive;
  return record<R>("SetNodeActive", field("id", &R::id), field("key", &R::key),
                   field("active", &R::active));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeAlpha>) {
  // With id "n1", key "k2" and alpha 0.5 the record is
  // {"type":"setNodeAlpha","id":"n1","key":"k2","alpha":0.5}. The array
  // ["setNodeAlpha","n1","k2",0.5] reads as the same record, as does the array starting with 33.
  return record<StateChange::SetNodeAlpha>("SetNodeAlpha",
                                           field("id", &StateChange::SetNodeAlpha::id),
                                           field("key", &StateChange::SetNodeAlpha::key),
                                           field("alpha", &StateChange::SetNodeAlpha::alpha));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeLockAspectRatio>) {
  using R = StateChange::SetNodeLockAspectRatio;
  return record<R>("SetNodeLockAspectRatio", field("id", &R::id), field("key", &R::key),
                   field("lockAspectRatio", &R::lock_aspect_ratio));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeCornerRadius>) {
  using R = StateChange::SetNodeCornerRadius;
  return record<R>("SetNodeCornerRadius", field("id", &R::id), field("key", &R::key),
                   field("cornerRadius", &R::corner_radius));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeBorder>) {
  using R = StateChange::SetNodeBorder;
  return record<R>("SetNodeBorder", field("id", &R::id), field("key", &R::key),
                   field("border", &R::border));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeCrop>) {
  return record<StateChange::SetNodeCrop>("SetNodeCrop", field("id", &StateChange::SetNodeCrop::id),
                                          field("key", &StateChange::SetNodeCrop::key),
                                          field("crop", &StateChange::SetNodeCrop::crop));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeEffects>) {
  using R = StateChange::SetNodeEffects;
  return record<R>("SetNodeEffects", field("id", &R::id), field("key", &R::key),
                   field("effects", &R::effects));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeName>) {
  return record<StateChange::SetNodeName>("SetNodeName", field("id", &StateChange::SetNodeName::id),
                                          field("key", &StateChange::SetNodeName::key),
                                          field("name", &StateChange::SetNodeName::name));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetSourceName>) {
  using R = StateChange::SetSourceName;
  return record<R>("SetSourceName", field("id", &R::id), field("key", &R::key),
                   field("name", &R::name));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetNodeTransform>) {
  using R = StateChange::SetNodeTransform;
  return record<R>("SetNodeTransform", field("id", &R::id), field("key", &R::key),
                   field("x", &R::x), field("y", &R::y), field("rotation", &R::rotation),
                   field("scaleX", &R::scale_x), field("scaleY", &R::scale_y));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetSourcesError>) {
  // Clearing an error leaves the "error" entry out, so {"type":"setSourcesError","sources":[...]}
  // is a complete request to clear the mark on those sources, not a truncated one.
  return record<StateChange::SetSourcesError>(
      "SetSourcesError", field("sources", &StateChange::SetSourcesError::sources),
      field("error", &StateChange::SetSourcesError::error));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetSceneTransition>) {
  return record<StateChange::SetSceneTransition>(
      "SetSceneTransition",
      field("sceneTransition", &StateChange::SetSceneTransition::scene_transition));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetLayoutSettings>) {
  return record<StateChange::SetLayoutSettings>(
      "SetLayoutSettings", field("layouts", &StateChange::SetLayoutSettings::layouts));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetTextNodeScale>) {
  using R = StateChange::SetTextNodeScale;
  return record<R>("SetTextNodeScale", field("nodeId", &R::node_id),
                   field("sourceId", &R::source_id), field("key", &R::key), field("x", &R::x),
                   field("y", &R::y), field("fontSize", &R::font_size), field("width", &R::width),
                   field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetTextFontColor>) {
  using R = StateChange::SetTextFontColor;
  return record<R>("SetTextFontColor", field("id", &R::id), field("key", &R::key),
                   field("fontColor", &R::font_color));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetTextFontSize>) {
  using R = StateChange::SetTextFontSize;
  return record<R>("SetTextFontSize", field("id", &R::id), field("key", &R::key),
                   field("fontSize", &R::font_size), field("width", &R::width),
                   field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetTextText>) {
  using R = StateChange::SetTextText;
  return record<R>("SetTextText", field("id", &R::id), field("key", &R::key),
                   field("text", &R::text), field("width", &R::width), field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetTextFontQuery>) {
  using R = StateChange::SetTextFontQuery;
  return record<R>("SetTextFontQuery", field("id", &R::id), field("key", &R::key),
                   field("fontQuery", &R::font_query), field("width", &R::width),
                   field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetShapeColor>) {
  using R = StateChange::SetShapeColor;
  return record<R>("SetShapeColor", field("id", &R::id), field("key", &R::key),
                   field("color", &R::color));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetShapeType>) {
  return record<StateChange::SetShapeType>(
      "SetShapeType", field("id", &StateChange::SetShapeType::id),
      field("key", &StateChange::SetShapeType::key),
      field("shapeType", &StateChange::SetShapeType::shape_type));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetActiveBanner>) {
  using R = StateChange::SetActiveBanner;
  return record<R>("SetActiveBanner", field("bannerType", &R::banner_type),
                   field("sceneId", &R::scene_id), field("subgraph", &R::subgraph));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetActiveComment>) {
  // Hiding the comment gives an object with nothing but the tag, {"type":"setActiveComment"}. It
  // still needs this description and a `struct_variant` entry, because the struct has a field that
  // may be filled.
  return record<StateChange::SetActiveComment>(
      "SetActiveComment", field("comment", &StateChange::SetActiveComment::comment));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetTheme>) {
  return record<StateChange::SetTheme>("SetTheme", field("theme", &StateChange::SetTheme::theme));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetDisplayNames>) {
  return record<StateChange::SetDisplayNames>(
      "SetDisplayNames", field("displayNames", &StateChange::SetDisplayNames::display_names));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetDisplayNameHeadlines>) {
  return record<StateChange::SetDisplayNameHeadlines>(
      "SetDisplayNameHeadlines",
      field("displayNameHeadlines", &StateChange::SetDisplayNameHeadlines::display_name_headlines));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetVirtualBackground>) {
  using R = StateChange::SetVirtualBackground;
  // Follows the struct with the key first, so the array form is tag, key, source id, then the
  // background data. Reordering it to match the other operations would swap key and id for peers
  // that send arrays.
  return record<R>("SetVirtualBackground", field("key", &R::key), field("sourceId", &R::source_id),
                   field("virtualBackgroundData", &R::virtual_background_data));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetAudioDevice>) {
  using R = StateChange::SetAudioDevice;
  return record<R>("SetAudioDevice", field("id", &R::id), field("key", &R::key),
                   field("deviceName", &R::device_name), field("sampleRate", &R::sample_rate),
                   field("channels", &R::channels));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SwitchNodeDevice>) {
  return record<StateChange::SwitchNodeDevice>(
      "SwitchNodeDevice",
      field("updatedSubgraph", &StateChange::SwitchNodeDevice::updated_subgraph),
      field("newSource", &StateChange::SwitchNodeDevice::new_source));
}

constexpr auto json_description(platform::json::type_tag<StateChange::JoinGuest>) {
  return record<StateChange::JoinGuest>(
      "JoinGuest", field("source", &StateChange::JoinGuest::source),
      field("linkId", &StateChange::JoinGuest::link_id),
      field("placeholders", &StateChange::JoinGuest::placeholders));
}

constexpr auto json_description(platform::json::type_tag<StateChange::AssignSource>) {
  using R = StateChange::AssignSource;
  return record<R>("AssignSource", field("prevSourceId", &R::prev_source_id),
                   field("nextSourceId", &R::next_source_id), field("swap", &R::swap),
                   field("sceneId", &R::scene_id));
}

constexpr auto json_description(
    platform::json::type_tag<StateChange::AssignSourceToNewPlaceholder>) {
  using R = StateChange::AssignSourceToNewPlaceholder;
  return record<R>("AssignSourceToNewPlaceholder", field("prevSourceId", &R::prev_source_id),
                   field("placeholder", &R::placeholder), field("sceneId", &R::scene_id));
}

constexpr auto json_description(platform::json::type_tag<StateChange::UnassignSource>) {
  using R = StateChange::UnassignSource;
  // The optional scene stands before the placeholders. In an object an empty scene is simply left
  // out, but in an array the placeholders keep their place after it.
  return record<R>("UnassignSource", field("id", &R::id), field("sceneId", &R::scene_id),
                   field("placeholders", &R::placeholders));
}

constexpr auto json_description(platform::json::type_tag<StateChange::UpdateSource>) {
  return record<StateChange::UpdateSource>("UpdateSource",
                                           field("source", &StateChange::UpdateSource::source));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetScreenShowCursor>) {
  using R = StateChange::SetScreenShowCursor;
  return record<R>("SetScreenShowCursor", field("id", &R::id), field("key", &R::key),
                   field("showCursor", &R::show_cursor));
}

constexpr auto json_description(platform::json::type_tag<StateChange::SetScreenEnableAudio>) {
  using R = StateChange::SetScreenEnableAudio;
  return record<R>("SetScreenEnableAudio", field("id", &R::id), field("key", &R::key),
                   field("enableAudio", &R::enable_audio));
}

// ---- The edit record --------------------------------------------------------------------------

constexpr auto json_description(platform::json::type_tag<StateChange>) {
  // The entries name no C++ types; they pair with the alternatives of `Value` by position, so this
  // list must keep exactly that order. Counting from 0, `struct_variant("setNodeAlpha")` is entry
  // 33, as `SetNodeAlpha` is in the variant. The two `unit` entries, at 8 and 10, are the
  // operations without fields.
  return internally_tagged<StateChange>(
      "StateChange", "type", &StateChange::value, struct_variant("addBanner"),
      struct_variant("addClient"), struct_variant("renameClient"),
      struct_variant("setClientAvatar"), struct_variant("addSubgraph"),
      struct_variant("setNodeSortOrder"), struct_variant("rebalanceNodeSortOrder"),
      struct_variant("setSceneSortOrder"), unit("rebalanceSceneSortOrder"),
      struct_variant("setBannerSortOrder"), unit("rebalanceBannerSortOrder"),
      struct_variant("removeBanner"), struct_variant("removeClient"), struct_variant("removeNode"),
      struct_variant("removeSource"), struct_variant("setActiveSceneId"),
      struct_variant("setBrowserUrl"), struct_variant("setFileLooping"),
      struct_variant("setFilePlaybackState"), struct_variant("setFileRestartWhenShown"),
      struct_variant("setFileHideWhenDone"), struct_variant("updateFileSourcesPlaybackState"),
      struct_variant("setAudioMute"), struct_variant("setVideoMute"),
      struct_variant("setAudioVolume"), struct_variant("setAudioEchoCancellation"),
      struct_variant("setAudioNoiseSuppression"), struct_variant("setAudioAutoGainControl"),
      struct_variant("setAudioSourceMixers"), struct_variant("setCameraResolution"),
      struct_variant("setVideoDimensions"), struct_variant("setLayout"),
      struct_variant("setNodeActive"), struct_variant("setNodeAlpha"),
      struct_variant("setNodeLockAspectRatio"), struct_variant("setNodeCornerRadius"),
      struct_variant("setNodeBorder"), struct_variant("setNodeCrop"),
      struct_variant("setNodeEffects"), struct_variant("setNodeName"),
      struct_variant("setSourceName"), struct_variant("setNodeTransform"),
      struct_variant("setSourcesError"), struct_variant("setSceneTransition"),
      struct_variant("setLayoutSettings"), struct_variant("setTextNodeScale"),
      struct_variant("setTextFontColor"), struct_variant("setTextFontSize"),
      struct_variant("setTextText"), struct_variant("setTextFontQuery"),
      struct_variant("setShapeColor"), struct_variant("setShapeType"),
      struct_variant("setActiveBanner"), struct_variant("setActiveComment"),
      struct_variant("setTheme"), struct_variant("setDisplayNames"),
      struct_variant("setDisplayNameHeadlines"), struct_variant("setVirtualBackground"),
      struct_variant("setAudioDevice"), struct_variant("switchNodeDevice"),
      struct_variant("joinGuest"), struct_variant("assignSource"),
      struct_variant("assignSourceToNewPlaceholder"), struct_variant("unassignSource"),
      struct_variant("updateSource"), struct_variant("setScreenShowCursor"),
      struct_variant("setScreenEnableAudio"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::studio

// Compiled once (src/json/state_change.cpp); takes precedence over the description above.
template <>
struct platform::json::Codec<shared_lib::studio::StateChange> {
  // This specialization must be visible wherever a `StateChange` is read or written; include this
  // header rather than forward-declaring the type. The functions are only declared here, so users
  // link against the library that defines them. The outcome comes back as a flag, with the record
  // in `out` and the details of a failure in `err`, so check the flag before using `out`.
  static bool read(const Input& in, shared_lib::studio::StateChange& out, Error& err);
  static void write(Writer& w, const shared_lib::studio::StateChange& v);
  // `Value` here is the JSON value type of `platform::json`, found because the specialization
  // belongs to that namespace. It is not the variant `StateChange::Value`.
  static Value to_value(const shared_lib::studio::StateChange& v);
};
