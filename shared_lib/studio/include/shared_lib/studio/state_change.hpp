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

#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace shared_lib::studio {

// ---- Small records carried by edit records ------------------------------------------------

// An object (source or node) with the fresh key it takes over.
struct IdKeyPair {
  std::string id;
  std::string key;
  bool operator==(const IdKeyPair&) const = default;
};

// A layout switch made together with an edit: the layout source, its new key and layout.
struct LayoutChange {
  std::string id;
  std::string key;
  LayoutName layout_name = LayoutName::Solo;
  bool operator==(const LayoutChange&) const = default;
};

// A placeholder that unassigning a source puts back: the node, its new key, the key it had
// before, and the placeholder source itself.
struct NewPlaceholder {
  std::string node_id;
  std::string node_key;
  std::string prev_node_key;
  Source source;
  bool operator==(const NewPlaceholder&) const = default;
};

// The comment source that becomes active, with the sources and nodes that show it.
struct SetActiveCommentPayload {
  std::string id;
  SourceGraph subgraph;
  bool operator==(const SetActiveCommentPayload&) const = default;
};

// ---- The edit record -------------------------------------------------------------------------

struct StateChange {
  // 0
  struct AddBanner {
    BannerSource banner;
    bool operator==(const AddBanner&) const = default;
  };
  // 1
  struct AddClient {
    Client client;
    bool operator==(const AddClient&) const = default;
  };
  // 2
  struct RenameClient {
    std::string id;  // the client
    std::string key;
    std::string name;
    std::optional<std::string> headline;
    bool operator==(const RenameClient&) const = default;
  };
  // 3
  struct SetClientAvatar {
    std::string id;  // the client
    std::string key;
    std::optional<std::string> url;
    bool operator==(const SetClientAvatar&) const = default;
  };
  // 4
  struct AddSubgraph {
    SourceGraph subgraph;
    std::optional<LayoutChange> layout;
    bool operator==(const AddSubgraph&) const = default;
  };
  // 5
  struct SetNodeSortOrder {
    std::string id;  // the node
    std::uint32_t sort_order = 0;
    bool operator==(const SetNodeSortOrder&) const = default;
  };
  // 6
  struct RebalanceNodeSortOrder {
    std::string parent_source_id;
    bool operator==(const RebalanceNodeSortOrder&) const = default;
  };
  // 7
  struct SetSceneSortOrder {
    std::string id;  // the scene
    std::uint32_t sort_order = 0;
    bool operator==(const SetSceneSortOrder&) const = default;
  };
  // 8
  struct RebalanceSceneSortOrder {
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
    std::string id;  // the scene
    bool operator==(const SetActiveSceneId&) const = default;
  };
  // 16
  struct SetBrowserUrl {
    std::string id;
    std::string key;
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
    std::vector<IdKeyPair> sources;       // file sources with their fresh keys
    std::vector<IdKeyPair> hidden_nodes;  // nodes to hide with their fresh keys
    PlaybackState playback_state = PlaybackState::Playing;
    bool operator==(const UpdateFileSourcesPlaybackState&) const = default;
  };
  // 22
  struct SetAudioMute {
    std::string id;
    std::string key;
    bool mute = false;
    std::optional<std::string> muted_by_client_id;
    bool operator==(const SetAudioMute&) const = default;
  };
  // 23
  struct SetVideoMute {
    std::string id;
    std::string key;
    bool mute = false;
    std::optional<std::string> muted_by_client_id;
    bool operator==(const SetVideoMute&) const = default;
  };
  // 24
  struct SetAudioVolume {
    std::string id;
    std::string key;
    double volume = 1.0;
    bool operator==(const SetAudioVolume&) const = default;
  };
  // 25
  struct SetAudioEchoCancellation {
    std::string id;
    std::string key;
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
    AudioMixers mixers;
    bool operator==(const SetAudioSourceMixers&) const = default;
  };
  // 29
  struct SetCameraResolution {
    std::string id;
    std::string key;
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
    Crop crop = crop::Fit{};
    bool operator==(const SetNodeCrop&) const = default;
  };
  // 38
  struct SetNodeEffects {
    std::string id;
    std::string key;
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
    std::string name;
    bool operator==(const SetSourceName&) const = default;
  };
  // 41
  struct SetNodeTransform {
    std::string id;
    std::string key;
    float x = 0;
    float y = 0;
    float rotation = 0;
    float scale_x = 1;
    float scale_y = 1;
    bool operator==(const SetNodeTransform&) const = default;
  };
  // 42
  struct SetSourcesError {
    std::vector<IdKeyPair> sources;
    std::optional<SourceError> error;  // none clears the mark
    bool operator==(const SetSourcesError&) const = default;
  };
  // 43
  struct SetSceneTransition {
    SceneTransition scene_transition = SceneTransition::Move;
    bool operator==(const SetSceneTransition&) const = default;
  };
  // 44
  struct SetLayoutSettings {
    std::vector<LayoutSetting> layouts;
    bool operator==(const SetLayoutSettings&) const = default;
  };
  // 45
  struct SetTextNodeScale {
    std::string node_id;
    std::string source_id;
    std::string key;
    float x = 0;
    float y = 0;
    float font_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetTextNodeScale&) const = default;
  };
  // 46
  struct SetTextFontColor {
    std::string id;
    std::string key;
    Rgba font_color{};
    bool operator==(const SetTextFontColor&) const = default;
  };
  // 47
  struct SetTextFontSize {
    std::string id;
    std::string key;
    float font_size = 0;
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
    std::string scene_id;
    std::optional<SourceGraph> subgraph;
    bool operator==(const SetActiveBanner&) const = default;
  };
  // 53
  struct SetActiveComment {
    std::optional<SetActiveCommentPayload> comment;  // none: no comment is shown
    bool operator==(const SetActiveComment&) const = default;
  };
  // 54
  struct SetTheme {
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
    bool display_name_headlines = false;
    bool operator==(const SetDisplayNameHeadlines&) const = default;
  };
  // 57
  struct SetVirtualBackground {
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
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const SetAudioDevice&) const = default;
  };
  // 59
  struct SwitchNodeDevice {
    SourceGraph updated_subgraph;
    std::optional<Source> new_source;
    bool operator==(const SwitchNodeDevice&) const = default;
  };
  // 60
  struct JoinGuest {
    Source source;
    std::optional<std::string> link_id;
    std::optional<SourceGraph> placeholders;
    bool operator==(const JoinGuest&) const = default;
  };
  // 61
  struct AssignSource {
    std::string prev_source_id;
    std::string next_source_id;
    bool swap = false;
    std::optional<std::string> scene_id;
    bool operator==(const AssignSource&) const = default;
  };
  // 62
  struct AssignSourceToNewPlaceholder {
    std::string prev_source_id;
    Source placeholder;
    std::optional<std::string> scene_id;
    bool operator==(const AssignSourceToNewPlaceholder&) const = default;
  };
  // 63
  struct UnassignSource {
    std::string id;  // the source
    std::optional<std::string> scene_id;
    std::vector<NewPlaceholder> placeholders;
    bool operator==(const UnassignSource&) const = default;
  };
  // 64
  struct UpdateSource {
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
  static constexpr std::size_t kOperationCount = 67;
  static_assert(std::variant_size_v<Value> == kOperationCount);

  Value value;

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

  template <class Op>
  bool is() const {
    return std::holds_alternative<Op>(value);
  }
  template <class Op>
  Op* get_if() {
    return std::get_if<Op>(&value);
  }
  template <class Op>
  const Op* get_if() const {
    return std::get_if<Op>(&value);
  }

  bool operator==(const StateChange&) const = default;
};

}  // namespace shared_lib::studio
