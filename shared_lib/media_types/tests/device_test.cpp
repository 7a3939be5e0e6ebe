// Device descriptions: the optional device reader, capability sets and the device writer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/testing.hpp"
#include "shared_lib/media_types/device.hpp"
#include "shared_lib/utils/debug.hpp"

namespace mt = shared_lib::media_types;
namespace pj = platform::json;
using platform::json::testing::read_value;
using platform::json::testing::value_outcome;
using OptDevice = std::optional<mt::SerializableMediaDevice>;

namespace {

// Builds a device object with all the required fields and puts `extra` just before the closing
// brace. A non-empty `extra` has to start with a comma, as in `,"audioCaps":[]`, or the JSON is
// malformed.
std::string device(const std::string& extra) {
  return R"({"name":"Mic","type":"audioSource","id":"m1","dedupeId":"d1","api":"Unknown",)"
         R"("isLoopback":false,"isDefault":true)" +
         extra + "}";
}

// The same capability is spelled as an object here and as a positional array below, so reading
// both must give equal values.
const char* kCapA = R"({"mimetype":"Raw","channels":{"min":1,"max":2},"sampleRate":{"min":8000,"max":48000},"format":"S16LE"})";
const char* kCapAArray = R"(["Raw",[1,2],[8000,48000],"S16LE"])";

// The value that device("") must read as. The initialiser is positional: the two nullopts are the
// audio and video capability sets, and the last two flags are is_loopback and is_default.
mt::SerializableMediaDevice mic() {
  return {"Mic", mt::DeviceType::AudioSource, "m1", "d1", mt::DeviceApi::Unknown,
          std::nullopt, std::nullopt, false, true};
}

}  // namespace

TEST(DeviceReader, NullIsNoDeviceAndOtherKindsFail) {
  auto none = read_value<OptDevice>("null");
  // Two layers are checked: the result says that reading succeeded, the optional inside it says
  // whether there is a device.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Only null stands for no device; a string is refused with the name of the struct, not of the
  // optional.
  EXPECT_EQ(value_outcome<OptDevice>(R"("Mic")"),
            "invalid type: string \"Mic\", expected struct SerializableMediaDevice");

  auto plain = read_value<OptDevice>(device(""));
  ASSERT_TRUE(plain);
  // The first star unwraps the result, the second the optional.
  EXPECT_EQ(**plain, mic());
}

TEST(DeviceReader, CapabilitySetsAreOptionalAndCollapseRepeats) {
  auto absent = read_value<OptDevice>(device(""));
  ASSERT_TRUE(absent);
  EXPECT_FALSE((*absent)->audio_caps.has_value());
  EXPECT_FALSE((*absent)->video_caps.has_value());

  auto null_caps = read_value<OptDevice>(device(R"(,"audioCaps":null)"));
  ASSERT_TRUE(null_caps);
  // An explicit null reads like a missing key.
  EXPECT_FALSE((*null_caps)->audio_caps.has_value());

  auto empty = read_value<OptDevice>(device(R"(,"audioCaps":[])"));
  ASSERT_TRUE(empty);
  // An empty array is a set that is present but has no elements, which differs from no set at all.
  // The writer test relies on the same difference.
  ASSERT_TRUE((*empty)->audio_caps.has_value());
  EXPECT_TRUE((*empty)->audio_caps->empty());

  // The same capability in object and array form, with an extra key that is skipped.
  std::string caps = std::string(R"(,"audioCaps":[)") + kCapA + "," + kCapAArray + R"(,)" +
                     R"({"mimetype":"Raw","channels":{"min":1,"max":2,"x":0},)"
                     R"("sampleRate":{"min":8000,"max":48000},"format":"S16LE","extra":1}])";
  auto equal = read_value<OptDevice>(device(caps));
  ASSERT_TRUE(equal) << equal.error().message();
  // Three spellings go in and one element remains: the object, the array, and the object with the
  // unknown keys `x` and `extra`, which do not take part in the comparison.
  EXPECT_EQ((*equal)->audio_caps->size(), 1u);

  // Fractions compare term by term; an absent and a null format are the same.
  auto video = read_value<OptDevice>(device(
      R"(,"videoCaps":[)"
      R"({"mimetype":"Raw","width":1280,"height":720,"framerate":{"numerator":30,"denominator":1}},)"
      R"({"mimetype":"Raw","width":1280,"height":720,"framerate":{"numerator":60,"denominator":2}},)"
      R"({"mimetype":"Raw","format":null,"width":1280,"height":720,"framerate":[30,1]},)"
      R"({"mimetype":"Raw","width":-1,"height":720,"framerate":[8,0]}])"));
  ASSERT_TRUE(video) << video.error().message();
  // Four entries leave three. 30/1 and 60/2 both stay, although they are the same rate, while the
  // third entry equals the first because a null format counts as absent. The fourth, with its open
  // width, is distinct.
  EXPECT_EQ((*video)->video_caps->size(), 3u);
  // The reader keeps a width of -1 and a zero denominator as they stand; it is
  // compatible_video_caps that skips such entries.
  EXPECT_EQ((*video)->video_caps->count(mt::VideoDeviceCap{mt::VideoCodec::Raw, std::nullopt, -1,
                                                           720, {8, 0}}),
            1u);

  // A range is read without checking that min is at most max.
  auto inverted = read_value<mt::IntRange>(R"({"min":8,"max":1})");
  ASSERT_TRUE(inverted);
  EXPECT_EQ(*inverted, (mt::IntRange{8, 1}));
}

TEST(DeviceReader, ErrorTable) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // The second row lacks both `name` and `id`, and the error names `name`. In the array form the
  // two capability sets cannot be left out: without their nulls, `false` lands in the place of the
  // audio set and is refused as a non-sequence. An array of eight fails by its length. 2147483648
  // is one more than an i32 can hold. The last row shows that names are case-sensitive: the api is
  // `Unknown`, not `unknown`.
  const Case cases[] = {
      {R"({"name":"Mic","type":"audioSource","id":"m1","dedupeId":"d1","api":"Unknown","isLoopback":false})",
       "missing field `isDefault`"},
      {R"({"type":"audioSource","dedupeId":"d1","api":"Unknown","isLoopback":false,"isDefault":true})",
       "missing field `name`"},
      {R"(["Mic","audioSource","m1","d1","Unknown",null,null,false,true])", "ok"},
      {R"(["Mic","audioSource","m1","d1","Unknown",false,true])",
       "invalid type: boolean `false`, expected a sequence"},
      {R"(["Mic","audioSource","m1","d1","Unknown",null,null,false])",
       "invalid length 8, expected struct SerializableMediaDevice with 9 elements"},
      {device(R"(,"audioCaps":{})"), "invalid type: map, expected a sequence"},
      {device(R"(,"videoCaps":[{"mimetype":"Raw","width":1,"height":1,"framerate":30}])"),
       "invalid type: integer `30`, expected struct SerializableFraction"},
      {device(R"(,"videoCaps":[{"mimetype":"Raw","width":1,"height":1}])"),
       "missing field `framerate`"},
      {device(R"(,"audioCaps":[["Raw",[1,2],[1,2]]])"),
       "invalid length 3, expected struct AudioDeviceCap with 4 elements"},
      {device(R"(,"audioCaps":[["Raw",[1],[1,2],"x"]])"),
       "invalid length 1, expected struct IntRange with 2 elements"},
      {device(R"(,"videoCaps":[{"mimetype":"Raw","width":2147483648,"height":1,"framerate":[1,1]}])"),
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"Mic","type":"audioSource","id":"m1","dedupeId":"d1","api":"unknown",)"
       R"("isLoopback":false,"isDefault":true})",
       "unknown variant `unknown`, expected one of `Unknown`, `DirectSound`, `Wasapi`, `Wasapi2`, "
       "`D3D11`, `D3D12`, `MediaFoundation`, `Avf`, `OSXAudio`, `ASIO`"},
  };
  // The input is added to the failure message so that the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(value_outcome<OptDevice>(c.json), c.expected) << c.json;
}

TEST(DeviceWriter, GoldenTexts) {
  // Absent capability sets leave no key in the text, rather than a null.
  EXPECT_EQ(pj::to_text(mic()),
            R"({"name":"Mic","type":"audioSource","id":"m1","dedupeId":"d1","api":"Unknown",)"
            R"("isLoopback":false,"isDefault":true})");

  auto with_empty = mic();
  // Emplacing makes the set present but empty, so it is written as `[]` between `api` and
  // `isLoopback`.
  with_empty.audio_caps.emplace();
  EXPECT_EQ(pj::to_text(with_empty),
            R"({"name":"Mic","type":"audioSource","id":"m1","dedupeId":"d1","api":"Unknown",)"
            R"("audioCaps":[],"isLoopback":false,"isDefault":true})");

  // The quotes in the name check that strings are escaped on writing.
  mt::SerializableMediaDevice cam{"Cam \"1\"", mt::DeviceType::VideoSource, "c1", "d2",
                                  mt::DeviceApi::Unknown, mt::AudioDeviceCaps{},
                                  mt::VideoDeviceCaps{}, false, false};
  // Each set gets a single element, so the expected text does not depend on the order in which a
  // set is walked.
  cam.audio_caps->insert({mt::AudioCodec::Raw, {-1, 2}, {8000, 48000}, "S16LE"});
  cam.video_caps->insert({mt::VideoCodec::Raw, std::nullopt, 1280, 720, {30, 1}});
  const std::string text = pj::to_text(cam);
  // The absent format of a video capability is written as null, unlike an absent capability set,
  // whose key is dropped.
  EXPECT_EQ(text,
            R"({"name":"Cam \"1\"","type":"videoSource","id":"c1","dedupeId":"d2","api":"Unknown",)"
            R"("audioCaps":[{"mimetype":"Raw","channels":{"min":-1,"max":2},)"
            R"("sampleRate":{"min":8000,"max":48000},"format":"S16LE"}],)"
            R"("videoCaps":[{"mimetype":"Raw","format":null,"width":1280,"height":720,)"
            R"("framerate":{"numerator":30,"denominator":1}}],"isLoopback":false,"isDefault":false})");

  // A written device reads back as the same device.
  auto back = read_value<OptDevice>(text);
  ASSERT_TRUE(back);
  // Covers the escaped name, the open channel minimum of -1 and the null format in one comparison.
  EXPECT_EQ(**back, cam);

  // The device list of `get_all_devices`.
  EXPECT_EQ(pj::to_text(std::vector<mt::SerializableMediaDevice>{}), "[]");
}

TEST(DeviceDiagnostics, RendersEveryField) {
  // Diagnostics use the member names, such as dedupe_id, and the enumerator names, not the JSON
  // spellings. Absent sets appear as None here, although the JSON text omits them.
  EXPECT_EQ(shared_lib::utils::debug::to_debug(mic()),
            "SerializableMediaDevice { name: \"Mic\", type: AudioSource, id: \"m1\", "
            "dedupe_id: \"d1\", api: Unknown, audio_caps: None, video_caps: None, "
            "is_loopback: false, is_default: true }");
}

TEST(Diagnostics, RenderEachRecordAndEnumerationByItsDescription) {
  using shared_lib::utils::debug::to_debug;
  mt::AudioDeviceCap cap{mt::AudioCodec::Opus, {1, 2}, {8000, 48000}, "S16LE"};
  // 30000/1001 must be shown as its two terms, not as a quotient near 29.97.
  mt::VideoDeviceCap vcap{mt::VideoCodec::H264, std::nullopt, 1280, 720, {30000, 1001}};
  mt::SerializableMediaDevice with_caps = mic();
  // One element again, which keeps the rendering independent of the set's order.
  with_caps.audio_caps = mt::AudioDeviceCaps{cap};
  // The texts are rendered while the array is built; the loop only compares them. Passing true as
  // the second argument selects the form with one field per line, four spaces per level and a
  // comma after the last field. A set inside an optional adds two levels: `Some(` and then the
  // braces of the set.
  const struct {
    std::string rendered, expected;
  } cases[] = {
      {to_debug(mt::SampleFormat::F32LE), "F32LE"},
      {to_debug(mt::VideoCodec::MicrosoftMpeg4), "MicrosoftMpeg4"},
      {to_debug(mt::IntRange{-1, 7}), "IntRange { min: -1, max: 7 }"},
      {to_debug(cap),
       "AudioDeviceCap { mimetype: Opus, channels: IntRange { min: 1, max: 2 }, sample_rate: "
       "IntRange { min: 8000, max: 48000 }, format: \"S16LE\" }"},
      {to_debug(vcap),
       "VideoDeviceCap { mimetype: H264, format: None, width: 1280, height: 720, framerate: "
       "SerializableFraction { numerator: 30000, denominator: 1001 } }"},
      {to_debug(mt::AudioConstraints{48000, 2}),
       "AudioConstraints { sample_rate: 48000, channels: 2 }"},
      {to_debug(mt::VideoConstraints{1920, 1080, 29.97}, true),
       "VideoConstraints {\n    width: 1920,\n    height: 1080,\n    framerate: 29.97,\n}"},
      {to_debug(with_caps, true),
       "SerializableMediaDevice {\n    name: \"Mic\",\n    type: AudioSource,\n    id: \"m1\",\n"
       "    dedupe_id: \"d1\",\n    api: Unknown,\n    audio_caps: Some(\n        {\n"
       "            AudioDeviceCap {\n                mimetype: Opus,\n"
       "                channels: IntRange {\n                    min: 1,\n"
       "                    max: 2,\n                },\n"
       "                sample_rate: IntRange {\n                    min: 8000,\n"
       "                    max: 48000,\n                },\n"
       "                format: \"S16LE\",\n            },\n        },\n    ),\n"
       "    video_caps: None,\n    is_loopback: false,\n    is_default: true,\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rendered, c.expected);
}
