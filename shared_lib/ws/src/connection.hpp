// One open connection of the client and what its three tasks share.
//
// The writer (the connected state's own task) sends replies, overdue messages and new ones; the
// reader reads every frame and settles acknowledgements as they arrive; the ticker keeps the
// heartbeat, ping and acknowledgement deadlines. A write that lasts too long is the stream's to
// end (BatchingStream's write time-out).
//
// Sequence: every member is used on the client's strand only, by those three tasks and by the
// stream's hooks (control frames, reads below), so plain members need no lock and a party is
// signalled only while it waits. The owner's threads reach the client through Core, never here.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client_context.hpp"

namespace shared_lib::ws::detail {

// A short text the writer sends before any message: what it answers, and how a failure reads.
struct Reply {
  enum class Kind { Ack, Pong, Ping } kind = Kind::Ack;
  std::string text;
};

// Replies waiting for the writer; past this many the reader stops reading until the writer
// catches up, so a peer that sends and never reads cannot grow them.
inline constexpr std::size_t kMaxPendingReplies = 4096;

class Connection {
 public:
  using Clock = platform::runtime::Clock;

  Connection(boost::asio::any_io_executor ex, boost::asio::ssl::context& tls, std::shared_ptr<Core> core,
             std::string url)
      : stream_(ex, tls), core_(std::move(core)), url_(std::move(url)), tasks_gone_(ex, 1), space_(ex, 1),
        retarget_(ex, 1) {}

  WsStream& stream() { return stream_; }
  const std::string& url() const { return url_; }

  // ---- How it ends ---------------------------------------------------------------------

  // Shut: the socket is closed and every wait below has completed or completes at once.
  bool closed() const { return closed_; }
  // The reader or the ticker ended it, or a handler failed: the writer stops at its next step.
  bool ending() const { return outcome_.has_value() || failure_ != nullptr; }
  // Ends the connection with `next` (the first cause wins) and stops its parties.
  void end(WsState next) {
    if (!outcome_) outcome_ = std::move(next);
    shut();
    wake_writer();
  }
  // A handler's exception ends the connection; settle() rethrows it.
  void fail(std::exception_ptr failure) {
    if (!failure_) failure_ = std::move(failure);
    end(Closed{});
  }
  // Closes the socket and releases every waiting party: the reader's read fails, the ticker wakes.
  void shut() {
    if (closed_) return;
    closed_ = true;
    space_.close();
    retarget_.close();
    boost::system::error_code ignored;
    auto& tcp = boost::beast::get_lowest_layer(stream_);
    tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    tcp.close();
  }
  // Once the reader and the ticker are joined: rethrows a handler's exception, or gives what comes next (the
  // writer's word first, else the cause the reader or the ticker gave).
  Outcome settle(Outcome from_writer) {
    if (failure_) std::rethrow_exception(failure_);
    if (!from_writer) from_writer = std::move(outcome_);
    return from_writer;
  }

  // ---- The reader and the ticker, joined by the connected state -------------------------

  void tasks_started(std::size_t n) { running_ = n; }
  void task_finished() {
    if (--running_ == 0) tasks_gone_.try_send(boost::system::error_code{});
  }
  // Until the reader and the ticker have both returned (once the connection is shut).
  boost::asio::awaitable<void> tasks_joined() {
    if (running_ == 0) co_return;
    co_await tasks_gone_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // ---- The writer's wait ---------------------------------------------------------------

  // Until a send, a reply, a due deadline or the end wakes the writer. A signal sent while the
  // writer was busy may still be buffered: the writer looks for work again anyway.
  boost::asio::awaitable<void> wait_for_work() {
    writer_waiting_ = true;
    co_await core_->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    writer_waiting_ = false;
  }
  void wake_writer() {
    if (!writer_waiting_) return;
    writer_waiting_ = false;
    core_->wake.try_send(boost::system::error_code{});
  }

  // ---- Replies, from the reader and the ticker to the writer -----------------------------

  // The ticker's ping: due at once.
  void reply_now(Reply r) {
    replies_.push_back(std::move(r));
    wake_writer();
  }
  // A reply of the reader: due once the frames read together are handled (burst_handled()), so
  // that their replies go out in one write.
  void reply_after_reads(Reply r) { replies_.push_back(std::move(r)); }
  // The writer's next reply, if any; a reader waiting for room reads on.
  std::optional<Reply> take_reply() {
    if (replies_.empty()) return std::nullopt;
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    if (reader_waiting_) {
      reader_waiting_ = false;
      space_.try_send(boost::system::error_code{});
    }
    return r;
  }
  // The reader must wait for the writer before it reads on.
  bool replies_full() const { return replies_.size() >= kMaxPendingReplies && !closed_; }
  // Until the writer takes a reply or the connection is shut.
  boost::asio::awaitable<void> wait_for_room() {
    reader_waiting_ = true;
    co_await space_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // ---- The reader's bursts ---------------------------------------------------------------

  void count_frame() { ++frames_unreported_; }
  // Frames handled since the owner last heard of it.
  std::size_t frames_unreported() const { return frames_unreported_; }
  // Every frame read so far is handled: their replies become due.
  void burst_handled() {
    frames_unreported_ = 0;
    if (!replies_.empty()) wake_writer();
  }

  // ---- Deadlines, kept by the ticker -----------------------------------------------------
  //
  // The ticker sleeps until the earliest of the heartbeat, the ping and the acknowledgement
  // deadlines. It is woken early only for a deadline earlier than the one it sleeps to: one that
  // moved later (every read moves the heartbeat) costs it one early wake-up, after which it
  // sleeps to the deadlines of that moment.

  // The first deadlines, before the reader and the ticker start.
  void start_deadlines(Clock::time_point ping_due, Clock::time_point heartbeat_due,
                       std::optional<Clock::time_point> ack_due) {
    ping_due_ = ping_due;
    heartbeat_due_ = heartbeat_due;
    ack_due_ = ack_due;
    ticker_target_ = next_due();
  }
  // Every frame read is a sign of life.
  void note_read(Clock::time_point heartbeat_due) { heartbeat_due_ = heartbeat_due; }
  // The writer, before it waits: the earliest deadline of an unacknowledged message.
  void await_ack_deadline(std::optional<Clock::time_point> due) {
    ack_due_ = due;
    if (next_due() < ticker_target_) retarget_ticker(next_due());
  }
  // An acknowledgement emptied the list. An idle writer's last deadline is gone with it; one that
  // merely moved later costs at most one early wake-up, so only an emptied list re-arms the ticker.
  void acks_settled() {
    if (!writer_waiting_ || !ack_due_) return;
    ack_due_.reset();
    retarget_ticker(next_due());
  }
  Clock::time_point ticker_target() const { return ticker_target_; }
  // Completes when the ticker's target changed or the connection is shut.
  auto ticker_retargeted() { return retarget_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)); }

  // What the ticker found at `now`.
  enum class Tick { Sleep, HeartbeatLost };
  // The ticker's step: a lost heartbeat is the ticker's to report (it ends the connection); a
  // due ping is queued; a due acknowledgement deadline wakes the writer, which resends and sets
  // the next one (until then only the heartbeat and the ping count).
  Tick tick(Clock::time_point now, std::chrono::milliseconds ping_interval) {
    if (now >= heartbeat_due_) return Tick::HeartbeatLost;
    if (now >= ping_due_) {
      ping_due_ = now + ping_interval;
      reply_now(Reply{Reply::Kind::Ping, "ping"});
    }
    if (ack_due_ && now >= *ack_due_) {
      ack_due_.reset();
      wake_writer();
    }
    ticker_target_ = next_due();
    return Tick::Sleep;
  }

 private:
  Clock::time_point next_due() const {
    auto due = std::min(heartbeat_due_, ping_due_);
    if (ack_due_) due = std::min(due, *ack_due_);
    return due;
  }
  void retarget_ticker(Clock::time_point due) {
    if (ticker_target_ == due) return;
    ticker_target_ = due;
    retarget_.try_send(boost::system::error_code{});
  }

  WsStream stream_;
  std::shared_ptr<Core> core_;  // its `wake` channel is the writer's one wait
  std::string url_;

  // How it ends: the cause the reader or the ticker gave; a handler's exception.
  Outcome outcome_;
  std::exception_ptr failure_;
  bool closed_ = false;

  bool writer_waiting_ = false;  // the writer waits on core_->wake
  std::size_t running_ = 0;      // the reader and the ticker, while they run
  Signal tasks_gone_;            // the connected state waits here for them to return

  std::deque<Reply> replies_;
  Signal space_;  // the reader waits here while replies_ is full
  bool reader_waiting_ = false;
  std::size_t frames_unreported_ = 0;

  Clock::time_point ping_due_;
  Clock::time_point heartbeat_due_;
  std::optional<Clock::time_point> ack_due_;  // the earliest deadline of an unacknowledged message
  Clock::time_point ticker_target_;          // what the ticker sleeps until
  Signal retarget_;                          // wakes the ticker for a new target, or at the end
};

}  // namespace shared_lib::ws::detail
