// The ids of the last 100 distinct messages a websocket client received, so that a message the
// service delivers again reaches the owner once.
// Lives on the client's task alone; no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace shared_lib::ws {

class MessageIdCache {
 public:
  static constexpr std::size_t kCapacity = 100;

  MessageIdCache();

  // True when `id` is remembered already (a duplicate; nothing moves). Otherwise remembers it,
  // forgetting the oldest id when full, and returns false.
  bool insert(std::string id);

  std::size_t size() const { return order_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> ids_;
  // Views into the set's nodes, which never move: each id is stored once.
  std::deque<std::string_view> order_;
};

}  // namespace shared_lib::ws
