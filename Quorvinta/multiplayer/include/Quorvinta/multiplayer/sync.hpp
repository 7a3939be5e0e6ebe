// The sync-request channel between the collaboration link and the studio listener: room for one
// request without data, so that any number of triggers before the listener looks coalesce into
// one sync.
// Thread-safety: the sender is used under the link's state lock, the receiver by the listener's
// one task; the channel itself is safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <utility>

namespace Quorvinta::multiplayer {

using SyncChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

enum class SyncQueued { Queued, Full, Closed };

// The one sending end. Releasing it closes the channel: the listener's next() then ends.
class SyncSender {
 public:
  explicit SyncSender(std::shared_ptr<SyncChannel> channel) : channel_(std::move(channel)) {}
  SyncSender(SyncSender&&) noexcept = default;
  SyncSender& operator=(SyncSender&& other) noexcept;
  SyncSender(const SyncSender&) = delete;
  SyncSender& operator=(const SyncSender&) = delete;
  ~SyncSender();

  // Never waits.
  SyncQueued try_send() const;

 private:
  std::shared_ptr<SyncChannel> channel_;
};

class SyncReceiver {
 public:
  explicit SyncReceiver(std::shared_ptr<SyncChannel> channel) : channel_(std::move(channel)) {}
  // Waits for one (coalesced) request: true, or false once the channel is closed.
  boost::asio::awaitable<bool> next();
  // Takes a waiting request without waiting (tests, diagnostics).
  bool try_next();

 private:
  std::shared_ptr<SyncChannel> channel_;
};

std::pair<SyncSender, SyncReceiver> sync_channel(boost::asio::any_io_executor executor);

}  // namespace Quorvinta::multiplayer
