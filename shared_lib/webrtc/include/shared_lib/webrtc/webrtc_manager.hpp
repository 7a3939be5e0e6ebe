// The WebRTC manager: owns the SFU signalling socket, the publisher and subscriber peer
// connections, the SFU's view of the studio, the reattachment counters, the command queue and
// the cache of tracks to publish. A tickable of the media-stream manager's loop: pre_tick
// handles the SFU's messages, tick the reattachment time-outs, post_tick the main pass.
// Sequence: every operation runs on the loop's task, one after the other; other tasks reach it
// only through its queues.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/webrtc/publisher.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/state.hpp"
#include "shared_lib/webrtc/subscriber.hpp"

namespace shared_lib::media_stream::events::webrtc_events {
// The payload of PublishTrack.
struct TrackDescription {
  webrtc::PublisherResources resources;
};
}  // namespace shared_lib::media_stream::events::webrtc_events

namespace shared_lib::webrtc {

using Command = media_stream::events::webrtc_events::WebrtcCommand;

// min(2500 * 2^attempts, 40000) ms.
std::uint32_t reattachment_delay_ms(std::uint32_t attempts_before);

struct SubscriberReattachment {
  std::optional<std::string> peer_connection_id;
  std::uint32_t attempts = 0;
  std::int32_t remaining_ms = 0;  // 0: nothing pending
};
struct PublisherReattachment {
  platform::runtime::Clock::time_point started_at{};
  std::uint32_t attempts = 0;
  std::uint32_t delay_ms = 0;
  std::int64_t check_interval_ms = 500;
  bool reattach_pending = false;
};

// Cached PublishTrack requests, replayed in order by every new publisher.
class MessageCache {
 public:
  void insert(const PublisherResources& resources);
  void remove_stream(const std::string& stream_id);
  std::vector<PublisherResources> entries() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::uint32_t, PublisherResources> entries_;
  std::uint32_t sequence_ = 0;
};

struct WebrtcManagerOptions {
  std::string client_id;
  std::string client_id_private_key;
  ws::ServiceEndpoint endpoint;
  std::optional<ws::WsConfig> ws_config;  // the SFU link's timings; none: the standard ones
  PeerSettings peers;
  WallClock wall_clock = ws::system_wall_clock();
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
};

class WebrtcManager {
 public:
  WebrtcManager(WebrtcManagerOptions options, platform::runtime::MpscReceiver<Command> commands);
  ~WebrtcManager();

  static constexpr const char* kId = "webrtc_manager";

  void on_register(platform::runtime::Executor runtime) { runtime_handle_ = runtime; }
  boost::asio::awaitable<Result<void>> handle_sfu_messages();
  boost::asio::awaitable<Result<void>> check_timeout(std::chrono::milliseconds elapsed);
  boost::asio::awaitable<Result<void>> run();

  boost::asio::awaitable<Result<void>> create_publisher();
  void send_subscription(const TrackState& track, bool subscribed);
  boost::asio::awaitable<Result<void>> add_publisher_track(PublisherResources resources);
  boost::asio::awaitable<void> reset();

  // Read access for tests and diagnostics.
  const std::string& peer_connection_id() const { return peer_connection_id_; }
  Publisher* publisher() { return publisher_.get(); }
  Subscriber* subscriber() { return subscriber_.get(); }
  WebrtcSocket& socket() { return socket_; }
  const SharedStatePtr& state() const { return state_; }
  const MessageCache& message_cache() const { return message_cache_; }
  std::shared_ptr<platform::runtime::RwLock<SubscriberReattachment>> subscriber_reattachment() const {
    return subscriber_reattachment_;
  }
  std::shared_ptr<platform::runtime::RwLock<PublisherReattachment>> publisher_reattachment() const {
    return publisher_reattachment_;
  }
  boost::asio::awaitable<void> schedule_publisher_reattachment();

 private:
  boost::asio::awaitable<Result<void>> handle_message(ws::sfu::IncomingSFUMessage message);
  boost::asio::awaitable<Result<std::unique_ptr<Subscriber>>> create_subscriber(std::string peer_connection_id);
  boost::asio::awaitable<Result<void>> subscriber_phase();
  boost::asio::awaitable<Result<void>> publisher_phase();
  boost::asio::awaitable<Result<void>> command_phase();
  Result<void> start_queued_offer();
  void drain_bus(const GstreamerPipeline& pipeline, const char* role);

  WebrtcManagerOptions options_;
  WebrtcSocket socket_;
  SharedStatePtr state_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<Publisher> publisher_;
  std::string peer_connection_id_;
  std::shared_ptr<platform::runtime::RwLock<SubscriberReattachment>> subscriber_reattachment_;
  std::shared_ptr<platform::runtime::RwLock<PublisherReattachment>> publisher_reattachment_;
  platform::runtime::MpscReceiver<Command> commands_;
  std::optional<platform::runtime::Executor> runtime_handle_;
  MessageCache message_cache_;
  // A fatal error from the SFU: nothing reconnects until the next studio join.
  bool halted_ = false;
};

// The manager as a tickable of a loop whose state is `State`.
template <typename State>
class WebrtcTickable final : public application_loop::Tickable<State> {
 public:
  using Hook = typename application_loop::Tickable<State>::Hook;
  explicit WebrtcTickable(std::unique_ptr<WebrtcManager> manager) : manager_(std::move(manager)) {}
  Hook pre_tick(application_loop::Duration, application_loop::StateHandle<State>) override {
    return manager_->handle_sfu_messages();
  }
  Hook tick(application_loop::Duration elapsed, application_loop::StateHandle<State>) override {
    return manager_->check_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
  }
  Hook post_tick(application_loop::Duration, application_loop::StateHandle<State>) override {
    return manager_->run();
  }
  Hook on_register(application_loop::StateHandle<State>, application_loop::RuntimeHandle runtime) override {
    manager_->on_register(runtime);
    co_return Result<void>{};
  }
  std::string id() const override { return WebrtcManager::kId; }
  WebrtcManager& manager() { return *manager_; }

 private:
  std::unique_ptr<WebrtcManager> manager_;
};

}  // namespace shared_lib::webrtc
