/*
 * Holds the wording of the JSON errors. The functions in errors join a description of what was
 * found (the found_ functions) with what was expected, and an error with a position also carries
 * line and column at the end of its message. The detail functions supply the "expected" half for
 * records, tuples and sequences, so the texts are built from shared pieces.
 */
#include "platform/json/error.hpp"

#include <string>

#include "platform/json/codec.hpp"
#include "platform/json/writer.hpp"

namespace platform::json {

Error::Error(std::string_view message, ErrorCategory category, std::size_t line, std::size_t column)
    : category_(category), line_(line), column_(column) {
  // The two fixed words of the suffix take 17 bytes, which leaves 15 of the 32 for the digits of
  // line and column.
  message_.reserve(message.size() + 32);
  message_.append(message);
  message_.append(" at line ");
  message_.append(std::to_string(line));
  message_.append(" column ");
  message_.append(std::to_string(column));
}

namespace errors {

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return Error(std::move(m));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found).append(", expected ").append(expected);
  return Error(std::move(m));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  std::string m = "invalid length ";
  m.append(std::to_string(n)).append(", expected ").append(expected);
  return Error(std::move(m));
}

Error missing_field(std::string_view key) {
  std::string m = "missing field `";
  m.append(key).append("`");
  return Error(std::move(m));
}

Error duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m.append(key).append("`");
  return Error(std::move(m));
}

// The names are listed in the order given. Two names read "expected `a` or `b`", three read
// "expected one of `a`, `b`, `c`", and an empty list has its own wording.
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  m.append(name).append("`, ");
  switch (expected.size()) {
    case 0:
      m.append("there are no variants");
      break;
    case 1:
      m.append("expected `").append(expected[0]).append("`");
      break;
    case 2:
      m.append("expected `").append(expected[0]).append("` or `").append(expected[1]).append("`");
      break;
    default:
      m.append("expected one of ");
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i != 0) m.append(", ");
        m.append("`").append(expected[i]).append("`");
      }
  }
  return Error(std::move(m));
}

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  // The span only borrows the list's array, which lives until the call is over; the message takes
  // copies of the names.
  return unknown_variant(name, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Error custom(std::string message) { return Error(std::move(message)); }

std::string found_null() { return "null"; }

std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string found_u64(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string found_i64(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string found_f64(double v) {
  std::string m = "floating point `";
  // NaN and the infinities are named here because append_f64 would write them as null. A whole
  // number keeps its ".0", so 1 becomes "floating point `1.0`".
  if (std::isnan(v))
    m.append("NaN");
  else if (std::isinf(v))
    m.append(v < 0 ? "-inf" : "inf");
  else
    append_f64(m, v);
  m.push_back('`');
  return m;
}

namespace {
void append_hex(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  // Digits come out lowest first and are then pushed in reverse: 0x1F is stored as "f1" and
  // written as "1f". The loop body runs once even for 0, which gives "0", and 8 places hold a full
  // 32-bit value.
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
}
}  // namespace

// The string in double quotes with the escapes of the diagnostic rendering: \t \r \n \0 \" \\,
// other control characters as \u{hex}.
std::string found_string(std::string_view v) {
  std::string m = "string \"";
  // A first size for text without escapes; each escape makes the result longer than this.
  m.reserve(m.size() + v.size() + 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\t': m.append("\\t"); continue;
      case '\r': m.append("\\r"); continue;
      case '\n': m.append("\\n"); continue;
      case '\0': m.append("\\0"); continue;
      case '"': m.append("\\\""); continue;
      case '\\': m.append("\\\\"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      m.append("\\u{");
      append_hex(m, c);
      m.push_back('}');
    } else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(v[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      m.append("\\u{");
      append_hex(m, static_cast<unsigned char>(v[i + 1]));
      m.push_back('}');
      ++i;
    } else {
      // Other bytes, among them the parts of longer UTF-8 sequences, pass through one at a time.
      m.push_back(static_cast<char>(c));
    }
  }
  m.push_back('"');
  return m;
}

}  // namespace errors

namespace detail {

// No space is put between the parts, so a prefix must bring its own: "struct ", "A" and "B" give
// "struct A::B".
std::string RecordName::text() const {
  std::string s(prefix);
  if (!outer.empty()) s.append(outer).append("::");
  s.append(name);
  return s;
}

std::string RecordName::with_len(std::size_t n) const {
  std::string s = text();
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string array_of_length(std::size_t n) { return "an array of length " + std::to_string(n); }

std::string tuple_of_size(std::size_t n) { return "a tuple of size " + std::to_string(n); }

// `n` is the number of variants, not the highest index: 3 gives "variant index 0 <= i < 3".
std::string variant_index_text(std::size_t n) {
  return "variant index 0 <= i < " + std::to_string(n);
}

// With 5 elements of which 3 were read, the Value flavour says "invalid length 5, expected fewer
// elements in array"; otherwise the text ends in "expected 3 elements in sequence".
Error surplus_elements(Flavour flavour, std::size_t total, std::size_t read) {
  if (flavour == Flavour::Value) return errors::invalid_length(total, "fewer elements in array");
  return errors::invalid_length(total, elements_in_sequence(read));
}

}  // namespace detail

}  // namespace platform::json
