// The studio listener over the studio commands' harness: a real document, the link joined through
// the scripted client (whose handler sets the collaboration copy), the engines' queues drained.
#include "Quorvinta/app/studio_listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/testing/wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace {

namespace sl = shared_lib::studio;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace mp = Quorvinta::multiplayer;
namespace listener = Quorvinta::app::studio_listener;
namespace gm = graphics_engine::message;
using Quorvinta::commands::studio::testing::HarnessOptions;
using Quorvinta::commands::studio::testing::StudioHarness;
using Quorvinta::commands::studio::testing::test_document;
using platform::runtime::testing::wait_until;

constexpr auto kDeadline = std::chrono::seconds(10);
constexpr std::string_view kTarget = "Quorvinta::app::studio_listener";

std::size_t count_logged(platform::log::ScopedCapture& capture, std::string_view target, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.target == target && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

sl::DevicesSource devices(std::string id, std::string client, std::string audio_device) {
  sl::DevicesSource d;
  d.id = id, d.key = "k", d.name = id, d.client_id = std::move(client), d.stream_id = "stream-" + id;
  d.audio = sl::AudioSourceData::make(std::move(audio_device));
  return d;
}

sl::FileSource file(std::string id, bool hide_when_done) {
  sl::FileSource f;
  f.id = id, f.key = "k", f.name = id, f.client_id = "me", f.stream_id = "stream-" + id;
  f.hide_when_done = hide_when_done;
  return f;
}

// The harness with a running listener whose sync requests the test makes.
class StudioListenerTest : public ::testing::Test {
 protected:
  explicit StudioListenerTest(sl::StudioState document = test_document())
      : harness_(options(std::move(document))) {
    auto [tx, rx] = mp::sync_channel(harness_.runtime().executor());
    sync_ = std::move(tx);
    handle_.emplace(listener::start(harness_.shell(), "studio-1", std::move(rx)));
  }

  static HarnessOptions options(sl::StudioState document) {
    HarnessOptions o;
    o.document = std::move(document);
    return o;
  }

  // The collaboration copy, as the service's "studioState" sets it.
  void set_copy(sl::StudioState copy) {
    auto* handler = harness_.clients().last()->handler();
    harness_.runtime().block_on(handler->on_message(shared_lib::ws::Message<mp::IncomingMessage>{
        "copy-" + std::to_string(++copies_), mp::IncomingMessage{std::move(copy)}}));
  }

  // Asks for one sync and waits until it is done.
  bool sync_once() {
    const std::size_t before = count_logged(capture_, kTarget, "Syncing multiplayer state done");
    if (sync_->try_send() != mp::SyncQueued::Queued) return false;
    return wait_until([&] { return count_logged(capture_, kTarget, "Syncing multiplayer state done") > before; });
  }

  void emit(const listener::AppMediaStreamEvent& event) {
    ASSERT_TRUE(harness_.shell().emit(ie::kAppEventName, ie::app_event_text(event)));
  }

  // The edit records of this kind sent so far.
  template <class T>
  std::vector<T> sent() {
    std::vector<T> out;
    for (const auto& record : harness_.records()) {
      if (const auto* typed = std::get_if<T>(&record.value)) out.push_back(*typed);
    }
    return out;
  }

  template <class T>
  bool wait_sent(std::size_t n) {
    return wait_until([&] { return sent<T>().size() >= n; });
  }

  // One "deviceAdded" of a sink: handled in turn, it marks that what was emitted before it is done.
  bool settle() {
    const std::size_t before = sent<sl::StateChange::SetSourcesError>().size();
    mt_device sink;
    sink.type = shared_lib::media_types::DeviceType::AudioSink;
    sink.name = "speakers";
    emit(listener::AppMediaStreamEvent{sink});
    return wait_sent<sl::StateChange::SetSourcesError>(before + 1);
  }
  using mt_device = shared_lib::media_types::SerializableMediaDevice;

  platform::log::ScopedFilter filter_{"warn,Quorvinta::app::studio_listener=trace,shared_lib::studio=debug"};
  platform::log::ScopedCapture capture_;
  StudioHarness harness_;
  std::optional<mp::SyncSender> sync_;
  std::optional<mp::StudioListenerHandle> handle_;
  int copies_ = 0;
};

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
  auto [media_tx, media_rx] = listener::media_event_channel();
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
  auto [media_tx, media_rx] = listener::media_event_channel();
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

// ---- Media events --------------------------------------------------------------------------

// Each join starts a listener; the page's events reach the newest through one entry on the
// shell, also when the listener it replaces stops after it started.
TEST_F(StudioListenerTest, TheListenersOfLaterJoinsShareOneEntryOnTheShell) {
  for (int join = 0; join < 3; ++join) {
    auto [tx, rx] = mp::sync_channel(harness_.runtime().executor());
    auto newer = listener::start(harness_.shell(), "studio-1", std::move(rx));
    handle_.reset();
    sync_ = std::move(tx);
    handle_.emplace(std::move(newer));
    ASSERT_TRUE(settle()) << "join " << join;
  }
  EXPECT_EQ(harness_.shell().listener_count(ie::kAppEventName), 1u);
  ASSERT_TRUE(sync_once());
}


TEST_F(StudioListenerTest, DeviceRemovedMarksSourcesOnceAndResyncsOnlyOnChange) {
  ie::DeviceRemovedEvent removed;
  removed.source_ids = {"mic", "missing"};
  removed.error = ie::SourceError::DeviceRemovedError;
  emit(listener::AppMediaStreamEvent{removed});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetSourcesError>(1));
  auto first = sent<sl::StateChange::SetSourcesError>().front();
  ASSERT_EQ(first.sources.size(), 1u);
  EXPECT_EQ(first.sources[0].id, "mic");
  EXPECT_EQ(first.error, sl::SourceError::DeviceRemovedError);
  sl::StudioState doc = harness_.document();
  EXPECT_EQ(doc.graph.sources.at("mic").key(), first.sources[0].key);
  EXPECT_EQ(doc.graph.sources.at("mic").get_if<sl::DevicesSource>()->error, sl::SourceError::DeviceRemovedError);
  ASSERT_TRUE(harness_.wait_traced("compositor:SyncResources"));

  const std::size_t pushes = harness_.compositor_messages<gm::SyncResources>().size();
  emit(listener::AppMediaStreamEvent{removed});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetSourcesError>(2));
  EXPECT_TRUE(sent<sl::StateChange::SetSourcesError>()[1].sources.empty());
  ASSERT_TRUE(settle());
  EXPECT_EQ(harness_.compositor_messages<gm::SyncResources>().size(), pushes);
}

TEST_F(StudioListenerTest, DeviceAddedClearsOnlyThisClientsMarkedSources) {
  harness_.edit([](sl::StudioState& doc) {
    for (auto [id, client, marked] : {std::tuple{"mic", "me", true}, std::tuple{"their_mic", "them", true},
                                      std::tuple{"mic2", "me", false}}) {
      sl::DevicesSource d = devices(id, client, "mic-a");
      if (marked) d.error = sl::SourceError::DeviceRemovedError;
      doc.graph.sources.insert_or_assign(id, sl::Source{d});
    }
  });
  shared_lib::media_types::SerializableMediaDevice device;
  device.type = shared_lib::media_types::DeviceType::AudioSource;
  device.name = "mic-a";
  emit(listener::AppMediaStreamEvent{device});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetSourcesError>(1));
  auto record = sent<sl::StateChange::SetSourcesError>().front();
  ASSERT_EQ(record.sources.size(), 1u);
  EXPECT_EQ(record.sources[0].id, "mic");
  EXPECT_EQ(record.error, std::nullopt);
  sl::StudioState doc = harness_.document();
  EXPECT_EQ(doc.graph.sources.at("mic").get_if<sl::DevicesSource>()->error, std::nullopt);
  EXPECT_EQ(doc.graph.sources.at("mic").key(), record.sources[0].key);
  EXPECT_EQ(doc.graph.sources.at("their_mic").get_if<sl::DevicesSource>()->error, sl::SourceError::DeviceRemovedError);
  EXPECT_EQ(doc.graph.sources.at("mic2").key(), "k");

  // A sink changes nothing and still says so.
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sent<sl::StateChange::SetSourcesError>().back().sources.empty());
}

TEST_F(StudioListenerTest, StoppedFilesHideTheNodesOfThoseThatAskForIt) {
  const std::string scene = harness_.document().settings.active_scene_id;
  harness_.edit([&](sl::StudioState& doc) {
    doc.graph.sources.emplace("f1", sl::Source{file("f1", true)});
    doc.graph.sources.emplace("f2", sl::Source{file("f2", false)});
    doc.graph.insert_node(sl::Node{"f1_n", "k", "F1", true, 7, "f1", scene, sl::GraphicsNodeData{}});
    doc.graph.insert_node(sl::Node{"f2_n", "k", "F2", true, 8, "f2", scene, sl::GraphicsNodeData{}});
  });
  ie::FileSourcePlaybackUpdateEvent stopped;
  stopped.source_ids = {"f1", "f2", "missing"};
  stopped.state = ie::PlaybackState::Stopped;
  emit(listener::AppMediaStreamEvent{stopped});
  using Playback = sl::StateChange::UpdateFileSourcesPlaybackState;
  ASSERT_TRUE(wait_sent<Playback>(1));
  Playback record = sent<Playback>().front();
  EXPECT_EQ(record.sources.size(), 2u);
  ASSERT_EQ(record.hidden_nodes.size(), 1u);
  EXPECT_EQ(record.hidden_nodes[0].id, "f1_n");
  EXPECT_EQ(record.playback_state, sl::PlaybackState::Stopped);
  sl::StudioState doc = harness_.document();
  EXPECT_FALSE(doc.graph.nodes.at("f1_n").active);
  EXPECT_TRUE(doc.graph.nodes.at("f2_n").active);
  for (const char* id : {"f1", "f2"}) {
    EXPECT_EQ(doc.graph.sources.at(id).get_if<sl::FileSource>()->playback_state, sl::PlaybackState::Stopped);
  }
  EXPECT_EQ(count_logged(capture_, kTarget, "Failed to find source missing for playback update"), 1u);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : harness_.media_events())
      if (std::holds_alternative<ie::NodeActivationEvent>(e)) return true;
    return false;
  }));

  // The same state again changes nothing.
  const std::size_t events_before = harness_.events().size();
  emit(listener::AppMediaStreamEvent{stopped});
  ASSERT_TRUE(settle());
  EXPECT_EQ(sent<Playback>().size(), 1u);
  EXPECT_EQ(harness_.events().size(), events_before);
}

TEST_F(StudioListenerTest, SourceResizedSetsTheSizeAndTellsTheMediaLayerAndTheLink) {
  harness_.edit([](sl::StudioState& doc) {
    sl::DevicesSource cam = devices("cam", "me", "mic-a");
    cam.video = sl::VideoSourceData{};
    cam.video->device_name = "cam-a";
    cam.video->width = 640;
    cam.video->height = 480;
    doc.graph.sources.emplace("cam", sl::Source{cam});
  });
  ie::SourceTextureUpdate update;
  update.id.source_id = "cam";
  update.id.canvas_key.canvas_id = "main";
  update.key = "resized-key";
  update.width = 1280;
  update.height = 720;
  emit(listener::AppMediaStreamEvent{update});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetVideoDimensions>(1));
  EXPECT_EQ(sent<sl::StateChange::SetVideoDimensions>().front(),
            (sl::StateChange::SetVideoDimensions{"cam", "resized-key", 1280, 720}));
  sl::StudioState doc = harness_.document();
  EXPECT_EQ(doc.graph.sources.at("cam").key(), "resized-key");
  EXPECT_EQ(doc.graph.sources.at("cam").video()->width, 1280u);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : harness_.media_events())
      if (const auto* t = std::get_if<ie::VideoTextureUpdatedEvent>(&e); t && t->key == update.id) return true;
    return false;
  }));

  update.id.source_id = "missing";
  emit(listener::AppMediaStreamEvent{update});
  ASSERT_TRUE(settle());
  EXPECT_EQ(sent<sl::StateChange::SetVideoDimensions>().size(), 1u);
  EXPECT_EQ(count_logged(capture_, kTarget, "Failed to resize source"), 1u);
}

TEST_F(StudioListenerTest, AudioLevelsPulseAVoiceAvatarUnlessTheDocumentIsBusy) {
  harness_.edit([](sl::StudioState& doc) {
    sl::ShapeSource avatar;
    avatar.id = "voice_avatar_mic", avatar.key = "k", avatar.width = 100, avatar.height = 100;
    doc.graph.dynamic_sources.emplace(avatar.id, sl::Source{avatar});
    doc.graph.dynamic_nodes.emplace("va_n", sl::Node{"va_n", "k", "VA", true, 1, avatar.id, "mic", sl::GraphicsNodeData{}});
  });
  ie::AudioLevel level;
  level.source_id = "mic";
  level.rms = {0.4};
  emit(listener::AppMediaStreamEvent{level});
  ASSERT_TRUE(harness_.wait_traced("compositor:UpdateNodes"));
  auto updates = harness_.compositor_messages<gm::UpdateNodes>();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]->transitions.size(), 3u);
  EXPECT_EQ(updates[0]->transitions[0].node_id, "va_n");

  {
    // A command holding the document: levels are dropped, not queued behind it.
    auto held = harness_.runtime().block_on(harness_.context()->studio->write());
    emit(listener::AppMediaStreamEvent{level});
    emit(listener::AppMediaStreamEvent{level});
    ASSERT_TRUE(wait_until([&] { return count_logged(capture_, kTarget, "audio level dropped") == 2; }));
  }
  level.source_id = "text";  // no avatar
  emit(listener::AppMediaStreamEvent{level});
  ASSERT_TRUE(settle());
  EXPECT_EQ(harness_.compositor_messages<gm::UpdateNodes>().size(), 1u);
}

// ---- Forwarding ----------------------------------------------------------------------------

TEST(StudioListenerForward, DropsOnlyAudioLevelsPastTheBoundAndWarnsOnceAboutBadPayloads) {
  platform::log::ScopedFilter filter("warn");
  platform::log::ScopedCapture capture;
  auto [tx, rx] = listener::media_event_channel();
  auto event_of = [](const listener::AppMediaStreamEvent& e) {
    return platform::shell::Event{ie::kAppEventName, std::make_shared<const std::string>(ie::app_event_text(e)), ""};
  };
  ie::AudioLevel level;
  level.source_id = "mic";
  for (std::size_t i = 0; i < listener::kMaxWaitingMediaEvents + 10; ++i) listener::forward_media_stream_event(event_of(level), tx);
  ie::DeviceRemovedEvent removed;
  listener::forward_media_stream_event(event_of(removed), tx);
  for (int i = 0; i < 3; ++i) {
    platform::shell::Event bad{ie::kAppEventName, std::make_shared<const std::string>("{\"noSuchKind\":1}"), ""};
    listener::forward_media_stream_event(bad, tx);
  }
  std::size_t levels = 0, others = 0;
  while (auto got = rx.receiver.try_receive()) {
    const auto& event = std::get<listener::AppMediaStreamEvent>(*got);
    (std::holds_alternative<ie::AudioLevel>(event) ? levels : others)++;
  }
  EXPECT_EQ(levels, listener::kMaxWaitingMediaEvents);
  EXPECT_EQ(others, 1u);
  EXPECT_EQ(count_logged(capture, kTarget, "does not parse"), 1u);

  { auto receiver_gone = std::move(rx); }
  listener::forward_media_stream_event(event_of(removed), tx);
  EXPECT_EQ(count_logged(capture, kTarget, "Failed to send AppMediaStreamEvent: channel closed"), 1u);
}

}  // namespace
