/*
 * Turns JSON text or Value trees into a flat tape of nodes and reads that tape back. Containers
 * come before their contents, and a container's end is the index just past its last descendant, so
 * a whole value is the range [index, end). Strings are pointers: into the Content's own buffer for
 * parsed and copied content, into the source Value for borrow_value. ContentBuilder fills the tape
 * from parser tokens and append_value from a Value, while copy_unique goes the other way and
 * refuses repeated keys. read_tagged_text uses the same builder but picks out the tag on the way.
 */
#include "platform/json/content.hpp"

#include <cstring>

#include "platform/json/input.hpp"
#include "platform/json/io.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

using detail::Node;

// Builds a tape from parser tokens (shared with the tagged-text reader). Strings must already live where the nodes may point to them
// (in the content's own buffer).
struct ContentBuilder {
  // For {"a":[1,2]} the tape is Object (size 1, end 5), String "a" (end 2), Array (size 2, end 5),
  // U64 1 (end 4), U64 2 (end 5).
  std::vector<Node>& nodes;
  std::vector<std::uint32_t> open;  // indices of open containers

  explicit ContentBuilder(std::vector<Node>& n) : nodes(n) {}

  void count_in_parent() {
    if (!open.empty()) {
      Node& p = nodes[open.back()];
      // Only arrays count here. An object's size is the number of its pairs and is raised when a
      // key is pushed, so its values must not be counted again.
      if (p.kind == Kind::Array) ++p.size;
    }
  }
  // Appends a node that ends right after itself, which is final for a scalar; end() overwrites it
  // for a container. The reference is good only until the next push, since the vector may move its
  // nodes.
  Node& push(Kind kind) {
    Node& n = nodes.emplace_back();
    n.kind = kind;
    n.size = 0;
    n.end = static_cast<std::uint32_t>(nodes.size());
    n.u = 0;
    return n;
  }
  // Keys and string values become the same kind of node; only the place within the object tells
  // them apart. A key needs an open container, because open.back() is read without a check.
  void string(std::string_view s, bool key) {
    if (!key) count_in_parent();
    Node& n = push(Kind::String);
    n.s = s.data();
    n.size = static_cast<std::uint32_t>(s.size());
    if (key) ++nodes[open.back()].size;
  }
  void begin(Kind kind) {
    // The parent is counted before the new container goes onto `open`; the other way round, an
    // array would count itself as its own element.
    count_in_parent();
    push(kind);
    open.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
  }
  void end() {
    // At this point all descendants have been pushed, so the tape's length is the index just past
    // the container.
    nodes[open.back()].end = static_cast<std::uint32_t>(nodes.size());
    open.pop_back();
  }

  // Consumes tokens until the value begun by `t` is complete (for a scalar, just `t`).
  bool token(Parser& p, Token t) {
    switch (t) {
      case Token::BeginObject: begin(Kind::Object); break;
      case Token::BeginArray: begin(Kind::Array); break;
      case Token::EndObject:
      case Token::EndArray: end(); break;
      case Token::Key: string(p.string(), true); break;
      case Token::String: string(p.string(), false); break;
      case Token::U64:
        count_in_parent();
        push(Kind::U64).u = p.u64();
        break;
      case Token::I64:
        count_in_parent();
        push(Kind::I64).i = p.i64();
        break;
      case Token::F64:
        count_in_parent();
        push(Kind::F64).f = p.f64();
        break;
      case Token::True:
      case Token::False:
        count_in_parent();
        push(Kind::Bool).b = t == Token::True;
        break;
      case Token::Null:
        count_in_parent();
        push(Kind::Null);
        break;
      case Token::End: break;
    }
    return true;
  }

  // Reads one whole value whose first token is `first`.
  bool value(Parser& p, Token first) {
    // Reading stops when `open` is back at its starting depth, not when it is empty, so a value
    // can be read inside a container the caller has already begun. A scalar leaves the depth
    // unchanged and the loop does not run.
    const std::size_t base = open.size();
    token(p, first);
    Token t;
    while (open.size() > base) {
      if (!p.next(t)) return false;
      token(p, t);
    }
    return true;
  }
};

// A fresh Content is one Null node, so there is a root even before anything is read. The functions
// that fill a tape clear this node first.
Content::Content() { nodes_.push_back(Node{Kind::Null, 0, 1, {0}}); }

Result<Content> Content::parse(std::string_view text, const Limits& limits) {
  Content c;
  c.nodes_.clear();
  c.buffer_ = std::make_unique<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(c.buffer_.get(), text.data(), text.size());
  // The parser gets the writable copy, so escapes are decoded in place and each string it returns
  // lies in buffer_. With read-only text, decoded strings would lie in the parser's scratch space
  // and the nodes would dangle.
  Parser p(c.buffer_.get(), text.size(), limits);
  // A first guess only, 14 nodes for 80 bytes of text; the vector grows when the text is denser.
  c.nodes_.reserve(text.size() / 8 + 4);
  ContentBuilder b(c.nodes_);
  Token t;
  if (!p.next(t)) return p.error();
  if (!b.value(p, t)) return p.error();
  if (!p.next(t)) return p.error();  // Token::End, or trailing characters
  return c;
}

namespace {

// Adds up the bytes of all strings and object keys below `v`. It must visit the same strings as
// append_value, which copies into a buffer of this size without checking for room.
std::size_t string_bytes(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return v.as_string().size();
    case Kind::Array: {
      std::size_t n = 0;
      for (const auto& e : v.as_array()) n += string_bytes(e);
      return n;
    }
    case Kind::Object: {
      std::size_t n = 0;
      for (const auto& [k, e] : v.as_object()) n += k.size() + string_bytes(e);
      return n;
    }
    default: return 0;
  }
}

// Appends the tape of `v`; strings are copied to `*arena` when it is non-null, else borrowed.
void append_value(std::vector<Node>& nodes, const Value& v, char** arena) {
  auto str = [&](std::string_view s) {
    Node& n = nodes.emplace_back();
    n.kind = Kind::String;
    n.size = static_cast<std::uint32_t>(s.size());
    n.end = static_cast<std::uint32_t>(nodes.size());
    if (arena != nullptr) {
      if (!s.empty()) std::memcpy(*arena, s.data(), s.size());
      n.s = *arena;
      *arena += s.size();
    } else {
      n.s = s.data();
    }
  };
  // The container is remembered by index, not by reference, because the recursive calls can make
  // the vector reallocate. Its end is stored as 0 until the children are in place.
  const std::size_t at = nodes.size();
  switch (v.kind()) {
    case Kind::String:
      str(v.as_string());
      return;
    case Kind::Array: {
      nodes.push_back(Node{Kind::Array, static_cast<std::uint32_t>(v.as_array().size()), 0, {0}});
      for (const auto& e : v.as_array()) append_value(nodes, e, arena);
      nodes[at].end = static_cast<std::uint32_t>(nodes.size());
      return;
    }
    case Kind::Object: {
      nodes.push_back(Node{Kind::Object, static_cast<std::uint32_t>(v.as_object().size()), 0, {0}});
      for (const auto& [k, e] : v.as_object()) {
        str(k);
        append_value(nodes, e, arena);
      }
      nodes[at].end = static_cast<std::uint32_t>(nodes.size());
      return;
    }
    default: break;
  }
  Node& n = nodes.emplace_back();
  n.kind = v.kind();
  n.size = 0;
  n.end = static_cast<std::uint32_t>(nodes.size());
  switch (v.kind()) {
    case Kind::Bool: n.b = v.as_bool(); break;
    case Kind::U64: n.u = v.as_u64(); break;
    case Kind::I64: n.i = v.as_i64(); break;
    case Kind::F64: n.f = v.as_f64(); break;
    default: n.u = 0;
  }
}

}  // namespace

Content Content::from_value(const Value& value) {
  Content c;
  c.nodes_.clear();
  c.buffer_ = std::make_unique<char[]>(string_bytes(value) + 1);
  char* arena = c.buffer_.get();
  // `arena` moves forward with each copied string, so the strings lie one after another without
  // terminators; the nodes carry their lengths.
  append_value(c.nodes_, value, &arena);
  return c;
}

// Copies the subtree of `ref` into a Content that no longer depends on the source. The first pass
// adds up the string bytes so that the buffer has its final size before pointers into it are
// taken.
Content Content::copy_of(ContentRef ref) {
  Content c;
  c.nodes_.clear();
  const Node* src = ref.nodes();
  const std::uint32_t first = ref.index();
  const std::uint32_t last = src[first].end;
  std::size_t bytes = 0;
  for (std::uint32_t i = first; i < last; ++i)
    if (src[i].kind == Kind::String) bytes += src[i].size;
  c.buffer_ = std::make_unique<char[]>(bytes + 1);
  char* arena = c.buffer_.get();
  c.nodes_.reserve(last - first);
  for (std::uint32_t i = first; i < last; ++i) {
    Node n = src[i];
    // Ends are indices into the whole source tape and must be shifted to the new start: with first
    // = 5, an end of 9 becomes 4.
    n.end -= first;
    if (n.kind == Kind::String) {
      if (n.size != 0) std::memcpy(arena, n.s, n.size);
      n.s = arena;
      arena += n.size;
    }
    c.nodes_.push_back(n);
  }
  return c;
}

namespace detail {
// Builds the tape without copying strings: the nodes point into `value`, which must outlive the
// result and keep its strings unchanged.
Content borrow_value(const Value& value) {
  Content c;
  auto& nodes = ContentAccess::nodes(c);
  nodes.clear();
  append_value(nodes, value, nullptr);
  return c;
}
}  // namespace detail

std::optional<ContentRef> ContentRef::find(std::string_view key) const noexcept {
  if (kind() != Kind::Object) return std::nullopt;
  // A linear search that stops at the first match, so a repeated key is not noticed here.
  for (const auto& e : entries())
    if (e.key == key) return e.value;
  return std::nullopt;
}

namespace {
// The copy of `ref` into `out`, or the first key (in document order) that an object of it holds
// twice; `out` is then left unspecified.
std::optional<std::string_view> copy_unique(ContentRef ref, Value& out) {
  switch (ref.kind()) {
    case Kind::Null: out = Value(); break;
    case Kind::Bool: out = Value(ref.as_bool()); break;
    case Kind::U64: out = Value(ref.as_u64()); break;
    case Kind::I64: out = Value(ref.as_i64()); break;
    case Kind::F64: out = Value(ref.as_f64()); break;
    case Kind::String: out = Value(ref.as_string()); break;
    case Kind::Array: {
      Value::Array a;
      a.reserve(ref.size());
      for (auto e : ref.elements()) {
        a.emplace_back();
        // The element is filled in where it lies in the array. The reference from a.back() is used
        // up before the next emplace_back.
        if (auto repeated = copy_unique(e, a.back())) return repeated;
      }
      out = Value(std::move(a));
      break;
    }
    case Kind::Object: {
      Value::Object o;
      for (auto e : ref.entries()) {
        auto [it, fresh] = o.try_emplace(std::string(e.key));
        // The returned view points into the tape, not into `o`, so it outlives the half-built
        // object. As nested values are copied before the next key is read,
        // {"a":{"x":1,"x":2},"a":3} reports "x".
        if (!fresh) return e.key;
        if (auto repeated = copy_unique(e.value, it->second)) return repeated;
      }
      out = Value(std::move(o));
      break;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> ContentRef::repeated_key() const {
  // The check is a full copy that is thrown away, so it costs as much as to_value().
  Value ignored;
  return copy_unique(*this, ignored);
}

Result<Value> ContentRef::to_value() const {
  Value out;
  if (auto repeated = copy_unique(*this, out)) return errors::duplicate_field(*repeated);
  return out;
}

std::string Input::found() const {
  switch (kind()) {
    case Kind::Null: return errors::found_null();
    case Kind::Bool: return errors::found_bool(as_bool());
    case Kind::U64: return errors::found_u64(as_u64());
    case Kind::I64: return errors::found_i64(as_i64());
    case Kind::F64: return errors::found_f64(as_f64());
    case Kind::String: return errors::found_string(as_string());
    case Kind::Array: return errors::found_sequence();
    case Kind::Object: return errors::found_map();
  }
  return {};
}

}  // namespace platform::json

namespace platform::json::detail {

namespace {

Error error_at(std::string_view text, std::size_t offset, std::string_view message,
               ErrorCategory category = ErrorCategory::Data) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(message, category, line, column);
}

// Describes a value from its first token alone. For numbers and strings it reads the parser's
// current value, so it must be called before the next token is fetched.
std::string scalar_found(const Parser& p, Token t) {
  switch (t) {
    case Token::Null: return errors::found_null();
    case Token::True: return errors::found_bool(true);
    case Token::False: return errors::found_bool(false);
    case Token::U64: return errors::found_u64(p.u64());
    case Token::I64: return errors::found_i64(p.i64());
    case Token::F64: return errors::found_f64(p.f64());
    case Token::String: return errors::found_string(p.string());
    case Token::BeginArray: return errors::found_sequence();
    case Token::BeginObject: return errors::found_map();
    default: return {};
  }
}

}  // namespace

// Reads a value whose variant is named by a tag, either an object with the tag under `tag_key` at
// any place or an array with the tag first. With key "type" and tags "a" and "b",
// {"n":1,"type":"b"} gives index 1 and the rest {"n":1}. On failure `err` is set and `out` may be
// partly filled. `end_offset` is set only on success; text after the value is not looked at, which
// is left to check_trailing.
bool read_tagged_text(std::string_view text, const Limits& limits, std::string_view tag_key,
                      std::string_view expecting, const std::string_view* tags, std::size_t n,
                      TaggedText& out, Error& err, std::size_t& end_offset) {
  auto& nodes = ContentAccess::nodes(out.rest);
  auto& buffer = ContentAccess::buffer(out.rest);
  nodes.clear();
  buffer = std::make_unique<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(buffer.get(), text.data(), text.size());
  const std::string_view own(buffer.get(), text.size());
  Parser p(buffer.get(), text.size(), limits);
  ContentBuilder b(nodes);
  Token t;
  auto parse_error = [&] {
    err = p.error();
    return false;
  };
  // The tag value, its first token being `t`; errors at the place reading stopped.
  auto tag_value = [&](Token t) {
    if (t == Token::String) {
      const std::string_view s = p.string();
      for (std::size_t i = 0; i < n; ++i) {
        if (tags[i] == s) {
          out.index = i;
          return true;
        }
      }
      err = error_at(own, p.offset(),
                     errors::unknown_variant(s, std::span<const std::string_view>(tags, n)).message());
      return false;
    }
    const bool container = t == Token::BeginArray || t == Token::BeginObject;
    // The parser has already stepped over an opening bracket; going back by one keeps the bracket
    // itself out of the count.
    err = error_at(own, container ? p.offset() - 1 : p.offset(),
                   errors::invalid_type(scalar_found(p, t), "variant identifier").message());
    return false;
  };

  if (!p.next(t)) return parse_error();
  if (t == Token::BeginObject) {
    b.begin(Kind::Object);
    bool have_tag = false;
    while (true) {
      if (!p.next(t)) return parse_error();
      if (t == Token::EndObject) break;
      const std::string_view key = p.string();
      if (key == tag_key) {
        // A second tag is refused as soon as its key is read, whatever its value is.
        if (have_tag) {
          err = error_at(own, p.offset(), errors::duplicate_field(tag_key).message());
          return false;
        }
        have_tag = true;
        if (!p.next(t)) return parse_error();
        if (!tag_value(t)) return false;
        // Neither the tag's key nor its value reaches the builder, so the rest and its size leave
        // the tag out.
        continue;
      }
      b.string(key, true);
      if (!p.next(t)) return parse_error();
      if (!b.value(p, t)) return parse_error();
    }
    b.end();
    // The tag may be the last member, so its absence is known only after the closing brace.
    if (!have_tag) {
      err = error_at(own, p.offset(), errors::missing_field(tag_key).message());
      return false;
    }
    out.rest_is_array = false;
    end_offset = p.offset();
    return true;
  }
  if (t == Token::BeginArray) {
    b.begin(Kind::Array);
    if (!p.next(t)) return parse_error();
    if (t == Token::EndArray) {
      err = error_at(own, p.offset(), errors::missing_field(tag_key).message());
      return false;
    }
    if (!tag_value(t)) return false;
    // A container tag was refused above, so the tag was one token.
    while (true) {
      if (!p.next(t)) return parse_error();
      if (t == Token::EndArray) break;
      if (!b.value(p, t)) return parse_error();
    }
    b.end();
    out.rest_is_array = true;
    end_offset = p.offset();
    return true;
  }
  err = error_at(own, p.offset(), errors::invalid_type(scalar_found(p, t), expecting).message());
  return false;
}

bool check_trailing(std::string_view text, std::size_t offset, Error& err) {
  while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\n' ||
                                  text[offset] == '\t' || text[offset] == '\r'))
    ++offset;
  if (offset >= text.size()) return true;
  // Adding one counts the offending byte too: for "1 x" with offset 1 the blank is skipped and the
  // column is 3.
  err = error_at(text, offset + 1, "trailing characters", ErrorCategory::Syntax);
  return false;
}

}  // namespace platform::json::detail
