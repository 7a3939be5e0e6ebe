/*
 * A pull parser for JSON: next() hands out one token at a time, and the value of a string or
 * number stays in a field until a later token replaces it. state_ says what may come next, while
 * depth_, stack_ and members_ describe the open containers and change together, growing in
 * value_token and shrinking where next() meets a closing bracket. Failures found while reading go
 * through fail(), which stores the error and sets State::Failed; from then on next() returns
 * false. Limits on size, depth, members and string length are checked during reading.
 */
#include "platform/json/parser.hpp"
#include "platform/json/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::json {

namespace {

// The EOF wording follows what was awaited. kEofValue also serves for literals and numbers that
// are cut short and for text that ends after a comma, even where a key was due.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (0 when invalid): no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would go beyond U+10FFFF,
  // so these are refused by the lead byte alone.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // The remaining length is checked before any continuation byte is read, so a sequence cut off by
  // the end of the text is invalid and not overrun.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte does not settle these cases: E0 80 80 decodes to 0, which is overlong, ED A0 80
  // to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// Writes one to four bytes and returns the position after them; 0x20AC becomes E2 82 AC.
// Surrogates are not refused here, so the caller must have combined or rejected them.
char* put_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

Parser::Parser(std::string_view text, const Limits& limits)
    : text_(text.data()), size_(text.size()), limits_(limits) {
  // A text of exactly max_size bytes is accepted. The second test keeps offsets and lengths within
  // 32 bits, whatever limit is set. The parser is then Failed from the start, so the first next()
  // returns false with this error stored.
  if (size_ > limits_.max_size || size_ >= std::numeric_limits<std::uint32_t>::max()) {
    error_ = Error("JSON text of " + std::to_string(size_) + " bytes exceeds the limit of " +
                       std::to_string(limits_.max_size) + " bytes",
                   ErrorCategory::Syntax);
    state_ = State::Failed;
  }
}

Parser::Parser(char* text, std::size_t size, const Limits& limits)
    : Parser(std::string_view(text, size), limits) {
  // With writable_ set, parse_string decodes escapes into the caller's buffer. The text is changed
  // by parsing, and the strings stay valid as long as that buffer does.
  writable_ = text;
}

Error Parser::error_here(std::string_view message, ErrorCategory category) const {
  std::size_t line = 1, column = 0;
  // Counts from the start of the text each time. No line number is kept during parsing, so the
  // cost falls only on failures.
  for (std::size_t i = 0; i < pos_; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(message, category, line, column);
}

bool Parser::fail(std::string_view message, ErrorCategory category, bool peeked) {
  std::size_t saved = pos_;
  // `peeked` means that the offending byte has been looked at but not consumed; it is counted for
  // the position and pos_ is then put back. In "[1 2]" the error is found at pos_ 3 and reported
  // as column 4. At the end of the text there is no byte to add.
  if (peeked && pos_ < size_) ++pos_;
  error_ = error_here(message, category);
  pos_ = saved;
  state_ = State::Failed;
  return false;
}

void Parser::skip_blanks() noexcept {
  while (pos_ < size_ && is_blank(text_[pos_])) ++pos_;
}

bool Parser::parse_literal(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= size_) return fail(kEofValue, ErrorCategory::Eof, false);
    // The byte is consumed before it is compared, so the reported column includes the one that did
    // not match.
    if (text_[pos_++] != c) return fail("expected ident", ErrorCategory::Syntax, false);
  }
  return true;
}

// Reads up to and past the closing quote and leaves the result in str_. Without escapes str_ is a
// view of the text itself. With escapes it lies in the text when that is writable, otherwise in
// scratch_, where the next string with escapes overwrites it.
bool Parser::parse_string(bool /*key*/) {
  // pos_ is just past the opening quote.
  const std::size_t start = pos_;
  bool escaped = false;
  bool bad_utf8 = false;
  const auto* u = reinterpret_cast<const unsigned char*>(text_);
  // First pass: find the end, validate, note whether escapes occur.
  while (true) {
    if (pos_ >= size_) return fail(kEofString, ErrorCategory::Eof, false);
    unsigned char c = u[pos_];
    if (c == '"') break;
    if (c == '\\') {
      // The first pass ends at the first escape; the second loop goes on from this same backslash
      // and repeats the checks for the remainder.
      escaped = true;
      break;
    }
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string",
                  ErrorCategory::Syntax, false);
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    std::size_t n = utf8_sequence(u + pos_, u + size_);
    if (n == 0) {
      // Bad UTF-8 is only noted, one byte at a time, and reported once the string is closed. A
      // control character or the end of the text further on therefore takes precedence.
      bad_utf8 = true;
      n = 1;
    }
    pos_ += n;
  }
  if (!escaped) {
    ++pos_;  // closing quote
    if (bad_utf8) return fail("invalid unicode code point", ErrorCategory::Syntax, false);
    str_ = std::string_view(text_ + start, pos_ - 1 - start);
    return true;
  }
  // Decode escapes into the text itself (writable) or into the scratch buffer.
  char* out;
  char* out_begin;
  if (writable_ != nullptr) {
    out_begin = writable_ + start;
    out = writable_ + pos_;  // everything before the first escape is already in place
  } else {
    // The decoded text is never longer than its source: size the buffer by the raw string.
    std::size_t raw_end = pos_;
    while (raw_end < size_ && text_[raw_end] != '"') raw_end += text_[raw_end] == '\\' ? 2 : 1;
    // The scan steps two bytes over a backslash so that an escaped quote does not end it. A
    // backslash as the last byte takes raw_end one past the text, hence the cut.
    if (raw_end > size_) raw_end = size_;
    scratch_.assign(text_ + start, pos_ - start);
    scratch_.resize(raw_end - start);
    out_begin = scratch_.data();
    out = out_begin + (pos_ - start);
  }
  while (true) {
    if (pos_ >= size_) return fail(kEofString, ErrorCategory::Eof, false);
    unsigned char c = u[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= size_) return fail(kEofString, ErrorCategory::Eof, false);
      char e = text_[pos_++];
      switch (e) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          auto hex4 = [&](std::uint32_t& v) {
            if (size_ - pos_ < 4) {
              // pos_ goes to the end so that the error is placed where the text stops, not at the
              // start of the short escape.
              pos_ = size_;
              return fail(kEofString, ErrorCategory::Eof, false);
            }
            v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hex_value(text_[pos_++]);
              if (h < 0) return fail("invalid escape", ErrorCategory::Syntax, false);
              v = (v << 4) | static_cast<std::uint32_t>(h);
            }
            return true;
          };
          std::uint32_t n = 0;
          if (!hex4(n)) return false;
          if (n >= 0xDC00 && n <= 0xDFFF)
            return fail("lone leading surrogate in hex escape", ErrorCategory::Syntax, false);
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (pos_ >= size_) return fail(kEofString, ErrorCategory::Eof, false);
            if (text_[pos_] != '\\') {
              ++pos_;
              return fail("unexpected end of hex escape", ErrorCategory::Syntax, false);
            }
            ++pos_;
            if (pos_ >= size_) return fail(kEofString, ErrorCategory::Eof, false);
            if (text_[pos_] != 'u') {
              ++pos_;
              return fail("unexpected end of hex escape", ErrorCategory::Syntax, false);
            }
            ++pos_;
            std::uint32_t n2 = 0;
            if (!hex4(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF)
              return fail("lone leading surrogate in hex escape", ErrorCategory::Syntax, false);
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          }
          out = put_utf8(out, n);
          break;
        }
        default:
          return fail("invalid escape", ErrorCategory::Syntax, false);
      }
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string",
                  ErrorCategory::Syntax, false);
    }
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      ++pos_;
      continue;
    }
    std::size_t n = utf8_sequence(u + pos_, u + size_);
    if (n == 0) {
      bad_utf8 = true;
      n = 1;
    }
    for (std::size_t i = 0; i < n; ++i) *out++ = text_[pos_++];
  }
  if (bad_utf8) return fail("invalid unicode code point", ErrorCategory::Syntax, false);
  str_ = std::string_view(out_begin, static_cast<std::size_t>(out - out_begin));
  return true;
}

// Checks the number against the JSON grammar first and converts it afterwards, since from_chars
// accepts forms that JSON does not, such as leading zeros. It stops at the first byte that cannot
// belong to the number; whether that byte may follow is decided by the next call of next().
bool Parser::parse_number(Token& token) {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // Integer part.
  if (pos_ >= size_) return fail(kEofValue, ErrorCategory::Eof, false);
  char c = text_[pos_++];
  if (c == '0') {
    if (pos_ < size_ && is_digit(text_[pos_]))
      return fail("invalid number", ErrorCategory::Syntax, true);
  } else if (is_digit(c)) {
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail("invalid number", ErrorCategory::Syntax, false);
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < size_ && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = pos_;
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
    // At least one digit must follow the point: "1.x" is an invalid number, while "1." at the end
    // of the text is an EOF error.
    if (pos_ == digits) {
      if (pos_ < size_) return fail("invalid number", ErrorCategory::Syntax, true);
      return fail(kEofValue, ErrorCategory::Eof, true);
    }
  }
  if (pos_ < size_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size_ && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size_ || !is_digit(text_[pos_])) {
      if (pos_ < size_) ++pos_;
      return fail("invalid number", ErrorCategory::Syntax, false);
    }
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_ + start;
  const char* last = text_ + pos_;
  if (!is_float) {
    // Integers without point or exponent keep full precision as U64, or as I64 when negative.
    // 18446744073709551615 is still a U64, while 18446744073709551616 falls through and is read as
    // a double.
    std::uint64_t mag = 0;
    auto r = std::from_chars(text_ + start + (negative ? 1 : 0), text_ + int_end, mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        u64_ = mag;
        token = Token::U64;
        return true;
      }
      // "-0" becomes the float -0.0, because the integer types cannot hold the sign.
      if (mag == 0) {
        f64_ = -0.0;
        token = Token::F64;
        return true;
      }
      if (mag <= (std::uint64_t{1} << 63)) {
        // Subtracting in unsigned arithmetic also works for a magnitude of 2^63, which has no
        // positive int64 counterpart; the result is then the smallest int64.
        i64_ = static_cast<std::int64_t>(0 - mag);
        token = Token::I64;
        return true;
      }
    }
    // Too large for its class: read as a float.
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // from_chars reports too large and too small with the same code. Too large is an error, too
  // small becomes a zero with the number's sign.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the first non-zero digit.
    long exp10 = 0;
    const char* p = first + (negative ? 1 : 0);
    long lead = 0;  // position of the first non-zero digit relative to the point
    bool seen_nonzero = false, after_point = false;
    long int_digits = 0, frac_zeros = 0;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p != '0') {
          seen_nonzero = true;
          // With a zero integer part the exponent comes from the zeros after the point: 0.001 has
          // two of them, so lead is -3. For 1234.5 the integer digits give 3 further down.
          if (after_point) lead = -(frac_zeros + 1);
        } else if (after_point) {
          ++frac_zeros;
        }
      }
      if (!after_point && seen_nonzero) ++int_digits;
    }
    if (seen_nonzero && int_digits > 0) lead = int_digits - 1;
    if (p < last) {
      ++p;
      bool eneg = false;
      if (*p == '+' || *p == '-') eneg = *p++ == '-';
      for (; p < last; ++p) {
        // Digits are no longer added once exp10 reaches 100000, so a very long exponent cannot
        // overflow: 1e99999999999 stops at 999999.
        if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');
      }
      if (eneg) exp10 = -exp10;
    }
    // The sum is the power of ten of the leading digit: 0.001e400 gives -3 + 400 = 397 and is
    // refused, 1e-400 gives -400 and reads as 0.
    if (lead + exp10 > 0) return fail("number out of range", ErrorCategory::Syntax, false);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail("number out of range", ErrorCategory::Syntax, false);
  }
  f64_ = d;
  token = Token::F64;
  return true;
}

bool Parser::count_member() {
  if (members_.empty()) return true;
  // Exactly max_members are allowed; the next one fails. Objects are counted when a key has been
  // read, arrays when an element is about to be read.
  if (++members_.back() > limits_.max_members)
    return fail("too many members in one container", ErrorCategory::Syntax, false);
  return true;
}

bool Parser::check_string(bool key) {
  if (str_.size() > (key ? limits_.max_key : limits_.max_string))
    return fail(key ? "key too long" : "string too long", ErrorCategory::Syntax, false);
  return true;
}

// Reads the first token of a value: the whole of a scalar, or just the opening bracket of a
// container. In an array it also counts the element, before the container stack can grow, so that
// the count goes to the parent.
bool Parser::value_token(Token& token) {
  skip_blanks();
  if (depth_ > 0 && stack_.back() == 'a' && !count_member()) return false;
  if (pos_ >= size_) return fail(kEofValue, ErrorCategory::Eof, true);
  char c = text_[pos_];
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_literal("ull")) return false;
      token = Token::Null;
      break;
    case 't':
      ++pos_;
      if (!parse_literal("rue")) return false;
      token = Token::True;
      break;
    case 'f':
      ++pos_;
      if (!parse_literal("alse")) return false;
      token = Token::False;
      break;
    case '"':
      ++pos_;
      if (!parse_string(false) || !check_string(false)) return false;
      token = Token::String;
      break;
    case '[':
    case '{':
      // At most max_depth - 1 containers can be open at once: with a limit of 3, the third nested
      // bracket is refused.
      if (depth_ + 1 >= limits_.max_depth)
        return fail("recursion limit exceeded", ErrorCategory::Syntax, true);
      ++pos_;
      ++depth_;
      stack_.push_back(c == '{' ? 'o' : 'a');
      members_.push_back(0);
      token = c == '{' ? Token::BeginObject : Token::BeginArray;
      // The First states exist because a closing bracket is allowed right after the opening one
      // but not after a comma.
      state_ = c == '{' ? State::ObjectFirst : State::ArrayFirst;
      return true;
    default:
      if (c == '-' || is_digit(c)) {
        if (!parse_number(token)) return false;
        break;
      }
      return fail("expected value", ErrorCategory::Syntax, true);
  }
  state_ = State::AfterValue;
  return true;
}

// Returns false when parsing has failed and also after Token::End has been handed out; in the
// second case no error is recorded.
bool Parser::next(Token& token) {
  switch (state_) {
    case State::Failed:
    case State::Done:
      return false;
    case State::Start:
      return value_token(token);
    case State::AfterKey:
      skip_blanks();
      if (pos_ >= size_) return fail(kEofObject, ErrorCategory::Eof, true);
      if (text_[pos_] != ':') return fail("expected `:`", ErrorCategory::Syntax, true);
      ++pos_;
      return value_token(token);
    case State::ObjectFirst:
      skip_blanks();
      if (pos_ >= size_) return fail(kEofObject, ErrorCategory::Eof, true);
      if (text_[pos_] == '}') {
        ++pos_;
        --depth_;
        stack_.pop_back();
        members_.pop_back();
        token = Token::EndObject;
        state_ = State::AfterValue;
        return true;
      }
      if (text_[pos_] != '"') return fail("key must be a string", ErrorCategory::Syntax, true);
      ++pos_;
      if (!parse_string(true) || !check_string(true) || !count_member()) return false;
      token = Token::Key;
      state_ = State::AfterKey;
      return true;
    case State::ArrayFirst:
      skip_blanks();
      if (pos_ >= size_) return fail(kEofList, ErrorCategory::Eof, true);
      if (text_[pos_] == ']') {
        ++pos_;
        --depth_;
        stack_.pop_back();
        members_.pop_back();
        token = Token::EndArray;
        state_ = State::AfterValue;
        return true;
      }
      return value_token(token);
    case State::AfterValue:
      skip_blanks();
      // With no container open the top-level value is complete, so only blanks may follow. End is
      // handed out once, and it is this call that detects trailing text; a caller that stops
      // earlier does not notice it.
      if (depth_ == 0) {
        if (pos_ < size_) return fail("trailing characters", ErrorCategory::Syntax, true);
        token = Token::End;
        state_ = State::Done;
        return true;
      }
      if (stack_.back() == 'o') {
        if (pos_ >= size_) return fail(kEofObject, ErrorCategory::Eof, true);
        char c = text_[pos_];
        if (c == '}') {
          ++pos_;
          --depth_;
          stack_.pop_back();
          members_.pop_back();
          token = Token::EndObject;
          // state_ stays AfterValue, because the closed object is itself a finished value in
          // whatever holds it.
          return true;
        }
        if (c != ',') return fail("expected `,` or `}`", ErrorCategory::Syntax, true);
        ++pos_;
        skip_blanks();
        if (pos_ >= size_) return fail(kEofValue, ErrorCategory::Eof, true);
        c = text_[pos_];
        // A closing bracket after a comma gets its own message: in "[1,]" the array branch reports
        // "trailing comma" at column 4.
        if (c == '}') return fail("trailing comma", ErrorCategory::Syntax, true);
        if (c != '"') return fail("key must be a string", ErrorCategory::Syntax, true);
        ++pos_;
        if (!parse_string(true) || !check_string(true) || !count_member()) return false;
        token = Token::Key;
        state_ = State::AfterKey;
        return true;
      } else {
        if (pos_ >= size_) return fail(kEofList, ErrorCategory::Eof, true);
        char c = text_[pos_];
        if (c == ']') {
          ++pos_;
          --depth_;
          stack_.pop_back();
          members_.pop_back();
          token = Token::EndArray;
          return true;
        }
        if (c != ',') return fail("expected `,` or `]`", ErrorCategory::Syntax, true);
        ++pos_;
        skip_blanks();
        if (pos_ >= size_) return fail(kEofValue, ErrorCategory::Eof, true);
        if (text_[pos_] == ']') return fail("trailing comma", ErrorCategory::Syntax, true);
        return value_token(token);
      }
  }
  return false;
}

// Passes over the rest of the value whose first token, just returned by next(), is `first`.
// Nothing is left to do for a scalar. What is passed over is still fully parsed, so bad text or an
// exceeded limit inside it makes this return false.
bool Parser::skip_rest_of(Token first) {
  if (first != Token::BeginObject && first != Token::BeginArray) return true;
  // depth_ already includes the container, so its end is reached one level lower. In [1,[2,3],4],
  // after the inner bracket depth_ is 2, and the loop stops at 1, before the 4.
  const std::size_t target = depth_ - 1;
  Token t;
  while (depth_ > target) {
    if (!next(t)) return false;
  }
  return true;
}

}  // namespace platform::json
