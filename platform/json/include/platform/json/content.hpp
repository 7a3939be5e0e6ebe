// The content tree: a parsed JSON document that keeps everything the text said, in order.
//
// Objects keep their entries in document order and a key given twice stands twice. The tree is
// one flat array of nodes plus one buffer holding the text, so parsing makes two allocations
// whatever the size of the document; strings are views into that buffer.
//
// A Content is immutable once built and may be read from any number of threads. A ContentRef is a
// view on one of its values and is valid while the Content lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/parser.hpp"

namespace platform::json {

class Value;

namespace detail {
// One value of the tape. Arrays and objects are followed by their elements (objects: key node,
// then value subtree, per entry); `end` is the index just past the subtree.
struct Node {
  Kind kind;
  std::uint32_t size;  // string bytes, array elements or object entries
  std::uint32_t end;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    bool b;
    const char* s;
  };
};
}  // namespace detail

class ContentRef;
class Content;

// A key and its value inside an object.
struct ContentEntry;

namespace detail {
// Access to a content tree's storage for the builders of this library.
struct ContentAccess;
}  // namespace detail

class ContentRef {
 public:
  ContentRef() = default;

  Kind kind() const noexcept { return node().kind; }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  bool is_number() const noexcept {
    return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
  }

  // Accessors for the matching kind only.
  bool as_bool() const noexcept { return node().b; }
  std::uint64_t as_u64() const noexcept { return node().u; }
  std::int64_t as_i64() const noexcept { return node().i; }
  double as_f64() const noexcept { return node().f; }
  std::string_view as_string() const noexcept { return {node().s, node().size}; }

  // Elements of an array or entries of an object.
  std::size_t size() const noexcept { return node().size; }

  class ElementIterator;
  class EntryIterator;
  struct ElementRange;
  struct EntryRange;
  ElementRange elements() const noexcept;  // arrays
  EntryRange entries() const noexcept;     // objects, in document order

  // The value of the first entry with this key.
  std::optional<ContentRef> find(std::string_view key) const noexcept;

  // A deep copy as a value tree (objects sorted by key). A value holds each key once: an object
  // of this one holding a key twice is refused ("duplicate field `k`", the first repeated key in
  // document order), never copied with one of the two.
  Result<Value> to_value() const;
  // The first key (in document order) that an object of this value holds twice; none when every
  // object holds each key once.
  std::optional<std::string_view> repeated_key() const;

  // Low-level access for the readers.
  const detail::Node* nodes() const noexcept { return nodes_; }
  std::uint32_t index() const noexcept { return index_; }
  ContentRef(const detail::Node* nodes, std::uint32_t index) noexcept : nodes_(nodes), index_(index) {}

 private:
  const detail::Node& node() const noexcept { return nodes_[index_]; }
  const detail::Node* nodes_ = nullptr;
  std::uint32_t index_ = 0;
};

struct ContentEntry {
  std::string_view key;
  ContentRef value;
};

class ContentRef::ElementIterator {
 public:
  using value_type = ContentRef;
  using difference_type = std::ptrdiff_t;
  ElementIterator() = default;
  ElementIterator(const detail::Node* n, std::uint32_t i) : nodes_(n), index_(i) {}
  ContentRef operator*() const { return {nodes_, index_}; }
  ElementIterator& operator++() {
    index_ = nodes_[index_].end;
    return *this;
  }
  ElementIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  const detail::Node* nodes_ = nullptr;
  std::uint32_t index_ = 0;
};

class ContentRef::EntryIterator {
 public:
  using value_type = ContentEntry;
  using difference_type = std::ptrdiff_t;
  EntryIterator() = default;
  EntryIterator(const detail::Node* n, std::uint32_t i) : nodes_(n), index_(i) {}
  ContentEntry operator*() const {
    const auto& k = nodes_[index_];
    return {std::string_view(k.s, k.size), ContentRef(nodes_, index_ + 1)};
  }
  EntryIterator& operator++() {
    index_ = nodes_[index_ + 1].end;
    return *this;
  }
  EntryIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const EntryIterator& o) const { return index_ == o.index_; }

 private:
  const detail::Node* nodes_ = nullptr;
  std::uint32_t index_ = 0;
};

struct ContentRef::ElementRange {
  ElementIterator b, e;
  ElementIterator begin() const { return b; }
  ElementIterator end() const { return e; }
};
struct ContentRef::EntryRange {
  EntryIterator b, e;
  EntryIterator begin() const { return b; }
  EntryIterator end() const { return e; }
};

inline ContentRef::ElementRange ContentRef::elements() const noexcept {
  return {{nodes_, index_ + 1}, {nodes_, node().end}};
}
inline ContentRef::EntryRange ContentRef::entries() const noexcept {
  return {{nodes_, index_ + 1}, {nodes_, node().end}};
}

// An owned content tree.
class Content {
 public:
  Content();  // a single null
  Content(Content&&) noexcept = default;
  Content& operator=(Content&&) noexcept = default;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  // Parses a whole document (one value, blanks around it allowed).
  static Result<Content> parse(std::string_view text, const Limits& limits = {});
  // Deep copy of a value tree (objects in key order) or of part of another content tree.
  static Content from_value(const Value& value);
  static Content copy_of(ContentRef ref);

  ContentRef root() const noexcept { return {nodes_.data(), 0}; }

 private:
  friend struct detail::ContentAccess;
  std::vector<detail::Node> nodes_;
  std::unique_ptr<char[]> buffer_;
};

namespace detail {
struct ContentAccess {
  static std::vector<Node>& nodes(Content& c) { return c.nodes_; }
  static std::unique_ptr<char[]>& buffer(Content& c) { return c.buffer_; }
};
}  // namespace detail

}  // namespace platform::json
