// What the capture guard refuses of a peer, as the handler applies the service's edits: no edit of
// a peer picks a file this machine opens, or gives a page this client's standing.
#include "link_fixture.hpp"

namespace Quorvinta::multiplayer::test {
namespace {

using CaptureGuardTest = LinkFixture;

IncomingMessage changed(S change) { return IncomingMessage{studio::StateChange{std::move(change)}}; }

// A peer never picks what this machine opens or where its pages may reach: each edit that would
// repoint a file source of this client (any device name, by any operation that can set one) or
// bring in a page claiming this client's id is refused and leaves the copy as it was; a page of
// this client may take another address (its page host keeps it public-only).
TEST_F(CaptureGuardTest, PeersCannotRepointLocalFilesOrClaimLocalPages) {
  // Each refusal's line is counted: the limiter lets every line through here.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  studio::StudioState doc = small_document();
  const std::string scene = doc.settings.active_scene_id;
  auto file = [](std::string id, std::optional<std::string> video, std::optional<std::string> audio) {
    studio::FileSource f;
    f.id = id;
    f.key = "k";
    f.name = "Clip";
    f.client_id = "me";
    f.stream_id = "stream-" + id;
    if (video) f.video = studio::VideoSourceData{*video, 320, 240, 30, false, std::nullopt};
    if (audio) f.audio = studio::AudioSourceData::make(*audio);
    return studio::Source{f};
  };
  auto page = [](std::string id, std::string client, std::string url) {
    studio::BrowserSource b;
    b.id = id;
    b.key = "k";
    b.name = "Page";
    b.client_id = std::move(client);
    b.stream_id = "stream-" + id;
    b.url = url;
    b.video = studio::VideoSourceData{url, 1280, 720, 0, false, std::nullopt};
    return studio::Source{b};
  };
  auto graph_of = [&, scene](const studio::Source& source) {
    return studio::SourceGraph::from_parts(
        source, studio::Node{source.id() + "_n", "k", "N", true, 7, source.id(), scene, std::nullopt});
  };
  for (const auto& source : {file("clip", "clip.mp4", std::nullopt), file("tone", std::nullopt, "tone.wav"),
                             page("mine", "me", "https://example.com/"), page("theirs", "peer", "https://example.org/")}) {
    doc.graph.sources.emplace(source.id(), source);
  }
  auto client = join("studio-1", doc);
  const std::string secret = "file:///home/someone/private.ogg";
  struct Row {
    const char* what;
    S change;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"an audio device added to a video-only file", S{S::UpdateSource{file("clip", "clip.mp4", secret)}}, true},
      {"the video device changed", S{S::UpdateSource{file("clip", "/etc/passwd", std::nullopt)}}, true},
      {"the video device dropped for an audio one", S{S::UpdateSource{file("clip", std::nullopt, secret)}}, true},
      {"the audio device set", S{S::SetAudioDevice{"tone", "k2", secret, 48000, 2}}, true},
      {"a new file source of this client", S{S::AddSubgraph{graph_of(file("new", secret, std::nullopt)), std::nullopt}}, true},
      {"a file source of this client by a device switch",
       S{S::SwitchNodeDevice{studio::SourceGraph{}, file("switched", secret, std::nullopt)}}, true},
      {"a file source of this client as a guest", S{S::JoinGuest{file("guest", secret, std::nullopt), std::nullopt, std::nullopt}}, true},
      {"a file source of this client as a new placeholder",
       S{S::AssignSourceToNewPlaceholder{"clip", file("placed", secret, std::nullopt), std::nullopt}}, true},
      {"a page claiming this client", S{S::AddSubgraph{graph_of(page("forged", "me", "http://192.168.1.1/")), std::nullopt}}, true},
      {"another client's page turned this client's", S{S::UpdateSource{page("theirs", "me", "http://192.168.1.1/")}}, true},
      {"this client's page at another address", S{S::SetBrowserUrl{"mine", "k3", "http://127.0.0.1:9/"}}, false},
      {"this client's page replaced", S{S::UpdateSource{page("mine", "me", "http://127.0.0.1:9/other")}}, false},
      {"a file's volume", S{S::SetAudioVolume{"tone", "k4", 0.5}}, false},
  };
  std::size_t refusals = logged_starting("Refused remote edit ");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = manager_->clone_state();
    ASSERT_TRUE(before);
    deliver(client, "p" + std::to_string(++n), changed(row.change));
    const auto after = manager_->clone_state();
    ASSERT_TRUE(after);
    if (row.refused) {
      EXPECT_EQ(*after, *before);
      EXPECT_EQ(logged_starting("Refused remote edit "), ++refusals);
    } else {
      EXPECT_NE(*after, *before);
      EXPECT_EQ(logged_starting("Refused remote edit "), refusals);
    }
  }
}

}  // namespace
}  // namespace Quorvinta::multiplayer::test
