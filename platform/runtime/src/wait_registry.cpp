#include "platform/runtime/detail/wait_queue.hpp"

#include <algorithm>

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
  // Every wait of this context leaves its queue before any queue grants what the leavers held
  // back: a writer withdrawn ahead of readers of this context would otherwise hand the lock to
  // them, and their tasks, destroyed unrun, would never give it back. So the grants go only to
  // waits of other contexts, which will run.
  std::vector<std::shared_ptr<WaitCore>> touched;
  std::vector<Waiter> withdrawn;
  for (auto& [ticket, entry] : left) {
    auto core = entry.core.lock();
    if (!core) continue;
    if (auto taken = core->withdraw(entry.waiter_id)) {
      withdrawn.push_back(std::move(*taken));
      if (std::find(touched.begin(), touched.end(), core) == touched.end()) touched.push_back(std::move(core));
    }
  }
  for (auto& core : touched) {
    Ready granted;
    core->regrant(granted);
    complete_all(granted);
  }
  // No lock is held while a wait's task is destroyed: its frame may release other waits, or
  // complete them, which come back here.
  withdrawn.clear();
}

}  // namespace platform::runtime::detail
