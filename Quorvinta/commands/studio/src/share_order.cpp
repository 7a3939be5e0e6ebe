/*
 * Sends records to the multiplayer link in the order their places were taken, whatever order they
 * become ready in. A slot fills its place once, with a record or with nothing, and early ones
 * wait: if place 5 is filled before 4, filling 4 sends both, 4 first.
 */
#include "Quorvinta/commands/studio/share_order.hpp"

namespace Quorvinta::commands::studio {

ShareSlot::ShareSlot(ShareSlot&& other) noexcept
    : order_(std::move(other.order_)), place_(other.place_) {
  other.order_.reset();
}

ShareSlot& ShareSlot::operator=(ShareSlot&& other) noexcept {
  if (this != &other) {
    // Gives up the place already held; otherwise every later place would wait behind it.
    fill(std::nullopt, std::nullopt);
    order_ = std::move(other.order_);
    place_ = other.place_;
    other.order_.reset();
  }
  return *this;
}

ShareSlot::~ShareSlot() { fill(std::nullopt, std::nullopt); }

void ShareSlot::share(const Quorvinta::multiplayer::MultiplayerManager& link, shared_lib::studio::StateChange record) {
  fill(link, std::move(record));
}

// Lets go of the order before filling, so the destructor does nothing after a share.
void ShareSlot::fill(std::optional<Quorvinta::multiplayer::MultiplayerManager> link,
                     std::optional<shared_lib::studio::StateChange> record) {
  if (!order_) return;
  auto order = std::move(order_);
  order_.reset();
  order->fill(place_, std::move(link), std::move(record));
}

ShareSlot ShareOrder::take() {
  std::lock_guard lock(mu_);
  return ShareSlot(shared_from_this(), next_place_++);
}

bool ShareOrder::outstanding() {
  std::lock_guard lock(mu_);
  return next_out_ != next_place_;
}

void ShareOrder::share_now(const Quorvinta::multiplayer::MultiplayerManager& link,
                           shared_lib::studio::StateChange record) {
  take().share(link, std::move(record));
}

// Sends under the lock, so concurrent fills cannot interleave their records. An empty fill sends
// nothing but still advances `next_out_`.
void ShareOrder::fill(std::uint64_t place, std::optional<Quorvinta::multiplayer::MultiplayerManager> link,
                      std::optional<shared_lib::studio::StateChange> record) {
  std::lock_guard lock(mu_);
  waiting_.insert_or_assign(place, Filled{std::move(link), std::move(record)});
  for (auto next = waiting_.find(next_out_); next != waiting_.end(); next = waiting_.find(next_out_)) {
    if (next->second.record && next->second.link)
      next->second.link->send(Quorvinta::multiplayer::OutgoingMessage{std::move(*next->second.record)});
    waiting_.erase(next);
    ++next_out_;
  }
}

}  // namespace Quorvinta::commands::studio
