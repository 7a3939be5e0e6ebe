#include "Quorvinta/multiplayer/sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace Quorvinta::multiplayer {

SyncSender& SyncSender::operator=(SyncSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

SyncSender::~SyncSender() {
  if (channel_) channel_->close();
}

SyncQueued SyncSender::try_send() const {
  if (!channel_ || !channel_->is_open()) return SyncQueued::Closed;
  if (channel_->try_send(boost::system::error_code{})) return SyncQueued::Queued;
  return channel_->is_open() ? SyncQueued::Full : SyncQueued::Closed;
}

boost::asio::awaitable<bool> SyncReceiver::next() {
  // The listener resumes as a continuation of the sender's work: a request made on a runtime
  // thread is taken on that thread once its current work is done, instead of waking another
  // worker for every request.
  const auto resume_on = boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                             boost::asio::execution::relationship.continuation);
  auto [ec] = co_await channel_->async_receive(
      boost::asio::bind_executor(resume_on, boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return !ec;
}

bool SyncReceiver::try_next() {
  bool got = false;
  channel_->try_receive([&](boost::system::error_code ec) { got = !ec; });
  return got;
}

std::pair<SyncSender, SyncReceiver> sync_channel(boost::asio::any_io_executor executor) {
  auto channel = std::make_shared<SyncChannel>(std::move(executor), 1);
  return {SyncSender(channel), SyncReceiver(channel)};
}

}  // namespace Quorvinta::multiplayer
