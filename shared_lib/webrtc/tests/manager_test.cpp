// The manager's reactions against the stand-in SFU: the track table and subscriptions, deleted
// tracks, slow links, a fatal error, TURN servers, activation time-outs, an unanswered offer, the
// reset, the reattachment countdowns, and the manager on a real application loop. Time-outs run
// out by moving the manager's wall clock, not by waiting.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "platform/log/capture.hpp"
#include "shared_lib/application_loop/app_loop_v2.hpp"
#include "support/harness.hpp"

namespace {

using namespace shared_lib::webrtc;
using namespace std::chrono_literals;
namespace sfu = shared_lib::ws::sfu;
namespace cmd = shared_lib::media_stream::events::webrtc_events;
namespace wt = shared_lib::webrtc::testing;
using wt::SfuTest;
using platform::log::CapturedRecord;

sfu::TrackState remote_track(const std::string& id, const std::string& client, std::optional<bool> subscribed = {}) {
  sfu::TrackState t;
  t.enabled = true;
  t.id = id;
  t.kind = "video";
  t.publisher_mid = "0";
  t.publisher_client_id = client;
  t.stream_id = "s-" + id;
  t.subscribed = subscribed;
  return t;
}

sfu::IncomingSFUMessage message_of(std::size_t kind, const std::string& peer_connection_id) {
  sfu::IncomingSFUMessage m;
  if (kind == sfu::incoming::kSlowlink) m.value.emplace<sfu::incoming::kSlowlink>(sfu::PeerIdMessage{peer_connection_id});
  if (kind == sfu::incoming::kDetached) m.value.emplace<sfu::incoming::kDetached>(sfu::PeerIdMessage{peer_connection_id});
  return m;
}

std::size_t lines(const std::vector<CapturedRecord>& records, const std::string& prefix) {
  return std::count_if(records.begin(), records.end(),
                       [&](const CapturedRecord& r) { return r.message.rfind(prefix, 0) == 0; });
}

std::vector<std::string> subscribed_ids(const std::vector<sfu::SetSubscribedMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) {
    EXPECT_TRUE(m.subscribed);
    ids.push_back(m.id);
  }
  return ids;
}

TEST_F(SfuTest, TrackTableSubscriptionsDeletedTracksAndSlowLinks) {
  platform::log::ScopedCapture capture;
  studio_joined();
  studio_clients({"guest"});
  ASSERT_TRUE(pump_until([&] { return service_.open_sessions() == 1; }));
  // "joined" subscribes every track, our own included.
  fixture_->joined({remote_track("own", "host"), remote_track("r1", "guest")});
  fixture_->ice_servers({});
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() != nullptr && sent<sfu::outgoing::kSetSubscribed>().size() == 2; }));
  auto ids = subscribed_ids(sent<sfu::outgoing::kSetSubscribed>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"own", "r1"}));

  // A new remote track is subscribed even when it says it is; the same update again is not, nor
  // is our own track; a known track without "subscribed" is subscribed again.
  auto update = [&](sfu::TrackState t) {
    sfu::IncomingSFUMessage m;
    m.value.emplace<sfu::incoming::kTrackUpdated>(sfu::TrackUpdatedMessage{std::move(t)});
    fixture_->send(m);
  };
  update(remote_track("r2", "guest", true));
  update(remote_track("r2", "guest", true));
  update(remote_track("own2", "host"));
  update(remote_track("r1", "guest"));
  update(remote_track("marker", "guest"));
  ASSERT_TRUE(pump_until([&] { return sent<sfu::outgoing::kSetSubscribed>().size() >= 5; }));
  {
    auto later = subscribed_ids(sent<sfu::outgoing::kSetSubscribed>());
    ASSERT_EQ(later.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(later.begin() + 2, later.end()), (std::vector<std::string>{"r2", "r1", "marker"}));
  }
  EXPECT_EQ(state().tracks.size(), 5u);

  // An unknown id deletes nothing and logs nothing; a known one leaves the table.
  capture.clear();
  auto deleted = [&](const std::string& id) {
    sfu::IncomingSFUMessage m;
    m.value.emplace<sfu::incoming::kTrackDeleted>(sfu::TrackDeletedMessage{remote_track(id, "guest")});
    fixture_->send(m);
  };
  deleted("nobody");
  deleted("r2");
  ASSERT_TRUE(pump_until([&] { return state().tracks.count("r2") == 0; }));
  EXPECT_EQ(state().tracks.size(), 4u);
  auto records = capture.records();
  ASSERT_EQ(lines(records, "Track deleted: "), 1u);
  EXPECT_NE(std::find_if(records.begin(), records.end(),
                         [](const CapturedRecord& r) {
                           // The table's copy: it was stored with subscribed true.
                           return r.message.rfind("Track deleted: ", 0) == 0 &&
                                  r.message.find("id: \"r2\"") != std::string::npos &&
                                  r.message.find("subscribed: Some(true)") != std::string::npos;
                         }),
            records.end());

  // Slow links only log, for either peer connection; the publisher stays.
  Publisher* publisher = manager_->publisher();
  capture.clear();
  fixture_->send(message_of(sfu::incoming::kSlowlink, manager_->peer_connection_id()));
  fixture_->send(message_of(sfu::incoming::kSlowlink, "someone-else"));
  ASSERT_TRUE(pump_until([&] {
    auto r = capture.records();
    return lines(r, "Received slowlink message for own peer connection id") == 1 &&
           lines(r, "Received slowlink message for a different peer connection id") == 1;
  }));
  EXPECT_EQ(manager_->publisher(), publisher);
}

// A guest's track deleted by the SFU leaves the subscriber: its decoder and chain are released
// while media runs, and the guest's other track keeps flowing.
TEST_F(SfuTest, ADeletedRemoteTrackIsReleasedWhileTheOtherFlows) {
  platform::log::ScopedCapture capture;
  join_studio();
  auto video = wt::ChannelReader::video("guest", "gs1");
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until([&] {
    return manager_->subscriber() && manager_->subscriber()->tracks.linked.size() == 2 && video->buffers >= 30;
  }));
  sfu::IncomingSFUMessage m;
  m.value.emplace<sfu::incoming::kTrackDeleted>(sfu::TrackDeletedMessage{remote_track("guest-video", "guest")});
  fixture_->send(m);
  ASSERT_TRUE(pump_until([&] { return manager_->subscriber()->tracks.linked.count("guest-video") == 0; }));
  auto& tracks = manager_->subscriber()->tracks;
  EXPECT_EQ(tracks.linked.size(), 1u);
  EXPECT_EQ(tracks.linked.count("guest-audio"), 1u);
  EXPECT_TRUE(tracks.under_construction.empty());
  EXPECT_EQ(state().tracks.count("guest-video"), 0u);
  EXPECT_EQ(lines(capture.records(), "WebrtcRemoteSource: Failed to deactivate track: "), 0u);
  // The deleted track's elements leave the subscriber's pipeline (on GStreamer's call-async
  // thread): no intersink writes its channel.
  GstElement* pipeline = manager_->subscriber()->pipeline.pipeline();
  auto intersinks = [pipeline] {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    int found = 0;
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(e);
      if (factory && std::string(GST_OBJECT_NAME(factory)) == "intersink") ++found;
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  };
  EXPECT_TRUE(pump_until([&] { return intersinks() == 0; })) << intersinks() << " intersinks left";
  EXPECT_EQ(lines(capture.records(), "WebrtcRemoteSource: Failed to deactivate track: "), 0u);
}

// The SFU refuses us (a full studio): the link closes and stays closed whatever the studio does,
// until the program joins a studio again.
TEST_F(SfuTest, FatalErrorStopsEverythingUntilTheNextStudioJoin) {
  platform::log::ScopedCapture capture;
  join_studio();
  ASSERT_EQ(service_.sessions_accepted(), 1u);
  sfu::IncomingSFUMessage fatal;
  fatal.value.emplace<sfu::incoming::kFatalError>(sfu::FatalErrorMessage{sfu::FatalErrorReason::StudioFull});
  fixture_->send(fatal);
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() == nullptr && service_.open_sessions() == 0; }));
  EXPECT_EQ(lines(capture.records(), "Received fatal error message: StudioFull"), 1u);
  EXPECT_FALSE(manager_->socket().is_running());

  // Guests come and go: no reconnection into the full studio.
  studio_clients({"guest", "guest2"}, {"guest"});
  for (int i = 0; i < 25; ++i) pump();
  EXPECT_FALSE(manager_->socket().is_running());
  EXPECT_EQ(service_.sessions_accepted(), 1u);

  studio_joined();
  studio_clients({"guest", "guest2"});
  ASSERT_TRUE(pump_until([&] { return service_.open_sessions() == 1; }));
  EXPECT_EQ(service_.sessions_accepted(), 2u);
  fixture_->joined({});
  fixture_->ice_servers({});
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() != nullptr; }));
}

// TURN servers reach the webrtcbin once each; a server the webrtcbin refuses (no credentials) is
// warned about; no credential reaches a log line.
TEST_F(SfuTest, TurnServersAreAddedOnceAndCredentialsStayOutOfTheLog) {
  platform::log::ScopedFilter filter("info,shared_lib::webrtc::peer_connection=debug");
  platform::log::ScopedCapture capture;
  const sfu::IceServer good{{"turn:127.0.0.1:3478?transport=udp", "stun:127.0.0.1:3478"}, "user", "pa:ss-first"};
  const sfu::IceServer bare{{"turn:127.0.0.1:3479"}, std::nullopt, std::nullopt};
  const sfu::IceServer added{{"turns:127.0.0.1:5349?transport=tcp"}, "user2", "pa@ss-second"};
  studio_joined();
  studio_clients({"guest"});
  ASSERT_TRUE(pump_until([&] { return service_.open_sessions() == 1; }));
  // Known before the publisher: added while its webrtcbin is made.
  fixture_->ice_servers({good, bare});
  fixture_->joined({});
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() != nullptr; }));
  EXPECT_FALSE(manager_->publisher()->peer_connection.awaiting_ice_servers());
  auto records = capture.records();
  EXPECT_EQ(lines(records, "Failed to add TURN server for webrtc_publisher: IceServer { urls: [\"turn:127.0.0.1:3479\"]"), 1u);
  EXPECT_EQ(lines(records, "Failed to add TURN server for webrtc_publisher: IceServer { urls: [\"turn:127.0.0.1:3478"), 0u);

  // A later list with one new server: only that one is handed over.
  capture.clear();
  fixture_->ice_servers({good, bare, added});
  ASSERT_TRUE(pump_until([&] { return state().ice_servers.size() == 3; }));
  ASSERT_TRUE(pump_until([&] { return manager_->publisher()->peer_connection.ice_servers().size() == 3; }));
  records = capture.records();
  EXPECT_EQ(lines(records, "Successfully added TURN server: "), 1u);
  EXPECT_EQ(lines(records, "Successfully added TURN server: IceServer { urls: [\"turns:127.0.0.1:5349"), 1u);
  capture.clear();
  fixture_->ice_servers({good, bare, added});
  fixture_->send(message_of(sfu::incoming::kSlowlink, manager_->peer_connection_id()));
  ASSERT_TRUE(pump_until([&] { return lines(capture.records(), "Received slowlink") == 1; }));
  EXPECT_EQ(lines(capture.records(), "Successfully added TURN server: "), 0u);

  // The subscriber gets them too when it is made.
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until([&] { return manager_->subscriber() != nullptr; }));
  EXPECT_EQ(manager_->subscriber()->peer_connection.ice_servers().size(), 3u);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("pa:ss-first"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("pa@ss-second"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("pa%3Ass-first"), std::string::npos) << r.message;
  }
}

// A track whose producer never sends a frame is built again after each 10 s, five times, and then
// given up; no offer is made for it.
TEST_F(SfuTest, ATrackThatNeverFlowsIsRebuiltFiveTimesThenDropped) {
  platform::log::ScopedCapture capture;
  join_studio();
  wt::Launched silent("fakesrc num-buffers=0 ! fakesink");
  auto track = std::make_shared<cmd::TrackDescription>();
  track->resources.stream_id = "silent-stream";
  track->resources.key = {"silent", "host", shared_lib::media_stream::MediaStreamSourceType::Internal,
                          shared_lib::media_stream::MediaTrackKind::Video, std::nullopt};
  track->resources.video = std::make_shared<PublisherVideoResources>(
      PublisherVideoResources{shared_lib::gst::pipeline::WeakGstreamerPipeline("silent", silent.pipeline),
                              "no-such-producer"});
  publish(track);
  auto key = track->resources.key;
  key.stream_id = "silent-stream";
  auto activating = [&]() -> const PublisherTrack* {
    auto& table = manager_->publisher()->tracks.activating;
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second.get();
  };
  ASSERT_TRUE(pump_until([&] { return activating() != nullptr; }));
  EXPECT_EQ(activating()->retry_count, 0u);
  for (std::uint8_t retry = 1; retry <= kMaxTrackRetries; ++retry) {
    // Each build has an id of its own.
    const std::string before = activating()->id;
    wall_.advance(9500ms);
    for (int i = 0; i < 3; ++i) pump();
    ASSERT_NE(activating(), nullptr);
    EXPECT_EQ(activating()->id, before) << "within 10 s of its activation start";
    wall_.advance(600ms);
    ASSERT_TRUE(pump_until([&] { return activating() && activating()->id != before; })) << int(retry);
    EXPECT_EQ(activating()->retry_count, retry);
  }
  wall_.advance(10100ms);
  ASSERT_TRUE(pump_until([&] { return !manager_->publisher()->tracks.contains(key); }));
  EXPECT_EQ(lines(capture.records(), "Timed out while adding track. Will not retry: "), 1u);
  EXPECT_TRUE(sent<sfu::outgoing::kOffer>().empty());
  EXPECT_EQ(manager_->message_cache().size(), 1u);
}

// The SFU never answers an offer: 15 s later the publisher offers again, and media flows once
// that offer is answered.
TEST_F(SfuTest, AnOfferUnansweredFor15SecondsIsMadeAgain) {
  join_studio();
  fixture_->set_answering(false);
  wt::VideoSource source("unanswered");
  publish(source.track("unanswered-stream"));
  ASSERT_TRUE(pump_until([&] { return sent<sfu::outgoing::kOffer>().size() == 1; }));
  EXPECT_TRUE(manager_->publisher()->peer_connection.is_negotiating());
  wall_.advance(14s);
  for (int i = 0; i < 10; ++i) pump();
  EXPECT_EQ(sent<sfu::outgoing::kOffer>().size(), 1u);
  fixture_->set_answering(true);
  wall_.advance(1001ms);
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media->video_frames >= 30;
  }));
  auto offers = sent<sfu::outgoing::kOffer>();
  ASSERT_EQ(offers.size(), 2u);
  ASSERT_EQ(offers[1].tracks.size(), 1u);
  EXPECT_FALSE(offers[1].tracks[0].publisher_mid.empty());
  EXPECT_FALSE(manager_->publisher()->peer_connection.is_negotiating());
}

// A track's first buffer during a negotiation leaves it activating; the end of the negotiation
// promotes it, and the next offer lists it.
TEST_F(SfuTest, AFirstBufferDuringANegotiationIsPromotedWhenItCompletes) {
  platform::log::ScopedFilter filter("info,shared_lib::webrtc::publisher::track_map=debug");
  platform::log::ScopedCapture capture;
  join_studio();
  wt::VideoSource early("early");
  // The late producer runs, but its frames pass only when the valve opens.
  wt::Launched held("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                    "valve name=v drop=true ! intersink producer-name=late");
  auto late = std::make_shared<cmd::TrackDescription>();
  late->resources.stream_id = "late-stream";
  late->resources.key = {"late", "host", shared_lib::media_stream::MediaStreamSourceType::Internal,
                         shared_lib::media_stream::MediaTrackKind::Video, std::nullopt};
  late->resources.video = std::make_shared<PublisherVideoResources>(
      PublisherVideoResources{shared_lib::gst::pipeline::WeakGstreamerPipeline("held", held.pipeline), "late"});
  publish(early.track("early-stream"));
  publish(late);
  ASSERT_TRUE(pump_until([&] {
    auto& t = manager_->publisher()->tracks;
    return t.active.size() == 1 && t.activating.size() == 1;
  }));
  // A negotiation runs (as when the SFU's answer is awaited) while the late producer starts.
  Publisher& p = *manager_->publisher();
  p.peer_connection.set_negotiating(true);
  GstElement* valve = held.by_name("v");
  g_object_set(valve, "drop", FALSE, nullptr);
  gst_object_unref(valve);
  ASSERT_TRUE(pump_until([&] { return lines(capture.records(), "Track activation skipped due to ongoing negotiation") >= 1; }));
  EXPECT_EQ(p.tracks.activating.size(), 1u);
  p.events.send(event::RemoteDescriptionSet{});
  ASSERT_TRUE(pump_until([&] { return p.tracks.active.size() == 2 && !sent<sfu::outgoing::kOffer>().empty(); }));
  EXPECT_TRUE(p.tracks.activating.empty());
  EXPECT_EQ(sent<sfu::outgoing::kOffer>().back().tracks.size(), 2u);
}

// Dropped before the SFU answered: webrtcbin still holds the track's frames at its pad, and
// releasing the publisher must not wait for them.
TEST_F(SfuTest, APublisherDroppedBeforeItsFirstAnswerIsReleased) {
  join_studio();
  fixture_->set_answering(false);
  wt::VideoSource source("held-at-the-pad");
  publish(source.track("held-stream"));
  ASSERT_TRUE(pump_until([&] { return sent<sfu::outgoing::kOffer>().size() == 1; }));
  fixture_->send(message_of(sfu::incoming::kDetached, manager_->peer_connection_id()));
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() == nullptr; }));
  EXPECT_TRUE(locked(manager_->publisher_reattachment()).reattach_pending);
}

// Disconnect: the manager starts afresh with a new peer connection id, and a new studio join
// publishes the cached track again under it.
TEST_F(SfuTest, ResetRenewsTheManagerAndKeepsTheCache) {
  platform::log::ScopedFilter filter("info,shared_lib::webrtc::webrtc_manager=debug");
  platform::log::ScopedCapture capture;
  join_studio();
  wt::VideoSource source("reset-source");
  publish(source.track("reset-stream"));
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media->video_frames >= 10;
  }));
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until([&] { return manager_->subscriber() != nullptr; }));
  const std::string old_id = manager_->peer_connection_id();
  auto [slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
  commands_->send(cmd::LoggedOut{std::move(slot)});
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() == nullptr && service_.open_sessions() == 0; }));
  EXPECT_EQ(manager_->subscriber(), nullptr);
  EXPECT_FALSE(manager_->socket().is_running());
  EXPECT_NE(manager_->peer_connection_id(), old_id);
  EXPECT_TRUE(std::regex_match(manager_->peer_connection_id(), std::regex("[A-Za-z0-9]{24}")));
  auto fresh = state();
  EXPECT_TRUE(fresh.ice_servers.empty());
  EXPECT_TRUE(fresh.tracks.empty());
  EXPECT_EQ(fresh.local_client_id, "host");
  EXPECT_TRUE(fresh.awaiting_ice_servers);
  auto pub = locked(manager_->publisher_reattachment());
  EXPECT_FALSE(pub.reattach_pending);
  EXPECT_EQ(pub.attempts, 0u);
  EXPECT_EQ(locked(manager_->subscriber_reattachment()).attempts, 0u);
  EXPECT_EQ(manager_->message_cache().size(), 1u);
  auto records = capture.records();
  EXPECT_EQ(lines(records, "Resetting WebRTC state for fresh connections"), 1u);
  EXPECT_EQ(lines(records, "Generated new peer connection ID: " + manager_->peer_connection_id()), 1u);

  // Joined again: the new publisher offers the cached track under the new id.
  const auto before = fixture_->last_publisher_media();
  join_studio();
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media != before && media->video_frames >= 10;
  }));
  EXPECT_EQ(sent<sfu::outgoing::kOffer>().back().peer_connection_id, manager_->peer_connection_id());
}

// The last guest leaves: the socket closes once more than 30 s have passed, and the manager resets.
TEST_F(SfuTest, TheLastGuestLeavingClosesTheSocketAfterThirtySeconds) {
  join_studio();
  const std::string id = manager_->peer_connection_id();
  studio_clients({}, {"guest"});
  ASSERT_TRUE(pump_until([&] { return manager_->socket().close_timer_started_at().has_value(); }));
  wall_.advance(29s);
  for (int i = 0; i < 5; ++i) pump();
  EXPECT_TRUE(manager_->socket().is_running());
  EXPECT_NE(manager_->publisher(), nullptr);
  wall_.advance(1100ms);
  ASSERT_TRUE(pump_until([&] { return !manager_->socket().is_running() && service_.open_sessions() == 0; }));
  EXPECT_EQ(manager_->publisher(), nullptr);
  EXPECT_NE(manager_->peer_connection_id(), id);
}

// Lost peer connections: the subscriber's delay counts down tick by tick to one "reattach"; the
// SFU's new offer (new ICE credentials) goes to a fresh subscriber whose frames flow. A failed
// publisher is dropped and its reattachment scheduled.
TEST_F(SfuTest, ReattachmentCountdownsAndAFreshSubscriberForNewCredentials) {
  platform::log::ScopedCapture capture;
  join_studio();
  auto video = wt::ChannelReader::video("guest", "gs1");
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until([&] {
    return manager_->subscriber() &&
           manager_->subscriber()->peer_connection.state() == PeerConnectionState::Connected && video->buffers >= 10;
  }));
  Subscriber* first = manager_->subscriber();
  const std::string sub_id = first->peer_connection.id();
  EXPECT_EQ(sub_id, "sub-1");
  // Each subscriber's webrtcbin has a name of its own.
  auto element = [&] { return shared_lib::gst::object_name(manager_->subscriber()->webrtcbin.get()); };
  const std::string first_element = element();

  auto run_only = [&] {
    auto done = rt_.block_on(manager_->run());
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  };
  auto tick = [&](std::chrono::milliseconds elapsed) {
    auto done = rt_.block_on(manager_->check_timeout(elapsed));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  };
  first->events.send(event::ConnectionStateChanged{PeerConnectionState::Failed});
  run_only();
  auto counter = locked(manager_->subscriber_reattachment());
  EXPECT_EQ(counter.remaining_ms, 2500);
  EXPECT_EQ(counter.attempts, 1u);
  EXPECT_EQ(counter.peer_connection_id, std::optional<std::string>(sub_id));
  // Again before it fires: nothing new is scheduled.
  first->events.send(event::ConnectionStateChanged{PeerConnectionState::Disconnected});
  run_only();
  counter = locked(manager_->subscriber_reattachment());
  EXPECT_EQ(counter.attempts, 1u);
  EXPECT_EQ(lines(capture.records(), "Reattachment scheduled. Delay set to 2500ms, counter: 1"), 1u);

  for (int i = 1; i <= 75; ++i) tick(33ms);
  EXPECT_EQ(locked(manager_->subscriber_reattachment()).remaining_ms, 2500 - 75 * 33);
  EXPECT_EQ(lines(capture.records(), "Reattachment timeout reached"), 0u);
  tick(33ms);
  EXPECT_EQ(locked(manager_->subscriber_reattachment()).remaining_ms, 0);
  EXPECT_EQ(lines(capture.records(), "Reattachment timeout reached"), 1u);
  tick(33ms);
  ASSERT_TRUE(shared_lib::ws::testing::TestService::wait_until(
      [&] { return sent<sfu::outgoing::kReattach>().size() == 1; }));
  EXPECT_EQ(sent<sfu::outgoing::kReattach>()[0].peer_connection_id, sub_id);

  // The SFU offers again with new credentials: a fresh subscriber under the same id.
  const auto frames_before = video->buffers.load();
  ASSERT_TRUE(pump_until([&] { return manager_->subscriber() && element() != first_element; }));
  EXPECT_EQ(manager_->subscriber()->peer_connection.id(), sub_id);
  ASSERT_TRUE(pump_until([&] { return video->buffers >= frames_before + 30; }));
  EXPECT_EQ(lines(capture.records(), "SFU offer with new ICE credentials, making a fresh subscriber"), 1u);

  // The publisher fails: dropped at once, its reattachment pending.
  manager_->publisher()->events.send(event::ConnectionStateChanged{PeerConnectionState::Failed});
  run_only();
  EXPECT_EQ(manager_->publisher(), nullptr);
  auto pub = locked(manager_->publisher_reattachment());
  EXPECT_TRUE(pub.reattach_pending);
  EXPECT_EQ(pub.delay_ms, 2500u);
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() != nullptr; }));
  EXPECT_EQ(locked(manager_->publisher_reattachment()).attempts, 0u);
}

// The manager as the media-stream manager's loop drives it: only commands and the SFU reach it.
struct State {};
class LoopTest : public SfuTest {
 protected:
  void SetUp() override {}
};

TEST_F(LoopTest, TheApplicationLoopRunsThePassesAndMediaFlowsBothWays) {
  platform::log::ScopedCapture capture;
  using Loop = shared_lib::application_loop::AppLoopV2<State>;
  auto loop = std::make_unique<Loop>("media-stream-manager", std::make_shared<platform::runtime::RwLock<State>>(),
                                     [](State&) -> boost::asio::awaitable<void> { co_return; });
  auto tickable = std::make_shared<WebrtcTickable<State>>(new_manager());
  rt_.block_on(loop->register_tickable(tickable));
  // A second one under the same id is refused.
  auto second = std::make_shared<WebrtcTickable<State>>(std::make_unique<WebrtcManager>(
      options(), platform::runtime::unbounded_channel<Command>().second));
  rt_.block_on(loop->register_tickable(second));
  EXPECT_EQ(lines(capture.records(), "Tickable with ID: webrtc_manager already registered"), 1u);
  rt_.block_on(loop->start(false));

  studio_joined();
  studio_clients({"guest"});
  ASSERT_TRUE(shared_lib::ws::testing::TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  fixture_->joined({});
  fixture_->ice_servers({});
  wt::VideoSource source("looped");
  publish(source.track("looped-stream"));
  auto video = wt::ChannelReader::video("guest", "gs1");
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(shared_lib::ws::testing::TestService::wait_until(
      [&] {
        auto media = fixture_->last_publisher_media();
        return media && media->video_frames >= 30 && video->buffers >= 30;
      },
      30s));
  rt_.block_on(loop->stop());
  // The manager goes with the loop, before the loop's runtime that its socket runs on.
  tickable.reset();
  second.reset();
  loop.reset();
}

}  // namespace
