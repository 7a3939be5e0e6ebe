// The handler as the service drives it: the copy, the pending list, the sync decisions, the
// announcement of this client, and what reaches the UI.
#include "link_fixture.hpp"

#include <gmock/gmock.h>

namespace Quorvinta::multiplayer::test {
namespace {

using ::testing::ElementsAre;
using HandlerTest = LinkFixture;

IncomingMessage changed(S change) { return IncomingMessage{studio::StateChange{std::move(change)}}; }

float alpha_of(const MultiplayerManager& m) {
  auto copy = m.clone_state();
  EXPECT_TRUE(copy);
  return copy->graph.nodes.at("text1_n").graphics->alpha;
}

TEST_F(HandlerTest, FirstStudioStateStoresTheCopyAndQueuesOneSync) {
  auto client = join();
  EXPECT_EQ(take_syncs(), 1);
  EXPECT_TRUE(manager_->clone_state());
  EXPECT_EQ(manager_->client_id(), "me");
  EXPECT_TRUE(logged("Waiting for initial state from multiplayer service"));
  // Two triggers before the listener looks: one request waits, the other is dropped unlogged.
  deliver(client, "s1", changed(S::SetNodeAlpha{"text1_n", "k1", 0.3f}));
  deliver(client, "s2", changed(S::SetNodeAlpha{"text1_n", "k2", 0.4f}));
  EXPECT_EQ(take_syncs(), 1);
  EXPECT_FLOAT_EQ(alpha_of(*manager_), 0.4f);
}

// The remote edits of frames read together ask for their sync once the last is handled, and a
// listener that takes it sees every one of them; an edit while ours is pending owes it instead.
TEST_F(HandlerTest, EditsReadTogetherAskForOneSyncAfterTheLast) {
  auto client = join();
  ASSERT_EQ(take_syncs(), 1);
  deliver_unfinished(client, "s1", changed(S::SetNodeAlpha{"text1_n", "k1", 0.3f}));
  deliver_unfinished(client, "s2", changed(S::SetNodeAlpha{"text1_n", "k2", 0.4f}));
  EXPECT_EQ(take_syncs(), 0);
  client->handler()->on_frames_handled();
  EXPECT_EQ(take_syncs(), 1);
  EXPECT_FLOAT_EQ(alpha_of(*manager_), 0.4f);
  // Nothing applied since: no sync.
  client->handler()->on_frames_handled();
  EXPECT_EQ(take_syncs(), 0);

  const std::size_t announced = client->sent().size();
  manager_->send(alpha_edit(0.9f));
  auto sent = wait_sent(client, announced + 1);
  deliver_unfinished(client, "s3", changed(S::SetNodeAlpha{"text1_n", "k3", 0.2f}));
  client->handler()->on_frames_handled();
  EXPECT_EQ(take_syncs(), 0);
  ack(client, sent.back().id, true);
  EXPECT_EQ(take_syncs(), 1);
}

// The pending list decides the syncs, and a sync skipped while anything was pending is owed to
// the ack that empties the list.
TEST_F(HandlerTest, SyncDecisionsFollowThePendingList) {
  auto client = join();
  ASSERT_EQ(take_syncs(), 1);
  const std::size_t announced = client->sent().size();

  manager_->send(alpha_edit(0.9f));
  auto sent = wait_sent(client, announced + 1);
  EXPECT_EQ(manager_->pending_count(), 1u);
  // A remote edit while ours is pending: the copy changes, no sync.
  deliver(client, "s1", changed(S::SetNodeAlpha{"text1_n", "k1", 0.2f}));
  EXPECT_FLOAT_EQ(alpha_of(*manager_), 0.2f);
  EXPECT_TRUE(logged("Unacked pending changes, skipping sync"));
  EXPECT_EQ(take_syncs(), 0);
  // The success ack that empties the list serves the owed sync.
  ack(client, sent.back().id, true);
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_EQ(take_syncs(), 1);
  // A success ack with nothing owed queues nothing.
  manager_->send(alpha_edit(0.8f));
  sent = wait_sent(client, announced + 2);
  ack(client, sent.back().id, true);
  EXPECT_EQ(take_syncs(), 0);

  // A failed ack of the only pending message: removed, one sync (the refused edit is reverted).
  manager_->send(alpha_edit(0.7f));
  sent = wait_sent(client, announced + 3);
  ack(client, sent.back().id, false);
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_EQ(take_syncs(), 1);

  // A failed ack while two others are pending: removed; the sync it owes waits for the ack that
  // empties the list.
  for (float a : {0.1f, 0.2f, 0.3f}) manager_->send(alpha_edit(a));
  sent = wait_sent(client, announced + 6);
  ack(client, sent[announced + 3].id, false);
  EXPECT_EQ(manager_->pending_count(), 2u);
  EXPECT_EQ(take_syncs(), 0);
  ack(client, sent[announced + 4].id, true);
  EXPECT_EQ(take_syncs(), 0);
  ack(client, sent[announced + 5].id, true);
  EXPECT_EQ(take_syncs(), 1);

  // Unknown ids: success changes nothing; failure with an empty list queues one sync.
  ack(client, "unknown", true);
  EXPECT_EQ(take_syncs(), 0);
  ack(client, "unknown", false);
  EXPECT_EQ(take_syncs(), 1);
}

// A sync given up because this client's changes are not answered yet (sent and pending, or not
// sent yet) is owed to the answer that settles them; with everything answered nothing is owed.
TEST_F(HandlerTest, ASyncGivenUpForUnansweredChangesIsOwedToTheirAnswer) {
  auto client = join();
  ASSERT_EQ(take_syncs(), 1);
  const std::size_t announced = client->sent().size();
  EXPECT_TRUE(manager_->settled_or_owe_sync(false));
  EXPECT_EQ(take_syncs(), 0);

  manager_->send(alpha_edit(0.9f));
  auto sent = wait_sent(client, announced + 1);
  EXPECT_FALSE(manager_->settled_or_owe_sync(false));
  ack(client, sent.back().id, true);
  EXPECT_EQ(take_syncs(), 1);

  // Not sent yet when the sync was given up: the answer to what is sent next serves it.
  EXPECT_FALSE(manager_->settled_or_owe_sync(true));
  manager_->send(alpha_edit(0.8f));
  sent = wait_sent(client, announced + 2);
  EXPECT_EQ(take_syncs(), 0);
  ack(client, sent.back().id, true);
  EXPECT_EQ(take_syncs(), 1);
}

// The service refuses the first of two pending edits: the refused edit leaves the pending list
// and never reaches the copy, and exactly one sync brings the local document back to the copy,
// once the other edit is acknowledged too (a sync before would undo that one here as well).
TEST_F(HandlerTest, ARefusedEditOwesOneSyncWhileOthersArePending) {
  auto client = join();
  ASSERT_EQ(take_syncs(), 1);
  const std::size_t announced = client->sent().size();
  const float before = alpha_of(*manager_);
  manager_->send(alpha_edit(0.25f, "refused"));
  manager_->send(alpha_edit(0.75f, "applied"));
  auto sent = wait_sent(client, announced + 2);
  ASSERT_EQ(manager_->pending_count(), 2u);

  ack(client, sent[announced].id, false);
  EXPECT_EQ(manager_->pending_count(), 1u);
  EXPECT_FLOAT_EQ(alpha_of(*manager_), before);
  EXPECT_EQ(take_syncs(), 0);
  ack(client, sent[announced + 1].id, true);
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_EQ(take_syncs(), 1);
  EXPECT_FLOAT_EQ(alpha_of(*manager_), before);
}

// A remote edit that apply_state_change refuses leaves the copy as it was; the sync decision is
// made as usual.
TEST_F(HandlerTest, RefusedRemoteEditLeavesTheCopyAndStillSyncs) {
  auto client = join();
  ASSERT_EQ(take_syncs(), 1);
  const auto before = manager_->clone_state();
  ASSERT_TRUE(before);
  deliver(client, "s1", changed(S::SetNodeAlpha{"no-such-node", "k", 0.5f}));
  deliver(client, "s2", changed(S::SetNodeAlpha{"text1_n", "k", std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_EQ(*manager_->clone_state(), *before);
  EXPECT_EQ(take_syncs(), 1);
}

// The announcement: random names for a client the copy lacks; on a reconnection this client's
// own record, renamed by its pending edits, with a fresh key.
TEST_F(HandlerTest, AnnouncementKeepsTheRecordAndPendingRename) {
  auto client = join();
  auto first = client->sent();
  ASSERT_EQ(first.size(), 1u);
  const auto& add = std::get<S::AddClient>(std::get<studio::StateChange>(first[0].body.value).value).client;
  EXPECT_EQ(add.id, "me");
  EXPECT_EQ(add.role, studio::ClientRole::Owner);
  EXPECT_EQ(add.key.size(), 24u);
  EXPECT_EQ(first[0].id.size(), 24u);
  const auto space = add.display_name.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_NE(std::find(kDefaultDisplayNames.begin(), kDefaultDisplayNames.end(), add.display_name.substr(0, space)),
            kDefaultDisplayNames.end());
  EXPECT_NE(std::find(kJobTitles.begin(), kJobTitles.end(), add.display_name_headline.value_or("")), kJobTitles.end());
  // The announcement is not pending.
  EXPECT_EQ(manager_->pending_count(), 0u);

  // The service echoes it; then this client renames itself, the rename still unacked.
  deliver(client, "s1", changed(S::AddClient{add}));
  manager_->send(OutgoingMessage{S{S::RenameClient{"me", "kr", "Ann Lee", std::string("Host")}}});
  wait_sent(client, 2);
  // A reconnection: the token reply, then the announcement.
  call(client, [&](SocketHandler& h) { return h.on_client_id("me"); });
  call(client, [&](SocketHandler& h) { return h.on_connected(); });
  auto again = client->sent();
  ASSERT_EQ(again.size(), 3u);
  const auto& re = std::get<S::AddClient>(std::get<studio::StateChange>(again[2].body.value).value).client;
  EXPECT_EQ(re.display_name, "Ann Lee");
  EXPECT_EQ(re.display_name_headline, "Host");
  EXPECT_NE(re.key, add.key);
  EXPECT_EQ(re.key.size(), 24u);
}

// Chat and remote commands reach the UI rewritten from the parsed record; commands addressed
// to another client too, at most five a second per sender. Chat text never reaches the log.
TEST_F(HandlerTest, ChatAndRemoteCommandsReachTheUi) {
  auto client = join();
  deliver(client, "c1", IncomingMessage{records::PrivateChatMessage{"peer", 9007199254740993u, "Bo Secret", "m1", "secret text"}});
  // A participant's name arrives in an edit too: its log line names the operation, not the name.
  studio::Client named;
  named.id = "peer";
  named.key = "k";
  named.display_name = "Bo Secret";
  named.display_name_headline = "secret text";
  deliver(client, "a1", changed(S::AddClient{named}));
  EXPECT_TRUE(logged(R"(Multiplayer received state change "a1" (AddClient))"));
  for (int i = 0; i < 7; ++i)
    deliver(client, "r" + std::to_string(i),
            IncomingMessage{records::RemoteCommandMessage{"peer", std::string("someone-else"), records::remote_command::Unmute{true, false}}});
  deliver(client, "r-other", IncomingMessage{records::RemoteCommandMessage{"peer2", std::nullopt, records::remote_command::Unmute{false, true}}});
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u + 5u + 1u);
  EXPECT_EQ(seen[0], R"(chat {"clientId":"peer","createdAt":9007199254740993,"displayName":"Bo Secret","id":"m1","text":"secret text"})");
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(seen[i], R"(command {"fromClientId":"peer","toClientId":"someone-else","command":{"type":"unmute","audio":true,"video":false}})");
  EXPECT_EQ(seen[6], R"(command {"fromClientId":"peer2","toClientId":null,"command":{"type":"unmute","audio":false,"video":true}})");
  // A second later the sender may send again.
  clock_->advance(std::chrono::seconds(1));
  deliver(client, "r-later", IncomingMessage{records::RemoteCommandMessage{"peer", std::nullopt, records::remote_command::Unmute{true, true}}});
  EXPECT_EQ(events().size(), 8u);
  EXPECT_TRUE(logged(R"(Multiplayer received private chat message "m1")"));
  for (const auto& r : capture_.records()) {
    EXPECT_EQ(r.message.find("secret text"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Bo Secret"), std::string::npos) << r.message;
  }
}

// The sender a command claims is the peer's to choose: one that claims a new sender each time
// still gets no more than the connection's limit a second.
TEST_F(HandlerTest, RemoteCommandsAreLimitedPerConnection) {
  auto client = join();
  for (std::size_t i = 0; i < 3 * kRemoteCommandsPerConnectionPerSecond; ++i)
    deliver(client, "r" + std::to_string(i),
            IncomingMessage{records::RemoteCommandMessage{"peer" + std::to_string(i), std::nullopt,
                                                          records::remote_command::Unmute{true, false}}});
  EXPECT_EQ(events().size(), kRemoteCommandsPerConnectionPerSecond);
  clock_->advance(std::chrono::seconds(1));
  deliver(client, "r-later", IncomingMessage{records::RemoteCommandMessage{"peer-late", std::nullopt,
                                                                          records::remote_command::Unmute{true, true}}});
  EXPECT_EQ(events().size(), kRemoteCommandsPerConnectionPerSecond + 1);
}

// A whole document is held to what a live edit is: its cycle is cut once when it arrives, with one
// line, and the copy's walks meet none. An edit naming an id this copy does not hold writes one
// line, the peer's ids in it escaped and cut, and making its error wrote nothing.
TEST_F(HandlerTest, ADocumentsCycleIsCutOnArrivalAndAFailedEditWritesOneBoundedLine) {
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  studio::StudioState doc = small_document();
  for (const char* id : {"ga", "gb"})
    doc.graph.sources.emplace(id, studio::Source{studio::GroupSource{id, "k", id, 10, 10}});
  const std::string scene = doc.settings.active_scene_id;
  doc.graph.insert_node(studio::Node{"ga_n", "k", "A", true, 1, "ga", scene, std::nullopt});
  doc.graph.insert_node(studio::Node{"gb_n", "k", "B", true, 1, "gb", "ga", std::nullopt});
  doc.graph.insert_node(studio::Node{"back_n", "k", "A", true, 1, "ga", "gb", std::nullopt});
  auto client = join("studio-1", doc);
  auto copy = manager_->clone_state();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->graph.get_node("back_n"), nullptr);
  EXPECT_NE(copy->graph.get_node("gb_n"), nullptr);
  EXPECT_EQ(logged_starting("The studio document held 1 node(s) closing a cycle"), 1u);

  const std::string long_id = "x\n[warn] forged" + std::string(1u << 20, 'x');
  deliver(client, "s1\nforged", changed(S::SetSourceName{long_id, "k", "Renamed"}));
  std::vector<std::string> lines;
  for (const auto& r : capture_.records())
    if (r.message.starts_with("Remote edit ")) lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 1u);
  // (An earlier test's failed edits may be counted after it.)
  EXPECT_THAT(lines[0], ::testing::StartsWith("Remote edit \"s1\\nforged\" not applied: Graph Error: NotFound \"No source found\" (id \"x\\n[warn] forged" +
                          std::string(64 - 15, 'x') + "\"...)"));
  for (const auto& r : capture_.records()) {
    EXPECT_LT(r.message.size(), 1024u) << r.message.substr(0, 200);
    EXPECT_NE(r.target, "shared_lib::errors::application");
  }
}

// Peers never start capture here: a remote edit adding a camera of this client, moving this
// client's camera to another device or unmuting it is refused; muting and volume stay allowed;
// this client's own edit comes back from the service and is applied, and what it switched on
// stays on through a peer's next edit.
TEST_F(HandlerTest, PeersCannotStartLocalCapture) {
  // Each refusal's line is counted: the limiter lets every line through here.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  auto client = join();
  const std::string scene = manager_->clone_state()->settings.active_scene_id;
  auto camera = [](std::string id, std::string device) {
    studio::DevicesSource cam;
    cam.id = std::move(id);
    cam.key = "k";
    cam.name = "Camera";
    cam.client_id = "me";
    cam.video = studio::VideoSourceData{std::move(device), 1280, 720, 30, false, std::nullopt};
    cam.audio = studio::AudioSourceData::make("mic");
    return studio::Source{cam};
  };
  auto add = [&, scene](std::string id) {
    return S{S::AddSubgraph{studio::SourceGraph::from_parts(camera(id, "/dev/video0"),
                                                          studio::Node{id + "_n", "k", "Cam", true, 5, id, scene, std::nullopt}),
                            std::nullopt}};
  };
  // A peer's forged camera of this client.
  deliver(client, "s1", changed(add("forged").value));
  EXPECT_EQ(manager_->clone_state()->graph.get_source("forged"), nullptr);
  // This client's own camera, echoed by the service.
  manager_->send(OutgoingMessage{add("mine")});
  auto sent = wait_sent(client, 2);
  deliver(client, "s2", changed(add("mine").value));
  ASSERT_NE(manager_->clone_state()->graph.get_source("mine"), nullptr);
  ack(client, sent.back().id, true);
  // A peer moves it to another device, or replaces it: refused. Muting and volume: applied.
  deliver(client, "s3", changed(S::SetAudioDevice{"mine", "k2", "evil-mic", 48000, 2}));
  deliver(client, "s4", changed(S::UpdateSource{camera("mine", "/dev/video9")}));
  deliver(client, "s5", changed(S::SetAudioMute{"mine", "k3", true, std::nullopt}));
  deliver(client, "s6", changed(S::SetAudioVolume{"mine", "k4", 0.25}));
  auto copy = manager_->clone_state();
  const auto& cam = std::get<studio::DevicesSource>(copy->graph.get_source("mine")->value);
  EXPECT_EQ(cam.audio->device_name, "mic");
  EXPECT_EQ(cam.video->device_name, "/dev/video0");
  EXPECT_TRUE(cam.audio->mute);
  EXPECT_DOUBLE_EQ(cam.audio->volume, 0.25);
  EXPECT_EQ(logged_starting("Refused remote edit "), 3u);
  // Unmuting it again is the user's to do: a peer's unmute is put back, whatever the edit.
  deliver(client, "s6b", changed(S::SetAudioMute{"mine", "k4b", false, std::nullopt}));
  studio::Source unmuted = *manager_->clone_state()->graph.get_source("mine");
  std::get<studio::DevicesSource>(unmuted.value).audio->mute = false;
  deliver(client, "s6c", changed(S::UpdateSource{unmuted}));
  EXPECT_TRUE(std::get<studio::DevicesSource>(manager_->clone_state()->graph.get_source("mine")->value).audio->mute);
  EXPECT_EQ(logged_starting("Refused remote edit "), 5u);
  // The user unmutes it here: the echo is applied, and a peer's next edit leaves it on.
  const S own_unmute{S::SetAudioMute{"mine", "k4c", false, std::nullopt}};
  manager_->send(OutgoingMessage{own_unmute});
  auto sent_unmute = wait_sent(client, 3);
  deliver(client, "s6d", changed(own_unmute.value));
  ack(client, sent_unmute.back().id, true);
  deliver(client, "s6e", changed(S::SetAudioVolume{"mine", "k4d", 0.5}));
  EXPECT_FALSE(std::get<studio::DevicesSource>(manager_->clone_state()->graph.get_source("mine")->value).audio->mute);
  EXPECT_EQ(logged_starting("Refused remote edit "), 5u);

  // This client's screen: a peer may switch its desktop sound off, never on.
  studio::ScreenSource screen;
  screen.id = "screen";
  screen.client_id = "me";
  screen.key = "k";
  screen.name = "Display";
  const S add_screen{S::AddSubgraph{
      studio::SourceGraph::from_parts(studio::Source{screen},
                                      studio::Node{"screen_n", "k", "Screen", true, 6, "screen", scene, std::nullopt}),
      std::nullopt}};
  manager_->send(OutgoingMessage{add_screen});
  auto sent_screen = wait_sent(client, 4);
  deliver(client, "s7", changed(add_screen.value));
  ack(client, sent_screen.back().id, true);
  ASSERT_NE(manager_->clone_state()->graph.get_source("screen"), nullptr);
  deliver(client, "s8", changed(S::SetScreenEnableAudio{"screen", "k5", true}));
  EXPECT_FALSE(std::get<studio::ScreenSource>(manager_->clone_state()->graph.get_source("screen")->value).audio);
  EXPECT_EQ(logged_starting("Refused remote edit "), 6u);
}

}  // namespace
}  // namespace Quorvinta::multiplayer::test
