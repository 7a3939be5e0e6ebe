// Reading edit records: one table of received texts with the operation or the exact error each
// gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/testing.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "state_change_samples.hpp"

namespace shared_lib::studio {
namespace {

namespace pj = platform::json;
using SC = StateChange;

// The table runner and the positions test both read through this one function. The result tests
// false on failure and then carries error().message(); on success it dereferences to the
// operation. Callers must therefore test it before using either side.
pj::Result<StateChange> read_text(std::string_view text) {
  return pj::testing::read_content<StateChange>(text);
}

// One row of a table. Whether op is set decides what run() expects, and error is not looked at
// when op is present. Building rows through ok() and fails() keeps exactly one of the two sides
// filled.
struct Case {
  // The text as received. It also labels the row in failure output, so two rows with the same text
  // could not be told apart there.
  std::string json;
  std::optional<StateChange> op;  // the operation read, or
  // Compared as a whole string, so a change of wording, quoting or number formatting in the
  // reader's messages shows up as a failed row.
  std::string error;              // the exact error text
};

// The braces fill the fields of Case by position, so their order in the struct matters. A row can
// pass an alternative such as SC::RemoveNode{"n"} directly, because it converts to StateChange at
// the call. The error stays empty.
Case ok(std::string json, StateChange op) { return {std::move(json), std::move(op), {}}; }
// The empty braces leave op without a value, and run() takes that to mean that the read must fail.
Case fails(std::string json, std::string error) { return {std::move(json), {}, std::move(error)}; }

// The reader lists the operations in the order of their positions, so this text fixes the
// numbering as well as the names. Counting from zero, `addBanner` is 0, `setNodeSortOrder` is 5,
// `rebalanceBannerSortOrder` is 10 and `setScreenEnableAudio` is 66, which makes 67 in all. A new
// operation has to be entered here at its own position, and the rows that use numeric tags or the
// bound 67 change with it.
const std::string kTags =
    "`addBanner`, `addClient`, `renameClient`, `setClientAvatar`, `addSubgraph`, "
    "`setNodeSortOrder`, `rebalanceNodeSortOrder`, `setSceneSortOrder`, "
    "`rebalanceSceneSortOrder`, `setBannerSortOrder`, `rebalanceBannerSortOrder`, "
    "`removeBanner`, `removeClient`, `removeNode`, `removeSource`, `setActiveSceneId`, "
    "`setBrowserUrl`, `setFileLooping`, `setFilePlaybackState`, `setFileRestartWhenShown`, "
    "`setFileHideWhenDone`, `updateFileSourcesPlaybackState`, `setAudioMute`, `setVideoMute`, "
    "`setAudioVolume`, `setAudioEchoCancellation`, `setAudioNoiseSuppression`, "
    "`setAudioAutoGainControl`, `setAudioSourceMixers`, `setCameraResolution`, "
    "`setVideoDimensions`, `setLayout`, `setNodeActive`, `setNodeAlpha`, "
    "`setNodeLockAspectRatio`, `setNodeCornerRadius`, `setNodeBorder`, `setNodeCrop`, "
    "`setNodeEffects`, `setNodeName`, `setSourceName`, `setNodeTransform`, `setSourcesError`, "
    "`setSceneTransition`, `setLayoutSettings`, `setTextNodeScale`, `setTextFontColor`, "
    "`setTextFontSize`, `setTextText`, `setTextFontQuery`, `setShapeColor`, `setShapeType`, "
    "`setActiveBanner`, `setActiveComment`, `setTheme`, `setDisplayNames`, "
    "`setDisplayNameHeadlines`, `setVirtualBackground`, `setAudioDevice`, `switchNodeDevice`, "
    "`joinGuest`, `assignSource`, `assignSourceToNewPlaceholder`, `unassignSource`, "
    "`updateSource`, `setScreenShowCursor`, `setScreenEnableAudio`";

// Held as a std::string so that it can be joined with the literals around it. Rows that splice it
// in expect edit_samples::group_source() back, so the text and that value have to describe the
// same group. The array row for `updateSource` spells the same group out by hand and must be kept
// in step as well.
const std::string kGroup(edit_samples::kGroupText);

// How the tag selects an operation. In {"id":"n","sortOrder":5,"type":5} the number 5 is the
// position of `setNodeSortOrder`, and the fields that came before the tag must still reach that
// operation. A number is not converted to fit: 67 is an integer of the right kind but out of
// range, while -1 and 5.0 are refused as the wrong type. Names are matched with their case, so
// `SetNodeSortOrder` is unknown.
std::vector<Case> dispatch_cases() {
  // Lengths in the array form are counted without the tag: ["setNodeSortOrder","n"] is reported as
  // length 1 and ["setNodeSortOrder","n",5,6] as length 3. Too few and too many values have
  // different wordings. An operation without fields ignores further keys in an object but refuses
  // any further value in an array. An empty object and an empty array both end as a missing
  // `type`, and a second `type` is an error even when it repeats the first.
  return {
      // The tag anywhere, by name or by position.
      ok(R"({"id":"n","sortOrder":5,"type":"setNodeSortOrder"})", SC::SetNodeSortOrder{"n", 5}),
      ok(R"({"id":"n","sortOrder":5,"type":5})", SC::SetNodeSortOrder{"n", 5}),
      ok(R"({"type":0,"banner":["b","k","c",1,2,3,"banner"]})",
         SC::AddBanner{BannerSource{"b", "k", "c", 1, 2, 3, BannerType::Banner}}),
      ok(R"([66,"x","k",true])", SC::SetScreenEnableAudio{"x", "k", true}),
      fails(R"({"id":"n","sortOrder":5,"type":67})",
            "invalid value: integer `67`, expected variant index 0 <= i < 67"),
      fails(R"({"id":"n","sortOrder":5,"type":-1})",
            "invalid type: integer `-1`, expected variant identifier"),
      fails(R"({"id":"n","sortOrder":5,"type":5.0})",
            "invalid type: floating point `5.0`, expected variant identifier"),
      fails(R"({"type":null})", "invalid type: null, expected variant identifier"),
      fails(R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"),
      fails(R"({"type":["removeNode"]})", "invalid type: sequence, expected variant identifier"),
      fails(R"({"id":"n","sortOrder":5,"type":"SetNodeSortOrder"})",
            "unknown variant `SetNodeSortOrder`, expected one of " + kTags),
      fails(R"({"type":""})", "unknown variant ``, expected one of " + kTags),
      fails(R"({"id":"n"})", "missing field `type`"),
      fails(R"({})", "missing field `type`"),
      fails(R"([])", "missing field `type`"),
      fails(R"({"type":"removeNode","id":"n","type":"removeNode"})", "duplicate field `type`"),
      // The tag is read where it stands: a bad tag is reported before a bad field.
      fails(R"({"type":"nope","id":5,"type":"removeNode"})",
            "unknown variant `nope`, expected one of " + kTags),
      fails(R"("setNodeSortOrder")",
            "invalid type: string \"setNodeSortOrder\", expected internally tagged enum "
            "StateChange"),
      fails(R"(5)", "invalid type: integer `5`, expected internally tagged enum StateChange"),
      fails(R"(null)", "invalid type: null, expected internally tagged enum StateChange"),
      // Array form.
      ok(R"(["setNodeSortOrder","n",5])", SC::SetNodeSortOrder{"n", 5}),
      fails(R"(["setNodeSortOrder","n"])",
            "invalid length 1, expected struct variant StateChange::SetNodeSortOrder with 2 "
            "elements"),
      fails(R"(["setNodeSortOrder","n",5,6])", "invalid length 3, expected 2 elements in sequence"),
      // The two operations without fields.
      ok(R"({"type":"rebalanceSceneSortOrder","id":"x","more":[1,{}]})",
         SC::RebalanceSceneSortOrder{}),
      ok(R"(["rebalanceSceneSortOrder"])", SC::RebalanceSceneSortOrder{}),
      ok(R"({"type":10})", SC::RebalanceBannerSortOrder{}),
      fails(R"(["rebalanceSceneSortOrder",1])",
            "invalid length 1, expected 0 elements in sequence"),
      fails(R"(["rebalanceBannerSortOrder",1,2])",
            "invalid length 2, expected 0 elements in sequence"),
  };
}

// Rules for keys, shown on node operations. An unknown key is skipped whatever its value, even
// twice, as with `zz`; a known key given twice is an error, even if both values are null. Key case
// counts, so `Alpha` does not supply `alpha`. A bad value is reported as it is met, before missing
// fields: {"type":"setTextNodeScale","width":-1} complains about -1 although `nodeId` is absent.
// When several fields are missing, the first in declaration order is named, so a lone `alpha`
// gives `id`.
std::vector<Case> node_cases() {
  // An optional field may be left out or null in an object, but in an array its place must be
  // filled: ["setNodeCornerRadius","n","k"] fails and the same with a final null reads. The
  // `active` flag of a blur behaves differently: ["blur",3] is accepted and gives true. For a u32,
  // -1 and 4294967296 have the right type but a wrong value, while 1920.0 is the wrong type even
  // though it is whole. An f32 takes integers too, and 1e3 appears in an error as `1000.0`.
  return {
      ok(R"({"alpha":0.5,"key":"k","id":"n1","type":"setNodeAlpha"})",
         SC::SetNodeAlpha{"n1", "k", 0.5f}),
      fails(R"({"type":"setNodeAlpha","id":"n1","key":"k","Alpha":1})", "missing field `alpha`"),
      ok(R"({"type":"setNodeAlpha","id":"n1","key":"k","alpha":1,"cornerRadius":{"x":[]}})",
         SC::SetNodeAlpha{"n1", "k", 1.0f}),
      fails(R"({"type":"setNodeAlpha","alpha":"1","id":"n1","key":"k"})",
            "invalid type: string \"1\", expected f32"),
      fails(R"({"type":"setNodeAlpha","id":"n1","key":"k","alpha":null})",
            "invalid type: null, expected f32"),
      fails(R"({"type":"setNodeAlpha","id":"a","id":"a","key":"k","alpha":1})",
            "duplicate field `id`"),
      ok(R"({"type":"setNodeAlpha","zz":1,"id":"a","zz":[2],"key":"","alpha":7})",
         SC::SetNodeAlpha{"a", "", 7.0f}),
      fails(R"({"type":"setNodeAlpha","alpha":1})", "missing field `id`"),
      fails(R"({"type":"setNodeAlpha","id":5})", "invalid type: integer `5`, expected a string"),
      ok(R"(["setNodeAlpha","n","k",0.5])", SC::SetNodeAlpha{"n", "k", 0.5f}),
      fails(R"(["setNodeAlpha","n","k"])",
            "invalid length 2, expected struct variant StateChange::SetNodeAlpha with 3 elements"),
      fails(R"(["setNodeAlpha","n","k",1,2])", "invalid length 4, expected 3 elements in sequence"),
      fails(R"(["rebalanceNodeSortOrder"])",
            "invalid length 0, expected struct variant StateChange::RebalanceNodeSortOrder with 1 "
            "element"),
      ok(R"({"type":"setNodeActive","id":"n","key":"k","active":false})",
         SC::SetNodeActive{"n", "k", false}),
      fails(R"({"type":"setNodeActive","id":"n","key":"k","active":0})",
            "invalid type: integer `0`, expected a boolean"),
      ok(R"({"type":"setNodeLockAspectRatio","lockAspectRatio":true,"id":"n","key":"k"})",
         SC::SetNodeLockAspectRatio{"n", "k", true}),
      // Optional corner radius.
      ok(R"({"type":"setNodeCornerRadius","id":"n","key":"k"})",
         SC::SetNodeCornerRadius{"n", "k", std::nullopt}),
      ok(R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":null})",
         SC::SetNodeCornerRadius{"n", "k", std::nullopt}),
      ok(R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":[1,2,3,4]})",
         SC::SetNodeCornerRadius{"n", "k", CornerRadius{1, 2, 3, 4}}),
      fails(R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":null,)"
            R"("cornerRadius":null})",
            "duplicate field `cornerRadius`"),
      fails(R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":{"topLeft":1}})",
            "missing field `topRight`"),
      fails(R"(["setNodeCornerRadius","n","k"])",
            "invalid length 2, expected struct variant StateChange::SetNodeCornerRadius with 3 "
            "elements"),
      ok(R"(["setNodeCornerRadius","n","k",null])",
         SC::SetNodeCornerRadius{"n", "k", std::nullopt}),
      // Effects.
      ok(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[]})",
         SC::SetNodeEffects{"n", "k", {}}),
      fails(R"({"type":"setNodeEffects","id":"n","key":"k","effects":null})",
            "invalid type: null, expected a sequence"),
      ok(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[{"type":"blur","radius":2},)"
         R"(["blur",3],{"radius":4,"active":false,"type":0}]})",
         SC::SetNodeEffects{
             "n", "k", {BlurEffect{2, true}, BlurEffect{3, true}, BlurEffect{4, false}}}),
      fails(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[{"type":"blur"}]})",
            "missing field `radius`"),
      fails(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[["blur"]]})",
            "invalid length 0, expected struct BlurEffect with 2 elements"),
      fails(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[["blur",1,true,3]]})",
            "invalid length 3, expected 2 elements in sequence"),
      fails(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[{"type":"glow"}]})",
            "unknown variant `glow`, expected `blur`"),
      fails(R"({"type":"setNodeEffects","id":"n","key":"k","effects":[5]})",
            "invalid type: integer `5`, expected internally tagged enum GraphicsEffect"),
      // Crop.
      ok(R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"fit","left":1}})",
         SC::SetNodeCrop{"n", "k", crop::Fit{}}),
      ok(R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"userCrop","left":1,)"
         R"("right":2,"top":3,"bottom":4,"extra":{}}})",
         SC::SetNodeCrop{"n", "k", crop::UserCrop{1, 2, 3, 4}}),
      fails(R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"rect","x":0,"y":0,)"
            R"("width":1}})",
            "missing field `height`"),
      fails(R"({"type":"setNodeCrop","id":"n","key":"k","crop":"fit"})",
            "invalid type: string \"fit\", expected internally tagged enum Crop"),
      fails(R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"Fit"}})",
            "unknown variant `Fit`, expected one of `fit`, `fill`, `userCrop`, `rect`, `stretch`"),
      ok(R"({"type":"setNodeName","id":"n","key":"k","name":""})", SC::SetNodeName{"n", "k", ""}),
      // Text node scale: floats and integers.
      ok(R"({"type":"setTextNodeScale","nodeId":"n","sourceId":"t","key":"k","x":1,"y":-2.5,)"
         R"("fontSize":1e1,"width":1920,"height":0})",
         SC::SetTextNodeScale{"n", "t", "k", 1, -2.5f, 10, 1920, 0}),
      fails(R"({"type":"setTextNodeScale","width":-1})",
            "invalid value: integer `-1`, expected u32"),
      fails(R"({"type":"setTextNodeScale","width":4294967296})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"type":"setTextNodeScale","width":1920.0})",
            "invalid type: floating point `1920.0`, expected u32"),
      // A magnitude beyond the 32-bit float range is refused, not stored as infinity.
      fails(R"({"type":"setTextNodeScale","x":1e39})",
            "invalid value: floating point `1e39`, expected f32"),
      fails(R"({"type":"setTextNodeScale","x":-1e39})",
            "invalid value: floating point `-1e39`, expected f32"),
      ok(R"(["setTextNodeScale","n","t","k",0,0,12,1,2])",
         SC::SetTextNodeScale{"n", "t", "k", 0, 0, 12, 1, 2}),
      // Switching a device.
      ok(R"({"type":"switchNodeDevice","updatedSubgraph":{"nodes":{},"sources":{}}})",
         SC::SwitchNodeDevice{SourceGraph{}, std::nullopt}),
      ok(R"({"type":"switchNodeDevice","newSource":null,"updatedSubgraph":[{},{}]})",
         SC::SwitchNodeDevice{SourceGraph{}, std::nullopt}),
      ok(R"({"type":"switchNodeDevice","updatedSubgraph":{"nodes":{},"sources":{}},)"
         R"("newSource":)" +
             kGroup + "}",
         SC::SwitchNodeDevice{SourceGraph{}, edit_samples::group_source()}),
      fails(R"({"type":"switchNodeDevice","updatedSubgraph":{"nodes":{}}})",
            "missing field `sources`"),
      fails(R"({"type":"switchNodeDevice"})", "missing field `updatedSubgraph`"),
      // Transform, sort orders, border, layout (the node and scene readers).
      fails(R"({"type":"setNodeTransform","id":"n","key":"k"})", "missing field `x`"),
      fails(R"({"type":"setNodeTransform","id":"n","key":"k","x":0,"y":0,"rotation":0,)"
            R"("scaleX":1})",
            "missing field `scaleY`"),
      fails(R"({"type":"setNodeTransform","x":"10","id":"n"})",
            "invalid type: string \"10\", expected f32"),
      ok(R"({"type":"setNodeTransform","id":"n","key":"k","x":10,"y":0,"rotation":0,)"
         R"("scaleX":1,"scaleY":1})",
         SC::SetNodeTransform{"n", "k", 10, 0, 0, 1, 1}),
      ok(R"({"type":"setSceneSortOrder","id":"s","sortOrder":4294967295})",
         SC::SetSceneSortOrder{"s", 4294967295u}),
      fails(R"({"type":"setSceneSortOrder","id":"s","sortOrder":1e3})",
            "invalid type: floating point `1000.0`, expected u32"),
      ok(R"({"type":"removeNode","id":"n"})", SC::RemoveNode{"n"}),
      fails(R"({"type":"removeNode","id":"a","id":"b"})", "duplicate field `id`"),
      ok(R"({"type":"setNodeBorder","id":"n","key":"k","border":null})",
         SC::SetNodeBorder{"n", "k", std::nullopt}),
      ok(R"(["setNodeBorder","n","k",[2,[0,0,1]]])",
         SC::SetNodeBorder{"n", "k", GraphicsNodeBorder{2, {0, 0, 1}}}),
      fails(R"(["setNodeBorder","n","k"])",
            "invalid length 2, expected struct variant StateChange::SetNodeBorder with 3 elements"),
      fails(R"({"type":"setNodeBorder","id":"n","key":"k","border":null,"border":null})",
            "duplicate field `border`"),
      fails(R"({"type":"setNodeBorder","id":"n","key":"k","border":{"width":2,"color":[0,0]}})",
            "invalid length 2, expected an array of length 3"),
      ok(R"({"type":"setLayout","sourceId":"l","key":"k","layoutName":"pipTop"})",
         SC::SetLayout{"l", "k", LayoutName::PipTop}),
      fails(R"({"type":"setLayout","sourceId":"l","key":"k","layoutName":"PipTop"})",
            "unknown variant `PipTop`, expected one of `solo`, `soloMargin`, `group`, `cropped`, "
            "`cinema`, `newsLeft`, `newsRight`, `screenLeft`, `screenRight`, `spotlightLeft`, "
            "`spotlightRight`, `pipTop`, `pipBottom`"),
      fails(R"({"type":"setDisplayNameHeadlines"})", "missing field `displayNameHeadlines`"),
      fails(R"({"type":"setDisplayNameHeadlines","displayNameHeadlines":1})",
            "invalid type: integer `1`, expected a boolean"),
      ok(R"({"type":"setSceneTransition","sceneTransition":{"type":"fade","x":1}})",
         SC::SetSceneTransition{SceneTransition::Fade}),
      ok(R"({"type":"setSceneTransition","sceneTransition":["cut"]})",
         SC::SetSceneTransition{SceneTransition::Cut}),
      fails(R"({"type":"setSceneTransition","sceneTransition":"fade"})",
            "invalid type: string \"fade\", expected internally tagged enum SceneTransition"),
      // Virtual backgrounds.
      ok(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
         R"("virtualBackgroundData":{"type":"Blur","path":"/x"}})",
         SC::SetVirtualBackground{"k", "d", source::virtual_background::Blur{}}),
      fails(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
            R"("virtualBackgroundData":{"type":"blur"}})",
            "unknown variant `blur`, expected `Blur` or `Image`"),
      ok(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
         R"("virtualBackgroundData":{"type":"Image","path":"/p"}})",
         SC::SetVirtualBackground{"k", "d", source::virtual_background::Image{"/p", {}, {}}}),
      ok(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
         R"("virtualBackgroundData":["Image","/p",null,null]})",
         SC::SetVirtualBackground{"k", "d", source::virtual_background::Image{"/p", {}, {}}}),
      fails(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
            R"("virtualBackgroundData":["Image","/p"]})",
            "invalid length 1, expected struct variant VirtualBackgroundData::Image with 3 "
            "elements"),
      fails(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
            R"("virtualBackgroundData":{"type":"Image","path":"/p","backdrop":"greenScreen"}})",
            "unknown variant `greenScreen`, expected `GreenScreen` or `BlueScreen`"),
      fails(R"({"type":"setVirtualBackground","key":"k","sourceId":"d",)"
            R"("virtualBackgroundData":{"type":"Image","path":"/p","sensitivity":0.5}})",
            "invalid type: floating point `0.5`, expected u32"),
      ok(R"({"type":"setVirtualBackground","key":"k","sourceId":"d","virtualBackgroundData":)"
         R"({"type":"Image","path":"/p","backdrop":"BlueScreen","sensitivity":50}})",
         SC::SetVirtualBackground{
             "k", "d", source::virtual_background::Image{"/p", Backdrop::BlueScreen, 50}}),
  };
}

// Enums without data come in two forms. `shapeType` and `playbackState` take a bare name or a map
// with that name as its single key, so {"circle":null} and {"paused":{}} both read, but a number
// is refused. An internally tagged type such as Source wants an object or an array. The scene
// transitions among the node rows are tagged in this way, which is why "fade" on its own fails
// there while ["cut"] reads.
std::vector<Case> source_cases() {
  return {
      ok(R"({"type":"setAudioMute","id":"m","key":"k","mute":true})",
         SC::SetAudioMute{"m", "k", true, std::nullopt}),
      ok(R"({"type":"setAudioMute","id":"m","key":"k","mute":true,"mutedByClientId":null})",
         SC::SetAudioMute{"m", "k", true, std::nullopt}),
      ok(R"({"type":"setAudioMute","id":"m","key":"k","mute":true,"Mute":5,"comment":{}})",
         SC::SetAudioMute{"m", "k", true, std::nullopt}),
      fails(R"({"type":"setAudioMute","mutedByClientId":null,"mutedByClientId":"c"})",
            "duplicate field `mutedByClientId`"),
      fails(R"(["setAudioMute","m","k",true])",
            "invalid length 3, expected struct variant StateChange::SetAudioMute with 4 elements"),
      ok(R"(["setAudioMute","m","k",true,null])", SC::SetAudioMute{"m", "k", true, std::nullopt}),
      fails(R"({"type":"setAudioMute","id":"m","key":"k","mute":1})",
            "invalid type: integer `1`, expected a boolean"),
      fails(R"({"type":"setAudioMute","id":"m","key":"k","mute":"true"})",
            "invalid type: string \"true\", expected a boolean"),
      fails(R"({"type":"setAudioNoiseSuppression","id":"m","key":"k","noiseSuppression":null})",
            "invalid type: null, expected a boolean"),
      ok(R"({"type":"setSourcesError","sources":[{"id":"d","key":"k"}]})",
         SC::SetSourcesError{{{"d", "k"}}, std::nullopt}),
      ok(R"({"type":"setSourcesError","sources":[["d","k"]],"error":"deviceRemovedError"})",
         SC::SetSourcesError{{{"d", "k"}}, SourceError::DeviceRemovedError}),
      fails(R"({"type":"setSourcesError","sources":[],"error":"lost"})",
            "unknown variant `lost`, expected `deviceRemovedError`"),
      fails(R"({"type":"setSourcesError","sources":[],"error":null,"error":null})",
            "duplicate field `error`"),
      ok(R"({"type":"setTextText","id":"t","key":"k","text":"a\u00e9\n","width":4294967295,)"
         R"("height":0})",
         SC::SetTextText{"t", "k", "a\xc3\xa9\n", 4294967295u, 0}),
      fails(R"({"type":"setTextText","id":"t","key":"k","text":"a","width":12.5,"height":0})",
            "invalid type: floating point `12.5`, expected u32"),
      ok(R"({"type":"setShapeColor","id":"s","key":"k","color":[1,0,0,1]})",
         SC::SetShapeColor{"s", "k", {1, 0, 0, 1}}),
      fails(R"({"type":"setShapeColor","id":"s","key":"k","color":[1,0,0]})",
            "invalid length 3, expected an array of length 4"),
      fails(R"({"type":"setShapeColor","id":"s","key":"k","color":[1,0,0,1,0]})",
            "invalid length 5, expected 4 elements in sequence"),
      fails(R"({"type":"setShapeColor","id":"s","key":"k","color":["a",0,0,1]})",
            "invalid type: string \"a\", expected f32"),
      fails(R"({"type":"setShapeColor","id":"s","key":"k","color":null})",
            "invalid type: null, expected an array of length 4"),
      fails(R"({"type":"setTextFontColor","id":"s","key":"k","fontColor":{"r":1}})",
            "invalid type: map, expected an array of length 4"),
      ok(R"({"type":"setTextFontColor","id":"s","key":"k","fontColor":[1,0.5,0,1]})",
         SC::SetTextFontColor{"s", "k", {1, 0.5f, 0, 1}}),
      ok(R"({"type":"setShapeType","id":"s","key":"k","shapeType":{"circle":null}})",
         SC::SetShapeType{"s", "k", ShapeType::Circle}),
      fails(R"({"type":"setShapeType","id":"s","key":"k","shapeType":"square"})",
            "unknown variant `square`, expected `rectangle` or `circle`"),
      ok(R"({"type":"updateFileSourcesPlaybackState","sources":[],"hiddenNodes":[],)"
         R"("playbackState":"playing"})",
         SC::UpdateFileSourcesPlaybackState{{}, {}, PlaybackState::Playing}),
      fails(R"({"type":"updateFileSourcesPlaybackState","sources":[],"playbackState":"paused"})",
            "missing field `hiddenNodes`"),
      fails(R"({"type":"updateFileSourcesPlaybackState","sources":null})",
            "invalid type: null, expected a sequence"),
      fails(R"({"type":"updateFileSourcesPlaybackState","sources":[{"type":"IdKeyPair",)"
            R"("id":"f"}]})",
            "missing field `key`"),
      fails(R"({"type":"updateFileSourcesPlaybackState","sources":[["f"]]})",
            "invalid length 1, expected struct IdKeyPair with 2 elements"),
      fails(R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":"Playing"})",
            "unknown variant `Playing`, expected one of `playing`, `stopped`, `paused`"),
      fails(R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":1})",
            "invalid type: integer `1`, expected string or map"),
      ok(R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":{"paused":{}}})",
         SC::SetFilePlaybackState{"f", "k", PlaybackState::Paused}),
      ok(R"({"type":"removeSource","id":"s","key":"k"})", SC::RemoveSource{"s"}),
      fails(R"(["removeSource","s","k"])", "invalid length 2, expected 1 element in sequence"),
      ok(R"({"type":"setSourceName","id":"s","key":"k","name":""})",
         SC::SetSourceName{"s", "k", ""}),
      fails(R"({"type":"updateSource","source":null})",
            "invalid type: null, expected internally tagged enum Source"),
      ok(R"({"type":"updateSource","source":)" + kGroup + "}",
         SC::UpdateSource{edit_samples::group_source()}),
      ok(R"(["updateSource",["group","g1","gk","Group",1920,1080]])",
         SC::UpdateSource{edit_samples::group_source()}),
      // Video, file and screen properties.
      ok(R"({"type":"setVideoMute","id":"v","key":"k","mute":true,"mutedByClientId":"c"})",
         SC::SetVideoMute{"v", "k", true, "c"}),
      fails(R"({"type":"setVideoMute","id":"v","key":"k","mute":true,"mutedByClientId":1})",
            "invalid type: integer `1`, expected a string"),
      fails(R"(["setVideoMute","v","k",true])",
            "invalid length 3, expected struct variant StateChange::SetVideoMute with 4 elements"),
      ok(R"({"type":"setCameraResolution","id":"c","key":"k","width":1920,"height":4294967295})",
         SC::SetCameraResolution{"c", "k", 1920, 4294967295u}),
      ok(R"({"type":"setVideoDimensions","id":"c","key":"k","width":0,"height":1})",
         SC::SetVideoDimensions{"c", "k", 0, 1}),
      ok(R"({"type":"setTextFontSize","id":"t","key":"k","fontSize":12.5,"width":1,"height":2})",
         SC::SetTextFontSize{"t", "k", 12.5f, 1, 2}),
      fails(R"({"type":"setTextFontSize","id":"t","key":"k","fontSize":24,"width":300.5})",
            "invalid type: floating point `300.5`, expected u32"),
      fails(R"({"type":"setScreenShowCursor","Id":"x","key":"k","showCursor":true})",
            "missing field `id`"),
      fails(R"({"type":"setFileLooping","id":"f","key":"k","looping":true,"looping":true})",
            "duplicate field `looping`"),
      fails(R"({"type":"setFileLooping","id":"f"})", "missing field `key`"),
      fails(R"({"type":"setFileLooping","id":"f","key":"k","looping":null})",
            "invalid type: null, expected a boolean"),
      fails(R"({"type":"setTextFontQuery","id":"t","key":"k","fontQuery":{"familyName":"A",)"
            R"("weight":"bold","style":"normal"},"width":1,"height":1})",
            "missing field `stretch`"),
      ok(R"({"type":"setTextFontQuery","id":"t","key":"k","fontQuery":["A","100","oblique",)"
         R"("ultra-expanded"],"width":1,"height":1})",
         SC::SetTextFontQuery{
             "t", "k",
             FontQuery{"A", FontWeight::Thin, FontStyle::Oblique, FontStretch::UltraExpanded}, 1,
             1}),
  };
}

// The reader checks types, not sensible ranges: a volume of -0.5 or 250 is accepted as it stands,
// and the integer 1 reads as 1.0. Code that needs a bounded volume cannot rely on the read to
// provide it. A device's `sampleRate` and `channels` are u32, so 48000.0 and 4294967296 are both
// refused, the first for its type and the second for its value.
std::vector<Case> audio_client_cases() {
  // Repeated mixers collapse: "vod", "monitor", "vod" compares equal to the pair Vod and Monitor.
  // A mixer given as a map needs exactly one key, so {} is refused. In the banner row the nested
  // `type` is just an unknown key; `bannerType` decides, and the result is a Banner although
  // `type` says ticker. A length error names the level it belongs to: an empty `banner` array
  // speaks of struct BannerSource, a missing banner of StateChange::AddBanner.
  return {
      ok(R"({"type":"setAudioVolume","id":"m","key":"k","volume":1,"muted":true})",
         SC::SetAudioVolume{"m", "k", 1.0}),
      ok(R"({"type":"setAudioVolume","id":"m","key":"k","volume":-0.5})",
         SC::SetAudioVolume{"m", "k", -0.5}),
      ok(R"({"type":"setAudioVolume","id":"m","key":"k","volume":250})",
         SC::SetAudioVolume{"m", "k", 250}),
      fails(R"({"type":"setAudioVolume","id":"m","key":"k","volume":"1"})",
            "invalid type: string \"1\", expected f64"),
      fails(R"({"type":"setAudioVolume","volume":1,"volume":1})", "duplicate field `volume`"),
      ok(R"({"type":"setAudioDevice","id":"m","key":"k","deviceName":"d","sampleRate":48000,)"
         R"("channels":2})",
         SC::SetAudioDevice{"m", "k", "d", 48000, 2}),
      fails(R"({"type":"setAudioDevice","sampleRate":48000.0})",
            "invalid type: floating point `48000.0`, expected u32"),
      fails(R"({"type":"setAudioDevice","channels":4294967296})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"type":"setAudioDevice","id":"m","deviceName":"d","sampleRate":1})",
            "missing field `key`"),
      ok(R"({"type":"setAudioSourceMixers","id":"m","key":"k","mixers":["vod","monitor","vod"]})",
         SC::SetAudioSourceMixers{"m", "k", {AudioMixerId::Vod, AudioMixerId::Monitor}}),
      ok(R"({"type":"setAudioSourceMixers","id":"m","key":"k","mixers":[{"twitch":null}]})",
         SC::SetAudioSourceMixers{"m", "k", {AudioMixerId::Twitch}}),
      fails(R"({"type":"setAudioSourceMixers","id":"m","key":"k","mixers":"vod"})",
            "invalid type: string \"vod\", expected a sequence"),
      fails(R"({"type":"setAudioSourceMixers","id":"m","key":"k","mixers":["Vod"]})",
            "unknown variant `Vod`, expected one of `vod`, `streaming`, `twitch`, `monitor`"),
      fails(R"({"type":"setAudioSourceMixers","id":"m","key":"k","mixers":[{}]})",
            "invalid value: map, expected map with a single key"),
      ok(R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":false})",
         SC::AssignSource{"a", "b", false, std::nullopt}),
      ok(R"(["assignSource","a","b",true,null])", SC::AssignSource{"a", "b", true, std::nullopt}),
      fails(R"(["assignSource","a","b",true])",
            "invalid length 3, expected struct variant StateChange::AssignSource with 4 elements"),
      fails(R"({"type":"assignSource","swap":1})", "invalid type: integer `1`, expected a boolean"),
      ok(R"({"type":"setClientAvatar","id":"c","key":"k"})",
         SC::SetClientAvatar{"c", "k", std::nullopt}),
      ok(R"(["setClientAvatar","c","k",null])", SC::SetClientAvatar{"c", "k", std::nullopt}),
      fails(R"(["setClientAvatar","c","k"])",
            "invalid length 2, expected struct variant StateChange::SetClientAvatar with 3 "
            "elements"),
      ok(R"(["addBanner",{"type":"ticker","id":"b","key":"k","content":"c","width":1,)"
         R"("height":2,"sortOrder":3,"bannerType":"banner"}])",
         SC::AddBanner{BannerSource{"b", "k", "c", 1, 2, 3, BannerType::Banner}}),
      fails(R"({"type":"addBanner","banner":{"id":"b"}})", "missing field `key`"),
      fails(R"({"type":"addBanner","banner":[]})",
            "invalid length 0, expected struct BannerSource with 7 elements"),
      fails(R"(["addBanner"])",
            "invalid length 0, expected struct variant StateChange::AddBanner with 1 element"),
  };
}

// Records nested in operations. An error carries no path, just the innermost problem: a comment
// without its graph gives "missing field `subgraph`" with no mention of the comment. Null is
// accepted for an optional such as `headline` or `sceneId`, but not for a list, so `placeholders`
// has to be present and may be empty. The keys of a graph may come in either order, and two empty
// maps read as a default SourceGraph.
std::vector<Case> structure_cases() {
  // One complete placeholder in object form. The row that uses it expects
  // NewPlaceholder{"n","nk","pk"} with the sample group as its source, so the two must change
  // together.
  const std::string placeholder =
      R"({"nodeId":"n","nodeKey":"nk","prevNodeKey":"pk","source":)" + kGroup + "}";
  // Nested records can also be written as arrays, under the same length rule: a client given as
  // six values is refused because the struct has seven. A missing optional inside an object is
  // fine, and the guest client reads with several fields empty. The sort order rows mark both ends
  // of u32: 4294967295 reads, 4294967296 and -1 are values out of range, and 1048576.0 has the
  // wrong type. In the theme row the `fontColor` key is unknown and skipped.
  return {
      ok(R"({"type":"setActiveComment"})", SC::SetActiveComment{std::nullopt}),
      ok(R"({"type":"setActiveComment","comment":null})", SC::SetActiveComment{std::nullopt}),
      fails(R"(["setActiveComment"])",
            "invalid length 0, expected struct variant StateChange::SetActiveComment with 1 "
            "element"),
      ok(R"(["setActiveComment",null])", SC::SetActiveComment{std::nullopt}),
      ok(R"({"type":"setActiveComment","comment":["c",{"nodes":{},"sources":{}}]})",
         SC::SetActiveComment{SetActiveCommentPayload{"c", SourceGraph{}}}),
      fails(R"({"type":"setActiveComment","comment":{"id":"c"}})", "missing field `subgraph`"),
      ok(R"({"type":"renameClient","id":"c","key":"k","name":"n"})",
         SC::RenameClient{"c", "k", "n", std::nullopt}),
      ok(R"({"type":"renameClient","id":"c","key":"k","name":"n","headline":null})",
         SC::RenameClient{"c", "k", "n", std::nullopt}),
      fails(R"({"type":"renameClient","id":"c","key":"k","name":"n","headline":5})",
            "invalid type: integer `5`, expected a string"),
      fails(R"(["renameClient","c","k","n"])",
            "invalid length 3, expected struct variant StateChange::RenameClient with 4 elements"),
      ok(R"(["renameClient","c","k","n",null])", SC::RenameClient{"c", "k", "n", std::nullopt}),
      fails(R"({"type":"unassignSource","id":"s"})", "missing field `placeholders`"),
      ok(R"({"type":"unassignSource","id":"s","placeholders":[]})",
         SC::UnassignSource{"s", std::nullopt, {}}),
      fails(R"({"type":"unassignSource","id":"s","placeholders":null})",
            "invalid type: null, expected a sequence"),
      fails(R"({"type":"unassignSource","sceneId":null,"sceneId":"x"})",
            "duplicate field `sceneId`"),
      ok(R"({"type":"unassignSource","id":"s","sceneId":"sc","placeholders":[)" + placeholder +
             "]}",
         SC::UnassignSource{
             "s", "sc", {NewPlaceholder{"n", "nk", "pk", edit_samples::group_source()}}}),
      fails(R"({"type":"unassignSource","id":"s","placeholders":[{"nodeId":"n"}]})",
            "missing field `nodeKey`"),
      fails(R"({"type":"unassignSource","id":"s","placeholders":[["n","nk","pk"]]})",
            "invalid length 3, expected struct NewPlaceholder with 4 elements"),
      ok(R"({"type":"joinGuest","source":)" + kGroup + "}",
         SC::JoinGuest{edit_samples::group_source(), std::nullopt, std::nullopt}),
      fails(R"({"type":"joinGuest","linkId":"l"})", "missing field `source`"),
      ok(R"({"type":"setActiveBanner","bannerType":"ticker","sceneId":"s"})",
         SC::SetActiveBanner{BannerType::Ticker, "s", std::nullopt}),
      ok(R"({"type":"setActiveBanner","bannerType":{"banner":{}},"sceneId":"s","subgraph":null})",
         SC::SetActiveBanner{BannerType::Banner, "s", std::nullopt}),
      fails(R"({"type":"setActiveBanner","bannerType":"Ticker","sceneId":"s"})",
            "unknown variant `Ticker`, expected `banner` or `ticker`"),
      fails(R"({"type":"setActiveBanner","bannerType":"ticker"})", "missing field `sceneId`"),
      ok(R"({"type":"setBannerSortOrder","id":"b","sortOrder":4294967295})",
         SC::SetBannerSortOrder{"b", 4294967295u}),
      fails(R"({"type":"setBannerSortOrder","id":"b","sortOrder":4294967296})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"type":"setBannerSortOrder","id":"b","sortOrder":-1})",
            "invalid value: integer `-1`, expected u32"),
      fails(R"({"type":"setBannerSortOrder","id":"b","sortOrder":1048576.0})",
            "invalid type: floating point `1048576.0`, expected u32"),
      fails(R"({"type":"setDisplayNames","displayNames":1})",
            "invalid type: integer `1`, expected a boolean"),
      fails(R"({"type":"setDisplayNames","displayNames":"true"})",
            "invalid type: string \"true\", expected a boolean"),
      ok(R"({"type":"setLayoutSettings","layouts":[]})", SC::SetLayoutSettings{{}}),
      fails(R"({"type":"setLayoutSettings"})", "missing field `layouts`"),
      ok(R"({"type":"setLayoutSettings","layouts":[["pipBottom","media",false]]})",
         SC::SetLayoutSettings{{LayoutSetting{LayoutName::PipBottom, LayoutGroup::Media, false}}}),
      fails(R"({"type":"setLayoutSettings","layouts":[{"name":"solo","group":"singleCam"}]})",
            "missing field `isGroupDefault`"),
      ok(R"({"type":"addSubgraph","subgraph":{"sources":{},"nodes":{}}})",
         SC::AddSubgraph{SourceGraph{}, std::nullopt}),
      fails(R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}},)"
            R"("layout":{"id":"l","key":"k"}})",
            "missing field `layoutName`"),
      ok(R"({"type":"removeClient","id":"c","key":"k"})", SC::RemoveClient{"c"}),
      fails(R"(["removeClient","c","k"])", "invalid length 2, expected 1 element in sequence"),
      ok(R"({"type":"assignSourceToNewPlaceholder","placeholder":)" + kGroup +
             R"(,"prevSourceId":"p"})",
         SC::AssignSourceToNewPlaceholder{"p", edit_samples::group_source(), std::nullopt}),
      fails(R"({"type":"assignSourceToNewPlaceholder","sceneId":"s"})",
            "missing field `prevSourceId`"),
      ok(R"({"type":"addClient","client":{"displayName":"A","id":"c","key":"k","role":"guest",)"
         R"("avatarUrl":null}})",
         SC::AddClient{
             Client{std::nullopt, "A", std::nullopt, "c", "k", ClientRole::Guest, std::nullopt}}),
      fails(R"({"type":"addClient","client":{"displayName":"A","id":"c","key":"k",)"
            R"("role":"admin"}})",
            "unknown variant `admin`, expected `owner` or `guest`"),
      fails(R"({"type":"addClient","client":["u","A",null,"c","k","owner"]})",
            "invalid length 6, expected struct Client with 7 elements"),
      ok(R"({"type":"setTheme","theme":{"fontName":"Inter","primaryColor":[0,0,0],)"
         R"("variant":"bubble","border":{"enabled":false,"width":0,"color":[0,0,0]},)"
         R"("applyToMedia":false,"cornerRadius":0,"fontColor":"ignored"}})",
         SC::SetTheme{Theme{{0, 0, 0}, ThemeVariant::Bubble, "Inter", ThemeBorder{}, 0, false}}),
  };
}

// Reads each row and compares it with its expectation. A fatal assertion returns from here, so the
// rows after it in the same table are not read in that run; a plain mismatch is recorded and the
// loop goes on. The tests do nothing after calling this, so they need no check for fatal failures
// of their own.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the received text to each failure reported in this round. The trace ends with the loop
    // body, so it does not leak into the next row.
    SCOPED_TRACE(c.json);
    auto r = read_text(c.json);
    if (c.op) {
      // Must come before the comparison, which dereferences the result. The streamed message is
      // evaluated only when the assertion fails, so error() is not asked for on a successful read.
      ASSERT_TRUE(r) << r.error().message();
      // Equality covers the kind of operation as well as its fields. This matters because many
      // operations share a layout: `setAudioMute` and `setVideoMute` take the same values, and the
      // printed name tells which one was read.
      EXPECT_EQ(*r, *c.op) << "read as " << r->name();
    } else {
      // The reverse of the branch above: name() is reached only if the read succeeded against
      // expectation, and after this assertion the result is known to hold an error.
      ASSERT_FALSE(r) << "read as " << r->name();
      // Checking the text, and not just the failure, also pins down which problem is reported
      // first when a record has several.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The tables are built inside the test bodies, which run after the string constants of the file
// have been set up, so the rows can join kTags and kGroup freely. Each table has its own test, and
// a fatal row in one leaves the others to run.
TEST(EditRecordRead, TagDispatch) { run(dispatch_cases()); }
TEST(EditRecordRead, NodeAndSceneOperations) { run(node_cases()); }
TEST(EditRecordRead, SourceOperations) { run(source_cases()); }
TEST(EditRecordRead, AudioClientAndAssignmentOperations) { run(audio_client_cases()); }
TEST(EditRecordRead, StructureSceneClientAndBannerOperations) { run(structure_cases()); }

// Each operation by its position reads the same as by its tag, and the array form (tag then the
// fields in order) reads the same as the object form.
TEST(EditRecordRead, PositionsAndArrayFormsOfEveryOperation) {
  // The samples must stand in the order of the operation positions, because the loop index below
  // is used as the numeric tag. A sample inserted in the wrong place makes its own text, and those
  // shifted by it, read as a different operation or fail.
  auto goldens = edit_samples::one_of_each();
  for (std::size_t i = 0; i < goldens.size(); ++i) {
    const auto& g = goldens[i];
    SCOPED_TRACE(g.text);
    // {"type":i,...}
    const std::size_t comma = g.text.find(',');
    // Replaces everything before the first comma, so each sample has to begin with its tag.
    // {"type":"removeNode","id":"n"} stands at position 13 and becomes {"type":13,"id":"n"};
    // substr keeps the comma. An operation without fields has no comma at all, so the object is
    // closed directly, as in {"type":8}.
    const std::string by_index = "{\"type\":" + std::to_string(i) +
                                 (comma == std::string::npos ? "}" : g.text.substr(comma));
    auto a = read_text(by_index);
    // Stops the whole test at the first operation that cannot be read by position. The trace set
    // above shows the sample, and the message gives the reader's reason.
    ASSERT_TRUE(a) << a.error().message();
    // The expected value comes from the sample and not from reading its text, so an error shared
    // by both tag forms would still be noticed.
    EXPECT_EQ(*a, g.change);
    // [tag, the fields in declaration order]; a field left out of the object is null here.
    std::vector<std::string_view> keys;
    // Visits the alternative held by the sample and collects its field keys from the same
    // description that drives reading. The order is therefore the declared one, whatever order the
    // sample text uses, and a field added to an operation is picked up here without a change to
    // the test.
    pj::visit_variant(g.change, [&](const auto&, const auto& alt) {
      using A = std::remove_cvref_t<decltype(alt)>;
      // The check is made at compile time, so the field walk is not instantiated for an
      // alternative that has no description. Such an alternative leaves keys empty, and the array
      // below is then the tag alone, like ["rebalanceSceneSortOrder"].
      if constexpr (pj::Described<A>)
        pj::for_each_field(pj::description_of<A>, [&](const auto& f) { keys.push_back(f.key); });
    });
    // The sample is parsed again as plain content to get at its values by key. It has to stay
    // alive through the loop below, which looks values up in it.
    auto content = pj::Content::parse(g.text);
    ASSERT_TRUE(content);
    // The tag is put between quotes without escaping. That works because the operation names
    // consist of plain letters, as the list in kTags shows.
    std::string array = "[\"" + std::string(g.change.tag()) + "\"";
    for (std::string_view key : keys) {
      // A field missing from the object still needs its place in the array. For a `setAudioMute`
      // without `mutedByClientId` the result has the shape ["setAudioMute","m","k",true,null],
      // while leaving the null out would be refused as length 3. The sample can leave out only
      // fields that accept null, or the read below fails.
      auto v = content->root().find(key);
      // Nested values are written out whole, in the form the sample has them, so just the
      // outermost level changes from object to array.
      array += "," + (v ? v->to_value()->dump() : std::string("null"));
    }
    array += "]";
    auto b = read_text(array);
    // The built array is printed as well, since the trace shows the object form and the fault may
    // lie in the order or number of the values.
    ASSERT_TRUE(b) << array << ": " << b.error().message();
    // Comparing with the same value as before shows that a field left out of the object and a null
    // in the array lead to the same operation.
    EXPECT_EQ(*b, g.change);
  }
}

}  // namespace
}  // namespace shared_lib::studio
