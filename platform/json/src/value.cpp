/*
 * Builds, edits and prints a tree of JSON values. Parsing pulls tokens one at a time and hangs
 * each new value under the innermost open container, while printing walks the finished tree
 * recursively and hands each node to a Writer. Null doubles as the empty starting state, which
 * turns into an object or array on first use.
 */
#include "platform/json/value.hpp"

#include <cmath>
#include <optional>

#include "platform/json/writer.hpp"

namespace platform::json {

Value::Value(double v) noexcept {
  // Infinity and NaN leave `data_` at its default, so they become null.
  if (std::isfinite(v)) data_ = v;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // A null becomes an object and a missing key gets a null value, so on a null `v`, v["a"]["b"]
  // builds {"a":{"b":null}}. Use find() to look without inserting.
  if (is_null()) data_ = Object{};
  auto& o = as_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (is_null()) data_ = Array{};
  as_array().push_back(std::move(v));
}

namespace {
void dump_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.boolean(v.as_bool()); break;
    case Kind::U64: w.u64(v.as_u64()); break;
    case Kind::I64: w.i64(v.as_i64()); break;
    case Kind::F64: w.f64(v.as_f64()); break;
    case Kind::String: w.string(v.as_string()); break;
    case Kind::Array:
      w.begin_array();
      // Each nested container adds a stack frame, so the recursion goes as deep as the tree.
      for (const auto& e : v.as_array()) dump_value(w, e);
      w.end_array();
      break;
    case Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        dump_value(w, e);
      }
      w.end_object();
      break;
  }
}
}  // namespace

void Value::dump_to(std::string& out) const {
  // The Writer buffers its text and flushes in its destructor, so `out` is complete only once this
  // function returns.
  Writer w(out);
  dump_value(w, *this);
}

std::string Value::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

Result<Value> Value::parse(std::string_view text, const Limits& limits) {
  Parser p(text, limits);
  Value root;
  // Open containers, and for objects the key whose value comes next.
  std::vector<Value*> open;
  std::string key;
  std::optional<Error> repeated;
  Token t;
  auto place = [&](Value v) -> Value* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = open.back();
    if (top->is_array()) {
      // Growing the array may move its elements, but pointers in `open` stay valid because only
      // the innermost container grows. In [[1],[2]] the pointer to [1] is popped before [2] is
      // added.
      top->as_array().push_back(std::move(v));
      return &top->as_array().back();
    }
    // On a duplicate, try_emplace leaves `key` unmoved, so the error message can still name it.
    auto [it, fresh] = top->as_object().try_emplace(std::move(key), std::move(v));
    if (!fresh) return nullptr;
    return &it->second;
  };
  // A key given twice is refused where the second one stands: no copy of it is read.
  auto placed = [&](Value v) {
    Value* at = place(std::move(v));
    if (at == nullptr) repeated = p.error_here(errors::duplicate_field(key).message());
    return at;
  };
  while (true) {
    if (!p.next(t)) return p.error();
    switch (t) {
      case Token::BeginObject: open.push_back(placed(Value::object())); break;
      case Token::BeginArray: open.push_back(placed(Value::array())); break;
      case Token::EndObject:
      case Token::EndArray: open.pop_back(); break;
      case Token::Key: key.assign(p.string()); break;
      case Token::String: placed(Value(p.string())); break;
      case Token::U64: placed(Value(p.u64())); break;
      case Token::I64: placed(Value(p.i64())); break;
      case Token::F64: placed(Value(p.f64())); break;
      case Token::True: placed(Value(true)); break;
      case Token::False: placed(Value(false)); break;
      case Token::Null: placed(Value()); break;
      case Token::End: return root;
    }
    // This must run before the next token: a repeated key whose value is a container has just
    // pushed a null pointer onto `open`.
    if (repeated) return std::move(*repeated);
  }
}

}  // namespace platform::json
