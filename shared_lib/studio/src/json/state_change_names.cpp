// Tags and names of the 67 edit operations, in operation order.
#include <array>

#include "shared_lib/studio/state_change.hpp"

namespace shared_lib::studio {

namespace {

// Indexed by value.index(), so entry i must name the variant's alternative i:
// RebalanceSceneSortOrder, for example, sits at 8. An operation added, removed or moved in the
// variant needs the same change here and in kTags. The length comes from kOperationCount, so one
// entry too many does not compile.
constexpr std::array<std::string_view, StateChange::kOperationCount> kNames = {
    "AddBanner",
    "AddClient",
    "RenameClient",
    "SetClientAvatar",
    "AddSubgraph",
    "SetNodeSortOrder",
    "RebalanceNodeSortOrder",
    "SetSceneSortOrder",
    "RebalanceSceneSortOrder",
    "SetBannerSortOrder",
    "RebalanceBannerSortOrder",
    "RemoveBanner",
    "RemoveClient",
    "RemoveNode",
    "RemoveSource",
    "SetActiveSceneId",
    "SetBrowserUrl",
    "SetFileLooping",
    "SetFilePlaybackState",
    "SetFileRestartWhenShown",
    "SetFileHideWhenDone",
    "UpdateFileSourcesPlaybackState",
    "SetAudioMute",
    "SetVideoMute",
    "SetAudioVolume",
    "SetAudioEchoCancellation",
    "SetAudioNoiseSuppression",
    "SetAudioAutoGainControl",
    "SetAudioSourceMixers",
    "SetCameraResolution",
    "SetVideoDimensions",
    "SetLayout",
    "SetNodeActive",
    "SetNodeAlpha",
    "SetNodeLockAspectRatio",
    "SetNodeCornerRadius",
    "SetNodeBorder",
    "SetNodeCrop",
    "SetNodeEffects",
    "SetNodeName",
    "SetSourceName",
    "SetNodeTransform",
    "SetSourcesError",
    "SetSceneTransition",
    "SetLayoutSettings",
    "SetTextNodeScale",
    "SetTextFontColor",
    "SetTextFontSize",
    "SetTextText",
    "SetTextFontQuery",
    "SetShapeColor",
    "SetShapeType",
    "SetActiveBanner",
    "SetActiveComment",
    "SetTheme",
    "SetDisplayNames",
    "SetDisplayNameHeadlines",
    "SetVirtualBackground",
    "SetAudioDevice",
    "SwitchNodeDevice",
    "JoinGuest",
    "AssignSource",
    "AssignSourceToNewPlaceholder",
    "UnassignSource",
    "UpdateSource",
    "SetScreenShowCursor",
    "SetScreenEnableAudio"};

// Must list the operations of kNames position by position. The static_assert below compares the
// two tables only with each other; their order against the variant's alternatives has to be kept
// by hand.
constexpr std::array<std::string_view, StateChange::kOperationCount> kTags = {
    "addBanner",
    "addClient",
    "renameClient",
    "setClientAvatar",
    "addSubgraph",
    "setNodeSortOrder",
    "rebalanceNodeSortOrder",
    "setSceneSortOrder",
    "rebalanceSceneSortOrder",
    "setBannerSortOrder",
    "rebalanceBannerSortOrder",
    "removeBanner",
    "removeClient",
    "removeNode",
    "removeSource",
    "setActiveSceneId",
    "setBrowserUrl",
    "setFileLooping",
    "setFilePlaybackState",
    "setFileRestartWhenShown",
    "setFileHideWhenDone",
    "updateFileSourcesPlaybackState",
    "setAudioMute",
    "setVideoMute",
    "setAudioVolume",
    "setAudioEchoCancellation",
    "setAudioNoiseSuppression",
    "setAudioAutoGainControl",
    "setAudioSourceMixers",
    "setCameraResolution",
    "setVideoDimensions",
    "setLayout",
    "setNodeActive",
    "setNodeAlpha",
    "setNodeLockAspectRatio",
    "setNodeCornerRadius",
    "setNodeBorder",
    "setNodeCrop",
    "setNodeEffects",
    "setNodeName",
    "setSourceName",
    "setNodeTransform",
    "setSourcesError",
    "setSceneTransition",
    "setLayoutSettings",
    "setTextNodeScale",
    "setTextFontColor",
    "setTextFontSize",
    "setTextText",
    "setTextFontQuery",
    "setShapeColor",
    "setShapeType",
    "setActiveBanner",
    "setActiveComment",
    "setTheme",
    "setDisplayNames",
    "setDisplayNameHeadlines",
    "setVirtualBackground",
    "setAudioDevice",
    "switchNodeDevice",
    "joinGuest",
    "assignSource",
    "assignSourceToNewPlaceholder",
    "unassignSource",
    "updateSource",
    "setScreenShowCursor",
    "setScreenEnableAudio"};

// Each tag is its name with a lower-case first letter.
constexpr bool tags_match_names() {
  // One index serves both tables because both have kOperationCount entries. A list that is too
  // short still gets that length, with empty views at its end.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto n = kNames[i], t = kTags[i];
    // Lengths are compared first, then the first letter by its offset, then the rest: for
    // "SetTheme", 'S' - 'A' + 'a' gives 's', and "etTheme" must be equal in both. An entry left
    // out of one table ends in an empty view, whose length differs from its partner's.
    if (n.size() != t.size() || t[0] != n[0] - 'A' + 'a' || n.substr(1) != t.substr(1))
      return false;
  }
  return true;
}
// Runs the comparison at compile time, so a mismatch stops the build before tag() and name() could
// disagree about an operation.
static_assert(tags_match_names());

}  // namespace

// The view points at a string literal and stays valid after the StateChange is gone. The variant
// must hold a value, since index() of a valueless one lies far outside the table.
std::string_view StateChange::tag() const { return kTags[value.index()]; }
// Uses the same index as tag(): index 0 gives "AddBanner" here and "addBanner" there.
std::string_view StateChange::name() const { return kNames[value.index()]; }

}  // namespace shared_lib::studio
