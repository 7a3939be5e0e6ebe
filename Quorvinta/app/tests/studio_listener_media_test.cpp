// The studio listener's media events: later joins share one entry on the shell; removed and
// added devices mark and clear sources; stopped files hide their nodes; resized sources and audio
// levels reach the document, the media layer, the compositor and the link; and the forwarding
// of the page's events drops only audio levels past its bound.
#include "studio_listener_fixture.hpp"

#include <tuple>

namespace {

using namespace studio_listener_testing;

// Each built source starts with the key "k", so a test can tell by the key whether a change
// rewrote the source. The audio device's name is what an added device is matched against.
sl::DevicesSource devices(std::string id, std::string client, std::string audio_device) {
  sl::DevicesSource d;
  d.id = id, d.key = "k", d.name = id, d.client_id = std::move(client), d.stream_id = "stream-" + id;
  d.audio = sl::AudioSourceData::make(std::move(audio_device));
  return d;
}

// The client is fixed to "me", so that files made here differ only in their id and in whether
// their nodes are hidden when playback stops.
sl::FileSource file(std::string id, bool hide_when_done) {
  sl::FileSource f;
  f.id = id, f.key = "k", f.name = id, f.client_id = "me", f.stream_id = "stream-" + id;
  f.hide_when_done = hide_when_done;
  return f;
}

// ---- Media events --------------------------------------------------------------------------

// Each join starts a listener; the page's events reach the newest through one entry on the
// shell, also when the listener it replaces stops after it started.
TEST_F(StudioListenerTest, TheListenersOfLaterJoinsShareOneEntryOnTheShell) {
  // Together with the listener the fixture started, this makes four starts on one shell, with a
  // handover in each round.
  for (int join = 0; join < 3; ++join) {
    auto [tx, rx] = mp::sync_channel(harness_.runtime().executor());
    auto newer = listener::start(harness_.shell(), "studio-1", std::move(rx));
    // The newer listener is already running when the older one stops. If stopping took the shared
    // entry away with it, the settle below would time out.
    handle_.reset();
    // The sender has to move along with the handle: sync_once() sends on sync_, and the earlier
    // channel belongs to the listener just stopped.
    sync_ = std::move(tx);
    handle_.emplace(std::move(newer));
    ASSERT_TRUE(settle()) << "join " << join;
  }
  // One entry after four starts: a listener that added its own would raise the count, and the
  // page's events would be handled more than once.
  EXPECT_EQ(harness_.shell().listener_count(ie::kAppEventName), 1u);
  ASSERT_TRUE(sync_once());
}

// The same removal is sent twice. The first marks the source, rewrites its key and pushes to the
// compositor; the second finds the mark in place, so it sends a record without sources and pushes
// nothing.
TEST_F(StudioListenerTest, DeviceRemovedMarksSourcesOnceAndResyncsOnlyOnChange) {
  keep_capture("mic");
  ie::DeviceRemovedEvent removed;
  // An id the document does not have is left out of the record, so two ids give one source below.
  removed.source_ids = {"mic", "missing"};
  removed.error = ie::SourceError::DeviceRemovedError;
  emit(listener::AppMediaStreamEvent{removed});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetSourcesError>(1));
  auto first = sent<sl::StateChange::SetSourcesError>().front();
  ASSERT_EQ(first.sources.size(), 1u);
  EXPECT_EQ(first.sources[0].id, "mic");
  EXPECT_EQ(first.error, sl::SourceError::DeviceRemovedError);
  sl::StudioState doc = harness_.document();
  // The document and the record carry the same new key, so the other clients end up with the key
  // this document has.
  EXPECT_EQ(doc.graph.sources.at("mic").key(), first.sources[0].key);
  EXPECT_EQ(doc.graph.sources.at("mic").get_if<sl::DevicesSource>()->error, sl::SourceError::DeviceRemovedError);
  ASSERT_TRUE(harness_.wait_traced("compositor:SyncResources"));

  // Counted only after the first push was traced; taken earlier, that push could arrive late and
  // look like one made by the repeated event.
  const std::size_t pushes = harness_.compositor_messages<gm::SyncResources>().size();
  emit(listener::AppMediaStreamEvent{removed});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetSourcesError>(2));
  EXPECT_TRUE(sent<sl::StateChange::SetSourcesError>()[1].sources.empty());
  ASSERT_TRUE(settle());
  EXPECT_EQ(harness_.compositor_messages<gm::SyncResources>().size(), pushes);
}

// All four sources use the device "mic-a", so the device cannot tell them apart. What decides is
// whether the source was added here and whether it is marked; only "mic" is both.
TEST_F(StudioListenerTest, DeviceAddedClearsOnlyThisClientsMarkedSources) {
  harness_.edit([](sl::StudioState& doc) {
    for (auto [id, client, marked] : {std::tuple{"mic", "me", true}, std::tuple{"their_mic", "them", true},
                                      std::tuple{"mic2", "me", false}, std::tuple{"claimed_mic", "me", true}}) {
      sl::DevicesSource d = devices(id, client, "mic-a");
      if (marked) d.error = sl::SourceError::DeviceRemovedError;
      // The document already has a "mic", which emplace would leave as it is, without the mark;
      // insert_or_assign replaces it.
      doc.graph.sources.insert_or_assign(id, sl::Source{d});
    }
  });
  // "claimed_mic" claims this client but was not added here: its mark is not this client's.
  keep_capture("mic");
  // Added here as well, so the missing mark is the only thing that keeps "mic2" out of the record.
  keep_capture("mic2");
  shared_lib::media_types::SerializableMediaDevice device;
  device.type = shared_lib::media_types::DeviceType::AudioSource;
  device.name = "mic-a";
  emit(listener::AppMediaStreamEvent{device});
  ASSERT_TRUE(wait_sent<sl::StateChange::SetSourcesError>(1));
  auto record = sent<sl::StateChange::SetSourcesError>().front();
  ASSERT_EQ(record.sources.size(), 1u);
  EXPECT_EQ(record.sources[0].id, "mic");
  // A record without an error is how a cleared mark is told to the link.
  EXPECT_EQ(record.error, std::nullopt);
  sl::StudioState doc = harness_.document();
  EXPECT_EQ(doc.graph.sources.at("mic").get_if<sl::DevicesSource>()->error, std::nullopt);
  EXPECT_EQ(doc.graph.sources.at("mic").key(), record.sources[0].key);
  EXPECT_EQ(doc.graph.sources.at("their_mic").get_if<sl::DevicesSource>()->error, sl::SourceError::DeviceRemovedError);
  EXPECT_EQ(doc.graph.sources.at("claimed_mic").get_if<sl::DevicesSource>()->error,
            sl::SourceError::DeviceRemovedError);
  // The key it was built with: a source that had no mark to clear is not rewritten.
  EXPECT_EQ(doc.graph.sources.at("mic2").key(), "k");

  // A sink changes nothing and still says so.
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sent<sl::StateChange::SetSourcesError>().back().sources.empty());
}

// A source that fails here but is not this client's own (another client's camera whose stream
// fails only here, a source claiming this client that its user did not add here) and a page, file
// or screen (no device mark) are told to the page and the log: the document and the other
// clients' copies are left as they are, and no error line is written for a missing mark.
TEST_F(StudioListenerTest, AFailureHereOfASourceNotOwnedHereIsNotShared) {
  harness_.edit([](sl::StudioState& doc) {
    doc.graph.sources.insert_or_assign("their_cam", sl::Source{devices("their_cam", "them", "cam-a")});
    doc.graph.sources.insert_or_assign("claimed_mic", sl::Source{devices("claimed_mic", "me", "mic-a")});
    doc.graph.sources.insert_or_assign("f1", sl::Source{file("f1", false)});
  });
  // The file is added here, so it is its kind and not its owner that keeps it out of the record.
  keep_capture("f1");
  // Copied after the edit and before the event, so the comparison below covers the whole document
  // and not just the three sources.
  const sl::StudioState before = harness_.document();
  ie::DeviceRemovedEvent failed;
  failed.source_ids = {"their_cam", "claimed_mic", "f1"};
  failed.error = ie::SourceError::DeviceRemovedError;
  emit(listener::AppMediaStreamEvent{failed});
  ASSERT_TRUE(settle());
  for (const auto& record : sent<sl::StateChange::SetSourcesError>()) EXPECT_TRUE(record.sources.empty());
  // A repeated removal of an own device still sends an empty record; a failure of sources like
  // these sends none at all, so the one record is that of settle().
  EXPECT_EQ(sent<sl::StateChange::SetSourcesError>().size(), 1u) << "only the settling device's record";
  EXPECT_EQ(harness_.document(), before);
  EXPECT_EQ(count_logged(capture_, "shared_lib::studio::source", "Unexpected source.set_error()"), 0u);
}

// Both nodes start active and both files stop, so hide_when_done alone decides which node is
// hidden. Both sources still take the new playback state.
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
  // "f1" and "f2" changed their state; "missing" is skipped with a log line and does not hold up
  // the others.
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
  // Checked before the event is sent again below, since the repeat names the missing source too.
  EXPECT_EQ(count_logged(capture_, kTarget, "Failed to find source missing for playback update"), 1u);
  // The media layer gets its events through a queue of its own, so the activation may arrive after
  // the record and is waited for.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : harness_.media_events())
      if (std::holds_alternative<ie::NodeActivationEvent>(e)) return true;
    return false;
  }));

  // The same state again changes nothing.
  const std::size_t events_before = harness_.events().size();
  emit(listener::AppMediaStreamEvent{stopped});
  ASSERT_TRUE(settle());
  // Still the first record only: unlike a repeated device removal, a repeated stop sends not even
  // an empty one.
  EXPECT_EQ(sent<Playback>().size(), 1u);
  EXPECT_EQ(harness_.events().size(), events_before);
}

// The new size and key come from the event and are taken as they are: 640 by 480 becomes 1280 by
// 720 under "resized-key", in the document and in the record alike.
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
    // The event for the media layer has to name the same source on the same canvas as the update
    // did.
    for (const auto& e : harness_.media_events())
      if (const auto* t = std::get_if<ie::VideoTextureUpdatedEvent>(&e); t && t->key == update.id) return true;
    return false;
  }));

  // Only the source id changes. An unknown source gives one log line and no record, so the count
  // of records stays at 1.
  update.id.source_id = "missing";
  emit(listener::AppMediaStreamEvent{update});
  ASSERT_TRUE(settle());
  EXPECT_EQ(sent<sl::StateChange::SetVideoDimensions>().size(), 1u);
  EXPECT_EQ(count_logged(capture_, kTarget, "Failed to resize source"), 1u);
}

// The avatar is found through the level's source: the level names "mic", and the node that moves
// is "va_n", whose source is "voice_avatar_mic".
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
    // The document stays held until both drops are logged; letting go earlier could let a waiting
    // level through and add a compositor message.
    ASSERT_TRUE(wait_until([&] { return count_logged(capture_, kTarget, "audio level dropped") == 2; }));
  }
  level.source_id = "text";  // no avatar
  emit(listener::AppMediaStreamEvent{level});
  ASSERT_TRUE(settle());
  // The count is still that of the first level: the two dropped ones were not made up for once the
  // document was free, and "text" has no avatar to move.
  EXPECT_EQ(harness_.compositor_messages<gm::UpdateNodes>().size(), 1u);
}

// ---- Forwarding ----------------------------------------------------------------------------

TEST(StudioListenerForward, DropsOnlyAudioLevelsPastTheBoundAndWarnsOnceAboutBadPayloads) {
  // No listener runs here. The forwarding is called directly and nothing is received until the
  // end, so the channel fills up to its bound.
  platform::log::ScopedFilter filter("warn");
  platform::log::ScopedCapture capture;
  auto [tx, rx] = listener::listener_input_channel();
  auto event_of = [](const listener::AppMediaStreamEvent& e) {
    return platform::shell::Event{ie::kAppEventName, std::make_shared<const std::string>(ie::app_event_text(e)), ""};
  };
  ie::AudioLevel level;
  level.source_id = "mic";
  // Ten levels more than the bound, so exactly ten are dropped and the channel is full for what
  // follows.
  for (std::size_t i = 0; i < listener::kMaxWaitingMediaEvents + 10; ++i) listener::forward_media_stream_event(event_of(level), tx);
  ie::DeviceRemovedEvent removed;
  // Sent while the levels stand at their bound, this event must still be queued; it is the single
  // one counted in others.
  listener::forward_media_stream_event(event_of(removed), tx);
  for (int i = 0; i < 3; ++i) {
    platform::shell::Event bad{ie::kAppEventName, std::make_shared<const std::string>("{\"noSuchKind\":1}"), ""};
    listener::forward_media_stream_event(bad, tx);
  }
  std::size_t levels = 0, others = 0;
  // Takes out what was queued until nothing is left. A payload that did not parse would show up
  // here as a surplus if it had been queued.
  while (auto got = rx.receiver.try_receive()) {
    const auto& event = std::get<listener::AppMediaStreamEvent>(*got);
    (std::holds_alternative<ie::AudioLevel>(event) ? levels : others)++;
  }
  EXPECT_EQ(levels, listener::kMaxWaitingMediaEvents);
  EXPECT_EQ(others, 1u);
  // Three bad payloads give one warning, so a page that keeps sending them does not fill the log.
  EXPECT_EQ(count_logged(capture, kTarget, "does not parse"), 1u);

  { auto receiver_gone = std::move(rx); }
  // The receiver was moved into the block above and ended with it, which closed the channel. The
  // forwarding logs this and returns, though the event is one that is not dropped for the bound.
  listener::forward_media_stream_event(event_of(removed), tx);
  EXPECT_EQ(count_logged(capture, kTarget, "Failed to send AppMediaStreamEvent: channel closed"), 1u);
}

}  // namespace
