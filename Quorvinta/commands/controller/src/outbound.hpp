// One controller's outbound texts, and what they are made of.
//
// A `Text` is a websocket text message already written: a shared body between a fixed head and
// tail, so one text goes to every controller without a copy, and the program's studio text
// travels in the controllers' envelope as it was written.
//
// An `Outbound` is the queue between the writers (the broadcaster, the connection's replies) and
// the connection's send loop: first in first out, bounded in bytes. A reader that lets it
// overflow is cut off rather than left to hold the program's memory; a closed queue takes no more.
//
// Thread-safe: `push` and `close` from any thread; `next` is awaited by one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvinta::commands::controller {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct Text {
  std::string_view head;  // static storage
  std::shared_ptr<const std::string> body;
  std::string_view tail;  // static storage

  std::size_t size() const { return head.size() + body->size() + tail.size(); }
  std::array<boost::asio::const_buffer, 3> buffers() const {
    return {boost::asio::buffer(head), boost::asio::buffer(*body), boost::asio::buffer(tail)};
  }
};

// A text that is all body.
Text plain_text(std::string text);

// Wakes one waiting task from any thread; a ring while nobody waits is kept for the next wait.
class Doorbell {
 public:
  template <class Executor>
  explicit Doorbell(Executor ex) : channel_(ex, 1) {}
  void ring() { channel_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

class Outbound {
 public:
  enum class Push { Queued, Closed, Overflow };

  Outbound(Strand strand, std::size_t max_bytes) : strand_(strand), bell_(strand), max_bytes_(max_bytes) {}

  // Posted to the connection's strand when the queue overflows: the reader is cut off.
  void on_overflow(std::function<void()> cut_off) { cut_off_ = std::move(cut_off); }

  // Queued; past the bound, the queue is emptied and closed and the reader cut off.
  Push push(Text text);
  // The next text; none once closed.
  boost::asio::awaitable<std::optional<Text>> next();
  void close();

 private:
  Strand strand_;
  Doorbell bell_;
  std::function<void()> cut_off_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::deque<Text> texts_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
};

}  // namespace Quorvinta::commands::controller
