// The studio listener's state sync: the collaboration copy overwrites the document and what
// differs is pushed to the engines; the join hears of the first sync; requests coalesce; an abort
// or a failed clone leaves the document; and the task serves its channels until both close.
#include "studio_listener_fixture.hpp"

#include <functional>
#include <future>

#include "platform/runtime/cancellation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace {

using namespace studio_listener_testing;

// ---- State sync ----------------------------------------------------------------------------

TEST_F(StudioListenerTest, SyncOverwritesTheDocumentAndPushesWhatDiffers) {
  const std::string scene = harness_.document().settings.active_scene_id;
  // A derived node hung under the text source, as an avatar hangs under its camera.
  harness_.edit([&](sl::StudioState& doc) {
    sl::ShapeSource dyn;
    dyn.id = "dyn_s", dyn.key = "k", dyn.width = 10, dyn.height = 10;
    doc.graph.dynamic_sources.emplace("dyn_s", sl::Source{dyn});
    doc.graph.dynamic_nodes.emplace("dyn_n", sl::Node{"dyn_n", "k", "Dyn", true, 1, "dyn_s", "text", std::nullopt});
  });
  sl::StudioState copy = harness_.document();
  copy.graph.dynamic_nodes.clear();
  copy.graph.dynamic_sources.clear();
  copy.graph.sources.erase("text");
  copy.graph.nodes.erase("text_n");
  copy.graph.nodes.at("bare_n").name = "Renamed, same key";
  copy.graph.sources.at("shape").set_key("k2");
  copy.graph.sources.at("shape").set_name("Shape 2");
  sl::ShapeSource added;
  added.id = "added", added.key = "k", added.width = 20, added.height = 20;
  copy.graph.sources.emplace("added", sl::Source{added});
  set_copy(copy);
  const std::size_t events_before = harness_.events().size();

  ASSERT_TRUE(sync_once());

  sl::StudioState doc = harness_.document();
  EXPECT_EQ(doc.graph.sources, copy.graph.sources);
  EXPECT_EQ(doc.graph.nodes, copy.graph.nodes);
  EXPECT_EQ(doc.graph.nodes.at("bare_n").name, "Renamed, same key");
  EXPECT_FALSE(doc.graph.dynamic_nodes.contains("dyn_n"));
  EXPECT_FALSE(doc.graph.dynamic_sources.contains("dyn_s"));
  EXPECT_GT(harness_.events().size(), events_before);

  ASSERT_TRUE(harness_.wait_traced("compositor:SyncResources"));
  auto pushes = harness_.compositor_messages<gm::SyncResources>();
  ASSERT_FALSE(pushes.empty());
  const gm::SyncResources& push = *pushes.front();
  std::set<std::string> removed_sources, removed_nodes, changed;
  for (const auto& s : *push.removed_sources) removed_sources.insert(s.id());
  for (const auto& n : *push.removed_nodes) removed_nodes.insert(n.id);
  for (const auto& s : *push.changed_sources) changed.insert(s.id());
  EXPECT_EQ(removed_sources, (std::set<std::string>{"text", "dyn_s"}));
  EXPECT_EQ(removed_nodes, (std::set<std::string>{"text_n", "dyn_n"}));
  EXPECT_TRUE(changed.contains("added") && changed.contains("shape"));
  EXPECT_FALSE(changed.contains("mic"));
  EXPECT_EQ(count_logged(capture_, "shared_lib::studio", "Sources diff: added: 1, updated: 1, removed: 1"), 1u);
  EXPECT_EQ(count_logged(capture_, "shared_lib::studio", "Nodes diff: added: 0, updated: 0, removed: 1"), 1u);
}

// The join that started the listener hears when the local document has been synced.
TEST_F(StudioListenerTest, TheJoinHearsOfTheFirstSyncOnly) {
  auto first_sync = handle_->take_first_sync();
  ASSERT_TRUE(first_sync);
  EXPECT_EQ(first_sync->try_receive().error(), platform::runtime::RecvError::empty);
  set_copy(test_document());
  ASSERT_TRUE(sync_once());
  auto answer = first_sync->try_receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  ASSERT_TRUE(sync_once());
  EXPECT_EQ(first_sync->try_receive().error(), platform::runtime::RecvError::closed);
}

TEST_F(StudioListenerTest, IdenticalDocumentsStillEmitAndPush) {
  set_copy(harness_.document());
  const std::size_t events_before = harness_.events().size();
  ASSERT_TRUE(sync_once());
  EXPECT_EQ(count_logged(capture_, "shared_lib::studio", "Settings changed: false"), 1u);
  EXPECT_EQ(count_logged(capture_, "shared_lib::studio", "Sources diff: added: 0, updated: 0, removed: 0"), 1u);
  EXPECT_GT(harness_.events().size(), events_before);
  EXPECT_TRUE(harness_.wait_traced("compositor:SyncResources"));
}

TEST_F(StudioListenerTest, RemoteActivationAndSceneChangesBecomeTransitions) {
  struct Case {
    const char* name;
    std::function<void(sl::StudioState&)> change;
    std::size_t scene_fades;
    std::string node;
    bool shown;
  };
  const std::vector<Case> cases{
      {"node hidden", [](sl::StudioState& c) { c.graph.nodes.at("shape_n").active = false; }, 0, "shape_n", false},
      {"scene switched",
       [](sl::StudioState& c) {
         const std::string old_scene = c.settings.active_scene_id;
         sl::Source scene2 = c.graph.sources.at(old_scene);
         scene2.get_if<sl::SceneSource>()->id = "scene2";
         c.graph.sources.emplace("scene2", std::move(scene2));
         c.graph.nodes.emplace("s2_n", sl::Node{"s2_n", "k", "S2", true, 5, "shape", "scene2", sl::GraphicsNodeData{}});
         c.settings.active_scene_id = "scene2";
         c.settings.scene_transition = sl::SceneTransition::Fade;
       },
       2, "s2_n", true},
  };
  for (const auto& c : cases) {
    sl::StudioState copy = harness_.document();
    c.change(copy);
    set_copy(copy);
    const std::size_t before = harness_.compositor_messages<gm::SyncResources>().size();
    ASSERT_TRUE(sync_once()) << c.name;
    ASSERT_TRUE(wait_until([&] { return harness_.compositor_messages<gm::SyncResources>().size() > before; }));
    const gm::SyncResources& push = *harness_.compositor_messages<gm::SyncResources>().back();
    EXPECT_EQ(push.node_transitions.size(), c.scene_fades) << c.name;
    const sl::Node& node = copy.graph.nodes.at(c.node);
    const sl::Transition& expected = c.shown ? node.graphics->show_transition : node.graphics->hide_transition;
    EXPECT_EQ(std::count(push.kind_transitions.begin(), push.kind_transitions.end(), sl::NodeTransition{c.node, expected}),
              1)
        << c.name;
  }
}

TEST_F(StudioListenerTest, AFailedCloneLeavesTheDocumentAndTheTaskGoesOn) {
  const std::string before = Quorvinta::commands::studio::testing::document_json(harness_.document());
  harness_.context()->multiplayer.close();  // the copy goes with the link
  ASSERT_EQ(sync_->try_send(), mp::SyncQueued::Queued);
  ASSERT_TRUE(wait_until([&] {
    return count_logged(capture_, kTarget, "Failed to clone multiplayer state: ") == 1;
  }));
  // The task still serves media events (their records now find the link closed).
  shared_lib::media_types::SerializableMediaDevice sink;
  sink.type = shared_lib::media_types::DeviceType::AudioSink;
  emit(listener::AppMediaStreamEvent{sink});
  EXPECT_TRUE(wait_until([&] { return count_logged(capture_, "Quorvinta::multiplayer", "sendError") >= 1; }));
  EXPECT_EQ(Quorvinta::commands::studio::testing::document_json(harness_.document()), before);
}

TEST_F(StudioListenerTest, RequestsWhileASyncRunsCoalesceIntoOne) {
  set_copy(harness_.document());
  auto studio = harness_.context()->studio;
  std::optional<platform::runtime::WriteGuard<sl::StudioState>> held;
  held.emplace(harness_.runtime().block_on(studio->write()));
  ASSERT_EQ(sync_->try_send(), mp::SyncQueued::Queued);
  ASSERT_TRUE(wait_until([&] { return count_logged(capture_, kTarget, "Syncing multiplayer state") == 1; }));
  // The first request is taken; of three more, one waits.
  EXPECT_EQ(sync_->try_send(), mp::SyncQueued::Queued);
  EXPECT_EQ(sync_->try_send(), mp::SyncQueued::Full);
  EXPECT_EQ(sync_->try_send(), mp::SyncQueued::Full);
  held.reset();
  ASSERT_TRUE(wait_until([&] { return count_logged(capture_, kTarget, "Syncing multiplayer state done") == 2; }));
  EXPECT_TRUE(settle());
  EXPECT_EQ(count_logged(capture_, kTarget, "Syncing multiplayer state done"), 2u);
}

// A media layer that never answers holds the listener's one queue only for the engine deadline
// of each push: a peer's edit after another still reaches the document, the page and the
// compositor, and a media event queued behind them is served.
TEST_F(StudioListenerTest, ASilentMediaLayerKeepsNoPeersEditFromTheDocument) {
  harness_.context()->engine_deadline = std::chrono::milliseconds(200);
  harness_.script(Quorvinta::commands::studio::testing::Engine::Media,
                  Quorvinta::commands::studio::testing::Answer::Keep);
  for (const char* name : {"First edit", "Second edit"}) {
    SCOPED_TRACE(name);
    const std::string key = std::string("key of ") + name;
    sl::StudioState copy = harness_.document();
    copy.graph.sources.at("shape").set_key(key);
    copy.graph.sources.at("shape").set_name(name);
    set_copy(copy);
    const std::size_t events_before = harness_.events().size();
    ASSERT_TRUE(sync_once());
    EXPECT_EQ(harness_.document().graph.get_source("shape")->key(), key);
    EXPECT_GT(harness_.events().size(), events_before);
    EXPECT_TRUE(wait_until([&] {
      for (auto* sync : harness_.compositor_messages<gm::SyncResources>()) {
        for (const auto& source : *sync->changed_sources)
          if (source.id() == "shape" && source.key() == key) return true;
      }
      return false;
    })) << "the compositor hears of the edit";
  }
  EXPECT_TRUE(settle()) << "a media event behind the syncs is served";
  harness_.release_kept(Quorvinta::commands::studio::testing::Engine::Media);
}

TEST_F(StudioListenerTest, AnAbortWhileTheSyncWaitsForTheDocumentLeavesIt) {
  handle_.reset();  // this test runs its own task
  sl::StudioState copy = harness_.document();
  copy.graph.sources.erase("text");
  set_copy(copy);
  const std::string before = Quorvinta::commands::studio::testing::document_json(harness_.document());
  auto studio = harness_.context()->studio;
  std::optional<platform::runtime::WriteGuard<sl::StudioState>> held;
  held.emplace(harness_.runtime().block_on(studio->write()));

  // As the listener's handle does: the task raced with a stop signal.
  auto [media_tx, media_rx] = listener::listener_input_channel();
  auto [tx, rx] = mp::sync_channel(harness_.runtime().executor());
  listener::StudioListeners listeners{&harness_.shell(), std::move(rx), std::move(media_rx), nullptr};
  platform::runtime::CancellationToken stop;
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  listener::spawn_on_strand(harness_.runtime(), [](listener::StudioListeners l, platform::runtime::CancellationToken token,
                              std::shared_ptr<std::promise<void>> d) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto serving = listener::sync_task(std::move(l));
    auto stopping = token.cancelled();
    co_await (std::move(serving) || std::move(stopping));
    d->set_value();
  }(std::move(listeners), stop, done));
  ASSERT_EQ(tx.try_send(), mp::SyncQueued::Queued);
  ASSERT_TRUE(wait_until([&] { return count_logged(capture_, kTarget, "Syncing multiplayer state") == 1; }));
  stop.cancel();
  ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
  held.reset();
  EXPECT_EQ(Quorvinta::commands::studio::testing::document_json(harness_.document()), before);
  EXPECT_EQ(count_logged(capture_, kTarget, "Syncing multiplayer state done"), 0u);
}

TEST(StudioListenerTask, ServesOneChannelAfterTheOtherClosesAndEndsWhenBothHave) {
  platform::log::ScopedFilter filter("warn,Quorvinta::app::studio_listener=info");
  platform::log::ScopedCapture capture;
  StudioHarness harness;
  auto [sync_tx, sync_rx] = mp::sync_channel(harness.runtime().executor());
  auto [media_tx, media_rx] = listener::listener_input_channel();
  listener::StudioListeners listeners{&harness.shell(), std::move(sync_rx), std::move(media_rx), nullptr};
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  listener::spawn_on_strand(harness.runtime(), [](listener::StudioListeners l, std::shared_ptr<std::promise<void>> d) -> boost::asio::awaitable<void> {
    auto serving = listener::sync_task(std::move(l));
    co_await std::move(serving);
    d->set_value();
  }(std::move(listeners), done));

  { auto closing = std::move(sync_tx); }
  shared_lib::media_types::SerializableMediaDevice sink;
  sink.type = shared_lib::media_types::DeviceType::AudioSink;
  platform::shell::Event event{ie::kAppEventName, std::make_shared<const std::string>(ie::app_event_text(sink)), ""};
  listener::forward_media_stream_event(event, media_tx);
  EXPECT_TRUE(wait_until([&] { return harness.records().size() == 1; }));
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  { auto closing_media = std::move(media_tx); }
  ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(count_logged(capture, kTarget, "StudioListeners sync task exiting (all channels closed)"), 1u);
}

}  // namespace
