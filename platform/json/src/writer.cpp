#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

namespace platform::json {

namespace {

// Lays out shortest digits `d` (no sign, no point) with decimal exponent `e` of the first digit
// (value = d[0].d[1..] x 10^e) into `o`: plain notation while the point position kk = e + 1 lies
// in (low, high], exponent notation otherwise. Returns the end of the text.
char* layout(char* o, bool negative, const char* d, int n, int e, int low, int high) {
  if (negative) *o++ = '-';
  const int kk = e + 1;
  const int k = kk - n;  // exponent of the last digit
  if (k >= 0 && kk <= high) {
    std::memcpy(o, d, static_cast<std::size_t>(n));
    o += n;
    std::memset(o, '0', static_cast<std::size_t>(k));
    o += k;
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= high) {
    std::memcpy(o, d, static_cast<std::size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, d + kk, static_cast<std::size_t>(n - kk));
    o += n - kk;
  } else if (kk > low && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    std::memcpy(o, d, static_cast<std::size_t>(n));
    o += n;
  } else {
    *o++ = d[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, d + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

// Writes a finite float (at most 32 bytes).
template <class F>
char* put_float(char* o, F v, int low, int high) {
  // Whole numbers whose neighbours are at most 1 apart: their own digits are the shortest, so
  // the digits and ".0" are written without the shortest-digits search.
  constexpr F kExact = sizeof(F) == 4 ? F(16777216.0) : F(1e15);
  if (v == std::trunc(v) && std::fabs(v) < kExact) {
    if (std::signbit(v)) *o++ = '-';
    o = std::to_chars(o, o + 24, static_cast<long>(std::fabs(v))).ptr;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // buf: [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[32];
  int n = 0;
  const char* q = p;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[n++] = *q;
  int e = 0;
  if (q < r.ptr) {
    ++q;  // 'e'
    if (*q == '+') ++q;
    std::from_chars(q, r.ptr, e);
  }
  return layout(o, negative, digits, n, e, low, high);
}

template <class F>
void append_float(std::string& out, F v, int low, int high) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char text[40];
  out.append(text, static_cast<std::size_t>(put_float(text, v, low, high) - text));
}

constexpr char kHex[] = "0123456789abcdef";


// Bytes of an 8-byte word that need an escape ('"', '\\', below 0x20): the high bit of each
// such byte is set (exact for the lowest one).
inline std::uint64_t escape_mask(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t b = x ^ (kOnes * '\\');
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return below_space | quote | backslash;
}

// Length of the prefix that needs no escape.
std::size_t plain_prefix(const char* p, const char* end) {
  const char* start = p;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t m = escape_mask(x);
    if (m != 0) return static_cast<std::size_t>(p - start) + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  if (p < end) {
    std::uint64_t x = 0x6161616161616161ull;  // 'a' in the bytes past the end
    std::memcpy(&x, p, static_cast<std::size_t>(end - p));
    const std::uint64_t m = escape_mask(x);
    if (m != 0) return static_cast<std::size_t>(p - start) + (__builtin_ctzll(m) >> 3);
    p = end;
  }
  return static_cast<std::size_t>(p - start);
}

// Writes the quoted, escaped string; `o` has room for 6 * size + 2 bytes.
char* put_escaped(char* o, const char* p, const char* end) {
  *o++ = '"';
  while (p < end) {
    const std::size_t run = plain_prefix(p, end);
    std::memcpy(o, p, run);
    o += run;
    p += run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 0xF];
    }
  }
  *o++ = '"';
  return o;
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v, -6, 13); }
void append_f64(std::string& out, double v) { append_float(out, v, -5, 16); }

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}
std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}


void append_quoted(std::string& out, std::string_view s) {
  Writer w(out);
  w.string(s);
}

namespace {
constexpr std::size_t kChunk = 64 * 1024;
// One spare buffer per thread, so that writing allocates nothing once warm.
thread_local std::unique_ptr<char[]> spare_buffer;
thread_local std::size_t spare_size = 0;
}  // namespace

Writer::Writer(std::string& out) : out_(&out) {
  if (spare_buffer) {
    buf_ = spare_buffer.release();
    cap_ = spare_size;
  } else {
    buf_ = new char[kChunk];
    cap_ = kChunk;
  }
}

Writer::~Writer() {
  flush();
  if (!spare_buffer && cap_ == kChunk) {
    spare_buffer.reset(buf_);
    spare_size = cap_;
  } else {
    delete[] buf_;
  }
}

void Writer::grow(std::size_t n) {
  flush();
  if (n > cap_) {
    delete[] buf_;
    cap_ = n;
    buf_ = new char[cap_];
  }
}

void Writer::string(std::string_view v) {
  const char* p = v.data();
  const char* end = p + v.size();
  const std::size_t plain = plain_prefix(p, end);
  if (plain == v.size()) {
    char* o = reserve(v.size() + 3);
    if (need_comma_) *o++ = ',';
    *o++ = '"';
    std::memcpy(o, p, v.size());
    o += v.size();
    *o++ = '"';
    pos_ = static_cast<std::size_t>(o - buf_);
  } else {
    char* o = reserve(v.size() * 6 + 3);
    if (need_comma_) *o++ = ',';
    o = put_escaped(o, p, end);
    pos_ = static_cast<std::size_t>(o - buf_);
  }
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  char* o = reserve(22);
  if (need_comma_) *o++ = ',';
  o = std::to_chars(o, o + 21, v).ptr;
  pos_ = static_cast<std::size_t>(o - buf_);
  need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
  char* o = reserve(22);
  if (need_comma_) *o++ = ',';
  o = std::to_chars(o, o + 21, v).ptr;
  pos_ = static_cast<std::size_t>(o - buf_);
  need_comma_ = true;
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) return null();
  char* o = reserve(41);
  if (need_comma_) *o++ = ',';
  o = put_float(o, v, -6, 13);
  pos_ = static_cast<std::size_t>(o - buf_);
  need_comma_ = true;
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) return null();
  char* o = reserve(41);
  if (need_comma_) *o++ = ',';
  o = put_float(o, v, -5, 16);
  pos_ = static_cast<std::size_t>(o - buf_);
  need_comma_ = true;
}

void Writer::raw_value(std::string_view json) {
  char* o = reserve(json.size() + 1);
  if (need_comma_) *o++ = ',';
  std::memcpy(o, json.data(), json.size());
  pos_ = static_cast<std::size_t>(o + json.size() - buf_);
  need_comma_ = true;
}

}  // namespace platform::json
