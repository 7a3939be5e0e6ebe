// What the client's sources share: the owner's side of a client (Core), the task's own record
// (Context), the states the task goes through and the stream it connects with.
//
// Sequence: Core is shared with the owner's handles, which may call it from any thread (its
// queue behind its mutex, its counters atomic). Context and everything reached from it belong to
// the client's task and are used on the client's strand only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "shared_lib/utils/random.hpp"
#include "shared_lib/ws/client.hpp"
#include "shared_lib/ws/id_cache.hpp"
#include "batching_stream.hpp"
#include "unacked_list.hpp"

namespace shared_lib::ws::detail {

inline constexpr std::string_view kLogWs = "shared_lib::ws";
inline constexpr std::string_view kLogState = "shared_lib::ws::state";
inline constexpr std::string_view kLogConfig = "shared_lib::ws::config";
inline constexpr std::string_view kLogToken = "shared_lib::ws::state::get_token";
inline constexpr std::string_view kLogConnecting = "shared_lib::ws::state::connecting";
inline constexpr std::string_view kLogConnected = "shared_lib::ws::state::connected";

// asio's TLS stream rather than beast::ssl_stream: with clang 16, Boost 1.81's ssl_stream
// declares its websocket teardown twice and the call is ambiguous. The batching layer between
// them lets the writer send every frame that is due with one TLS write.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using WsStream = boost::beast::websocket::stream<BatchingStream<TlsStream>>;

// A one-slot wake-up. A concurrent channel: the owner's threads send on Core's.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// State shared by the handles and the task: the outbound queue, the status the handles read,
// and the cancellation.
class Core {
 public:
  Core(boost::asio::any_io_executor strand, WsConfig cfg) : config(std::move(cfg)), wake(strand, 1) {}

  WsConfig config;
  platform::runtime::CancellationToken cancel;
  std::atomic<std::uint64_t> status{static_cast<std::uint64_t>(WsStatus::Connecting)};
  std::atomic<std::uint64_t> last_heartbeat{0};
  std::atomic<std::size_t> unacked_count{0};
  std::atomic<std::uint64_t> token_requests{0};
  // The connected writer's one wait: a send or a party of its connection wakes it here.
  Signal wake;

  void push(Outbound m) {
    bool was_empty = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) {
        platform::log::get(kLogWs).error("Channel closed (fatal)");
        return;
      }
      was_empty = queue_.empty();
      queue_.push_back(std::move(m));
    }
    // The writer takes every queued message before it waits, so only the first of a run needs to
    // wake it; a burst of sends costs one signal, not one per message.
    if (was_empty) wake.try_send(boost::system::error_code{});
  }
  void drop_senders() {
    {
      std::lock_guard lk(mu_);
      senders_gone_ = true;
    }
    // Closing wakes a waiting writer for good; the writer then ends as soon as the queue is empty
    // and never waits again. Unlike a send, a close is also safe while the runtime is being torn
    // down (a send would find the channel claiming a waiter that the runtime's shutdown took away).
    wake.close();
  }
  // Moves every queued message to `out` (empty): one lock per burst of sends, not one per
  // message. Nothing moved and `end` set when every sender is gone and the queue is empty.
  void take_all(std::deque<Outbound>& out, bool& end) {
    std::lock_guard lk(mu_);
    out.swap(queue_);
    end = out.empty() && senders_gone_;
  }
  // Refuses later sends; returns how many queued messages it dropped.
  std::size_t finish() {
    std::lock_guard lk(mu_);
    ended_ = true;
    const std::size_t dropped = queue_.size();
    queue_.clear();
    return dropped;
  }

 private:
  std::mutex mu_;
  std::deque<Outbound> queue_;
  bool senders_gone_ = false;
  bool ended_ = false;
};

// The task's states: it fetches a token, connects (backing off first) and runs the connection,
// until it is closed.
struct GetToken {};
struct Connecting {
  std::string url;
};
class Connection;
struct Connected {
  std::shared_ptr<Connection> conn;
};
struct Closed {};
using WsState = std::variant<GetToken, Connecting, Connected, Closed>;
// The state a state's run leads to; none to run the same state again.
using Outcome = std::optional<WsState>;

// The task's own record, kept across connections.
struct Context {
  using Clock = platform::runtime::Clock;

  explicit Context(WsClientOptions o) : options(std::move(o)) {}
  std::shared_ptr<Core> core;
  WsConfig config;
  WsClientOptions options;
  std::unique_ptr<Link> link;
  // Where the link's messages are handled, beside the client's strand: the next frames are read
  // and decoded while the owner handles the ones before.
  boost::asio::any_io_executor handling_strand;
  std::string session_salt = utils::random_string(16);
  UnackedList unacked;
  // Taken from the shared queue, not yet sent: the writer's own, in order.
  std::deque<Outbound> outbound;
  MessageIdCache received_ids;
  // The attempt record: a count and the last instant are all the back-off needs.
  std::uint32_t attempts = 0;
  std::optional<Clock::time_point> last_instant;
  std::uint32_t token_failures = 0;

  Clock& clock() { return *options.clock; }
  void record_instant() {
    ++attempts;
    last_instant = clock().now();
  }
  void count_unacked() { core->unacked_count.store(unacked.size()); }
};

// The wall-clock time of the last sign of life, for the handles.
void set_last_heartbeat(Context& ctx);
void update_status(Context& ctx, WsStatus next);

// The connected state (connected.cpp): runs the connection until it ends and says what comes
// next. Its reader and ticker are joined before it returns, so no handler call outlives it.
boost::asio::awaitable<Outcome> run_connected(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn);

}  // namespace shared_lib::ws::detail
