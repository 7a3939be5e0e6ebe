/*
 * Passes texts from the threads that post them to the connected controllers through one queue
 * under a mutex. Posting appends an operation and rings the bell; `run` swaps the whole queue out,
 * applies registrations to its own map of clients and pushes each update to the clients in that
 * map at that point. When a channel has reached its bound, a new update displaces that channel's
 * oldest waiting one. `run` must be started for anything to be delivered.
 */
#include "broadcaster.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace Quorvinta::commands::controller {

namespace asio = boost::asio;

Broadcaster::Broadcaster(platform::runtime::Executor executor, Bounds bounds, std::shared_ptr<LimitedLog> log)
    : bounds_(bounds), log_(std::move(log)), bell_(executor) {}

void Broadcaster::post(Channel channel, Text text) { post_update(Update{channel, std::move(text)}); }
void Broadcaster::post(Channel channel, Writer write) { post_update(Update{channel, std::move(write)}); }

void Broadcaster::post_update(Update update) {
  const auto channel = update.channel;
  const auto c = static_cast<std::size_t>(channel);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    // With a bound of 2 and S1 and S2 waiting, posting S3 erases S1 and leaves S2 and S3, so the
    // count stays at 2.
    if (waiting_[c] >= (channel == Channel::Studio ? bounds_.studio : bounds_.ui)) {
      // The search skips registrations and the other channel's updates: a lost registration would
      // leave a controller without texts, a lost removal would keep it in the map.
      auto oldest = std::find_if(ops_.begin(), ops_.end(), [&](const Op& op) {
        const auto* waiting = std::get_if<Update>(&op);
        return waiting && waiting->channel == channel;
      });
      if (oldest != ops_.end()) {
        ops_.erase(oldest);
        --waiting_[c];
        // `dropped` is the channel's total so far and stays 0 when nothing was erased, which is
        // what the log step tests. Copying it lets the line be written without the lock.
        dropped = ++dropped_[c];
      }
    }
    ops_.push_back(std::move(update));
    ++waiting_[c];
  }
  bell_.ring();
  if (dropped > 0) {
    const bool studio = channel == Channel::Studio;
    log_->write(spdlog::level::warn, studio ? "dropped studio update" : "dropped UI update", [&](std::size_t) {
      logger().warn("Controllers are behind: {} {} dropped so far, the oldest first", dropped,
                    studio ? "studio updates" : "UI state updates");
    });
  }
}

void Broadcaster::add(std::string id, std::shared_ptr<Outbound> outbound) {
  // Counted before the registration is queued: an update emitted in between then sees
  // `listening()` true and is not skipped.
  ++listening_;
  post_op(Registration{std::move(id), std::move(outbound)});
}

void Broadcaster::remove(std::string id) {
  // The removal passes the same queue, so updates posted before it can still be pushed to this
  // client.
  post_op(Registration{std::move(id), nullptr});
  --listening_;
}

void Broadcaster::post_op(Op op) {
  {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::move(op));
  }
  bell_.ring();
}

// The shared pointer in the coroutine's frame keeps the broadcaster alive for as long as the task
// exists.
asio::awaitable<void> Broadcaster::run(std::shared_ptr<Broadcaster> self) {
  std::unordered_map<std::string, std::shared_ptr<Outbound>> clients;
  for (;;) {
    std::deque<Op> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->ops_);
      // The counts cover what still waits in `ops_`. The batch just taken no longer counts against
      // the bounds, even though it has yet to be sent.
      self->waiting_[0] = self->waiting_[1] = 0;
    }
    if (batch.empty()) {
      // A ring that comes between the swap and this wait is kept by the bell, so the new operation
      // is not missed.
      co_await self->bell_.wait();
      continue;
    }
    for (auto& op : batch) {
      if (auto* registration = std::get_if<Registration>(&op)) {
        // A second registration under the same id replaces the first one's queue.
        if (registration->outbound)
          clients.insert_or_assign(registration->id, std::move(registration->outbound));
        else
          clients.erase(registration->id);
        self->registered_.store(clients.size());
        continue;
      }
      auto& update = std::get<Update>(op);
      std::optional<Text> text;
      if (auto* written = std::get_if<Text>(&update.text))
        text = std::move(*written);
      else
        text = std::get<Writer>(update.text)();
      // The writer has run once here, before the loop over clients, and its text is then shared by
      // them.
      if (!text) continue;
      for (const auto& [id, outbound] : clients) self->send(id, *outbound, *text);
    }
  }
}

// A failed push does not unregister the client: it stays in the map until its removal is posted,
// and the limited log keeps the repeats short.
void Broadcaster::send(const std::string& id, Outbound& outbound, const Text& text) {
  switch (outbound.push(text)) {
    case Outbound::Push::Queued:
      break;
    case Outbound::Push::Closed:
      log_->write(spdlog::level::err, "update to a closed connection", [&](std::size_t n) {
        logger().error("Failed to send state update to client {}: channel closed{}", id, left_out_note(n));
      });
      break;
    case Outbound::Push::Overflow:
      log_->write(spdlog::level::warn, "unread controller", [&](std::size_t n) {
        logger().warn("Controller {} does not read: dropped with more than {} bytes queued{}", id,
                      bounds_.queue_bytes, left_out_note(n));
      });
      break;
  }
}

}  // namespace Quorvinta::commands::controller
