// The streaming text writer: compact JSON appended to a std::string, no tree in between.
//
// - Separators are placed automatically: call key() before each object value; commas are
//   written where they belong.
// - Strings: `"` and `\` escaped with a backslash; 0x08, 0x0C, 0x0A, 0x0D, 0x09 as \b \f \n \r \t;
//   other bytes below 0x20 as \u00XX (lower-case hex); everything else copied unchanged.
// - Floats: the shortest digits that read back as the same value of the float's own width;
//   whole numbers keep ".0"; plain notation for magnitudes in [1e-6, 1e13) (f32) and
//   [1e-5, 1e16) (f64), exponent notation otherwise ("1e-7", "2.5e13"); NaN and the infinities
//   are written as null.
//
// The writer does not check that the sequence of calls forms valid JSON; the record writers
// built on it always do.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::json {

class Writer {
 public:
  // Appends to `out`. The writer collects text in a buffer of its own and appends it to `out`
  // in large pieces; `out` holds the whole text once the writer is destroyed or out() is called.
  explicit Writer(std::string& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() { literal("null", 4); }
  void boolean(bool v) { v ? literal("true", 4) : literal("false", 5); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);
  void f64(double v);
  void string(std::string_view v);

  // An object key followed by ':'; the next call writes its value.
  void key(std::string_view k) {
    string(k);
    *reserve(1) = ':';
    ++pos_;
    need_comma_ = false;
  }
  // A key already quoted and followed by ':' ("\"id\":"), written as it is.
  void quoted_key(std::string_view quoted) {
    char* p = reserve(quoted.size() + 1);
    if (need_comma_) *p++ = ',';
    std::memcpy(p, quoted.data(), quoted.size());
    pos_ = static_cast<std::size_t>(p + quoted.size() - buf_);
    need_comma_ = false;
  }

  // The same, the quoted key held at the start of `block` (the rest of the block is scratch):
  // short keys are copied as one fixed-size piece.
  template <std::size_t N>
  [[gnu::always_inline]] void quoted_key(const char (&block)[N], std::size_t size) {
    static_assert(N >= 32);
    if (size > 32) [[unlikely]]
      return quoted_key(std::string_view(block, size));
    char* p = reserve(33);
    if (need_comma_) *p++ = ',';
    std::memcpy(p, block, 32);
    pos_ = static_cast<std::size_t>(p + size - buf_);
    need_comma_ = false;
  }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A value that is already JSON text (trusted, written unchanged).
  void raw_value(std::string_view json);
  // A value whose text this writer already wrote: the bytes [begin, end) of out(), written
  // again unchanged (begin and end as given by size()).
  void copy_written(std::size_t begin, std::size_t end);

  // The length of out() with everything written so far (without handing the text over).
  std::size_t size() const { return out_->size() + pos_; }

  // The string written to, holding everything written so far.
  std::string& out() {
    flush();
    return *out_;
  }

 private:
  // Room for n more bytes at buf_ + pos_.
  char* reserve(std::size_t n) {
    if (pos_ + n > cap_) grow(n);
    return buf_ + pos_;
  }
  void grow(std::size_t n);
  void flush() {
    out_->append(buf_, pos_);
    pos_ = 0;
  }
  void literal(const char* text, std::size_t n) {
    char* p = reserve(n + 1);
    if (need_comma_) *p++ = ',';
    std::memcpy(p, text, n);
    pos_ = static_cast<std::size_t>(p + n - buf_);
    need_comma_ = true;
  }
  void open(char c) {
    char* p = reserve(2);
    if (need_comma_) *p++ = ',';
    *p++ = c;
    pos_ = static_cast<std::size_t>(p - buf_);
    need_comma_ = false;
  }
  void close(char c) {
    *reserve(1) = c;
    ++pos_;
    need_comma_ = true;
  }

  std::string* out_;
  char* buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  bool need_comma_ = false;
};

// The number and string rules on their own.
void append_f32(std::string& out, float v);   // null when not finite
void append_f64(std::string& out, double v);  // null when not finite
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
void append_quoted(std::string& out, std::string_view s);  // quotes and escapes
std::string format_f32(float v);
std::string format_f64(double v);

}  // namespace platform::json
