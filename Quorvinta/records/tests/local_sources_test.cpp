// The one decision of what a document may hold of this client's captures, and the record that
// follows the document.
#include <gtest/gtest.h>

#include "Quorvinta/records/local_sources.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::records {
namespace {

namespace studio = shared_lib::studio;

studio::Source devices(std::optional<std::string> mic, std::optional<std::string> cam, bool mic_muted = false,
                       bool cam_muted = false) {
  studio::DevicesSource d;
  d.id = "dev", d.key = "k", d.name = "dev", d.client_id = "me", d.stream_id = "stream-dev";
  if (mic) {
    d.audio = studio::AudioSourceData::make(*mic);
    d.audio->mute = mic_muted;
  }
  if (cam) d.video = studio::VideoSourceData{*cam, 640, 480, 30, cam_muted, std::nullopt};
  return studio::Source{d};
}

studio::Source screen(std::string target, std::optional<std::string> sound, bool muted = false) {
  studio::ScreenSource s;
  s.id = "scr", s.key = "k", s.name = "scr", s.client_id = "me", s.stream_id = "stream-scr";
  s.capture_id = std::move(target);
  if (sound) s.audio = studio::AudioSourceData::make(*sound);
  s.video = studio::VideoSourceData{s.capture_id, 1920, 1080, 30, muted, std::nullopt};
  return studio::Source{s};
}

// Each row: the source as the user set it here, as a record claims it, whether the claim is
// held as it is, what it is held to (none: nothing captured), and whether the media layer
// captures the claim as it is.
TEST(LocalSources, ARecordTurnsACaptureOffOrQuieterNeverOn) {
  struct Row {
    const char* what;
    studio::Source picked;
    studio::Source claimed;
    std::optional<studio::Source> held;
    bool captured;
  };
  const std::vector<Row> rows = {
      {"the same", devices("mic", "cam"), devices("mic", "cam"), devices("mic", "cam"), true},
      {"a muted camera unmuted", devices(std::nullopt, "cam", false, true), devices(std::nullopt, "cam"),
       devices(std::nullopt, "cam", false, true), true},
      {"a muted microphone unmuted", devices("mic", std::nullopt, true), devices("mic", std::nullopt),
       devices("mic", std::nullopt, true), true},
      {"a camera muted", devices("mic", "cam"), devices("mic", "cam", false, true), devices("mic", "cam", false, true),
       true},
      {"the microphone dropped", devices("mic", "cam"), devices(std::nullopt, "cam"), devices(std::nullopt, "cam"), true},
      {"the microphone pointed elsewhere", devices("mic", "cam"), devices("other", "cam"), devices(std::nullopt, "cam"),
       false},
      {"a camera added", devices("mic", std::nullopt), devices("mic", "cam"), devices("mic", std::nullopt), false},
      {"every track elsewhere", devices("mic", std::nullopt), devices("other", std::nullopt), std::nullopt, false},
      {"the screen's sound off", screen("display-0", "desk"), screen("display-0", std::nullopt),
       screen("display-0", std::nullopt), true},
      {"the screen's sound on", screen("display-0", std::nullopt), screen("display-0", "desk"),
       screen("display-0", std::nullopt), false},
      {"a muted screen unmuted", screen("display-0", std::nullopt, true), screen("display-0", std::nullopt),
       screen("display-0", std::nullopt, true), true},
      {"another display", screen("display-0", std::nullopt), screen("display-1", std::nullopt), std::nullopt, false},
      {"another kind", devices("mic", std::nullopt), screen("display-0", std::nullopt), std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Capture picked = *capture_of(row.picked);
    EXPECT_EQ(as_captured(picked, row.claimed), row.held);
    EXPECT_EQ(captures_no_more(row.picked, row.claimed), row.held == row.claimed);
    // The media layer captures the document's mutes (the document is already held to the pick).
    EXPECT_EQ(may_capture(picked, row.claimed), row.captured);
  }
}

// The record follows the document: an entry whose source left is forgotten (a file's once no
// source of its stream is left), one the document never held stays, and a capture held but for
// its mutes takes them.
TEST(LocalSources, TheRecordFollowsTheDocument) {
  studio::StudioState doc = studio::StudioState::new_default();
  auto put = [&](studio::Source source) { doc.graph.sources.insert_or_assign(source.id(), std::move(source)); };
  studio::FileSource f;
  f.id = "clip", f.key = "k", f.name = "clip", f.client_id = "me", f.stream_id = "stream-clip";
  studio::FileSource g = f;
  g.id = "clip-again";
  put(devices("mic", "cam"));
  put(studio::Source{f});
  put(studio::Source{g});
  LocalSourcesV1 record;
  record.captures.emplace("dev", *capture_of(devices("mic", "cam")));
  record.captures.emplace("elsewhere", *capture_of(devices("mic", std::nullopt)));
  record.page_urls.emplace("page", "http://127.0.0.1:9/");
  record.file_paths.emplace("stream-clip", "/home/user/clip.mp4");
  const HeldEntries before = held_entries(record, doc);
  EXPECT_EQ(before.source_ids, (std::set<std::string>{"dev"}));
  EXPECT_EQ(before.stream_ids, (std::set<std::string>{"stream-clip"}));

  // The camera muted: learnt. One of the file's two sources gone: its path stays.
  put(devices("mic", "cam", false, true));
  doc.graph.sources.erase("clip");
  EXPECT_TRUE(follow_document(record, before, doc));
  EXPECT_TRUE(std::get<DevicesCapture>(record.captures.at("dev")).video_muted);
  EXPECT_TRUE(record.file_paths.contains("stream-clip"));
  // Pointed elsewhere: its mutes are not learnt.
  put(devices("other", "cam"));
  EXPECT_FALSE(follow_document(record, held_entries(record, doc), doc));
  EXPECT_TRUE(std::get<DevicesCapture>(record.captures.at("dev")).video_muted);
  // Both gone: forgotten; the entries of sources the document never held stay.
  const HeldEntries held = held_entries(record, doc);
  doc.graph.sources.erase("dev");
  doc.graph.sources.erase("clip-again");
  EXPECT_TRUE(follow_document(record, held, doc));
  EXPECT_FALSE(record.captures.contains("dev"));
  EXPECT_FALSE(record.file_paths.contains("stream-clip"));
  EXPECT_TRUE(record.captures.contains("elsewhere"));
  EXPECT_TRUE(record.page_urls.contains("page"));
}

// A source in the document's dynamic part holds its entries as one in the document proper does;
// once it leaves that part too they are forgotten.
TEST(LocalSources, TheDynamicPartHoldsEntriesToo) {
  studio::StudioState doc = studio::StudioState::new_default();
  studio::FileSource f;
  f.id = "clip", f.key = "k", f.name = "clip", f.client_id = "me", f.stream_id = "stream-clip";
  doc.graph.sources.insert_or_assign("dev", devices("mic", "cam"));
  doc.graph.sources.insert_or_assign("clip", studio::Source{f});
  LocalSourcesV1 record;
  record.captures.emplace("dev", *capture_of(devices("mic", "cam")));
  record.file_paths.emplace("stream-clip", "/home/user/clip.mp4");
  const HeldEntries before = held_entries(record, doc);
  for (const char* id : {"dev", "clip"}) {
    doc.graph.dynamic_sources.insert_or_assign(id, doc.graph.sources.at(id));
    doc.graph.sources.erase(id);
  }
  EXPECT_FALSE(follow_document(record, before, doc));
  EXPECT_TRUE(record.captures.contains("dev"));
  EXPECT_TRUE(record.file_paths.contains("stream-clip"));
  doc.graph.dynamic_sources.clear();
  EXPECT_TRUE(follow_document(record, before, doc));
  EXPECT_TRUE(record.captures.empty());
  EXPECT_TRUE(record.file_paths.empty());
}

// Noted without a record, a document's entries are all it could have: an entry the record gains
// after the document was noted is forgotten all the same once its source leaves.
TEST(LocalSources, EveryEntryADocumentCouldHaveIsNoted) {
  studio::StudioState doc = studio::StudioState::new_default();
  auto put = [&](studio::Source source) { doc.graph.sources.insert_or_assign(source.id(), std::move(source)); };
  studio::BrowserSource p;
  p.id = "page", p.key = "k", p.name = "page", p.client_id = "me", p.stream_id = "stream-page";
  studio::FileSource f;
  f.id = "clip", f.key = "k", f.name = "clip", f.client_id = "me", f.stream_id = "stream-clip";
  studio::TextSource t;
  t.id = "text", t.key = "k", t.name = "text", t.text = "t";
  for (studio::Source source : {devices("mic", "cam"), screen("display-0", std::nullopt), studio::Source{p},
                                studio::Source{f}, studio::Source{t}}) {
    put(std::move(source));
  }
  const HeldEntries noted = held_entries(doc);
  EXPECT_EQ(noted.source_ids, (std::set<std::string>{"dev", "page", "scr"}));
  EXPECT_EQ(noted.stream_ids, (std::set<std::string>{"stream-clip"}));

  LocalSourcesV1 record;
  record.captures.emplace("dev", *capture_of(devices("mic", "cam")));
  record.page_urls.emplace("page", "http://127.0.0.1:9/");
  record.page_urls.emplace("elsewhere", "http://127.0.0.1:10/");
  record.file_paths.emplace("stream-clip", "/home/user/clip.mp4");
  for (const char* id : {"dev", "page", "clip"}) doc.graph.sources.erase(id);
  EXPECT_TRUE(follow_document(record, noted, doc));
  EXPECT_TRUE(record.captures.empty());
  EXPECT_EQ(record.page_urls, (std::map<std::string, std::string>{{"elsewhere", "http://127.0.0.1:10/"}}));
  EXPECT_TRUE(record.file_paths.empty());
}

}  // namespace
}  // namespace Quorvinta::records
