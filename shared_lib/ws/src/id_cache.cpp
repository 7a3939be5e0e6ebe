/*
 * Remembers the latest ids up to a fixed capacity, forgetting the oldest first; insert() returns
 * true for an id already held.
 */
#include "shared_lib/ws/id_cache.hpp"

namespace shared_lib::ws {

MessageIdCache::MessageIdCache() { ids_.reserve(kCapacity); }

bool MessageIdCache::insert(std::string id) {
  if (ids_.contains(std::string_view(id))) return true;
  while (order_.size() >= kCapacity) {
    ids_.erase(ids_.find(order_.front()));
    order_.pop_front();
  }
  auto [it, inserted] = ids_.insert(std::move(id));
  order_.push_back(*it);
  return false;
}

}  // namespace shared_lib::ws
