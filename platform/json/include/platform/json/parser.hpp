// The pull parser: strict JSON over UTF-8 text, one token at a time.
//
// - Strings are checked for UTF-8 and escapes (surrogate pairs joined; lone surrogates, raw
//   control characters and malformed UTF-8 refused).
// - Numbers keep their class: a literal without fraction or exponent is an unsigned (u64) or a
//   negative (i64) integer, anything else a 64-bit float, correctly rounded. An integer too large
//   for its class is read as a float; "-0" is the float -0.0. A float beyond the 64-bit range
//   fails ("number out of range").
// - Nesting deeper than `Limits::max_depth - 1` levels fails ("recursion limit exceeded"), and a
//   text longer than `Limits::max_size` is refused before parsing.
// - Every syntax error ends with " at line L column C" (lines from 1; the column counts bytes).
//
// A Parser is a value on the caller's stack; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"

namespace platform::json {

// The kinds of JSON values, shared by the content tree and the value tree.
enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Limits {
  std::size_t max_size = std::size_t{64} << 20;  // bytes of text
  std::size_t max_depth = 128;                   // arrays and objects nested 128 deep fail
  // Bounds for peers' texts; unbounded unless set. Members of one array or object, bytes of
  // one decoded string value, bytes of one decoded key.
  std::size_t max_members = static_cast<std::size_t>(-1);
  std::size_t max_string = static_cast<std::size_t>(-1);
  std::size_t max_key = static_cast<std::size_t>(-1);
};

enum class Token : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // string() is the key text
  String,  // string() is the value text
  U64,
  I64,
  F64,
  True,
  False,
  Null,
  End,  // the document is complete (trailing blanks allowed, anything else refused)
};

class Parser {
 public:
  // Reads `text`, which must outlive the parser. String tokens with escapes are decoded into an
  // internal buffer and stay valid until the next call to next().
  explicit Parser(std::string_view text, const Limits& limits = {});
  // In-place form: escapes are decoded inside `text` itself (which is modified), so that every
  // string token stays valid as long as `text` does.
  Parser(char* text, std::size_t size, const Limits& limits = {});

  // Reads the next token. Returns false on a syntax error (see error()); after an error or after
  // Token::End every further call returns false.
  bool next(Token& token);

  std::string_view string() const noexcept { return str_; }
  std::uint64_t u64() const noexcept { return u64_; }
  std::int64_t i64() const noexcept { return i64_; }
  double f64() const noexcept { return f64_; }

  const Error& error() const noexcept { return error_; }
  // Nesting depth after the last token (0 at top level).
  std::size_t depth() const noexcept { return depth_; }
  // Bytes consumed so far.
  std::size_t offset() const noexcept { return pos_; }

  // Skips the value whose first token was just read (nothing to do for scalars).
  bool skip_rest_of(Token first);

  // An error at the current position ("... at line L column C"), the column being the number of
  // bytes consumed on the current line.
  Error error_here(std::string_view message, ErrorCategory category = ErrorCategory::Data) const;

 private:
  bool fail(std::string_view message, ErrorCategory category, bool peeked);
  bool value_token(Token& token);
  bool parse_string(bool key);
  bool parse_number(Token& token);
  bool parse_literal(std::string_view rest);
  bool count_member();
  bool check_string(bool key);
  void skip_blanks() noexcept;

  const char* text_;
  std::size_t size_;
  char* writable_ = nullptr;
  std::size_t pos_ = 0;
  Limits limits_;
  std::size_t depth_ = 0;
  // Container stack as bits: 1 = object, 0 = array (depth is capped by the limit).
  std::string stack_;
  // Members read so far in each open container.
  std::vector<std::size_t> members_;
  enum class State : std::uint8_t {
    Start,
    AfterValue,
    ObjectFirst,
    ArrayFirst,
    AfterKey,
    Done,
    Failed
  } state_ = State::Start;
  std::string scratch_;
  std::string_view str_;
  std::uint64_t u64_ = 0;
  std::int64_t i64_ = 0;
  double f64_ = 0;
  Error error_;
};

}  // namespace platform::json
