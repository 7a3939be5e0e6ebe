// Audio and video settings and capture constraints: reading, writing and diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "platform/json/testing.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/utils/debug.hpp"

namespace mt = shared_lib::media_types;
namespace pj = platform::json;
using shared_lib::utils::debug::to_debug;
using platform::json::testing::read_value;
using platform::json::testing::value_outcome;

namespace {

struct Case {
  const char* json;
  const char* expected;  // "ok" or the error text
};

// The JSON form of opus(); the two have to be changed together.
const char* kAudio =
    R"({"mimetype":"Opus","sampleRate":48000,"channels":2,"bitrate":128000,)"
    R"("layout":"Interleaved","format":"S16LE","streamId":"s1"})";

mt::AudioSettings opus() {
  return {mt::AudioCodec::Opus, 48000, 2, 128000, mt::AudioLayout::Interleaved,
          mt::SampleFormat::S16LE, std::string("s1")};
}

// Has no stream id, so the writer and diagnostics tests cover the absent case with it, and the
// present case with opus().
mt::VideoSettings h264() {
  return {mt::VideoCodec::H264, 1920, 1080, 30.0, 6000000, mt::PixelFormat::Rgba, std::nullopt};
}

}  // namespace

TEST(AudioSettings, ReadsBothFormsAndNamesItsErrors) {
  auto full = read_value<mt::AudioSettings>(kAudio);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, opus());

  auto array = read_value<mt::AudioSettings>(
      R"(["Opus",48000,2,128000,"Interleaved","S16LE",null])");
  ASSERT_TRUE(array);
  // In the array form null fills the last place, and it reads as no stream id.
  EXPECT_EQ(array->stream_id, std::nullopt);

  // The object form may omit `streamId`, as the first row does, but the array form needs all seven
  // places, so six elements fail. Eight fail with a different message, for the surplus. 48000.0 is
  // refused although it is a whole number, and 4294967296 is one more than a u32 can hold. In the
  // row with two bad fields, the error is about `channels`, even though `sampleRate` stands first
  // in the text.
  const Case cases[] = {
      {R"({"mimetype":"Opus","sampleRate":48000,"channels":2,"bitrate":1,"layout":"Unknown","format":"F32LE"})",
       "ok"},
      {R"(["Opus",48000,2,128000,"Interleaved","S16LE"])",
       "invalid length 6, expected struct AudioSettings with 7 elements"},
      {R"(["Opus",48000,2,128000,"Interleaved","S16LE",null,1])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"mimetype":"Opus","sampleRate":48000.0,"channels":2,"bitrate":1,"layout":"Unknown","format":"F32LE"})",
       "invalid type: floating point `48000.0`, expected u32"},
      {R"({"mimetype":"Opus","sampleRate":4294967296,"channels":2,"bitrate":1,"layout":"Unknown","format":"F32LE"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mimetype":"Opus","sampleRate":48000,"channels":2,"bitrate":1,"layout":"Unknown"})",
       "missing field `format`"},
      // Keys are visited in byte order: `channels` is examined before `sampleRate`.
      {R"({"sampleRate":-1,"channels":"2"})", "invalid type: string \"2\", expected u32"},
      {"null", "invalid type: null, expected struct AudioSettings"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<mt::AudioSettings>(c.json), c.expected) << c.json;
}

TEST(VideoSettings, FramerateIsAnyNumberAndSizesAreUnsigned) {
  // Left without its framerate and closing brace, which each use appends.
  const char* base = R"({"mimetype":"H264","width":1920,"height":1080,"bitrate":1,"format":"rgba",)";
  auto thirty = read_value<mt::VideoSettings>(std::string(base) + R"("framerate":30})");
  ASSERT_TRUE(thirty);
  // An integer is accepted for a floating-point field, while the integer fields refuse 48000.0.
  EXPECT_EQ(thirty->framerate, 30.0);
  auto ntsc = read_value<mt::VideoSettings>(std::string(base) + R"("framerate":29.97})");
  ASSERT_TRUE(ntsc);
  // Exact comparison works because the reader and the compiler both round 29.97 to the same
  // nearest double.
  EXPECT_EQ(ntsc->framerate, 29.97);

  // Settings have unsigned sizes, so -1 is an error here, whereas a device capability accepts it
  // as an open size.
  EXPECT_EQ(value_outcome<mt::VideoSettings>(
                R"({"mimetype":"H264","width":-1,"height":1,"framerate":1,"bitrate":1,"format":"rgba"})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_outcome<mt::VideoConstraints>(R"({"width":-1,"height":1,"framerate":30})"),
            "invalid value: integer `-1`, expected u32");
  // The array form has to be complete for constraints as well; two of three elements are not
  // filled up with defaults.
  EXPECT_EQ(value_outcome<mt::VideoConstraints>(R"([1280,720])"),
            "invalid length 2, expected struct VideoConstraints with 3 elements");
  EXPECT_EQ(value_outcome<mt::AudioConstraints>(R"({"channels":1})"), "missing field `sampleRate`");
  EXPECT_EQ(value_outcome<mt::AudioConstraints>("null"),
            "invalid type: null, expected struct AudioConstraints");

  auto c = read_value<mt::VideoConstraints>(R"([1280,720,25])");
  ASSERT_TRUE(c);
  // The integer 25 in the array becomes the double 25.0.
  EXPECT_EQ(*c, (mt::VideoConstraints{1280, 720, 25.0}));
}

TEST(MediaSettingsWriters, TextKeepsDeclarationOrderAndValueSortsKeys) {
  EXPECT_EQ(pj::to_text(opus()),
            R"({"mimetype":"Opus","sampleRate":48000,"channels":2,"bitrate":128000,)"
            R"("layout":"Interleaved","format":"S16LE","streamId":"s1"})");
  // A missing stream id is written as null and keeps its key. The whole rate keeps its decimal
  // point, as 30.0.
  EXPECT_EQ(pj::to_text(h264()),
            R"({"mimetype":"H264","width":1920,"height":1080,"framerate":30.0,)"
            R"("bitrate":6000000,"format":"rgba","streamId":null})");
  // Going through a value loses the declaration order: `bitrate` comes first and `width` last.
  // Code that compares output as text has to know which of the two routes made it.
  EXPECT_EQ(pj::to_value(h264()).dump(),
            R"({"bitrate":6000000,"format":"rgba","framerate":30.0,"height":1080,)"
            R"("mimetype":"H264","streamId":null,"width":1920})");

  // JSON has no infinity, so both writers put null in its place. Only that fragment is searched
  // for, since the rest of the text is covered above.
  auto inf = h264();
  inf.framerate = std::numeric_limits<double>::infinity();
  EXPECT_NE(pj::to_text(inf).find(R"("framerate":null)"), std::string::npos);
  EXPECT_NE(pj::to_value(inf).dump().find(R"("framerate":null)"), std::string::npos);

  // What is written reads back unchanged.
  auto back = read_value<mt::AudioSettings>(pj::to_text(opus()));
  ASSERT_TRUE(back);
  // The stream id is set in this value, so the round trip covers the optional field too.
  EXPECT_EQ(*back, opus());
}

TEST(MediaSettingsDiagnostics, CompactAndPrettyRenderings) {
  // An optional that is set is shown as Some(...) around its value, and an absent one as None in
  // the next check.
  EXPECT_EQ(to_debug(opus()),
            "AudioSettings { mimetype: Opus, sample_rate: 48000, channels: 2, bitrate: 128000, "
            "layout: Interleaved, format: S16LE, stream_id: Some(\"s1\") }");
  EXPECT_EQ(to_debug(h264()),
            "VideoSettings { mimetype: H264, width: 1920, height: 1080, framerate: 30.0, "
            "bitrate: 6000000, format: Rgba, stream_id: None }");
  // The second argument selects the form with one field per line; the fields and their order stay
  // the same as in the compact form.
  EXPECT_EQ(to_debug(h264(), true),
            "VideoSettings {\n"
            "    mimetype: H264,\n"
            "    width: 1920,\n"
            "    height: 1080,\n"
            "    framerate: 30.0,\n"
            "    bitrate: 6000000,\n"
            "    format: Rgba,\n"
            "    stream_id: None,\n"
            "}");
  // The per-stream maps of a file probe.
  EXPECT_EQ(to_debug(std::map<std::string, mt::AudioSettings>{}), "{}");
  // Inside a map the record moves in by one level, its key is quoted, and a comma follows its
  // closing brace. An empty map stays `{}`, as checked above.
  EXPECT_EQ(to_debug(std::map<std::string, mt::VideoSettings>{{"v0", h264()}}, true),
            "{\n"
            "    \"v0\": VideoSettings {\n"
            "        mimetype: H264,\n"
            "        width: 1920,\n"
            "        height: 1080,\n"
            "        framerate: 30.0,\n"
            "        bitrate: 6000000,\n"
            "        format: Rgba,\n"
            "        stream_id: None,\n"
            "    },\n"
            "}");
}
