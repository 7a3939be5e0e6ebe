// A source's volume and voice processing through the shell on the studio harness: the media
// stream manager gets the changed document with no studio hold; the edit is shared and the
// event emitted whatever it answers.
#include <gtest/gtest.h>

#include "source_property_cases.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

// Builds the starting document for the table cases and the race test alike. mic1 and f1 carry
// audio data, while cam1 and i1 exist without any, so a command can fail on a source that is
// present. The cases spell these ids out in their bodies and records, so renaming one here means
// changing them there too.
sl::StudioState audio_document() {
  sl::StudioState doc = sl::StudioState::new_default();
  sl::DevicesSource mic;
  mic.id = "mic1", mic.key = "k", mic.name = "Mic", mic.client_id = "me", mic.stream_id = "st-mic1";
  // Without this, each successful call on mic1 would run into "No source audio found". The
  // unchanged auto gain case also relies on the flag starting as false.
  mic.audio = sl::AudioSourceData::make("mic-a");
  put(doc, sl::Source{mic});
  // A camera without microphone settings.
  sl::DevicesSource camera;
  camera.id = "cam1", camera.key = "k", camera.name = "Cam", camera.client_id = "me", camera.stream_id = "st-cam1";
  // Only video is filled in, which separates "the source has no audio" from "there is no such
  // source".
  camera.video = sl::VideoSourceData{};
  put(doc, sl::Source{camera});
  sl::FileSource file;
  file.id = "f1", file.key = "k", file.name = "Clip", file.client_id = "me", file.stream_id = "st-f1";
  // A file carries the same audio data as a microphone, which lets the table show that the
  // commands are not limited to devices.
  file.audio = sl::AudioSourceData::make("file");
  put(doc, sl::Source{file});
  sl::ImageSource image;
  image.id = "i1", image.key = "k", image.name = "Logo";
  put(doc, sl::Source{image});
  return doc;
}

// The id must name a source that has audio data, since neither step here handles a missing one.
// Callers keep `doc` alive while they use the returned reference.
const sl::AudioSourceData& audio_of(const sl::StudioState& doc, const std::string& id) {
  return *doc.graph.audio_data(id).value();
}

// The manager was handed the document as changed, with the new key; WebRTC got the same copy.
void expect_synced(StudioHarness& h, const std::string& id, const sl::AudioSourceData& expected,
                   const sl::StudioState& after) {
  // A second sync for one command counts as a failure, just as a missing one does. A failed ASSERT
  // leaves only this helper and not its caller, which is why `stored` calls it as the last step of
  // its check.
  auto synced = h.media_messages<mse::SyncMediaStreams>();
  ASSERT_EQ(synced.size(), 1u);
  ASSERT_TRUE(synced[0]->studio);
  EXPECT_EQ(*synced[0]->studio->graph.audio_data(id).value(), expected);
  EXPECT_EQ(synced[0]->studio->graph.get_source(id)->key(), key_of(after, id));
  // The WebRTC message is not part of the trace in `kSynced`, so it is waited for here. Reading
  // the messages without waiting could find none yet.
  ASSERT_TRUE(h.wait_traced("webrtc:StudioSynced"));
  auto told = h.webrtc_messages<wse::StudioSynced>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]->studio, synced[0]->studio);
}

// The order counts: the media layer is told first and the event follows. The part after `@` is the
// hold on the studio at that step, `-` being none. A closed media engine receives nothing, so that
// case expects the event alone.
const std::string kSynced = "media:SyncMediaStreams@- event@R";

// One successful call: the field as stored, the record it shares.
Case stored(std::string label, std::string command, std::string id, std::string argument,
            std::function<void(sl::AudioSourceData&)> set, std::function<S(const std::string& key)> record) {
  // `argument` is pasted in as raw JSON and must bring its own quoted name. With id `mic1` and
  // argument `"volume":3.5` the body becomes `{"id":"mic1","volume":3.5}`.
  std::string body = R"({"id":")" + id + R"(",)" + argument + "}";
  // Braced initialisers run from left to right, so `id` is copied into `.renewed` and not moved. A
  // move would leave the capture in `.check`, which comes later, with an emptied string.
  return {.label = std::move(label),
          .command = std::move(command),
          .body = std::move(body),
          .trace = kSynced,
          .renewed = id,
          .record = std::move(record),
          .check = [id, set](StudioHarness& h, const sl::StudioState& before, const sl::StudioState& after) {
            // The expectation is the old audio data with one edit applied, and the whole record is
            // compared. For `volume_fraction` that means volume 3.5 and every other field as
            // before, so a command that also touched echo cancellation would fail.
            sl::AudioSourceData expected = audio_of(before, id);
            set(expected);
            EXPECT_EQ(audio_of(after, id), expected);
            expect_synced(h, id, expected, after);
          }};
}

// The rows fall into three groups. Successful calls go through `stored`. Refused calls carry no
// trace or record: `.shell_text` is for arguments of the wrong JSON type, `.error` for what the
// command itself answers. In the last group the media layer lets the command down, and an error
// reply stands beside a renewed key and a shared record.
std::vector<Case> cases() {
  // An unknown id, a camera without audio and an image all give the same answer, with only the id
  // differing.
  const auto no_audio = [](const char* id) {
    return graph_failure(ErrorCode::NotFound, "No source audio found", id);
  };
  // Volumes are expected back exactly as sent, with no clamping: 3.5 and -1 reach both the
  // document and the record, and the JSON integer 2 arrives as 2.0. For the overlong id, 257
  // characters are sent and the error quotes the first 256.
  return {
      stored("volume_fraction", "set_audio_volume", "mic1", R"("volume":3.5)",
             [](sl::AudioSourceData& a) { a.volume = 3.5; },
             [](const std::string& key) { return S{S::SetAudioVolume{"mic1", key, 3.5}}; }),
      stored("volume_zero", "set_audio_volume", "mic1", R"("volume":0)",
             [](sl::AudioSourceData& a) { a.volume = 0; },
             [](const std::string& key) { return S{S::SetAudioVolume{"mic1", key, 0.0}}; }),
      stored("volume_negative", "set_audio_volume", "mic1", R"("volume":-1)",
             [](sl::AudioSourceData& a) { a.volume = -1; },
             [](const std::string& key) { return S{S::SetAudioVolume{"mic1", key, -1.0}}; }),
      stored("volume_integer_of_a_file", "set_audio_volume", "f1", R"("volume":2)",
             [](sl::AudioSourceData& a) { a.volume = 2.0; },
             [](const std::string& key) { return S{S::SetAudioVolume{"f1", key, 2.0}}; }),
      stored("echo_cancellation", "set_audio_echo_cancellation", "mic1", R"("enabled":true)",
             [](sl::AudioSourceData& a) { a.echo_cancellation = true; },
             [](const std::string& key) { return S{S::SetAudioEchoCancellation{"mic1", key, true}}; }),
      stored("noise_suppression_of_a_file", "set_audio_noise_suppression", "f1", R"("enabled":true)",
             [](sl::AudioSourceData& a) { a.noise_suppression = true; },
             [](const std::string& key) { return S{S::SetAudioNoiseSuppression{"f1", key, true}}; }),
      // The value it already has: still renewed, synced, shared and emitted.
      stored("auto_gain_control_unchanged", "set_audio_auto_gain_control", "mic1", R"("enabled":false)",
             [](sl::AudioSourceData&) {},
             [](const std::string& key) { return S{S::SetAudioAutoGainControl{"mic1", key, false}}; }),
      {.label = "volume_as_text",
       .command = "set_audio_volume",
       .body = R"({"id":"mic1","volume":"0.5"})",
       .shell_text = invalid_args("volume", "set_audio_volume")},
      {.label = "flag_as_number",
       .command = "set_audio_echo_cancellation",
       .body = R"({"id":"mic1","enabled":1})",
       .shell_text = invalid_args("enabled", "set_audio_echo_cancellation")},
      {.label = "unknown_source",
       .command = "set_audio_volume",
       .body = R"({"id":"nope","volume":1})",
       .error = no_audio("nope")},
      {.label = "camera_without_audio",
       .command = "set_audio_noise_suppression",
       .body = R"({"id":"cam1","enabled":true})",
       .error = no_audio("cam1")},
      {.label = "image",
       .command = "set_audio_auto_gain_control",
       .body = R"({"id":"i1","enabled":true})",
       .error = no_audio("i1")},
      {.label = "overlong_id",
       .command = "set_audio_volume",
       .body = R"({"id":")" + std::string(257, 'm') + R"(","volume":1})",
       .error = generic_failure(ErrorCode::InvalidType, "Invalid id", std::string(256, 'm'))},
      // The media layer failing, dropping its reply or gone: the change stays, its record is
      // shared in its place and the event emitted; the command answers the media layer's error.
      {.label = "manager_fails",
       .command = "set_audio_volume",
       .body = R"({"id":"mic1","volume":0.25})",
       .media = Answer::Error,
       .error = generic_failure(ErrorCode::Error, std::string(kScriptedFailure)),
       .trace = kSynced,
       .renewed = "mic1",
       .record = [](const std::string& key) { return S{S::SetAudioVolume{"mic1", key, 0.25}}; },
       .check = [](StudioHarness& h, const sl::StudioState&, const sl::StudioState& after) {
         // The reply is an error, yet the new volume must still be in the document. 0.25 has an
         // exact binary form, so comparing with equality is sound.
         EXPECT_EQ(audio_of(after, "mic1").volume, 0.25);
         EXPECT_EQ(h.events().size(), 1u);
       }},
      {.label = "manager_drops_the_reply",
       .command = "set_audio_echo_cancellation",
       .body = R"({"id":"mic1","enabled":true})",
       .media = Answer::Drop,
       .error = generic_failure(ErrorCode::Error, "Failed to receive notification, channel closed"),
       .trace = kSynced,
       .renewed = "mic1",
       .record = [](const std::string& key) { return S{S::SetAudioEchoCancellation{"mic1", key, true}}; }},
      {.label = "manager_closed",
       .command = "set_audio_echo_cancellation",
       .body = R"({"id":"mic1","enabled":true})",
       .closed = {Engine::Media},
       .error = [] { return shared_lib::media_stream::events::detail::channel_closed(mse::kTexts); },
       .trace = "event@R",
       .renewed = "mic1",
       .record = [](const std::string& key) { return S{S::SetAudioEchoCancellation{"mic1", key, true}}; }},
  };
}

class AudioProcessingCommands : public ::testing::TestWithParam<Case> {};

// The document is built anew for each case, so an edit made by one row cannot reach the next.
TEST_P(AudioProcessingCommands, Call) { run_case(GetParam(), audio_document()); }

// The label becomes the end of the test name, as in
// `Table/AudioProcessingCommands.Call/volume_zero`. GoogleTest therefore needs labels that are
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AudioProcessingCommands, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

// While the manager works the studio is free: a writer gets through, and the command still
// finds its source afterwards and shares its own value.
TEST(AudioProcessingRace, WriterPassesWhileTheManagerWorks) {
  HarnessOptions options;
  options.document = audio_document();
  StudioHarness harness(std::move(options));
  // The sync message is held unanswered until the test replies to it, which keeps the command in
  // the middle of its work. This has to be set before the command starts.
  harness.script(Engine::Media, Answer::Keep);

  // The command cannot finish before the reply sent further down, so a blocking call here would
  // stop the very thread that has to send it.
  auto pending = harness.invoke_async("set_audio_volume", *platform::json::Value::parse(R"({"id":"mic1","volume":0.5})"));
  ASSERT_TRUE(harness.wait_traced("media:SyncMediaStreams"));
  // The edit runs only after the trace shows the command waiting on the manager. If the command
  // still held the studio, an edit waiting for that hold would never get to the reply below. It
  // touches f1, so the command's own source stays as it was.
  harness.edit([](sl::StudioState& doc) { doc.graph.get_source("f1")->set_key("writer"); });
  {
    auto kept = harness.media_messages<mse::SyncMediaStreams>();
    ASSERT_EQ(kept.size(), 1u);
    kept[0]->reply.send(shared_lib::Result<void>{});
  }
  // The time limit turns a stuck command into a failed assertion, where `get()` alone would wait
  // without end.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok);
  const auto records = harness.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const sl::StudioState after = harness.document();
  // The record must carry the key that mic1 has in the final document, together with the 0.5 from
  // this call.
  EXPECT_EQ(records[0], (S{S::SetAudioVolume{"mic1", key_of(after, "mic1"), 0.5}}));
  // The writer's key would be lost if the command put back a whole document copied before the
  // wait.
  EXPECT_EQ(key_of(after, "f1"), "writer");
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
