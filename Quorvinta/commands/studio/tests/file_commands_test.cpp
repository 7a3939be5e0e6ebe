// Media-file sources: playback, looping, the two display flags and seeking, one row per call
// and failure path, with the media stream manager answering as each row scripts it.
#include <gtest/gtest.h>

#include "media_fixture.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

// Table-driven checks of the four file setters and of seeking. A row names a command and its JSON
// body, scripts how the media manager answers, and states the expected reply, trace, shared record
// and document. The first test runs each row on a harness of its own, while the second sends three
// calls through one harness and reads back what the manager received. A setter's change outlives a
// failed manager call, whereas a seek leaves the document as it was.
struct FileRow {
  const char* what;
  const char* command;
  const char* body;
  // Scripted before the call. It matters only where the command reaches the manager: the two
  // display-flag rows script an error and still expect success, with no media step in their trace.
  Answer manager;
  // A refusal is matched against the text for arguments that do not parse, such as a state in
  // capitals; a reply is the structured error of a command that parsed and then failed.
  Expected expected;
  // The file source after the call (checked when set).
  std::function<void(const sl::FileSource&)> check = nullptr;
};

// Nothing is tested for null here, so the document must hold a file source under the id "file",
// even in rows aimed at another source. The result is a reference, not a copy: use it while the
// document is alive.
const sl::FileSource& file_of(const sl::StudioState& doc) { return *doc.graph.get_source("file")->get_if<sl::FileSource>(); }

TEST(FileCommands, EachCallChangesTellsAndSharesInItsOrder) {
  const auto scripted = generic_error(ErrorCode::Error, kScriptedFailure);
  // The error carries the id of the offending source, so the camera row builds its own. Seeking a
  // camera words the failure differently ("Source is not a file source"), and the two texts must
  // not be merged.
  const auto not_a_file = graph_error(ErrorCode::InvalidType, "Source is not a file", "shape");
  const auto no_source = graph_error(ErrorCode::NotFound, "No source found", "nothing");
  const auto paused = [](const sl::FileSource& f) { EXPECT_EQ(f.playback_state, sl::PlaybackState::Paused); };
  // The record is built from a key passed in, because the call gives the source a new key that the
  // table cannot know beforehand.
  const auto paused_record = [](const std::string& key) {
    return S{S::SetFilePlaybackState{"file", key, sl::PlaybackState::Paused}};
  };
  // The seek limit comes from milliseconds turned into nanoseconds in an unsigned 64-bit number,
  // whose maximum is 18446744073709551615. 18446744073709 ms gives 18446744073709000000 ns, which
  // fits; one more gives 18446744073710000000, which does not, and is refused before the manager
  // hears of it. Fractions and negative numbers fail earlier still, as arguments that do not
  // parse.
  const FileRow rows[] = {
      {"pause", "set_file_playback_state", R"({"id":"file","playbackState":"paused"})", Answer::Ok,
       {.trace = "media:SetFilePlaybackState@- event@R", .record = paused_record, .keyed = "file"}, paused},
      {"the object form of a state", "set_file_playback_state", R"({"id":"file","playbackState":{"paused":null}})",
       Answer::Ok, {.trace = "media:SetFilePlaybackState@- event@R", .record = paused_record, .keyed = "file"}, paused},
      {"a state in capitals", "set_file_playback_state", R"({"id":"file","playbackState":"Playing"})", Answer::Ok,
       {.refusal = "invalid args `playbackState` for command `set_file_playback_state`", .unchanged = true}},
      {"an unknown state", "set_file_playback_state", R"({"id":"file","playbackState":"rewind"})", Answer::Ok,
       {.refusal = "invalid args `playbackState`", .unchanged = true}},
      {"the object form with a value", "set_file_playback_state", R"({"id":"file","playbackState":{"paused":1}})",
       Answer::Ok, {.refusal = "invalid args `playbackState`", .unchanged = true}},
      {"not a file", "set_file_playback_state", R"({"id":"shape","playbackState":"paused"})", Answer::Ok,
       {.reply = not_a_file, .unchanged = true}},
      {"no such source", "set_file_playback_state", R"({"id":"nothing","playbackState":"paused"})", Answer::Ok,
       {.reply = no_source, .unchanged = true}},
      {"the manager fails: the change stays and is shared", "set_file_playback_state",
       R"({"id":"file","playbackState":"stopped"})", Answer::Error,
       {.reply = scripted,
        .trace = "media:SetFilePlaybackState@- event@R",
        .record = [](const std::string& key) { return S{S::SetFilePlaybackState{"file", key, sl::PlaybackState::Stopped}}; },
        .keyed = "file"},
       [](const sl::FileSource& f) {
         EXPECT_EQ(f.playback_state, sl::PlaybackState::Stopped);
         // The state alone would also match a file that had been stopped all along; a changed key
         // shows that the write took place and was kept despite the manager's error.
         EXPECT_NE(f.key, "k");
       }},
      {"loop, with no hold while the manager answers", "set_file_looping", R"({"id":"file","looping":true})",
       Answer::Ok,
       {.trace = "media:SetFileLooping@- event@R",
        .record = [](const std::string& key) { return S{S::SetFileLooping{"file", key, true}}; },
        .keyed = "file"},
       [](const sl::FileSource& f) { EXPECT_TRUE(f.looping); }},
      {"the same flag again still goes everywhere", "set_file_looping", R"({"id":"file","looping":false})",
       Answer::Ok,
       {.trace = "media:SetFileLooping@- event@R",
        .record = [](const std::string& key) { return S{S::SetFileLooping{"file", key, false}}; },
        .keyed = "file"}},
      {"the manager drops its reply: the change stays and is shared", "set_file_looping",
       R"({"id":"file","looping":true})", Answer::Drop,
       {.reply = generic_error(ErrorCode::Error, "Failed to receive notification, channel closed"),
        .trace = "media:SetFileLooping@- event@R",
        .record = [](const std::string& key) { return S{S::SetFileLooping{"file", key, true}}; },
        .keyed = "file"},
       [](const sl::FileSource& f) { EXPECT_TRUE(f.looping); }},
      {"restart when shown", "set_file_restart_when_shown", R"({"id":"file","restartWhenShown":true})", Answer::Error,
       {.trace = "event@R",
        .record = [](const std::string& key) { return S{S::SetFileRestartWhenShown{"file", key, true}}; },
        .keyed = "file"},
       [](const sl::FileSource& f) { EXPECT_TRUE(f.restart_when_shown); }},
      {"hide when done", "set_file_hide_when_done", R"({"id":"file","hideWhenDone":true})", Answer::Error,
       {.trace = "event@R",
        .record = [](const std::string& key) { return S{S::SetFileHideWhenDone{"file", key, true}}; },
        .keyed = "file"},
       [](const sl::FileSource& f) { EXPECT_TRUE(f.hide_when_done); }},
      {"hide when done on a camera", "set_file_hide_when_done", R"({"id":"cam","hideWhenDone":true})", Answer::Ok,
       {.reply = graph_error(ErrorCode::InvalidType, "Source is not a file", "cam"), .unchanged = true}},
      {"seek changes nothing and shares nothing", "seek_file", R"({"id":"file","positionMs":1500})", Answer::Ok,
       {.trace = "media:SeekFile@-", .unchanged = true}},
      {"seek to the start", "seek_file", R"({"id":"file","positionMs":0})", Answer::Ok,
       {.trace = "media:SeekFile@-", .unchanged = true}},
      {"the last position with nanoseconds in 64 bits", "seek_file", R"({"id":"file","positionMs":18446744073709})",
       Answer::Ok, {.trace = "media:SeekFile@-", .unchanged = true}},
      {"one past it", "seek_file", R"({"id":"file","positionMs":18446744073710})", Answer::Ok,
       {.reply = generic_error(ErrorCode::InvalidType, "Seek position out of range", "file"), .unchanged = true}},
      {"a fraction", "seek_file", R"({"id":"file","positionMs":1500.5})", Answer::Ok,
       {.refusal = "invalid args `positionMs` for command `seek_file`", .unchanged = true}},
      {"a negative position", "seek_file", R"({"id":"file","positionMs":-1})", Answer::Ok,
       {.refusal = "invalid args `positionMs`", .unchanged = true}},
      {"seek a camera", "seek_file", R"({"id":"cam","positionMs":10})", Answer::Ok,
       {.reply = generic_error(ErrorCode::InvalidType, "Source is not a file source", "cam"), .unchanged = true}},
      {"seek nothing", "seek_file", R"({"id":"nothing","positionMs":10})", Answer::Ok,
       {.reply = no_source, .unchanged = true}},
      {"the manager has no stream for it", "seek_file", R"({"id":"file","positionMs":10})", Answer::Error,
       {.reply = scripted, .trace = "media:SeekFile@-", .unchanged = true}},
      {"an empty id", "set_file_looping", R"({"id":"","looping":true})", Answer::Ok,
       {.reply = generic_error(ErrorCode::InvalidType, "Invalid id", ""), .unchanged = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh harness per row keeps one row's changes, scripted answer and recorded trace out of
    // the next.
    StudioHarness h(media_options());
    h.script(Engine::Media, row.manager);
    // Taken before the call, as the rows marked unchanged need the earlier document to compare
    // with.
    const std::string before = document_json(h.document());
    const Reply reply = h.invoke(row.command, row.body);
    expect_outcome(h, reply, row.expected, before);
    // Rows without a check leave the function empty, and calling an empty std::function throws.
    if (row.check) row.check(file_of(h.document()));
  }
}

// The manager hears what the command was given.
TEST(FileCommands, TheManagerHearsTheSourceAndTheValue) {
  // No answer is scripted, so the three calls rely on the harness's default being a success. They
  // share one harness to show that each command sends exactly one message of its own type.
  StudioHarness h(media_options());
  ASSERT_TRUE(h.invoke("set_file_playback_state", R"({"id":"file","playbackState":"paused"})").ok);
  ASSERT_TRUE(h.invoke("set_file_looping", R"({"id":"file","looping":true})").ok);
  ASSERT_TRUE(h.invoke("seek_file", R"({"id":"file","positionMs":1500})").ok);
  auto states = h.media_messages<mse::SetFilePlaybackState>();
  auto loops = h.media_messages<mse::SetFileLooping>();
  auto seeks = h.media_messages<mse::SeekFile>();
  // The counts are asserted, not just expected, because the lines below index element 0 of each
  // list.
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(loops.size(), 1u);
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(states[0]->source_id, "file");
  // The message carries the state as a plain byte, so the numeric values of the enumerators are
  // part of what the manager is told.
  EXPECT_EQ(states[0]->playback_state, static_cast<std::uint8_t>(sl::PlaybackState::Paused));
  EXPECT_EQ(loops[0]->source_id, "file");
  EXPECT_TRUE(loops[0]->looping);
  EXPECT_EQ(seeks[0]->source_id, "file");
  // The position travels in milliseconds, as given; the nanosecond limit affects only which values
  // are accepted.
  EXPECT_EQ(seeks[0]->position_ms, 1500u);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
