// The media vocabularies: every string of every table, and the forms an enumeration is read in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/testing.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/utils/debug.hpp"

namespace mt = shared_lib::media_types;
namespace pj = platform::json;
using platform::json::testing::value_outcome;

namespace {

// The tables as the UI and the controllers know them, in position order.
const std::vector<std::string> kAudioCodec = {
    "Raw",   "Opus", "Ac3",       "Alaw",  "Mpeg",  "Flac", "Vorbis", "Wma",  "ADPCM",
    "Cinepak", "Dv", "DTS",       "GSM",   "Mulay", "Mace", "QDMv2",  "RealAudio", "Speex",
    "PARIS", "Svx",  "NIST",      "VOC",   "IRCAM", "W64",  "Any",    "Unknown"};
// An entry's index must equal the value of its enumerator, because check_table casts between the
// two. An entry inserted in the middle here alone would make each later one fail.
const std::vector<std::string> kVideoCodec = {
    "Raw",       "H264",     "H265",      "Vp8",      "Vp9",       "Mpeg",
    "Flv",       "Wmv",      "Xvid",      "Divx",     "H263",      "RealVideo",
    "Dv",        "HuffYUV",  "Indeo",     "IntelH263", "Ivx",      "MicrosoftMpeg4",
    "MicrosoftVideo", "Rle", "Sorensen",  "Tarkin",   "Theora",    "GifImage",
    "JpegVideo", "JpegImage", "TiffImage", "PngImage", "Any",      "Unknown"};
const std::vector<std::string> kSampleFormat = {"S16LE", "S16BE", "S24LE",
                                                "F32LE", "F32BE", "Unknown"};
const std::vector<std::string> kAudioLayout = {"Interleaved", "NonInterleaved", "Unknown"};
// Pixel formats and device types spell their fallback `unknown`, while the other tables use
// `Unknown`. Matching is case-sensitive, so the two are different strings.
const std::vector<std::string> kPixelFormat = {"rgba", "bgra", "unknown"};
const std::vector<std::string> kDeviceType = {"audioSource", "videoSource",   "audioSink",
                                              "videoSink",   "displaySource", "unknown"};
const std::vector<std::string> kDeviceApi = {"Unknown", "DirectSound",     "Wasapi", "Wasapi2",
                                             "D3D11",   "D3D12",           "MediaFoundation",
                                             "Avf",     "OSXAudio",        "ASIO"};

using Enums = std::tuple<mt::AudioCodec, mt::VideoCodec, mt::SampleFormat, mt::AudioLayout,
                         mt::PixelFormat, mt::DeviceType, mt::DeviceApi>;
const std::vector<std::string>* const kTables[] = {&kAudioCodec,  &kVideoCodec, &kSampleFormat,
                                                   &kAudioLayout, &kPixelFormat, &kDeviceType,
                                                   &kDeviceApi};

// Adds quotes without escaping, which is enough for table entries, as they contain no quotes or
// backslashes.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Position of `text` when read as E, -1 when refused.
template <class E>
int position_of(const std::string& text) {
  // A successful read is turned into the enumerator's number, so the callers can compare it with a
  // table index; -1 cannot be mistaken for one.
  auto r = platform::json::testing::read_value<E>(quoted(text));
  return r ? static_cast<int>(*r) : -1;
}

// Checks one enumeration in both directions, string to position and position to string, and then
// tries the strings of all the tables on it.
template <std::size_t I>
void check_table() {
  using E = std::tuple_element_t<I, Enums>;
  const auto& table = *kTables[I];
  for (std::size_t p = 0; p < table.size(); ++p) {
    // Adds the current string to the message of a failure inside this scope.
    SCOPED_TRACE(table[p]);
    EXPECT_EQ(position_of<E>(table[p]), static_cast<int>(p));
    // Written back as the same string.
    EXPECT_EQ(pj::to_text(static_cast<E>(p)), quoted(table[p]));
  }
  // A string of another table is accepted only where it stands in this one too.
  for (const auto* other : kTables) {
    // The enumeration's own table is among these, so its strings must be accepted again. `Opus` is
    // refused as a video codec, while `Raw` is accepted for both codecs.
    for (const auto& s : *other) {
      bool here = std::find(table.begin(), table.end(), s) != table.end();
      EXPECT_EQ(position_of<E>(s) >= 0, here) << s << " in table " << I;
    }
  }
}

}  // namespace

TEST(MediaEnumerations, EveryStringReadsBackToItsPositionAndOnlyItsOwnTable) {
  // The fold over the comma operator runs check_table for each index of Enums in turn. A table
  // added to kTables alone would not get a check of its own; its type has to join Enums as well.
  [&]<std::size_t... I>(std::index_sequence<I...>) { (check_table<I>(), ...); }(
      std::make_index_sequence<std::tuple_size_v<Enums>>{});
}

// The same text means a different number in each enumeration, so a position is meaningful only
// together with its type.
TEST(MediaEnumerations, SharedStringsStandAtTheirOwnPositions) {
  EXPECT_EQ(position_of<mt::AudioCodec>("Dv"), 10);
  EXPECT_EQ(position_of<mt::VideoCodec>("Dv"), 12);
  EXPECT_EQ(position_of<mt::AudioCodec>("Any"), 24);
  EXPECT_EQ(position_of<mt::VideoCodec>("Any"), 28);
  EXPECT_EQ(position_of<mt::DeviceType>("unknown"), 5);
  EXPECT_EQ(position_of<mt::PixelFormat>("unknown"), 2);
}

TEST(MediaEnumerations, RefusalsNameTheRejectedTextAndTheTable) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // Besides a plain string, a map with exactly one key is accepted, the key being the name and its
  // value null. Empty maps and maps with two keys are refused before any name is looked at.
  // Numbers are refused too, so a position such as 2 cannot stand in for a name.
  const Case cases[] = {
      {R"("unknown")",
       "unknown variant `unknown`, expected one of `Unknown`, `DirectSound`, `Wasapi`, "
       "`Wasapi2`, `D3D11`, `D3D12`, `MediaFoundation`, `Avf`, `OSXAudio`, `ASIO`"},
      {R"({"Wasapi": null})", "ok"},
      {R"({"Wasapi": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Wasapi": {}})", "invalid type: map, expected unit"},  // a JSON value takes only null
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Wasapi": null, "ASIO": null})", "invalid value: map, expected map with a single key"},
      {R"({"wasapi": 1})",  // the name is matched before the data
       "unknown variant `wasapi`, expected one of `Unknown`, `DirectSound`, `Wasapi`, "
       "`Wasapi2`, `D3D11`, `D3D12`, `MediaFoundation`, `Avf`, `OSXAudio`, `ASIO`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["Wasapi"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<mt::DeviceApi>(c.json), c.expected) << c.json;
  // The reverse of the case above: here the capitalised spelling is the wrong one, and the error
  // lists the lower-case names.
  EXPECT_EQ(value_outcome<mt::PixelFormat>(R"("Unknown")"),
            "unknown variant `Unknown`, expected one of `rgba`, `bgra`, `unknown`");
  EXPECT_EQ(value_outcome<mt::SampleFormat>(R"("unknown")"),
            "unknown variant `unknown`, expected one of `S16LE`, `S16BE`, `S24LE`, `F32LE`, "
            "`F32BE`, `Unknown`");
}

TEST(MediaEnumerations, PixelFormatIsLowerCaseInJsonAndCapitalisedInDiagnostics) {
  EXPECT_EQ(mt::json_name(mt::PixelFormat::Rgba), "rgba");
  // The diagnostic name comes from the enumerator and the JSON name from the description, so a
  // change to one need not show in the other.
  EXPECT_EQ(shared_lib::utils::debug::to_debug(mt::PixelFormat::Rgba), "Rgba");
  // The value writer has to agree with json_name and the text writer on the lower-case spelling.
  EXPECT_EQ(pj::to_value(mt::PixelFormat::Bgra).dump(), R"("bgra")");
  EXPECT_EQ(shared_lib::utils::debug::to_debug(mt::AudioLayout::NonInterleaved),
            "NonInterleaved");
}
