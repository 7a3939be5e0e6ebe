#include "platform/runtime/detail/wait_queue.hpp"

namespace platform::runtime::detail {

boost::asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

std::optional<std::uint64_t> WaitRegistry::enrol(std::weak_ptr<WaitCore> core, std::uint64_t waiter_id) {
  std::lock_guard lk(mu_);
  if (shut_down_) return std::nullopt;
  const auto ticket = ++next_ticket_;
  waits_.emplace(ticket, Entry{std::move(core), waiter_id});
  return ticket;
}

void WaitRegistry::forget(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  waits_.erase(ticket);
}

std::size_t WaitRegistry::waiting() const {
  std::lock_guard lk(mu_);
  return waits_.size();
}

void WaitRegistry::shutdown() {
  std::unordered_map<std::uint64_t, Entry> left;
  {
    std::lock_guard lk(mu_);
    shut_down_ = true;
    left.swap(waits_);
  }
  // No lock is held while a wait's task is destroyed: its frame may release other waits, or
  // complete them, which come back here.
  for (auto& [ticket, entry] : left) {
    auto core = entry.core.lock();
    if (!core) continue;
    Ready granted;
    auto withdrawn = core->withdraw(entry.waiter_id, granted);
    withdrawn.reset();
    complete_all(granted);
  }
}

}  // namespace platform::runtime::detail
