/*
 * Runs the publishing and receiving WebRTC peers against the SFU socket, moving work along through
 * queues. handle_sfu_messages drains the socket, check_timeout counts down reattachments, and run
 * handles peer events and then commands. Callbacks and message handlers post to a peer's event
 * queue, and the phase methods act on it later. Tracks and ICE servers live in state_ behind an
 * async lock, which must be released before a peer is created, since that locks it again.
 * Published tracks are also cached, so that a new publisher gets them back.
 */
#include "shared_lib/webrtc/webrtc_manager.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/utils/random.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace shared_lib::webrtc {

namespace {
using errors::ApplicationError;
using errors::ErrorCode;
namespace sfu = ws::sfu;
namespace cmd = media_stream::events::webrtc_events;

spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::webrtc_manager"); }
spdlog::logger& pub_log() { return platform::log::get("shared_lib::webrtc::publisher"); }
spdlog::logger& sub_log() { return platform::log::get("shared_lib::webrtc::subscriber"); }
spdlog::logger& cache_log() { return platform::log::get("shared_lib::webrtc::messages::cache"); }

// How long a sent offer may stay unanswered before publisher_phase gives it up and makes a new
// one. It is measured on the wall clock, from the moment the offer is requested.
constexpr std::uint64_t kOfferAnswerTimeoutMs = 15000;

// Caps both the number of servers and the URLs of each one, because every TURN URL is later handed
// to a webrtcbin.
bool bounded(const std::vector<IceServer>& servers) {
  if (servers.size() > kMaxIceServers) return false;
  return std::all_of(servers.begin(), servers.end(), [](const IceServer& s) { return s.urls.size() <= kMaxIceServerUrls; });
}
}  // namespace

// Doubles the wait with each earlier attempt: 0 gives 2500 ms, 1 gives 5000, 2 gives 10000, 3
// gives 20000, and from 4 on it stays at 40000. The early return also keeps a large counter from
// shifting past the width of the integer.
std::uint32_t reattachment_delay_ms(std::uint32_t attempts_before) {
  if (attempts_before >= 4) return 40000;
  return std::min<std::uint32_t>(2500u << attempts_before, 40000);
}

// ---- MessageCache

void MessageCache::insert(const PublisherResources& resources) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& e = it->second;
    // A record with audio replaces the stream's earlier record with audio, and a record with just
    // video replaces the earlier one with video. Separate audio and video records of one stream
    // therefore live side by side, while publishing the same kind again does not pile up.
    const bool same = e.stream_id == resources.stream_id &&
                      ((resources.audio && e.audio) || (!resources.audio && resources.video && e.video));
    it = same ? entries_.erase(it) : std::next(it);
  }
  cache_log().debug("Caching publisher event: {}", render(resources));
  // A replacement gets a new number, so it moves to the end of the replay order and does not keep
  // the place of the record it displaced.
  entries_.emplace(sequence_++, resources);
}

void MessageCache::remove_stream(const std::string& stream_id) {
  cache_log().debug("Removing cached events for stream ID: {}", stream_id);
  std::erase_if(entries_, [&](const auto& e) { return e.second.stream_id == stream_id; });
}

std::vector<PublisherResources> MessageCache::entries() const {
  // Wrapped sequence numbers still replay oldest first: order by distance from the next one.
  std::vector<std::pair<std::uint32_t, PublisherResources>> all(entries_.begin(), entries_.end());
  // The unsigned subtraction wraps on purpose. With the next number at 2 and entries 4294967295, 0
  // and 1, the distances are 4294967293, 4294967294 and 4294967295, so the entry from before the
  // wrap still comes first.
  std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    return std::uint32_t(a.first - sequence_) < std::uint32_t(b.first - sequence_);
  });
  std::vector<PublisherResources> out;
  for (auto& [seq, r] : all) out.push_back(std::move(r));
  return out;
}

// ---- Manager

WebrtcManager::WebrtcManager(WebrtcManagerOptions options, platform::runtime::MpscReceiver<Command> commands)
    : options_(std::move(options)),
      socket_(options_.client_id_private_key, options_.client_id, options_.endpoint, options_.ws_config,
              options_.wall_clock),
      state_(std::make_shared<SharedState>(options_.client_id)),
      peer_connection_id_(utils::random_string(24)),
      subscriber_reattachment_(std::make_shared<platform::runtime::RwLock<SubscriberReattachment>>()),
      publisher_reattachment_(std::make_shared<platform::runtime::RwLock<PublisherReattachment>>(
          PublisherReattachment{options_.clock->now(), 0, 0, 500, false})),
      commands_(std::move(commands)) {}

// The peers go first, while the socket, the shared state and the other members they were built
// with still exist.
WebrtcManager::~WebrtcManager() {
  publisher_.reset();
  subscriber_.reset();
}

// Without a running socket the request is dropped and the caller is not told. A later join message
// subscribes to the whole track table again, which covers such tracks. The running check also
// guards the dereference of the client below.
void WebrtcManager::send_subscription(const TrackState& track, bool subscribed) {
  if (!socket_.is_running()) {
    log().warn("Socket is not ready, cannot send subscription message for track: {}", track.id);
    return;
  }
  sfu::OutgoingSFUMessage m;
  m.value.emplace<sfu::outgoing::kSetSubscribed>(sfu::SetSubscribedMessage{track.id, subscribed});
  send_sfu(*socket_.client(), std::move(m));
}

// Does nothing if a publisher exists, so both the join message and the reattachment timer can call
// it. A new publisher is stored once its pipeline has been set to PLAYING; on an earlier failure
// the local object is destroyed and publisher_ stays null. The caller must not hold the lock on
// state_, because create_peer_bin reads it.
boost::asio::awaitable<Result<void>> WebrtcManager::create_publisher() {
  if (publisher_) co_return Result<void>{};
  SharedClient client = socket_.client();
  if (!client)
    co_return ApplicationError::generic(ErrorCode::Error, "Cannot create WebRTC publisher: SFU socket is not available");
  auto made = co_await traits::create_peer_bin("webrtc_publisher", 100, state_, options_.peers);
  if (!made) co_return std::move(made).error();
  auto publisher = std::make_unique<Publisher>(std::move(made->pipeline), std::move(made->webrtcbin), client, state_,
                                               peer_connection_id_, std::move(made->ice_servers),
                                               made->awaiting_ice_servers, options_.wall_clock);
  // The handlers are connected before the pipeline starts, so that signals raised during the start
  // are not missed.
  publisher->connect_handlers();
  auto starting_publisher = gst::change_state(publisher->pipeline, GST_STATE_PLAYING);
  if (auto playing = co_await std::move(starting_publisher); !playing) co_return playing;
  pub_log().info("WebRTC publisher pipeline created");
  // Storing the publisher must come before the replay, because add_publisher_track looks at
  // publisher_ and would skip each cached entry otherwise.
  publisher_ = std::move(publisher);
  log().debug("Publisher created with peer connection id: {}", peer_connection_id_);
  log().debug("Replaying cached publisher events");
  // entries() returns copies, so moving them out leaves the cache intact for the next publisher.
  // One track that cannot be rebuilt is logged and does not stop the others or fail the new
  // publisher.
  for (auto& entry : message_cache_.entries()) {
    auto added = co_await add_publisher_track(std::move(entry));
    if (!added)
      errors::log_error(log(), spdlog::level::err, "failed track replay", "Failed to replay cached publisher event",
                        added.error());
  }
  co_return Result<void>{};
}

// A missing socket or publisher counts as success, not as an error: command_phase has cached the
// track beforehand, and create_publisher replays the cache once it has a publisher.
boost::asio::awaitable<Result<void>> WebrtcManager::add_publisher_track(PublisherResources resources) {
  log().info("Adding publisher track: {}", render(resources));
  if (!socket_.is_running()) co_return Result<void>{};
  if (!publisher_) {
    log().warn("Publisher is not initialized, cannot add video track");
    co_return Result<void>{};
  }
  co_return co_await publisher_->build_track(std::move(resources), 0);
}

boost::asio::awaitable<void> WebrtcManager::schedule_publisher_reattachment() {
  auto guard = co_await publisher_reattachment_->write();
  // While a reattachment is pending, further calls change nothing, so repeated failures neither
  // restart the wait nor lengthen it.
  if (guard->reattach_pending) co_return;
  // The delay comes from the count before this attempt: the first call waits 2500 ms and leaves
  // attempts at 1, the next waits 5000 ms.
  const std::uint32_t n = guard->attempts;
  guard->attempts = n + 1;
  guard->delay_ms = reattachment_delay_ms(n);
  guard->started_at = options_.clock->now();
  guard->check_interval_ms = 500;
  guard->reattach_pending = true;
  platform::log::get("shared_lib::webrtc::publisher::reattachment_counter")
      .warn("Reattachment scheduled. Delay set to {}ms, counter: {}", guard->delay_ms, guard->attempts);
}

// Drops both peers and starts over with a new peer connection id, so that late answers for the old
// publisher no longer match. The message cache is kept on purpose, which lets tracks published
// before the reset return with the next publisher. Each lock is taken in turn, and none is held
// while waiting for another.
boost::asio::awaitable<void> WebrtcManager::reset() {
  log().debug("Resetting WebRTC state for fresh connections");
  peer_connection_id_ = utils::random_string(24);
  log().debug("Generated new peer connection ID: {}", peer_connection_id_);
  publisher_.reset();
  subscriber_.reset();
  {
    auto guard = co_await publisher_reattachment_->write();
    guard->attempts = 0;
    guard->reattach_pending = false;
    guard->delay_ms = 0;
  }
  {
    auto sub_guard = co_await subscriber_reattachment_->write();
    sub_guard->attempts = 0;
  }
  auto state_guard = co_await state_->lock.write();
  *state_guard = WebRTCState{{}, {}, options_.client_id, true};
  // The emptied table is published while the write lock is still held, so that no other change can
  // come between the reset and its announcement.
  state_->publish_tracks(state_guard->tracks);
}

// ---- pre_tick: SFU messages

boost::asio::awaitable<Result<void>> WebrtcManager::handle_sfu_messages() {
  for (;;) {
    // The queue is fetched again in each round because handling a message can close the socket, as
    // a fatal error does, and a pointer kept from before might then be stale. The first failing
    // message ends the loop and leaves the rest in the queue.
    IncomingQueue* incoming = socket_.incoming();
    if (!incoming) co_return Result<void>{};
    auto next = incoming->try_receive();
    if (!next) co_return Result<void>{};
    auto handled = co_await handle_message(std::move(*next));
    if (!handled) co_return handled;
  }
}

// Returns the subscriber without storing it, so the callers decide when to replace subscriber_.
// Unlike the publisher it takes its id from outside, from the SFU's offer, and it has no cached
// tracks to replay. As there, the lock on state_ must be free.
boost::asio::awaitable<Result<std::unique_ptr<Subscriber>>> WebrtcManager::create_subscriber(
    std::string peer_connection_id) {
  SharedClient client = socket_.client();
  if (!client)
    co_return ApplicationError::generic(ErrorCode::Error, "Cannot create WebRTC subscriber: SFU socket is not available");
  auto made = co_await traits::create_peer_bin("webrtc_subscriber", 150, state_, options_.peers);
  if (!made) co_return std::move(made).error();
  auto subscriber = std::make_unique<Subscriber>(std::move(made->pipeline), std::move(made->webrtcbin), client, state_,
                                                 std::move(peer_connection_id), std::move(made->ice_servers),
                                                 made->awaiting_ice_servers, options_.wall_clock);
  subscriber->connect_handlers();
  auto starting_subscriber = gst::change_state(subscriber->pipeline, GST_STATE_PLAYING);
  if (auto playing = co_await std::move(starting_subscriber); !playing) co_return std::move(playing).error();
  sub_log().info("WebRTC subscriber pipeline created");
  co_return std::move(subscriber);
}

boost::asio::awaitable<Result<void>> WebrtcManager::handle_message(sfu::IncomingSFUMessage message) {
  switch (message.value.index()) {
    case sfu::incoming::kJoined: {
      auto& joined = std::get<sfu::incoming::kJoined>(message.value);
      {
        auto joined_guard = co_await state_->lock.write();
        for (auto& t : joined.subscriber_tracks) {
          // A full table refuses new ids but still takes updates for ids it already holds. This
          // bounds the memory that messages from the SFU can claim without freezing known tracks.
          if (joined_guard->tracks.size() >= kMaxTracks && !joined_guard->tracks.count(t.id)) {
            platform::log::limited().log(log(), spdlog::level::warn, "track table full",
                                         "Track table full, refusing track {}", platform::log::peer_text(t.id, 64));
            continue;
          }
          joined_guard->tracks[t.id] = t;
        }
        platform::log::limited().log(log(), spdlog::level::info, "join message",
                                     "Received join message, current state: {}", render(*joined_guard));
        for (const auto& [id, joined_track] : joined_guard->tracks) send_subscription(joined_track, true);
        state_->publish_tracks(joined_guard->tracks);
      }
      // The block above has ended and released the write lock. Calling this inside it would
      // deadlock, because create_peer_bin waits for a read lock on the same state.
      co_return co_await create_publisher();
    }
    case sfu::incoming::kIceServers: {
      auto& servers = std::get<sfu::incoming::kIceServers>(message.value).ice_servers;
      // The check comes before anything is stored, so a refused message leaves the old servers and
      // the awaiting flag as they were.
      if (!bounded(servers)) {
        platform::log::limited().log(log(), spdlog::level::err, "refused ice servers",
                                     "Refused iceServers message: too many servers or urls");
        co_return Result<void>{};
      }
      {
        auto servers_guard = co_await state_->lock.write();
        servers_guard->ice_servers = std::move(servers);
        servers_guard->awaiting_ice_servers = false;
        platform::log::limited().log(log(), spdlog::level::info, "ice servers message",
                                     "Received ice servers message, current state: {}", render(*servers_guard));
      }
      if (publisher_) {
        // add_turn_servers is given the shared state, so the write guard has to be gone by now;
        // that is why the update above sits in its own block.
        co_await publisher_->peer_connection.add_turn_servers(state_, publisher_->webrtcbin.get());
        if (!publisher_->peer_connection.is_negotiating() && publisher_->peer_connection.socket_connected())
          publisher_->activate_pending();
        // An offer deferred while the servers were awaited goes out now.
        if (publisher_->renegotiate) publisher_->events.send(event::NegotiationNeeded{});
      }
      if (subscriber_) {
        sub_log().debug("Updating ICE servers for subscriber");
        co_await subscriber_->peer_connection.add_turn_servers(state_, subscriber_->webrtcbin.get());
        // start_queued_offer leaves offers in the queue while servers are awaited. This event
        // makes subscriber_phase look at that queue again.
        subscriber_->events.send(event::NegotiationNeeded{});
      }
      co_return Result<void>{};
    }
    case sfu::incoming::kAnswer: {
      auto& answer = std::get<sfu::incoming::kAnswer>(message.value);
      // The id is the sole link between an answer and the current publisher. Since reset changes
      // it, an answer to an offer from before the reset is dropped here.
      if (answer.peer_connection_id != peer_connection_id_) {
        platform::log::limited().log(log(), spdlog::level::err, "answer for another connection",
                                     "Received answer for a different peer connection id, ignoring");
        co_return Result<void>{};
      }
      platform::log::limited().log(log(), spdlog::level::info, "answer", "Received answer for own peer connection id");
      if (!publisher_) co_return Result<void>{};
      if (answer.jsep.type != sfu::JsepType::Answer) {
        auto e = ApplicationError::generic(ErrorCode::Error, "Received non-answer JSEP");
        // Bad answers are posted as events and do not fail this method. publisher_phase then
        // clears the session and the negotiating flag in the same place as for errors reported by
        // webrtcbin, and the remaining socket messages are still handled.
        publisher_->events.send(event::Error{SetRemoteDescriptionError{std::move(e)}});
        co_return Result<void>{};
      }
      auto parsed = parse_description(answer.jsep.sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
      if (!parsed) {
        publisher_->events.send(event::Error{SetRemoteDescriptionError{std::move(parsed).error()}});
        co_return Result<void>{};
      }
      publisher_->set_remote_answer(std::move(*parsed));
      co_return Result<void>{};
    }
    case sfu::incoming::kOffer: {
      auto& offer = std::get<sfu::incoming::kOffer>(message.value);
      // Our own id belongs to the publisher, which makes offers and does not accept them; an offer
      // with any other id is meant for the subscriber.
      if (offer.peer_connection_id == peer_connection_id_) {
        platform::log::limited().log(log(), spdlog::level::err, "offer for own connection",
                                     "Received offer for own peer connection id, ignoring");
        co_return Result<void>{};
      }
      if (offer.jsep.sdp.size() > kMaxSdpBytes) {
        platform::log::limited().log(log(), spdlog::level::err, "offer too large", "Refused offer: SDP too large");
        co_return Result<void>{};
      }
      // The subscriber is created on the first offer. Later offers are queued on the existing one,
      // and subscriber_phase decides whether it can take them or has to be replaced.
      if (!subscriber_) {
        auto made = co_await create_subscriber(offer.peer_connection_id);
        if (!made) co_return std::move(made).error();
        subscriber_ = std::move(*made);
      }
      subscriber_->queue_offer(std::move(offer));
      co_return Result<void>{};
    }
    case sfu::incoming::kSlowlink: {
      auto& slowlink = std::get<sfu::incoming::kSlowlink>(message.value);
      if (slowlink.peer_connection_id == peer_connection_id_)
        platform::log::limited().log(log(), spdlog::level::info, "slowlink",
                                     "Received slowlink message for own peer connection id");
      else
        platform::log::limited().log(log(), spdlog::level::err, "slowlink for another connection",
                                     "Received slowlink message for a different peer connection id");
      co_return Result<void>{};
    }
    case sfu::incoming::kTrackUpdated: {
      auto& updated = std::get<sfu::incoming::kTrackUpdated>(message.value).track;
      auto updated_guard = co_await state_->lock.write();
      // This has to be read before the track is stored below, after which each id would count as
      // known.
      const bool known = updated_guard->tracks.count(updated.id) > 0;
      if (!known && updated_guard->tracks.size() >= kMaxTracks) {
        platform::log::limited().log(log(), spdlog::level::warn, "track table full",
                                     "Track table full, refusing track {}", platform::log::peer_text(updated.id, 64));
        co_return Result<void>{};
      }
      // Own tracks are not subscribed to. For others, a known track already marked as subscribed
      // needs nothing, while a known track whose flag is false or absent is asked for again. A new
      // track is requested even if the message calls it subscribed.
      const bool needs = updated.publisher_client_id != updated_guard->local_client_id &&
                         !(known && updated.subscribed.value_or(false));
      platform::log::limited().log(log(), spdlog::level::info, "track updated",
                                   "Track updated: {}, needs subscription: {}", render(updated), needs);
      updated_guard->tracks[updated.id] = updated;
      if (needs) send_subscription(updated_guard->tracks[updated.id], true);
      state_->publish_tracks(updated_guard->tracks);
      co_return Result<void>{};
    }
    case sfu::incoming::kTrackDeleted: {
      auto& deleted = std::get<sfu::incoming::kTrackDeleted>(message.value).track;
      auto deleted_guard = co_await state_->lock.write();
      // extract takes the track out of the table but keeps it alive in the node, so it can still
      // be logged. An unknown id returns early, without publishing an unchanged table.
      auto node = deleted_guard->tracks.extract(deleted.id);
      if (node.empty()) co_return Result<void>{};
      if (subscriber_) subscriber_->tracks.remove(deleted.id);
      platform::log::limited().log(log(), spdlog::level::info, "track deleted", "Track deleted: {}",
                                   render(node.mapped()));
      state_->publish_tracks(deleted_guard->tracks);
      co_return Result<void>{};
    }
    case sfu::incoming::kDetached: {
      auto& detached = std::get<sfu::incoming::kDetached>(message.value);
      if (detached.peer_connection_id != peer_connection_id_) {
        platform::log::limited().log(log(), spdlog::level::warn, "detached subscriber",
                                     "Received detached message for subscriber");
        co_return Result<void>{};
      }
      platform::log::limited().log(log(), spdlog::level::info, "detached",
                                   "Received detached message for own peer connection id");
      // Moving the publisher out makes publisher_ null before the wait for the lock, so whatever
      // runs during that wait sees no publisher. The object itself is destroyed once the
      // reattachment has been scheduled.
      auto publisher = std::move(publisher_);
      if (!publisher) {
        platform::log::limited().log(log(), spdlog::level::warn, "detached without publisher",
                                     "Publisher is not initialized, cannot handle detached message");
        co_return Result<void>{};
      }
      co_await schedule_publisher_reattachment();
      publisher.reset();
      co_return Result<void>{};
    }
    case sfu::incoming::kFatalError: {
      auto reason = std::get<sfu::incoming::kFatalError>(message.value).reason;
      platform::log::limited().log(log(), spdlog::level::err, "fatal error message", "Received fatal error message: {}",
          reason == sfu::FatalErrorReason::MultipleSessions ? "MultipleSessions" : "StudioFull");
      // Reconnecting would only meet the same refusal: stop until the next studio join.
      socket_.close();
      // While this is set, command_phase skips client updates for the socket. The next
      // StudioJoined command clears it.
      halted_ = true;
      co_await reset();
      co_return Result<void>{};
    }
    default:
      co_return Result<void>{};
  }
}

// ---- tick: reattachment time-outs

boost::asio::awaitable<Result<void>> WebrtcManager::check_timeout(std::chrono::milliseconds elapsed) {
  std::optional<sfu::OutgoingSFUMessage> reattach;
  {
    auto subscriber_guard = co_await subscriber_reattachment_->write();
    // Zero means that no countdown is running. With 2500 ms left and ticks of 1000 ms, the value
    // goes to 1500, then 500, and the third tick finds -500 and fires once, because the value is
    // then set to 0.
    if (subscriber_guard->remaining_ms > 0) {
      const std::int64_t left = std::int64_t(subscriber_guard->remaining_ms) - elapsed.count();
      if (left > 0) {
        subscriber_guard->remaining_ms = static_cast<std::int32_t>(left);
      } else {
        auto& rlog = platform::log::get("shared_lib::webrtc::subscriber::reattachment_counter");
        rlog.warn("Reattachment timeout reached");
        subscriber_guard->remaining_ms = 0;
        if (!subscriber_guard->peer_connection_id) {
          rlog.warn("Peer connection ID is not set.");
        } else {
          reattach.emplace();
          reattach->value.emplace<sfu::outgoing::kReattach>(sfu::PeerIdMessage{*subscriber_guard->peer_connection_id});
        }
      }
    }
  }
  // The message was put together under the lock and is sent after its release, so the lock is not
  // held during the send.
  if (reattach && socket_.is_running()) send_sfu(*socket_.client(), std::move(*reattach));

  SharedClient client = socket_.is_running() ? socket_.client() : nullptr;
  {
    auto pending = co_await publisher_reattachment_->read();
    if (!pending->reattach_pending) co_return Result<void>{};
  }
  {
    auto interval_guard = co_await publisher_reattachment_->write();
    // This runs even without a socket. The interval then rests at 0, so the first tick with a
    // client goes straight to the due check and does not wait another 500 ms.
    interval_guard->check_interval_ms = std::max<std::int64_t>(0, interval_guard->check_interval_ms - elapsed.count());
  }
  if (!client) {
    platform::log::get("shared_lib::webrtc::publisher::reattachment_counter")
        .warn("Socket is not available for reattachment.");
    co_return Result<void>{};
  }
  bool due = false;
  {
    auto due_guard = co_await publisher_reattachment_->write();
    if (due_guard->check_interval_ms != 0) co_return Result<void>{};
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - due_guard->started_at);
    // The delay runs on the clock from started_at, so time without a socket counts towards it.
    // With a delay of 2500 ms, a check at exactly 2500 is not due yet. An elapsed delay with a
    // socket that is not connected is looked at again after 500 ms.
    due = since.count() > std::int64_t(due_guard->delay_ms) && client->status() == ws::WsStatus::Connected;
    if (due) {
      due_guard->attempts = 0;
      // The flag has to be cleared before the publisher is created:
      // schedule_publisher_reattachment returns early while it is set, so a failed creation could
      // not schedule the next try. The lock is released first as well, since scheduling takes it
      // for writing.
      due_guard->reattach_pending = false;
    } else {
      due_guard->check_interval_ms = 500;
    }
  }
  if (!due) co_return Result<void>{};
  auto created = co_await create_publisher();
  // A failed attempt is tried again after a new delay.
  if (!created) co_await schedule_publisher_reattachment();
  co_return created;
}

// ---- post_tick: main pass

void WebrtcManager::drain_bus(const GstreamerPipeline& pipeline, const char* role) {
  GstBus* bus = gst_element_get_bus(pipeline.pipeline());
  if (!bus) {
    log().error("Failed to get bus from pipeline {}", pipeline.name());
    return;
  }
  auto& l = std::string_view(role) == "publisher" ? pub_log() : sub_log();
  while (GstMessage* msg = gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &err, &debug);
      l.error("WebRTC {} error: {} from {}: {}", role, err ? err->message : "", gst::object_name(GST_MESSAGE_SRC(msg)),
              debug ? debug : "");
      g_clear_error(&err);
      g_free(debug);
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY) {
      l.debug("WebRTC {} latency {}", role, std::string_view(role) == "publisher" ? "message" : "updated");
      // GStreamer leaves it to the application to redistribute latency when an element reports a
      // change, so this has to be done for each such message.
      if (!gst_bin_recalculate_latency(GST_BIN(pipeline.pipeline())))
        l.error("Failed to recalculate WebRTC {} latency: Failed to recalculate latency", role);
    }
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
}

// Starts at most one offer, and subscriber_ must not be null. While servers are awaited, a
// negotiation runs, the socket is down or remote tracks are still being built, the offer stays
// queued until a later NegotiationNeeded event leads back here.
Result<void> WebrtcManager::start_queued_offer() {
  Subscriber& s = *subscriber_;
  if (s.peer_connection.awaiting_ice_servers() || s.peer_connection.is_negotiating() ||
      !s.peer_connection.socket_connected() || !s.tracks.under_construction.empty()) {
    sub_log().debug("Delaying negotiation due to ICE server update or pending tracks");
    return {};
  }
  if (s.offers.empty()) return {};
  sfu::JsepMessage entry = std::move(s.offers.front());
  s.offers.pop_front();
  if (entry.jsep.type != sfu::JsepType::Offer) {
    platform::log::limited().log(sub_log(), spdlog::level::warn, "non-offer jsep", "Received non-offer JSEP, ignoring");
    return {};
  }
  // Set before the asynchronous work begins, so that no second offer can start meanwhile. The flag
  // is cleared on a parse failure just below, and otherwise by subscriber_phase on
  // LocalDescriptionSet or on an error event.
  s.peer_connection.set_negotiating(true);
  platform::log::limited().log(sub_log(), spdlog::level::info, "external offer",
                               "Received external offer, starting negotiations");
  s.peer_connection.set_id(entry.peer_connection_id);
  auto parsed = parse_description(entry.jsep.sdp, GST_WEBRTC_SDP_TYPE_OFFER);
  if (!parsed) {
    s.peer_connection.set_negotiating(false);
    return ApplicationError::generic(ErrorCode::Error, "Failed to parse SDP");
  }
  // Remembered so that subscriber_phase can tell whether a later offer keeps the same ICE
  // credentials or needs a new webrtcbin.
  s.remote_ufrag = ice_ufrag(entry.jsep.sdp);
  s.apply_remote_offer(std::move(*parsed));
  return {};
}

// Works through the subscriber's events in order. A negotiation takes several of them: the applied
// offer gives RemoteDescriptionSet, which creates the answer; AnswerCreated sends and applies it;
// LocalDescriptionSet ends the round. Requests for a new offer and changes of connection state are
// gathered during the loop and acted on after it, so several in one pass cause one action.
boost::asio::awaitable<Result<void>> WebrtcManager::subscriber_phase() {
  std::optional<PeerConnectionState> result;
  bool next_offer = false;
  for (;;) {
    if (!subscriber_) co_return Result<void>{};
    auto next = subscriber_->events.try_receive();
    if (!next) break;
    Subscriber& s = *subscriber_;
    WebrtcEvent ev = std::move(*next);
    if (auto* e = std::get_if<event::AnswerCreated>(&ev)) {
      s.send_and_apply_answer(std::move(e->session));
    } else if (auto* e = std::get_if<event::ConnectionStateChanged>(&ev)) {
      if (auto changed = s.peer_connection.schedule_ice_restart(e->state)) result = changed;
    } else if (auto* e = std::get_if<event::Error>(&ev)) {
      sub_log().error("Error event received for id: {}", debug_text(e->error));
      if (auto* tc = std::get_if<TrackCreationError>(&e->error)) {
        // All tracks of the failed stream are dropped, because anything left under construction
        // would keep start_queued_offer from taking the next offer.
        std::erase_if(s.tracks.under_construction,
                      [&](const auto& t) { return tc->stream_id && t.second->stream_id == *tc->stream_id; });
      } else {
        // A failed step ends the negotiation; the next queued offer may start.
        s.peer_connection.set_negotiating(false);
        if (!s.offers.empty()) s.events.send(event::NegotiationNeeded{});
      }
    } else if (std::get_if<event::LocalDescriptionSet>(&ev)) {
      sub_log().debug("Local description set");
      s.peer_connection.set_negotiating(false);
      if (!s.offers.empty()) s.events.send(event::NegotiationNeeded{});
    } else if (std::get_if<event::NegotiationNeeded>(&ev)) {
      next_offer = true;
    } else if (std::get_if<event::RemoteDescriptionSet>(&ev)) {
      s.create_answer();
    } else if (auto* e = std::get_if<event::RemoteTrackCreated>(&ev)) {
      // An earlier track with the same id is removed first, so that a track sent again does not
      // exist both as linked and as under construction.
      s.tracks.remove(e->track->id);
      s.tracks.under_construction[e->track->id] = std::move(e->track);
    } else if (auto* e = std::get_if<event::RemoteTrackLinked>(&ev)) {
      // If the track has been dropped in the meantime, by a time-out or a delete, the node is
      // empty and the late link event has no effect.
      auto node = s.tracks.under_construction.extract(e->track_id);
      if (!node.empty()) {
        if (!e->elements.empty()) node.mapped()->elements = std::move(e->elements);
        s.tracks.linked[e->track_id] = std::move(node.mapped());
      }
    } else if (auto* e = std::get_if<event::IceCandidate>(&ev)) {
      auto forwarded = s.peer_connection.on_ice_candidate(e->m_line_index, std::move(e->candidate));
      if (!forwarded) co_return forwarded;
    }
  }
  Subscriber& s = *subscriber_;
  // Remote tracks whose decoder never gave media are dropped, so offers are not frozen.
  const std::uint64_t now = options_.wall_clock().value_or(0);
  // Adding the limit to the start time avoids an unsigned subtraction, which would wrap to a huge
  // age if the clock stepped back. If the clock gives no value, now is 0 and nothing times out.
  std::erase_if(s.tracks.under_construction,
                [&](const auto& t) { return now > t.second->created_ms + kRemoteTrackLinkTimeoutMs; });
  s.peer_connection.check_ice_restart();
  if (next_offer) {
    // An offer with new ICE credentials cannot be applied to this webrtcbin: a fresh subscriber
    // with the same id takes it.
    if (!s.peer_connection.is_negotiating() && !s.offers.empty() && s.remote_ufrag &&
        s.offers.front().jsep.type == sfu::JsepType::Offer &&
        ice_ufrag(s.offers.front().jsep.sdp) != s.remote_ufrag) {
      sub_log().info("SFU offer with new ICE credentials, making a fresh subscriber");
      // The offers and the id are taken out before the reset, because s refers to the subscriber
      // being destroyed and must not be used after it. The offers are queued again in their old
      // order. A subscriber that has not applied an offer yet has no remote_ufrag and does not
      // come this way.
      auto offers = std::move(s.offers);
      std::string id = s.peer_connection.id();
      subscriber_.reset();
      auto made = co_await create_subscriber(id);
      if (!made) co_return std::move(made).error();
      subscriber_ = std::move(*made);
      for (auto& o : offers) subscriber_->queue_offer(std::move(o));
      co_return Result<void>{};
    }
    if (auto started = start_queued_offer(); !started) co_return started;
  }
  drain_bus(subscriber_->pipeline, "subscriber");
  // An empty result equals none of these states, so a pass without a change of state leaves the
  // reattachment data alone.
  if (result == PeerConnectionState::Disconnected || result == PeerConnectionState::Failed) {
    auto failed_guard = co_await subscriber_reattachment_->write();
    failed_guard->peer_connection_id = subscriber_->peer_connection.id();
    // A countdown that is already running keeps its remaining time, so repeated failures do not
    // push the reattach message back. The id above is updated all the same, and the message goes
    // out with the latest one.
    if (failed_guard->remaining_ms == 0) {
      const std::uint32_t delay = reattachment_delay_ms(failed_guard->attempts);
      failed_guard->attempts += 1;
      failed_guard->remaining_ms = static_cast<std::int32_t>(delay);
      platform::log::get("shared_lib::webrtc::subscriber::reattachment_counter")
          .warn("Reattachment scheduled. Delay set to {}ms, counter: {}", delay, failed_guard->attempts);
    }
  } else if (result == PeerConnectionState::Connected) {
    auto connected_guard = co_await subscriber_reattachment_->write();
    connected_guard->attempts = 0;
  }
  co_return Result<void>{};
}

// Rebuilds tracks that did not activate in time, works through the publisher's events and then
// decides once whether to make an offer. An offer goes through OfferCreated, LocalDescriptionSet,
// which sends it, and RemoteDescriptionSet, which completes it after the SFU's answer. session()
// holds the offer meanwhile, and offer_started_ms its start time.
boost::asio::awaitable<Result<void>> WebrtcManager::publisher_phase() {
  if (!publisher_) co_return Result<void>{};
  // Activation time-outs: unpublish and build again with one more retry.
  for (const auto& key : publisher_->tracks.timed_out_tracks(options_.wall_clock)) {
    auto node = publisher_->tracks.activating.extract(key);
    if (node.empty()) continue;
    node.mapped()->unpublish();
    platform::log::get("shared_lib::webrtc::publisher::track_map")
        .warn("Track {} timed out during activation, removing it", utils::debug::to_debug(key));
    // The resources are copied out before the old track is released, and that release comes before
    // the rebuild, so the old and the new track do not share the key and its sources at the same
    // time.
    PublisherResources again{node.mapped()->video, node.mapped()->audio, key, node.mapped()->stream_id};
    const std::uint8_t retry = static_cast<std::uint8_t>(node.mapped()->retry_count + 1);
    node.mapped().reset();
    auto rebuilt = co_await publisher_->build_track(std::move(again), retry);
    if (!rebuilt) {
      const auto* kind = rebuilt.error().kind();
      if (kind && kind->tag == errors::ErrorKind::Tag::Timeout)
        errors::log_error(pub_log(), spdlog::level::err, "failed track", "Timed out while adding track. Will not retry",
                          rebuilt.error());
      else
        errors::log_error(pub_log(), spdlog::level::err, "failed track", "Error adding track", rebuilt.error());
    }
    // build_track was awaited, so publisher_ is checked again before the next round uses it.
    if (!publisher_) co_return Result<void>{};
  }
  Publisher& p = *publisher_;
  std::optional<PeerConnectionState> result;
  bool negotiation_needed = false;
  bool renegotiate_mark = false;
  for (;;) {
    auto next = p.events.try_receive();
    if (!next) break;
    WebrtcEvent ev = std::move(*next);
    if (auto* e = std::get_if<event::ConnectionStateChanged>(&ev)) {
      if (auto changed = p.peer_connection.schedule_ice_restart(e->state)) result = changed;
    } else if (auto* e = std::get_if<event::Error>(&ev)) {
      std::visit(
          [&](auto& err) {
            using T = std::decay_t<decltype(err)>;
            if constexpr (std::is_same_v<T, IceCandidateError>) {
              pub_log().error("Error in ICE candidate generation");
            } else if constexpr (std::is_same_v<T, OfferCreationFailed>) {
              p.peer_connection.set_negotiating(false);
              p.offer_started_ms.reset();
              pub_log().error("Error creating offer: {}", err.error ? "Some(" + err.error->debug() + ")" : "None");
            } else if constexpr (std::is_same_v<T, SetLocalDescriptionError>) {
              p.peer_connection.session().reset();
              p.peer_connection.set_negotiating(false);
              p.offer_started_ms.reset();
              pub_log().error("Error setting local description: {}",
                              err.error ? "Some(" + err.error->debug() + ")" : "None");
            } else if constexpr (std::is_same_v<T, SetRemoteDescriptionError>) {
              p.peer_connection.session().reset();
              p.peer_connection.set_negotiating(false);
              // Clearing the session and setting this flag together is what marks the round as
              // failed for the RemoteDescriptionSet branch below.
              p.offer_started_ms.reset();
              // The RemoteDescriptionSet that follows asks for a new offer.
              p.renegotiate = true;
              if (err.error)
                shared_lib::errors::log_error(pub_log(), spdlog::level::err, "failed remote description",
                                              "Error setting remote description", *err.error);
              else
                platform::log::limited().log(pub_log(), spdlog::level::err, "failed remote description",
                                             "Error setting remote description");
            } else {
              // For the remaining error kinds the request is posted after the loop. Posting it
              // here would let this same loop pick it up at once, and an error that keeps coming
              // back could hold the pass.
              renegotiate_mark = true;
            }
          },
          e->error);
    } else if (auto* e = std::get_if<event::LocalDescriptionSet>(&ev)) {
      p.send_offer(std::move(e->jsep));
    } else if (std::get_if<event::NegotiationNeeded>(&ev)) {
      negotiation_needed = true;
    } else if (auto* e = std::get_if<event::OfferCreated>(&ev)) {
      p.peer_connection.session() = std::move(e->session);
      if (p.peer_connection.session()->sdp_type != GST_WEBRTC_SDP_TYPE_OFFER) {
        p.peer_connection.set_negotiating(false);
        co_return ApplicationError::generic(ErrorCode::Error, "Session type is not offer");
      }
      p.set_local_description(*p.peer_connection.session());
    } else if (auto* e = std::get_if<event::TrackActivated>(&ev)) {
      p.activate_track(e->key);
      negotiation_needed = true;
    } else if (std::get_if<event::RemoteDescriptionSet>(&ev)) {
      // renegotiate alone does not mean failure, since it is also set when an offer was put off
      // during the negotiation; in that case the session is still there. This must be read before
      // the flag is cleared further down. After a failed round the pending tracks are not
      // activated.
      const bool failed = p.renegotiate && !p.peer_connection.session();
      p.peer_connection.set_negotiating(false);
      p.offer_started_ms.reset();
      pub_log().debug("Current publisher negotiation completed");
      // Tracks activated during the negotiation are promoted now.
      for (auto it = p.tracks.activating.begin(); it != p.tracks.activating.end();) {
        auto& t = it->second;
        const bool flowed = t->activation_start_ms && t->flowed->load();
        // The iterator steps on first, so the loop stays valid even if activate_track takes the
        // entry out of the map.
        auto current = it++;
        if (flowed) p.activate_track(current->first);
      }
      if (!failed) p.activate_pending();
      if (p.renegotiate) {
        p.renegotiate = false;
        negotiation_needed = true;
      }
      pub_log().info("Track publishing completed");
    } else if (auto* e = std::get_if<event::IceCandidate>(&ev)) {
      auto forwarded = p.peer_connection.on_ice_candidate(e->m_line_index, std::move(e->candidate));
      if (!forwarded) co_return forwarded;
    }
  }
  // An offer the SFU never answered ends and is made again.
  const std::uint64_t now = options_.wall_clock().value_or(0);
  // An offer started at 1000000 is given up once the clock is past 1015000. Without this, a lost
  // answer would leave the negotiating flag set and hold back later offers. If the clock gives no
  // value, now is 0 and the offer is kept.
  if (p.offer_started_ms && now > *p.offer_started_ms + kOfferAnswerTimeoutMs) {
    pub_log().warn("Offer unanswered for {} ms, renegotiating", kOfferAnswerTimeoutMs);
    p.peer_connection.set_negotiating(false);
    p.offer_started_ms.reset();
    negotiation_needed = true;
  }
  // Several requests from one pass end in a single offer. If the connection cannot negotiate now,
  // renegotiate records the request, and it is taken up when the current round completes or the
  // ICE servers arrive. If tracks are still activating, no flag is needed, because each
  // TrackActivated event asks again.
  if (negotiation_needed) {
    if (p.peer_connection.awaiting_ice_servers() || p.peer_connection.is_negotiating() ||
        !p.peer_connection.socket_connected()) {
      pub_log().debug("Already negotiating, adding offer to queue");
      p.renegotiate = true;
    } else if (p.tracks.active.empty() || !p.tracks.activating.empty()) {
      pub_log().debug("Delaying offer creation, waiting for tracks to be activated");
    } else {
      p.peer_connection.set_negotiating(true);
      p.offer_started_ms = now;
      p.create_offer();
    }
  }
  p.peer_connection.check_ice_restart();
  if (renegotiate_mark) p.events.send(event::NegotiationNeeded{});
  drain_bus(p.pipeline, "publisher");
  if (result == PeerConnectionState::Disconnected || result == PeerConnectionState::Failed) {
    // This destroys the object behind p, so the bus is drained and the ICE restart checked before
    // this point, and p must not be used after it. The new publisher comes later, from
    // check_timeout.
    publisher_.reset();
    co_await schedule_publisher_reattachment();
  } else if (result == PeerConnectionState::Connected) {
    auto guard = co_await publisher_reattachment_->write();
    guard->attempts = 0;
    // Cancels a scheduled reattachment, as a connected publisher needs none, and the next failure
    // starts again with the shortest delay.
    guard->reattach_pending = false;
  }
  co_return Result<void>{};
}

// Handles the waiting commands until the queue is empty or one fails; a failure leaves the later
// ones queued for the next pass. StudioJoined and LoggedOut carry a reply, which is sent after
// their work here is done.
boost::asio::awaitable<Result<void>> WebrtcManager::command_phase() {
  for (;;) {
    auto next = commands_.try_receive();
    if (!next) co_return Result<void>{};
    Command command = std::move(*next);
    if (auto* joined = std::get_if<cmd::StudioJoined>(&command)) {
      halted_ = false;
      if (runtime_handle_) socket_.configure(joined->studio_id, joined->auth, *runtime_handle_);
      joined->reply.send(Result<void>{});
    } else if (auto* logged_out = std::get_if<cmd::LoggedOut>(&command)) {
      socket_.close();
      // The socket is closed first, so the state is cleared after the connection has been told to
      // stop, and the reply goes out when both are done.
      co_await reset();
      logged_out->reply.send(Result<void>{});
    } else if (auto* synced = std::get_if<cmd::StudioSynced>(&command)) {
      std::vector<std::string> clients;
      std::set<std::string> removed;
      if (synced->studio)
        for (const auto& [id, client] : synced->studio->clients) clients.push_back(id);
      // Clients that were in the previous studio state and are missing now count as removed. With
      // a and b before and b and c now, clients is b and c, and removed is a. If the studio is
      // gone, clients is empty and each previous client is removed.
      if (synced->previous)
        for (const auto& [id, client] : synced->previous->clients)
          if (!synced->studio || !synced->studio->clients.count(id)) removed.insert(id);
      if (halted_) continue;
      if (auto updated = socket_.update_clients(clients, removed); !updated) co_return updated;
    } else if (auto* publish = std::get_if<cmd::PublishTrack>(&command)) {
      if (!publish->track) continue;
      // Caching comes first, because add_publisher_track reports success even when there is no
      // publisher yet; the cached copy is then what create_publisher replays.
      message_cache_.insert(publish->track->resources);
      auto added = co_await add_publisher_track(publish->track->resources);
      if (!added) co_return added;
    } else if (auto* remove = std::get_if<cmd::RemoveTracks>(&command)) {
      // Here tracks holds a stream id. The cache is cleared even without a publisher, or the next
      // one would bring the removed stream back. A key can sit in any of the three maps, depending
      // on how far its activation has come, so it is erased from all of them.
      message_cache_.remove_stream(remove->tracks);
      if (publisher_) {
        for (const auto& key : publisher_->tracks.stream_track_keys(remove->tracks)) {
          publisher_->tracks.active.erase(key);
          publisher_->tracks.pending.erase(key);
          publisher_->tracks.activating.erase(key);
        }
      }
    }
  }
}

// One pass: subscriber events, publisher events, commands, then the close timer. An error from a
// phase ends the pass early, and whatever is still queued waits for the next call. The reset comes
// last, so it does not take the peers away from phases of the same pass.
boost::asio::awaitable<Result<void>> WebrtcManager::run() {
  if (subscriber_) {
    auto subscribed = co_await subscriber_phase();
    if (!subscribed) co_return subscribed;
  }
  if (publisher_) {
    auto published = co_await publisher_phase();
    if (!published) co_return published;
  }
  auto commands = co_await command_phase();
  if (!commands) co_return commands;
  if (socket_.check_close_timer()) co_await reset();
  co_return Result<void>{};
}

}  // namespace shared_lib::webrtc
