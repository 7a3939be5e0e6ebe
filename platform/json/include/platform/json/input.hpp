// Input: what a reader is handed — one value of a content tree, with the flavour it came in.
//
// The two flavours accept the same forms and differ only where the reading rules say:
// - Flavour::Value (a value tree: command arguments, stored settings): object entries are visited
//   in ascending key order and never repeat; a surplus array element fails with "expected fewer
//   elements in array"; a union tag must be a string.
// - Flavour::Content (buffered content: the studio records, collaboration messages): entries in
//   document order, repeats kept; a surplus element fails with "expected N elements in
//   sequence"; a union tag may also be an unsigned integer (the variant's position).
// The rest of an internally tagged union is always read as content.
//
// Inputs are cheap views; they are valid while the tree they view lives.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/json/content.hpp"

namespace platform::json {

enum class Flavour : std::uint8_t { Value, Content };

class Input {
 public:
  static constexpr std::uint32_t kNoSkip = std::numeric_limits<std::uint32_t>::max();

  Input(ContentRef ref, Flavour flavour) noexcept
      : nodes_(ref.nodes()), index_(ref.index()), flavour_(flavour) {}

  Kind kind() const noexcept { return node().kind; }
  Flavour flavour() const noexcept { return flavour_; }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  bool as_bool() const noexcept { return node().b; }
  std::uint64_t as_u64() const noexcept { return node().u; }
  std::int64_t as_i64() const noexcept { return node().i; }
  double as_f64() const noexcept { return node().f; }
  std::string_view as_string() const noexcept { return {node().s, node().size}; }

  // Elements of an array, entries of an object, leaving out the tag of a tagged union's rest.
  std::size_t size() const noexcept { return node().size - (skip_ == kNoSkip ? 0 : 1); }

  // f(Input element) -> bool (false stops; the function then returns false).
  template <class F>
  bool for_each_element(F&& f) const {
    std::uint32_t i = index_ + 1, end = node().end;
    if (skip_ != kNoSkip && i < end) i = nodes_[i].end;  // the tag element
    for (; i < end; i = nodes_[i].end)
      if (!f(Input(nodes_, i, flavour_))) return false;
    return true;
  }
  // f(std::string_view key, Input value) -> bool (false stops; the function then returns false).
  template <class F>
  bool for_each_entry(F&& f) const {
    std::uint32_t i = index_ + 1, end = node().end;
    while (i < end) {
      const detail::Node& k = nodes_[i];
      std::uint32_t next = nodes_[i + 1].end;
      if (i != skip_ && !f(std::string_view(k.s, k.size), Input(nodes_, i + 1, flavour_)))
        return false;
      i = next;
    }
    return true;
  }

  // The found-value text of the reading errors ("integer `5`", "map", ...).
  std::string found() const;

  // The viewed node (for a tagged rest: the whole object or array, tag included).
  ContentRef ref() const noexcept { return {nodes_, index_}; }

  // The same node read with another flavour.
  Input as_content() const noexcept {
    Input c = *this;
    c.flavour_ = Flavour::Content;
    return c;
  }

  // A view without one entry (object: the key node index) or without the first element (array).
  Input without(std::uint32_t skip) const noexcept {
    Input c = *this;
    c.skip_ = skip;
    return c;
  }
  bool has_skip() const noexcept { return skip_ != kNoSkip; }

  Input(const detail::Node* nodes, std::uint32_t index, Flavour flavour) noexcept
      : nodes_(nodes), index_(index), flavour_(flavour) {}

 private:
  const detail::Node& node() const noexcept { return nodes_[index_]; }
  const detail::Node* nodes_;
  std::uint32_t index_;
  Flavour flavour_;
  std::uint32_t skip_ = kNoSkip;
};

}  // namespace platform::json
