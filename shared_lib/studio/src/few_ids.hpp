// A handful of ids, kept by view without allocating: lets a pass over every node of a document
// skip, with a few string compares, the nodes that none of them concerns. Past its capacity it
// only counts, and `contains` answers true for any id, so a caller falls back to looking at
// every node.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace shared_lib::studio {

class FewIds {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Keeps `id` unless it is kept already. The viewed string must outlive the set.
  void add(std::string_view id) {
    if (overflowed()) return;
    if (std::find(ids_.begin(), ids_.begin() + count_, id) != ids_.begin() + count_) return;
    if (count_ == kCapacity) {
      overflowed_ = true;
      return;
    }
    ids_[count_++] = id;
  }

  bool empty() const { return count_ == 0; }
  // More ids were added than the set holds.
  bool overflowed() const { return overflowed_; }
  // Whether `id` may be one of those added: surely not when false.
  bool contains(std::string_view id) const {
    return overflowed_ || std::find(ids_.begin(), ids_.begin() + count_, id) != ids_.begin() + count_;
  }

 private:
  std::array<std::string_view, kCapacity> ids_;
  std::size_t count_ = 0;
  bool overflowed_ = false;
};

}  // namespace shared_lib::studio
