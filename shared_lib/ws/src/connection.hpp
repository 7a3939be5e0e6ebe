// One open connection of the client and what its four tasks share.
//
// The writer (the connected state's own task) sends replies, overdue messages and new ones; the
// reader reads and decodes every frame and settles acknowledgements as they arrive; the handling
// task hands the decoded messages and acknowledgements to the owner, in the order they were read,
// on a strand of its own; the ticker keeps the heartbeat, ping and acknowledgement deadlines. A
// write that lasts too long is the stream's to end (BatchingStream's write time-out).
//
// Sequence: Connection's members are used on the client's strand only, by the writer, the reader,
// the ticker and the stream's hooks (control frames, reads below), and by what the handling task
// posts there, so plain members need no lock and a party is signalled only while it waits. The
// handling queue alone is shared with the handling task's strand, behind its mutex. The owner's
// threads reach the client through Core, never here.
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
#include <mutex>
#include <vector>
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

// Replies waiting for the writer and frames waiting to be handled; past this many the reader
// stops reading until the handling task and the writer catch up, so a peer that sends and never
// reads cannot grow them.
inline constexpr std::size_t kMaxPendingReplies = 4096;

// What the reader hands to the handling task, in the order it read it: a new message for the
// owner, an acknowledgement of one of the client's own, a repeated message (only its reply), or
// the end of a burst of frames read together. A message's reply, its acknowledgement, goes out
// once the message is handled.
struct Handling {
  enum class Kind { Message, Repeat, Ack, BurstEnd } kind = Kind::Message;
  Decoded decoded;
  std::string reply;
};

// The frames read and not handled yet, between the client's strand and the handling task's. The
// handling task takes everything waiting at once and is woken only when the queue goes from empty
// while it waits: a burst costs one wake-up, not one per frame.
class HandlingQueue {
 public:
  explicit HandlingQueue(boost::asio::any_io_executor handling_strand) : wake_(std::move(handling_strand), 1) {}

  void push(Handling item) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(item));
      wake = std::exchange(waiting_, false);
    }
    if (wake) wake_.try_send(boost::system::error_code{});
  }
  // No more items come; the handling task handles what is left and ends. `abandon`: it ends at
  // once, leaving what is left (a handler failed).
  void close(bool abandon = false) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (abandon) items_.clear();
      wake = std::exchange(waiting_, false);
    }
    if (wake) wake_.try_send(boost::system::error_code{});
  }
  // Moves every waiting item to `out` (empty), waiting for one first; false once it is closed and
  // empty.
  boost::asio::awaitable<bool> take(std::vector<Handling>& out) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          out.swap(items_);
          co_return true;
        }
        if (closed_) co_return false;
        waiting_ = true;
      }
      co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  std::mutex mu_;
  std::vector<Handling> items_;
  bool waiting_ = false;
  bool closed_ = false;
  Signal wake_;
};

class Connection {
 public:
  using Clock = platform::runtime::Clock;

  Connection(boost::asio::any_io_executor ex, boost::asio::ssl::context& tls, std::shared_ptr<Core> core,
             std::string url, boost::asio::any_io_executor handling_strand)
      : stream_(ex, tls), core_(std::move(core)), url_(std::move(url)), tasks_gone_(ex, 1), space_(ex, 1),
        retarget_(ex, 1), handling_(std::make_shared<HandlingQueue>(std::move(handling_strand))) {}

  WsStream& stream() { return stream_; }
  // Shared with the handling task, which may outlive a step of the connection's own.
  const std::shared_ptr<HandlingQueue>& handling() const { return handling_; }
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
  // A reply of the reader: due once the frames read together are read (burst_read()), so
  // that their replies go out in one write.
  void reply_after_reads(Reply r) { replies_.push_back(std::move(r)); }
  // The writer's next reply, if any; a reader waiting for room reads on.
  std::optional<Reply> take_reply() {
    if (replies_.empty()) return std::nullopt;
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    if (reader_waiting_ && !replies_full()) {
      reader_waiting_ = false;
      space_.try_send(boost::system::error_code{});
    }
    return r;
  }
  // The reader must wait for the handling task or the writer before it reads on.
  bool replies_full() const { return replies_.size() + unhandled_ >= kMaxPendingReplies && !closed_; }
  // Until the writer takes a reply or the connection is shut.
  boost::asio::awaitable<void> wait_for_room() {
    reader_waiting_ = true;
    co_await space_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // ---- The reader's bursts ---------------------------------------------------------------

  // A text frame was read.
  void count_read() { ++frames_unreported_; }
  // A frame went to the handling task.
  void count_frame() { ++unhandled_; }
  // Frames read since the last end of a burst.
  std::size_t frames_unreported() const { return frames_unreported_; }
  // The reader has nothing more waiting to read (or the burst is long enough): the replies of
  // what is handled become due.
  void burst_read() {
    frames_unreported_ = 0;
    if (!replies_.empty()) wake_writer();
  }
  // The handling task handled `frames` frames, whose replies are `handled`, in order. They go out
  // with the burst being read, or at once when the reader waits for the peer; a reader waiting
  // for room reads on.
  void frames_handled(std::size_t frames, std::vector<Reply>& handled) {
    unhandled_ -= std::min(frames, unhandled_);
    for (auto& r : handled) replies_.push_back(std::move(r));
    if (frames_unreported_ == 0 && !replies_.empty()) wake_writer();
    if (reader_waiting_ && !replies_full()) {
      reader_waiting_ = false;
      space_.try_send(boost::system::error_code{});
    }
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
  std::size_t unhandled_ = 0;  // frames with the handling task

  Clock::time_point ping_due_;
  Clock::time_point heartbeat_due_;
  std::optional<Clock::time_point> ack_due_;  // the earliest deadline of an unacknowledged message
  Clock::time_point ticker_target_;          // what the ticker sleeps until
  Signal retarget_;                          // wakes the ticker for a new target, or at the end

  std::shared_ptr<HandlingQueue> handling_;
};

}  // namespace shared_lib::ws::detail
