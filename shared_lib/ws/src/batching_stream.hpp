// A stream layer under the websocket stream that sends several writes with one write below.
//
// Between begin_batch() and the end of flush(), every write is appended to the gathered bytes
// and completes at once; at other times writes go straight to the layer below. The websocket
// stream above still frames, masks and orders every frame itself (its own control frames too),
// so the bytes on the wire are those it would have written one by one; they merely go out in one
// TLS write and one system call instead of one per frame. Reads pass through; the owner's read
// hook is called as each read goes below, that is whenever the frames already read are handled.
//
// A websocket teardown first sends what is gathered, so that the TLS shutdown never overlaps
// nor precedes the gathered write.
//
// A batch that is not sent within the write time-out of its begin_batch() closes the lowest
// layer's socket: the write and every other operation on the connection fail, and the flush
// returns beast::error::timeout. The deadline is this layer's own rather than the TCP stream's
// expiry (expires_after), which sets the read side's timer too whenever no read is pending: a
// read of the reader's that starts meanwhile would carry the write's deadline, and a later one
// the stale expiry.
//
// Sequence: not thread-safe; every operation runs on the stream's executor (one strand).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace shared_lib::ws::detail {

template <class Next>
class BatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchingStream(Args&&... args)
      : next_(std::forward<Args>(args)...),
        flushed_(next_.get_executor(), boost::asio::steady_timer::time_point::max()),
        deadline_(next_.get_executor()) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (read_hook_) read_hook_();
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Called before each read below, on the stream's executor.
  void on_read_below(std::function<void()> hook) { read_hook_ = std::move(hook); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!gathering()) {
            next_.async_write_some(bufs, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_size(bufs);
          const std::size_t at = gathered_.size();
          gathered_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + at, n), bufs);
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex, boost::asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  // Writes from now on are gathered until flush() has sent them; the write time-out starts.
  void begin_batch() {
    batching_ = true;
    start_deadline();
  }
  bool gathering() const { return batching_ || flushing_; }
  std::size_t gathered() const { return gathered_.size(); }

  // Every batch from now on must be sent within `timeout` of its start (by default a batch has no
  // deadline).
  void set_write_timeout(std::chrono::steady_clock::duration timeout) { write_timeout_ = timeout; }

  // Sends the gathered bytes, and whatever is written meanwhile, then lets writes through again.
  // `token` is the awaitable token of each write below; the first error ends the flush, drops
  // what is left and is returned (beast::error::timeout past the write time-out). A flush called
  // while another runs waits for it and returns its result.
  template <class Token>
  boost::asio::awaitable<boost::system::error_code> flush(Token token) {
    if (flushing_) {
      co_await flushed_.async_wait(boost::asio::as_tuple(token));
      co_return last_error_;
    }
    batching_ = false;
    flushing_ = true;
    boost::system::error_code failed;
    while (!gathered_.empty() && !failed) {
      sending_.clear();
      std::swap(sending_, gathered_);
      auto [ec, n] = co_await boost::asio::async_write(next_, boost::asio::buffer(sending_),
                                                        boost::asio::as_tuple(token));
      (void)n;
      failed = ec;
    }
    if (deadline_armed_) {
      deadline_armed_ = false;
      deadline_.cancel();
    }
    if (timed_out_) {
      timed_out_ = false;
      failed = boost::beast::error::timeout;
    }
    gathered_.clear();
    last_error_ = failed;
    flushing_ = false;
    flushed_.cancel();
    co_return failed;
  }

  // Calls `then` once what was gathered is sent: at once when nothing is; after the flush in
  // progress; or after a flush of its own when a batch is still being gathered (the websocket
  // layer tears down while it holds its write lock, so the batch's next frame waits meanwhile).
  template <class Then>
  void when_flushed(Then then) {
    if (!gathering()) {
      std::move(then)();
      return;
    }
    if (flushing_) {
      flushed_.async_wait([then = std::move(then)](boost::system::error_code) mutable { std::move(then)(); });
      return;
    }
    boost::asio::co_spawn(
        get_executor(),
        [this, then = std::move(then)]() mutable -> boost::asio::awaitable<void> {
          (void)co_await flush(boost::asio::use_awaitable);
          std::move(then)();
        },
        boost::asio::detached);
  }

 private:
  // Arms the write time-out for the batch that starts. The expiry's handler runs on the stream's
  // executor; it holds a weak reference to `alive_`, so one queued as the stream goes away
  // touches nothing.
  void start_deadline() {
    if (write_timeout_ == std::chrono::steady_clock::duration::max() || deadline_armed_) return;
    deadline_armed_ = true;
    deadline_.expires_after(write_timeout_);
    auto expired = [this, alive = std::weak_ptr<int>(alive_), round = ++batches_](boost::system::error_code ec) {
      if (ec || alive.expired() || !deadline_armed_ || round != batches_) return;
      timed_out_ = true;
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(next_).socket().close(ignored);
    };
    deadline_.async_wait(std::move(expired));
  }

  Next next_;
  std::function<void()> read_hook_;
  std::string gathered_;
  std::string sending_;
  bool batching_ = false;
  bool flushing_ = false;
  boost::system::error_code last_error_;
  boost::asio::steady_timer flushed_;  // never expires; cancelled when a flush ends
  std::chrono::steady_clock::duration write_timeout_ = std::chrono::steady_clock::duration::max();
  boost::asio::steady_timer deadline_;  // the write time-out of the flush in progress
  bool deadline_armed_ = false;
  bool timed_out_ = false;
  std::uint64_t batches_ = 0;  // batches that armed the deadline: tells a stale expiry from the current one
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& stream, Handler&& handler) {
  stream.when_flushed([role, &stream, h = std::forward<Handler>(handler)]() mutable {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace shared_lib::ws::detail
