// The messages a client sent and the service has not acknowledged yet.
//
// The order rule: whatever goes out again goes out in first-send order (each entry's `seq`),
// whether it is due because its deadline passed or because a new connection makes everything
// due. The service applies edits in the order it receives them, so a node's transform resent
// before its insertion would leave the copies of a studio different.
//
// An entry is in one of three places: in flight (being written; no deadline), waiting for its
// deadline (one time-out after its write began), or due (to be written again). A message's
// deadline is its own: only one past it goes out again. An acknowledgement removes every entry of
// its id, found through the index without walking the rest (thousands may wait after an outage).
//
// Not thread-safe: the client touches it on its strand only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace shared_lib::ws::detail {

class UnackedList {
 public:
  using Clock = platform::runtime::Clock;

  struct Entry {
    std::string id;
    // Shared with a write in progress: an acknowledgement may remove the entry meanwhile.
    std::shared_ptr<const std::string> text;
    std::uint64_t seq = 0;
  };

  // Adds a message whose write is about to start: in flight, without a deadline.
  const Entry& add(std::string id, std::string text) {
    const std::uint64_t seq = ++last_seq_;
    auto [it, added] = entries_.emplace(
        seq, Stored{Entry{id, std::make_shared<const std::string>(std::move(text)), seq}, {}});
    by_id_.emplace(std::move(id), seq);
    return it->second.entry;
  }

  // The entry written as `seq` waits for `due` (Clock::time_point::max(): in flight again, a
  // write of it has begun), unless an acknowledgement removed it meanwhile.
  void renew(std::uint64_t seq, Clock::time_point due) {
    auto found = entries_.find(seq);
    if (found == entries_.end()) return;
    unplace(found);
    if (due != Clock::time_point::max()) {
      found->second.deadline = due;
      deadlines_.emplace(due, seq);
    }
  }

  // Removes every entry with this id.
  void remove(const std::string& id) {
    auto [first, last] = by_id_.equal_range(id);
    for (auto i = first; i != last; ++i) {
      if (auto found = entries_.find(i->second); found != entries_.end()) {
        unplace(found);
        entries_.erase(found);
      }
    }
    by_id_.erase(first, last);
  }

  // Every entry is due (a new connection).
  void all_due() {
    deadlines_.clear();
    for (auto& [seq, stored] : entries_) {
      stored.deadline.reset();
      due_.insert(seq);
    }
  }

  // The entry to write again at `now`: of those due, the first sent. Entries whose deadline has
  // come join the due ones first.
  const Entry* next_due(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t seq = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      entries_.at(seq).deadline.reset();
      due_.insert(seq);
    }
    if (due_.empty()) return nullptr;
    return &entries_.at(*due_.begin()).entry;
  }

  // When the next entry falls due: now for one already due, none while every entry is in flight.
  std::optional<Clock::time_point> next_deadline(Clock::time_point now) const {
    if (!due_.empty()) return now;
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
  }

  // How many entries are due (after next_due() has brought them in).
  std::size_t due_count() const { return due_.size(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Stored {
    Entry entry;
    std::optional<Clock::time_point> deadline;  // set while waiting for it
  };
  using Entries = std::map<std::uint64_t, Stored>;

  // Takes the entry out of the deadlines and the due ones: in flight.
  void unplace(Entries::iterator found) {
    if (found->second.deadline) {
      deadlines_.erase({*found->second.deadline, found->first});
      found->second.deadline.reset();
    }
    due_.erase(found->first);
  }

  Entries entries_;                                                    // by seq: first-send order
  std::unordered_multimap<std::string, std::uint64_t> by_id_;          // id -> seqs
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;    // waiting, by deadline
  std::set<std::uint64_t> due_;                                        // due, by seq
  std::uint64_t last_seq_ = 0;
};

}  // namespace shared_lib::ws::detail
