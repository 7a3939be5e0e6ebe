// The recorder's replies: golden texts of both forms, and the status argument.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/json/json.hpp"
#include "recorder/records.hpp"
#include "shared_lib/utils/debug.hpp"

namespace mt = shared_lib::media_types;
namespace pj = platform::json;
using recorder::OutputState;
using recorder::RecorderOutput;
using recorder::RecorderStateUpdatedPayload;
using recorder::RecorderStatus;

namespace {

// Shared fixture of three tests: the two golden JSON texts and the rendering test compare against
// these exact values, so a changed field here means editing the expected strings in all of them.
// Optional fields appear both set and empty, so each way of writing them is exercised.
RecorderStateUpdatedPayload sample() {
  RecorderStateUpdatedPayload p;
  // Values are positional: codec, sample rate, channels, bitrate, layout, sample format, stream
  // id. The text form prints its keys in this same order.
  p.current_state.audio_settings = {mt::AudioCodec::Raw, 48000, 2, 128000,
                                    mt::AudioLayout::Interleaved, mt::SampleFormat::S16LE,
                                    std::nullopt};
  p.current_state.video_settings = {mt::VideoCodec::H264, 1920, 1080, 30.0, 6000000,
                                    mt::PixelFormat::Rgba, std::string("v")};
  // One output kind with a field and one without: in JSON the second shrinks to {"type":"debug"},
  // and in diagnostics to the bare word Debug.
  p.current_state.outputs = {
      {"o1", recorder::output_kind::Rtmp{"rtmp://host/app"}, OutputState::Active},
      {"o2", recorder::output_kind::Debug{}, OutputState::Inactive}};
  p.current_state.status = RecorderStatus::Live;
  // The two files differ in their duration, 900 against none, to pin that an absent duration drops
  // the durationMs key altogether, whereas an absent stream id is written as null.
  p.completed_outputs = {
      {"o3", recorder::output_kind::File{"/rec", "a.mp4", 900}, OutputState::Ended},
      {"o4", recorder::output_kind::File{"/rec", "b.mp4", std::nullopt}, OutputState::Ended}};
  return p;
}

}  // namespace

// Compares the whole string, so key order, spacing and number format all count: 30.0 must keep its
// decimal part. Enum spelling varies by type and is pinned too: the pixel format and recorder
// status are lower case (rgba, live), while codecs, layout, sample format and output state keep
// their capitals (H264, Active).
TEST(RecorderReplies, TextFormGolden) {
  EXPECT_EQ(recorder::serialize(sample()),
            R"({"currentState":{)"
            R"("audioSettings":{"mimetype":"Raw","sampleRate":48000,"channels":2,"bitrate":128000,)"
            R"("layout":"Interleaved","format":"S16LE","streamId":null},)"
            R"("videoSettings":{"mimetype":"H264","width":1920,"height":1080,"framerate":30.0,)"
            R"("bitrate":6000000,"format":"rgba","streamId":"v"},)"
            R"("outputs":[{"id":"o1","output":{"type":"rtmp","url":"rtmp://host/app"},"state":"Active"},)"
            R"({"id":"o2","output":{"type":"debug"},"state":"Inactive"}],)"
            R"("status":"live"},)"
            R"("completedOutputs":[)"
            R"({"id":"o3","output":{"type":"file","path":"/rec","filename":"a.mp4","durationMs":900},"state":"Ended"},)"
            R"({"id":"o4","output":{"type":"file","path":"/rec","filename":"b.mp4"},"state":"Ended"}]})");
}

// Same data as the text golden, but object keys come out in alphabetical order at each depth, so
// completedOutputs precedes currentState and type moves behind path. Arrays are not sorted by
// this: o1 still comes before o2, as in the fixture.
TEST(RecorderReplies, ValueFormSortsEveryLevel) {
  EXPECT_EQ(recorder::serialize_message(sample()).dump(),
            R"({"completedOutputs":[)"
            R"({"id":"o3","output":{"durationMs":900,"filename":"a.mp4","path":"/rec","type":"file"},"state":"Ended"},)"
            R"({"id":"o4","output":{"filename":"b.mp4","path":"/rec","type":"file"},"state":"Ended"}],)"
            R"("currentState":{)"
            R"("audioSettings":{"bitrate":128000,"channels":2,"format":"S16LE","layout":"Interleaved",)"
            R"("mimetype":"Raw","sampleRate":48000,"streamId":null},)"
            R"("outputs":[{"id":"o1","output":{"type":"rtmp","url":"rtmp://host/app"},"state":"Active"},)"
            R"({"id":"o2","output":{"type":"debug"},"state":"Inactive"}],)"
            R"("status":"live",)"
            R"("videoSettings":{"bitrate":6000000,"format":"rgba","framerate":30.0,"height":1080,)"
            R"("mimetype":"H264","streamId":"v","width":1920}}})");
}

TEST(RecorderReplies, EmptyListsNonFiniteRateAndSingleOutput) {
  RecorderStateUpdatedPayload p;
  // JSON has no literal for NaN, so the rate has to become null for the reply to stay parseable.
  // Both forms are checked below.
  p.current_state.video_settings.framerate = std::numeric_limits<double>::quiet_NaN();
  const std::string text = recorder::serialize(p);
  EXPECT_NE(text.find(R"("outputs":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("completedOutputs":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("framerate":null)"), std::string::npos);
  EXPECT_NE(recorder::serialize_message(p).dump().find(R"("framerate":null)"), std::string::npos);
  // The status was not set above, so this pins the default of a fresh payload as stopped.
  EXPECT_NE(text.find(R"("status":"stopped")"), std::string::npos);

  // The reply of `add_file_output` is one object, not an array.
  EXPECT_EQ(recorder::serialize_reply(
                {"f", recorder::output_kind::File{"/r", "x.mp4", std::nullopt}, OutputState::Active}),
            R"({"id":"f","output":{"type":"file","path":"/r","filename":"x.mp4"},"state":"Active"})");
}

TEST(RecorderStatusArgument, ReadsLowerCaseNamesOnly) {
  auto args = pj::Value::parse(R"({"request":"stopped","bad":"Live"})");
  // Stops the test here if parsing failed, because the next lines dereference args.
  ASSERT_TRUE(args);
  auto ok = pj::read_argument<RecorderStatus>("update_recorder_status", "request", *args);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, RecorderStatus::Stopped);
  // Live is the enumerator's spelling and also what diagnostics print, but the argument reader
  // accepts just the lower-case wire names. The error text quotes the argument key, the command
  // and the accepted names in order.
  auto bad = pj::read_argument<RecorderStatus>("update_recorder_status", "bad", *args);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid args `bad` for command `update_recorder_status`: unknown variant `Live`, "
            "expected one of `live`, `stopped`, `ended`");
}

// Diagnostics use their own conventions, apart from JSON: snake_case field names, Some(900) for a
// set optional, and unquoted enum names.
TEST(RecorderDiagnostics, RendersOutputs) {
  RecorderOutput o{"o3", recorder::output_kind::File{"/rec", "a.mp4", 900}, OutputState::Ended};
  EXPECT_EQ(shared_lib::utils::debug::to_debug(o),
            "RecorderOutput { id: \"o3\", output: File { path: \"/rec\", filename: \"a.mp4\", "
            "duration_ms: Some(900) }, state: Ended }");
}

// The stream key of an RTMP output lives in the last path segment of its URL, and services
// also put keys and tokens in its query or fragment: a log line masks all of them, on top of
// the usual credential redaction. Other schemes get the usual redaction only.
TEST(RecorderDiagnostics, MasksTheStreamKeyOfRtmpUrls) {
  // Rows pair a URL with its masked form. In a query, each piece between ampersands is handled
  // alone: the name up to the first equals sign stays and the rest becomes ***, so c=x=y gives
  // c=*** and even the empty b= gives b=***. A piece without an equals sign, such as sk-bare, is
  // masked whole. Empty pieces, an empty fragment and an empty last path segment stay as they are,
  // and a URL without a path keeps its host. The scheme matches in any letter case.
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"rtmp://live.example.com/app/sk-123", "rtmp://live.example.com/app/***"},
      {"rtmps://user:pw@live.example.com:443/app/sk-123?token=abc",
       "rtmps://***@live.example.com:443/app/***?token=***"},
      {"RTMP://host/app/KEY#f", "RTMP://host/app/***#***"},
      {"rtmp://host/app/k?a=1&b=&sk-bare&c=x=y#", "rtmp://host/app/***?a=***&b=***&***&c=***#"},
      {"rtmp://host/app/k?&", "rtmp://host/app/***?&"},
      {"rtmp://host/app/?key=sk-1", "rtmp://host/app/?key=***"},
      {"rtmp://host/key-only", "rtmp://host/***"},
      {"rtmp://host/app/", "rtmp://host/app/"},
      {"rtmp://host?x=1", "rtmp://host?x=***"},
      {"rtmp://host#sk-1", "rtmp://host#***"},
      {"rtmp://host", "rtmp://host"},
      {"https://user:pw@host/live/key", "https://***@host/live/key"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const RecorderOutput o{"o1", recorder::output_kind::Rtmp{c.url}, OutputState::Active};
    // The URL is streamed into the failure message so that a failing row can be told from the
    // others.
    EXPECT_EQ(shared_lib::utils::debug::to_debug(o),
              std::string("RecorderOutput { id: \"o1\", output: Rtmp { url: \"") + c.expected +
                  "\" }, state: Active }")
        << c.url;
  }
  // The JSON form the UI reads keeps the URL as given.
  EXPECT_EQ(recorder::serialize_reply({"o1", recorder::output_kind::Rtmp{"rtmp://h/a/k"},
                                       OutputState::Active}),
            R"({"id":"o1","output":{"type":"rtmp","url":"rtmp://h/a/k"},"state":"Active"})");
}

TEST(RecorderDiagnostics, RendersRecordsByTheirDescriptions) {
  using shared_lib::utils::debug::to_debug;
  const auto p = sample();
  const struct {
    std::string rendered, expected;
  } cases[] = {
      {to_debug(RecorderStatus::Ended), "Ended"},
      {to_debug(recorder::OutputKind(recorder::output_kind::Debug{})), "Debug"},
      {to_debug(p),
       "RecorderStateUpdatedPayload { current_state: SerializedRecorderState { audio_settings: "
       "AudioSettings { mimetype: Raw, sample_rate: 48000, channels: 2, bitrate: 128000, "
       "layout: Interleaved, format: S16LE, stream_id: None }, video_settings: VideoSettings { "
       "mimetype: H264, width: 1920, height: 1080, framerate: 30.0, bitrate: 6000000, format: "
       "Rgba, stream_id: Some(\"v\") }, outputs: [RecorderOutput { id: \"o1\", output: Rtmp { "
       "url: \"rtmp://host/***\" }, state: Active }, RecorderOutput { id: \"o2\", output: Debug, "
       "state: Inactive }], status: Live }, completed_outputs: [RecorderOutput { id: \"o3\", "
       "output: File { path: \"/rec\", filename: \"a.mp4\", duration_ms: Some(900) }, state: "
       "Ended }, RecorderOutput { id: \"o4\", output: File { path: \"/rec\", filename: "
       "\"b.mp4\", duration_ms: None }, state: Ended }] }"},
      {to_debug(p.current_state.outputs, true),
       "[\n    RecorderOutput {\n        id: \"o1\",\n        output: Rtmp {\n"
       "            url: \"rtmp://host/***\",\n        },\n        state: Active,\n    },\n"
       "    RecorderOutput {\n        id: \"o2\",\n        output: Debug,\n"
       "        state: Inactive,\n    },\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rendered, c.expected);
}
