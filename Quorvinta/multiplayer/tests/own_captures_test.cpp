// A host and a scripted guest joined to the test relay over TLS on 127.0.0.1, the host's link
// keeping a local record of what its user picked here: the guest's edits never turn a capture of
// the host's on, live, through a reconnect or at a fresh join, and an entry of the record lives
// exactly as long as its source in the host's copy, whichever path removes it.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/testing/peer.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "Quorvinta/records/local_sources.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/studio/edits/edits.hpp"

namespace Quorvinta::multiplayer::test {
namespace {

namespace studio = shared_lib::studio;
using S = studio::StateChange;
using shared_lib::ws::testing::TestService;
using testing::kCadence;
using testing::Peer;
using testing::Relay;

constexpr auto kWait = std::chrono::seconds(30 * kCadence);

studio::StudioState relay_document() {
  studio::StudioState doc = studio::StudioState::new_default();
  studio::TextSource t;
  t.id = "text1", t.key = "k", t.name = "Text", t.text = "hello", t.width = 400, t.height = 100;
  doc.graph.sources.emplace("text1", studio::Source{t});
  doc.graph.insert_node(studio::Node{"text1_n", "k", "Text", true, 0x1000000u, "text1",
                                     doc.settings.active_scene_id, studio::GraphicsNodeData{}});
  return doc;
}

// The host's record, as the program's settings store keeps it.
class Record {
 public:
  LocalRecordEdit edit() {
    return [this](const std::function<bool(records::LocalSourcesV1&)>& change) {
      std::lock_guard lk(mu_);
      (void)change(record_);
    };
  }
  records::LocalSourcesV1 read() {
    std::lock_guard lk(mu_);
    return record_;
  }
  // The user's pick of a source added here.
  void pick(const studio::Source& source) {
    std::lock_guard lk(mu_);
    if (auto capture = records::capture_of(source)) record_.captures.insert_or_assign(source.id(), *capture);
    if (const auto* page = source.get_if<studio::BrowserSource>()) record_.page_urls[page->id] = "http://127.0.0.1:9/";
    if (const auto* file = source.get_if<studio::FileSource>()) record_.file_paths[file->stream_id] = "/home/user/clip.mp4";
  }

 private:
  std::mutex mu_;
  records::LocalSourcesV1 record_;
};

studio::Source camera(const std::string& client, const std::string& id, bool muted) {
  studio::DevicesSource d;
  d.id = id, d.key = "k", d.name = id, d.client_id = client, d.stream_id = "stream-" + id, d.is_extra = true;
  d.video = studio::VideoSourceData{"/dev/video-" + id, 640, 480, 30, muted, std::nullopt};
  return studio::Source{d};
}

studio::Source microphone(const std::string& client, const std::string& id, bool muted) {
  studio::DevicesSource d;
  d.id = id, d.key = "k", d.name = id, d.client_id = client, d.stream_id = "stream-" + id, d.is_extra = true;
  d.audio = studio::AudioSourceData::make("mic-" + id);
  d.audio->mute = muted;
  return studio::Source{d};
}

studio::Source screen(const std::string& client, const std::string& id) {
  studio::ScreenSource s;
  s.id = id, s.key = "k", s.name = id, s.client_id = client, s.stream_id = "stream-" + id;
  s.capture_id = "display-0";
  s.audio = studio::AudioSourceData::make("desk-sound");
  s.video = studio::VideoSourceData{"display-0", 1920, 1080, 30, false, std::nullopt};
  return studio::Source{s};
}

studio::Source page(const std::string& client, const std::string& id) {
  studio::BrowserSource b;
  b.id = id, b.key = "k", b.name = id, b.client_id = client, b.stream_id = "stream-" + id;
  b.url = "https://example.com/";
  b.video = studio::VideoSourceData{b.url, 1280, 720, 0, false, std::nullopt};
  return studio::Source{b};
}

studio::Source file(const std::string& client, const std::string& id) {
  studio::FileSource f;
  f.id = id, f.key = "k", f.name = id, f.client_id = client, f.stream_id = "stream-" + id;
  f.video = studio::VideoSourceData{"clip.mp4", 320, 240, 30, false, std::nullopt};
  return studio::Source{f};
}

S add(const studio::Source& source, const std::string& scene, std::uint32_t order) {
  return S{S::AddSubgraph{studio::SourceGraph::from_parts(
                              source, studio::Node{source.id() + "_n", "k", source.id(), true, order, source.id(),
                                                   scene, studio::GraphicsNodeData{}}),
                          std::nullopt}};
}

class OwnCapturesTest : public ::testing::Test {
 protected:
  OwnCapturesTest() {
    platform::log::set_filter("warn");
    host_.keep_local_record(record_.edit());
  }
  ~OwnCapturesTest() override { platform::log::set_filter(previous_filter_); }

  void SetUp() override {
    ASSERT_TRUE(host_.join("studio-1"));
    ASSERT_TRUE(guest_.join("studio-1"));
    id_ = host_.keys().client_id;
    scene_ = relay_.document().settings.active_scene_id;
  }

  // The host's copy as its link holds it (empty before the first document).
  studio::StudioState copy() {
    auto cloned = host_.manager().clone_state();
    return cloned ? std::move(*cloned) : studio::StudioState{};
  }
  bool copy_has(const std::string& id) { return copy().graph.get_source(id) != nullptr; }

  // The user adds the source here: the pick is kept, the edit shared and echoed to the host.
  void add_here(const studio::Source& source) {
    record_.pick(source);
    host_.edit(add(source, scene_, ++order_));
    ASSERT_TRUE(TestService::wait_until([&] { return copy_has(source.id()); }, kWait)) << source.id();
  }

  // Waits until the host has handled every edit of the guest's so far: a marker edit of the
  // guest's sent after them reached its copy.
  void guest_edits_handled() {
    const float alpha = 0.01f * static_cast<float>(++markers_);
    guest_.edit(S{S::SetNodeAlpha{"text1_n", "marker-" + std::to_string(markers_), alpha}});
    ASSERT_TRUE(TestService::wait_until(
        [&] {
          const studio::StudioState held = copy();
          const auto* node = held.graph.get_node("text1_n");
          return node && node->graphics && node->graphics->alpha == alpha;
        },
        kWait));
  }

  // The link reconnects: both clients take the relay's whole document again. A source the guest
  // adds claiming the host (refused live, kept by the relay) comes in only with it.
  void reconnect() {
    const std::string witness = "witness-" + std::to_string(++markers_);
    guest_.edit(add(file(id_, witness), scene_, ++order_));
    guest_edits_handled();
    ASSERT_FALSE(copy_has(witness)) << "a file source claiming the host was taken live";
    relay_.service().close_sessions(1001);
    ASSERT_TRUE(TestService::wait_until([&] { return copy_has(witness); }, kWait))
        << "the reconnected document did not reach the host's copy";
  }

  const std::string previous_filter_ = platform::log::filter();
  Relay relay_{relay_document()};
  Record record_;
  Peer host_{relay_.endpoint()};
  Peer guest_{relay_.endpoint()};
  std::string id_;
  std::string scene_;
  std::uint32_t order_ = 0x2000000u;
  int markers_ = 0;
};

// A camera and a microphone the user muted here, unmuted by the guest (by the mute edits or by a
// whole record of the source), and the sound of a screen turned off by the guest: the host's copy,
// and so its document and its media layer, keeps them muted live, through a reconnect and at a
// fresh join, while the relay keeps the guest's edits; the screen stays captured, without its
// sound.
TEST_F(OwnCapturesTest, TheGuestTurnsNoCaptureOfTheHostsOn) {
  struct Row {
    const char* what;
    studio::Source source;
    std::function<S(const std::string& id)> guest_edit;
    // What the host holds of it, and what the relay holds after the guest's edit.
    std::function<bool(const studio::Source& held)> host_holds;
    std::function<bool(const studio::Source& kept)> relay_holds;
  };
  auto video_muted = [](const studio::Source& s) { return s.video() && s.video()->mute; };
  auto audio_muted = [](const studio::Source& s) { return s.audio() && s.audio()->mute; };
  const std::vector<Row> rows = {
      {"a muted camera unmuted", camera(id_, "cam", true),
       [](const std::string& id) { return S{S::SetVideoMute{id, "g1", false, std::nullopt}}; }, video_muted,
       [&](const studio::Source& s) { return !video_muted(s); }},
      {"a muted microphone unmuted", microphone(id_, "mic", true),
       [](const std::string& id) { return S{S::SetAudioMute{id, "g2", false, std::nullopt}}; }, audio_muted,
       [&](const studio::Source& s) { return !audio_muted(s); }},
      {"a muted camera unmuted by a whole record", camera(id_, "cam2", true),
       [&](const std::string& id) { return S{S::UpdateSource{camera(id_, id, false)}}; }, video_muted,
       [&](const studio::Source& s) { return !video_muted(s); }},
      {"the screen's sound turned off", screen(id_, "screen"),
       [](const std::string& id) { return S{S::SetScreenEnableAudio{id, "g3", false}}; },
       [](const studio::Source& s) { return s.audio() == nullptr; },
       [](const studio::Source& s) { return s.audio() == nullptr; }},
  };
  for (const auto& row : rows) ASSERT_NO_FATAL_FAILURE(add_here(row.source)) << row.what;
  for (const auto& row : rows) guest_.edit(row.guest_edit(row.source.id()));
  ASSERT_NO_FATAL_FAILURE(guest_edits_handled());
  ASSERT_TRUE(TestService::wait_until(
      [&] {
        const auto kept = relay_.document();
        for (const auto& row : rows)
          if (!row.relay_holds(*kept.graph.get_source(row.source.id()))) return false;
        return true;
      },
      kWait))
      << "the relay did not keep the guest's edits";

  // The media layer's decision on what the host holds: each source still captured here.
  auto check = [&](const char* when) {
    const studio::StudioState held = copy();
    const records::LocalSourcesV1 picks = record_.read();
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", " + when);
      const studio::Source* source = held.graph.get_source(row.source.id());
      ASSERT_NE(source, nullptr);
      EXPECT_TRUE(row.host_holds(*source));
      ASSERT_TRUE(picks.captures.contains(row.source.id()));
      EXPECT_TRUE(records::may_capture(picks.captures.at(row.source.id()), *source));
    }
  };
  check("live");
  ASSERT_NO_FATAL_FAILURE(reconnect());
  check("through a reconnect");
  // A fresh join: the link's copy is new, held to the record alone.
  host_.manager().close();
  ASSERT_TRUE(host_.join("studio-1"));
  ASSERT_TRUE(TestService::wait_until([&] { return copy_has("cam"); }, kWait));
  check("at a fresh join");
  // The user unmutes the camera here: the echo of its own edit is taken, and the record learns it.
  host_.edit(S{S::SetVideoMute{"cam", "own-1", false, std::nullopt}});
  ASSERT_TRUE(TestService::wait_until(
      [&] {
        const studio::StudioState held = copy();
        return !video_muted(*held.graph.get_source("cam"));
      },
      kWait));
  ASSERT_TRUE(TestService::wait_until(
      [&] { return !std::get<records::DevicesCapture>(record_.read().captures.at("cam")).video_muted; }, kWait));
}

// Each path that takes a source out of the host's copy (the host's own unassign, placing a new
// placeholder for it and removal, and the guest's removal) forgets its entries: the capture, the
// page's local address and the file's path. The guest then adds each again under its old id,
// claiming the host with the same devices: refused live, and taken with the document at a
// reconnect without any entry, so the host opens nothing for it and the page has no local
// address.
TEST_F(OwnCapturesTest, AnEntryLivesAsLongAsItsSourceInTheCopy) {
  struct Row {
    const char* what;
    bool by_guest;
    std::function<S(const std::string& id, const std::string& scene)> removal;
  };
  const std::vector<Row> rows = {
      {"unassigned here", false,
       [](const std::string& id, const std::string&) { return S{S::UnassignSource{id, std::nullopt, {}}}; }},
      {"given a new placeholder here", false,
       [](const std::string& id, const std::string&) {
         studio::PlaceholderSource placeholder{.id = "placeholder-" + id, .key = "k", .name = "Placeholder",
                                               .headline = std::nullopt, .link_id = "link-" + id, .assigned = false};
         return S{S::AssignSourceToNewPlaceholder{id, studio::Source{placeholder}, std::nullopt}};
       }},
      {"its node removed here", false, [](const std::string& id, const std::string&) { return S{S::RemoveNode{id + "_n"}}; }},
      {"its node removed by the guest", true,
       [](const std::string& id, const std::string&) { return S{S::RemoveNode{id + "_n"}}; }},
  };
  std::vector<studio::Source> sources;
  int n = 0;
  for (const auto& row : rows) {
    const std::string suffix = std::to_string(++n);
    for (auto source : {microphone(id_, "mic-" + suffix, false), screen(id_, "screen-" + suffix),
                        page(id_, "page-" + suffix), file(id_, "file-" + suffix)}) {
      ASSERT_NO_FATAL_FAILURE(add_here(source)) << row.what;
      sources.push_back(source);
    }
  }
  auto entries_of = [&](const studio::Source& source) {
    const records::LocalSourcesV1 picks = record_.read();
    return picks.captures.count(source.id()) + picks.page_urls.count(source.id()) +
           (source.stream_id() ? picks.file_paths.count(*source.stream_id()) : 0);
  };
  for (const auto& source : sources) ASSERT_EQ(entries_of(source), 1u) << source.id();

  n = 0;
  for (const auto& row : rows) {
    ++n;
    for (std::size_t k = 0; k < 4; ++k) {
      const studio::Source& source = sources[(n - 1) * 4 + k];
      (row.by_guest ? guest_ : host_).edit(row.removal(source.id(), scene_));
    }
  }
  ASSERT_TRUE(TestService::wait_until(
      [&] {
        for (const auto& source : sources)
          if (copy_has(source.id())) return false;
        return true;
      },
      kWait))
      << "a source was not removed: " << [&] {
           std::string left;
           for (const auto& source : sources)
             if (copy_has(source.id())) left += source.id() + " ";
           return left;
         }();
  n = 0;
  for (const auto& row : rows) {
    ++n;
    for (std::size_t k = 0; k < 4; ++k) {
      const studio::Source& source = sources[(n - 1) * 4 + k];
      EXPECT_EQ(entries_of(source), 0u) << row.what << ": " << source.id();
    }
  }

  // The guest adds them again under their old ids, claiming the host.
  for (const auto& source : sources) guest_.edit(add(source, scene_, ++order_));
  ASSERT_NO_FATAL_FAILURE(guest_edits_handled());
  for (const auto& source : sources) EXPECT_FALSE(copy_has(source.id())) << "taken live: " << source.id();
  ASSERT_NO_FATAL_FAILURE(reconnect());
  for (const auto& source : sources) {
    SCOPED_TRACE(source.id());
    EXPECT_TRUE(copy_has(source.id())) << "the relay's document holds it";
    EXPECT_EQ(entries_of(source), 0u) << "an entry came back with the document";
  }
}

}  // namespace
}  // namespace Quorvinta::multiplayer::test
