// The value tree: a JSON document as a mutable tree whose objects are maps sorted by key.
//
// Objects hold each key once (parsing keeps the last of repeated keys) and are visited and
// printed in ascending byte order of their keys. Numbers keep their class (u64, i64, f64); a
// non-finite float cannot be held and becomes null. A value is a plain value type: copy it, move
// it, give each thread its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/parser.hpp"

namespace platform::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT
  Value(bool v) noexcept : data_(v) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I v) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (v < 0)
        data_ = static_cast<std::int64_t>(v);
      else
        data_ = static_cast<std::uint64_t>(v);
    } else {
      data_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) noexcept;  // NOLINT: NaN and infinities give null
  Value(float v) noexcept : Value(static_cast<double>(v)) {}  // NOLINT: widened exactly
  Value(std::string v) : data_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : data_(std::string(v)) {}  // NOLINT
  Value(const char* v) : data_(std::string(v)) {}  // NOLINT
  Value(Array v) : data_(std::move(v)) {}  // NOLINT
  Value(Object v) : data_(std::move(v)) {}  // NOLINT

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  bool is_number() const noexcept {
    return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
  }

  // Accessors for the matching kind only (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Object lookup: nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;
  // Object insertion: a null value becomes an empty object first.
  Value& operator[](std::string_view key);
  // Array append: a null value becomes an empty array first.
  void push_back(Value v);

  // Compact JSON text, object keys in ascending byte order, floats by the 64-bit rule.
  std::string dump() const;
  void dump_to(std::string& out) const;

  // Parses a whole document into a value tree.
  static Result<Value> parse(std::string_view text, const Limits& limits = {});

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
      data_;
};

}  // namespace platform::json
