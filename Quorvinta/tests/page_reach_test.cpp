// Which pages reach this machine's network, on the application state built in this process (a
// private X server, a sound server of null sinks, llvmpipe) joined to the test relay, with a
// canary HTTP server on 127.0.0.1 standing for the machine's own network. The pages the user adds
// by command load from it. A second client of the studio adds a page claiming this client's id,
// points one of this client's pages at the canary and replaces another with a page there: none of
// them reaches it. (That the user's addresses outlive the run is the settings store's test: a new
// store on the same file reads them.)
#include <gtest/gtest.h>

#include "Quorvinta/multiplayer/testing/peer.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "Quorvinta/testing/in_process.hpp"
#include "Quorvinta/testing/in_process_suite.hpp"
#include "canary.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "pulse_server.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace studio = shared_lib::studio;
using namespace std::chrono_literals;
using Quorvinta::multiplayer::testing::Peer;
using Quorvinta::multiplayer::testing::Relay;
using Quorvinta::testing::InProcessProgram;
using platform::shell::testing::wait_until;
using shared_lib::browser::testing::Canary;
using shared_lib::gst::testing::kSanitized;

constexpr int kStretch = kSanitized ? 5 : 1;
constexpr auto kStartLimit = 120s * kStretch;  // a fresh cache builds the media registry first
constexpr auto kLoadLimit = 30s * kStretch;    // a page's first request
constexpr auto kEditLimit = 10s * kStretch;    // an edit of the other client reaching this one
constexpr auto kStopLimit = 60s * kStretch;
// How long a page that must not reach the canary is given to try.
constexpr auto kQuietLimit = 10s;
constexpr const char* kStudioId = "studio-1";
constexpr const char* kSeededToken = "seeded-session-token-8d2e61b0c4a7f935";

// The requests the canary saw for `path`.
std::size_t requests_for(const Canary& canary, const std::string& path) {
  std::size_t n = 0;
  for (const auto& head : canary.requests()) {
    const auto first = head.find(' ');
    if (first != std::string::npos && head.compare(first + 1, path.size() + 1, path + " ") == 0) ++n;
  }
  return n;
}

studio::StudioState document(InProcessProgram& program, const Quorvinta::app::AppState& state) {
  return *program.runtime().block_on(state.studio->read());
}

const studio::BrowserSource* page_at(const studio::StudioState& doc, const std::string& url) {
  for (const auto& [id, source] : doc.graph.sources) {
    const auto* page = source.get_if<studio::BrowserSource>();
    if (page != nullptr && page->url == url) return page;
  }
  return nullptr;
}

class PageReach : public Quorvinta::testing::InProcessSuite {
 protected:
  static void SetUpTestSuite() { prepare_process(QUORVINTA_TEST_HOME); }

  void SetUp() override {
    previous_filter_ = platform::log::filter();
    platform::log::set_filter("debug");
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_.started());
    ASSERT_TRUE(pulse_.wait_until([&] { return std::filesystem::exists(pulse_.socket()); }));
  }
  void TearDown() override { platform::log::set_filter(previous_filter_); }

  // A run on the test's data directory, joined to the relay's studio as the page asks.
  void start() {
    Quorvinta::testing::InProcessOptions options;
    options.root = root_.path;
    options.service.endpoint = relay_.endpoint();
    options.auth_token = kSeededToken;
    options.media_dir = media_dir();
    program_.emplace(std::move(options));
    state_ = program_->wait_for_state(kStartLimit);
    ASSERT_TRUE(state_) << "the application state was not built";
    platform::json::Value arguments = platform::json::Value::object();
    arguments["id"] = kStudioId;
    const auto joined = program_->invoke("get_studio_state", std::move(arguments));
    ASSERT_TRUE(joined.ok) << platform::json::to_text(joined.value);
  }
  void stop() {
    state_.reset();
    ASSERT_TRUE(program_->stop(kStopLimit)) << "the run did not end";
    program_.reset();
  }

  void add_page(const std::string& url) {
    platform::json::Value args = platform::json::Value::object();
    args["url"] = url;
    args["width"] = 320;
    args["height"] = 240;
    platform::json::Value arguments = platform::json::Value::object();
    arguments["args"] = std::move(args);
    const auto added = program_->invoke("add_browser_source", std::move(arguments));
    ASSERT_TRUE(added.ok) << platform::json::to_text(added.value);
  }

  std::string url(const std::string& path) const { return "http://" + canary_.authority() + path; }
  // Whether any of the paths the other client chose has been asked for.
  bool reached_by_peer() const {
    for (const char* path : {"/forged", "/repointed", "/replaced"})
      if (requests_for(canary_, path) > 0) return true;
    return false;
  }

  std::string previous_filter_;
  platform::shell::testing::Xvfb x_{1, "1920x1080x24"};
  shared_lib::media_stream::testing::PulseServer pulse_;
  platform::shell::testing::TempDir root_;
  Canary canary_{"127.0.0.1"};
  Relay relay_{studio::StudioState::new_default()};
  std::optional<InProcessProgram> program_;
  std::shared_ptr<Quorvinta::app::AppState> state_;
};

TEST_F(PageReach, OnlyPagesTheUserSetHereReachThisMachine) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string host = state_->client_keys.client_id;
  for (const char* path : {"/own", "/second", "/third"}) ASSERT_NO_FATAL_FAILURE(add_page(url(path)));
  ASSERT_TRUE(wait_until([&] { return requests_for(canary_, "/own") > 0 && requests_for(canary_, "/second") > 0 &&
                                      requests_for(canary_, "/third") > 0; },
                         kLoadLimit))
      << "the pages added here did not load from the canary";

  // The other client sees this client's pages, then makes its edits.
  Peer guest(relay_.endpoint());
  ASSERT_TRUE(guest.join(kStudioId));
  ASSERT_TRUE(wait_until([&] { return page_at(guest.document(), url("/third")) != nullptr; }, kEditLimit));
  const studio::StudioState seen = guest.document();
  const std::string second = page_at(seen, url("/second"))->id;
  studio::BrowserSource replaced = *page_at(seen, url("/third"));
  replaced.url = url("/replaced");
  // A new page, not the old one re-addressed.
  replaced.video.device_name = replaced.url;
  if (replaced.audio) replaced.audio->device_name = replaced.url;
  replaced.key = "peer-key-1";
  studio::BrowserSource forged;
  forged.id = "forged-page";
  forged.stream_id = "forged-stream";
  forged.client_id = host;
  forged.key = "peer-key-2";
  forged.name = "Forged";
  forged.url = url("/forged");
  forged.video = studio::VideoSourceData{forged.url, 320, 240, 0, false, std::nullopt};
  const std::string scene = seen.settings.active_scene_id;
  guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(studio::Source{forged}, studio::Node{"forged-node", "peer-key-3", "Forged", true,
                                                                           0x7000000u, forged.id, scene, std::nullopt}),
      std::nullopt}});
  guest.edit(studio::StateChange{studio::StateChange::SetBrowserUrl{second, "peer-key-4", url("/repointed")}});
  guest.edit(studio::StateChange{studio::StateChange::UpdateSource{studio::Source{replaced}}});

  // This client takes the re-addressed pages (they run public-only) and refuses the forged one.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto doc = document(*program_, *state_);
        return page_at(doc, url("/repointed")) != nullptr && page_at(doc, url("/replaced")) != nullptr;
      },
      kEditLimit));
  EXPECT_EQ(document(*program_, *state_).graph.get_source("forged-page"), nullptr);
  EXPECT_FALSE(wait_until([&] { return reached_by_peer(); }, kQuietLimit)) << "a page of the other client's choice "
                                                                            "reached this machine";

  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
