// Errors of the JSON layer and the small result type its entry points return.
//
// Every failure is one message text. Syntax errors (and the tag of a tagged union read straight
// from text) end with " at line L column C"; errors found while reading a tree carry no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform::json {

// What kind of failure an error is: malformed text, text that ended too early, or well-formed
// JSON that does not fit the record being read.
enum class ErrorCategory : std::uint8_t { Syntax, Eof, Data };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCategory category = ErrorCategory::Data)
      : message_(std::move(message)), category_(category) {}
  // A positioned error: the message gets " at line L column C" appended.
  Error(std::string_view message, ErrorCategory category, std::size_t line, std::size_t column);

  // The complete text, position suffix included.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }
  ErrorCategory category() const noexcept { return category_; }
  // 0 when the error carries no position.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  ErrorCategory category_ = ErrorCategory::Data;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// The reading errors, worded as every reader of the program words them.
namespace errors {
// "invalid type: {found}, expected {expected}"
Error invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
// "missing field `{key}`"
Error missing_field(std::string_view key);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
// ("there are no variants" when the list is empty).
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
// Any other message, taken as it is.
Error custom(std::string message);

// Found-value texts: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map", "unit variant".
std::string found_null();
std::string found_bool(bool v);
std::string found_u64(std::uint64_t v);
std::string found_i64(std::int64_t v);
std::string found_f64(double v);
std::string found_string(std::string_view v);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }
inline std::string found_unit_variant() { return "unit variant"; }
}  // namespace errors

// Holds a T or the Error that prevented it. Mirrors the program's Result so that callers can
// convert with one line.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform::json
