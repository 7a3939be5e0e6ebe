// A source's switches: mutes, mixes, a capture's cursor and sound. Each renews the source's
// key, emits under the read hold its write hold becomes, tells the engines the one source changed and shares its
// record (before the engines for the mixes, after them otherwise).
#include <gtest/gtest.h>

#include "shared_lib/studio/edits/overlays.hpp"
#include "Quorvinta/commands/studio/testing/harness.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

sl::Source screen(const std::string& id) {
  sl::ScreenSource s;
  s.id = id, s.key = "k", s.name = "Desk", s.client_id = "me", s.stream_id = "s-" + id;
  sl::AudioSourceData audio = sl::AudioSourceData::make("desk");
  audio.volume = 0.25;
  audio.mixers = {sl::AudioMixerId::Twitch};
  s.audio = audio;
  return sl::Source{s};
}

// Adds the capture to the shared test document, which already holds the "mic", "shape" and "text"
// sources the rows below name.
HarnessOptions switch_document() {
  HarnessOptions o;
  o.document = test_document();
  o.document.graph.sources.emplace("desk", screen("desk"));
  return o;
}

// The id must name a source in the document, as the pointer found is followed at once. The result
// refers into the document, so the document has to live as long as the reference is used.
const std::string& key_of(const sl::StudioState& doc, const std::string& id) { return doc.graph.get_source(id)->key(); }

// Each row pairs a check of the document with a function that builds the expected record. The
// record cannot be written in the table, because its key is only made when the command runs.
TEST(SwitchCommands, EachSwitchChangesItsFieldRenewsTheKeyAndSharesItsRecord) {
  struct Row {
    const char* what;
    const char* command;
    const char* body;
    const char* id;
    std::function<void(const sl::StudioState&)> check;
    std::function<S(const std::string& key)> record;
  };
  const Row rows[] = {
      {"mute names the local client", "set_audio_mute", R"({"id":"mic","mute":true})", "mic",
       [](const sl::StudioState& d) {
         const auto* a = d.graph.get_source("mic")->audio();
         EXPECT_TRUE(a->mute);
         // The request carries no client id; the command fills in the local client's, and the
         // record must pass the same id on to the others.
         EXPECT_EQ(a->muted_by_client_id, std::optional<std::string>("me"));
       },
       [](const std::string& key) { return S{S::SetAudioMute{"mic", key, true, "me"}}; }},
      {"unmute clears who muted", "set_audio_mute", R"({"id":"mic","mute":false})", "mic",
       [](const sl::StudioState& d) {
         EXPECT_FALSE(d.graph.get_source("mic")->audio()->mute);
         // Unmuting has to empty the field and not just flip the flag, or the source would still
         // name a client as the one who muted it.
         EXPECT_FALSE(d.graph.get_source("mic")->audio()->muted_by_client_id);
       },
       [](const std::string& key) { return S{S::SetAudioMute{"mic", key, false, std::nullopt}}; }},
      {"a mix joins the set", "add_audio_source_mixer", R"({"sourceId":"desk","audioMixerId":"monitor"})", "desk",
       [](const sl::StudioState& d) {
         // Twitch was there from the start and Monitor joins it, so the set is compared whole:
         // replacing the old mix instead of adding to it would fail here.
         EXPECT_EQ(d.graph.get_source("desk")->audio()->mixers,
                   (sl::AudioMixers{sl::AudioMixerId::Twitch, sl::AudioMixerId::Monitor}));
       },
       [](const std::string& key) {
         // The record carries the full set after the change, not the one mix that was added, so a
         // receiver can store it without knowing the earlier set.
         return S{S::SetAudioSourceMixers{"desk", key, {sl::AudioMixerId::Twitch, sl::AudioMixerId::Monitor}}};
       }},
      {"removing a mix it is not in still shares the set", "remove_audio_source_mixer",
       R"({"sourceId":"desk","audioMixerId":"vod"})", "desk",
       [](const sl::StudioState& d) {
         // Vod was never in the set, so it stays at Twitch alone. The call still counts as a
         // change: the loop below expects a new key and a record for this row too.
         EXPECT_EQ(d.graph.get_source("desk")->audio()->mixers, (sl::AudioMixers{sl::AudioMixerId::Twitch}));
       },
       [](const std::string& key) { return S{S::SetAudioSourceMixers{"desk", key, {sl::AudioMixerId::Twitch}}}; }},
      {"the cursor", "set_screen_show_cursor", R"({"id":"desk","showCursor":true})", "desk",
       [](const sl::StudioState& d) { EXPECT_TRUE(d.graph.get_source("desk")->get_if<sl::ScreenSource>()->show_cursor); },
       [](const std::string& key) { return S{S::SetScreenShowCursor{"desk", key, true}}; }},
      {"sound on again gives fresh defaults", "set_screen_enable_audio", R"({"id":"desk","enableAudio":true})", "desk",
       [](const sl::StudioState& d) {
         // The capture had sound before the call, and it is replaced rather than kept: the volume
         // goes from 0.25 to 1.0, the mixes from Twitch to Vod, and the device name becomes the
         // source's own name, "Desk".
         const auto* a = d.graph.get_source("desk")->audio();
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->volume, 1.0);
         EXPECT_EQ(a->mixers, (sl::AudioMixers{sl::AudioMixerId::Vod}));
         EXPECT_EQ(a->device_name, "Desk");
       },
       [](const std::string& key) { return S{S::SetScreenEnableAudio{"desk", key, true}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from the same untouched document, since the expected mixes and defaults are
    // counted from the capture's starting values.
    StudioHarness h(switch_document());
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const auto doc = h.document();
    row.check(doc);
    // The key is read from the document and handed to the record's builder, so the test fails if
    // the record was shared with any key other than the one stored. Peers would otherwise hold a
    // different key for the same source.
    const std::string key = key_of(doc, row.id);
    EXPECT_EQ(key.size(), 24u);
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], row.record(key));
    // An empty trace has no front, so this must stop the test before the next two lines read it.
    ASSERT_FALSE(h.trace().empty());
    EXPECT_EQ(h.trace().front().what, "event");
    // The first entry must be the event, seen under the read hold, so no engine message may come
    // before it. The rest of the trace is left open, as it varies with the command.
    EXPECT_EQ(h.trace().front().hold, 'R');
  }
}

TEST(SwitchCommands, LookupFailuresAnswerTheirGraphErrorAndChangeNothing) {
  struct Row {
    const char* command;
    const char* body;
    platform::json::Value expected;
  };
  // A source that exists without sound, such as "shape", and one that does not exist at all answer
  // alike, each naming the id asked for. A source of the wrong kind gets InvalidType instead:
  // "mic" is found, but it is not a screen.
  const Row rows[] = {
      {"set_audio_mute", R"({"id":"shape","mute":true})", graph_error(ErrorCode::NotFound, "No source audio found", "shape")},
      {"set_audio_mute", R"({"id":"nope","mute":true})", graph_error(ErrorCode::NotFound, "No source audio found", "nope")},
      {"set_video_mute", R"({"id":"mic","mute":true})", graph_error(ErrorCode::NotFound, "No source video found", "mic")},
      {"add_audio_source_mixer", R"({"sourceId":"text","audioMixerId":"vod"})",
       graph_error(ErrorCode::NotFound, "No source audio found", "text")},
      {"set_screen_show_cursor", R"({"id":"mic","showCursor":true})",
       graph_error(ErrorCode::InvalidType, "Source is not a screen source", "mic")},
      {"set_screen_enable_audio", R"({"id":"nope","enableAudio":false})",
       graph_error(ErrorCode::NotFound, "No source found", "nope")},
  };
  // One harness serves all rows, since none of them may change anything; the checks after the loop
  // then speak for the whole table at once.
  StudioHarness h(switch_document());
  const std::string before = document_json(h.document());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.body);
    Reply reply = h.invoke(row.command, row.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, row.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// The change stands whatever the engines answer: the record of a mute (sent after the push) and
// of a mix (sent before it) both leave, and the engine's error is the answer.
TEST(SwitchCommands, AFailedPushStillSharesTheSwitch) {
  struct Row {
    const char* command;
    const char* body;
    bool (*shared)(const S&);
  };
  const Row rows[] = {
      {"set_audio_mute", R"({"id":"desk","mute":true})", [](const S& r) { return r.get_if<S::SetAudioMute>() != nullptr; }},
      {"add_audio_source_mixer", R"({"sourceId":"desk","audioMixerId":"vod"})",
       [](const S& r) { return r.get_if<S::SetAudioSourceMixers>() != nullptr; }}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    StudioHarness h(switch_document());
    // Only the media engine is made to fail. It is told of both switches, so each command meets
    // the error after its change is already in the document.
    h.script(Engine::Media, Answer::Error);
    Reply reply = h.invoke(row.command, row.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.dump().find(std::string(kScriptedFailure)), std::string::npos);
    EXPECT_NE(key_of(h.document(), "desk"), "k");  // the change stands
    // The pages were told once, before the failure, and no second event takes the change back.
    EXPECT_EQ(h.events().size(), 1u);
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(row.shared(records[0]));
  }
}

// Turning the sound off removes the audio part altogether instead of muting it. A later mute
// therefore finds nothing to act on and gets the same NotFound answer as a source that never had
// sound.
TEST(SwitchCommands, SoundOffLeavesTheCaptureWithoutAudio) {
  StudioHarness h(switch_document());
  ASSERT_TRUE(h.invoke("set_screen_enable_audio", R"({"id":"desk","enableAudio":false})").ok);
  EXPECT_EQ(h.document().graph.get_source("desk")->audio(), nullptr);
  Reply reply = h.invoke("set_audio_mute", R"({"id":"desk","mute":true})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, graph_error(ErrorCode::NotFound, "No source audio found", "desk"));
}

// A capture has video, so the lookup succeeds and the mute is stored and announced; only the later
// step that needs a camera refuses it. A caller must not read this error as a sign that nothing
// changed, unlike the lookup failures above.
TEST(SwitchCommands, AVideoMuteOnACaptureFailsAfterTheMuteIsStored) {
  StudioHarness h(switch_document());
  Reply reply = h.invoke("set_video_mute", R"({"id":"desk","mute":true})");
  EXPECT_FALSE(reply.ok);
  // This error names no id, whereas the lookup failures carry the id of the source asked for.
  EXPECT_EQ(reply.value, graph_error(ErrorCode::Error, "Source is not a video device source", std::nullopt));
  EXPECT_TRUE(h.document().graph.get_source("desk")->video()->mute);
  EXPECT_EQ(h.events().size(), 1u);
  // The mute is stored: the other clients hear of it.
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].get_if<S::SetVideoMute>(), nullptr);
}

TEST(SwitchCommands, AMutedCameraShowsItsAvatarAndUnmutedLosesIt) {
  HarnessOptions o = switch_document();
  // The camera's client id is "me", so the document is given a client under that id for the camera
  // to belong to.
  sl::Client me;
  me.id = "me", me.key = "k", me.display_name = "Ada Lovelace";
  o.document.insert_client("me", me);
  sl::DevicesSource cam;
  cam.id = "cam", cam.key = "k", cam.name = "Cam", cam.client_id = "me", cam.stream_id = "s-cam";
  sl::VideoSourceData video;
  video.device_name = "cam-a";
  video.width = 1280;
  video.height = 720;
  cam.video = video;
  o.document.graph.sources.emplace("cam", sl::Source{cam});
  StudioHarness h(std::move(o));
  // The avatar's source id is derived from the camera's: the fixed prefix followed by "cam". That
  // is how the test can find the source without being told its id.
  const std::string avatar = std::string(sl::graph::kAvatarBackgroundPrefix) + "cam";

  ASSERT_TRUE(h.invoke("set_video_mute", R"({"id":"cam","mute":true})").ok);
  // This is a copy taken after the mute. It does not follow later commands, so it is read again
  // after the unmute.
  auto doc = h.document();
  EXPECT_TRUE(doc.graph.get_source("cam")->video()->mute);
  EXPECT_NE(doc.graph.get_source(avatar), nullptr);
  auto records = h.wait_records(1);
  // The mute also added the avatar source to the document, yet only one record leaves: the avatar
  // is not shared by a record of its own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (S{S::SetVideoMute{"cam", doc.graph.get_source("cam")->key(), true, "me"}}));

  ASSERT_TRUE(h.invoke("set_video_mute", R"({"id":"cam","mute":false})").ok);
  doc = h.document();
  EXPECT_FALSE(doc.graph.get_source("cam")->video()->mute);
  EXPECT_EQ(doc.graph.get_source(avatar), nullptr);
  // Records pile up over the life of the harness, so the wait is for two in total, and the
  // unmute's record is the one at index 1.
  records = h.wait_records(2);
  ASSERT_EQ(records.size(), 2u);
  // The unmute renews the key once more and sends no client id, matching the cleared field in the
  // document.
  EXPECT_EQ(records[1], (S{S::SetVideoMute{"cam", doc.graph.get_source("cam")->key(), false, std::nullopt}}));
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
