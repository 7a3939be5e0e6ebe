/*
 * Implements the queue between the code that writes texts and the one task that sends them. `push`
 * adds under the lock and rings the bell; `next` takes the oldest text or waits for a ring and
 * looks again. Closing and overflowing both empty the queue and end `next` with no value.
 */
#include "outbound.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace Quorvinta::commands::controller {

namespace asio = boost::asio;

Text plain_text(std::string text) { return {{}, std::make_shared<const std::string>(std::move(text)), {}}; }

asio::awaitable<void> Doorbell::wait() {
  boost::system::error_code ec;
  // The error is received but not reported: a wake-up says only that something may have changed,
  // and the waiting code must check its own state again.
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

Outbound::Push Outbound::push(Text text) {
  Push pushed = Push::Queued;
  {
    std::lock_guard lock(mutex_);
    // After an overflow later pushes keep answering Overflow, so the writer can tell a reader that
    // fell behind from a connection that was closed.
    if (closed_) return overflowed_ ? Push::Overflow : Push::Closed;
    // With a limit of 100 bytes and 80 queued, a text of 20 fits and one of 30 overflows.
    if (bytes_ + text.size() > max_bytes_) {
      overflowed_ = true;
      closed_ = true;
      texts_.clear();
      bytes_ = 0;
      // Posted, not called: the cut-off then runs on the connection's strand and not under this
      // lock.
      if (cut_off_) asio::post(strand_, cut_off_);
      pushed = Push::Overflow;
    } else {
      bytes_ += text.size();
      texts_.push_back(std::move(text));
    }
  }
  // Rung after an overflow too, so that a waiting `next` wakes and finds the queue closed.
  bell_.ring();
  return pushed;
}

asio::awaitable<std::optional<Text>> Outbound::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (!texts_.empty()) {
        auto text = std::move(texts_.front());
        texts_.pop_front();
        // The bytes are given back as the text is handed out, so one being sent no longer counts
        // against the limit.
        bytes_ -= text.size();
        co_return text;
      }
    }
    co_await bell_.wait();
  }
}

void Outbound::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    texts_.clear();
    bytes_ = 0;
  }
  bell_.ring();
}

}  // namespace Quorvinta::commands::controller
