#include "platform/json/writer.hpp"

#include <emmintrin.h>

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

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};

// Shortest digits of a float that is not a whole number, found by trying 1, 2, ... decimal
// places: the nearest decimal with the fewest places that reads back as `v` (the fewest places
// is also the fewest digits). Gives the decimal as `n` x 10^-places (n has no trailing zero);
// returns false when the value is left to the general search: outside the range handled, a
// nearest decimal close to a tie, or a read-back that double rounding could get wrong.
bool short_decimal_f32(float v, std::uint64_t& n, int& places) {
  const float af = std::fabs(v);
  const double a = af;
  if (!(a >= 1e-5 && a < 8388608.0)) return false;
  for (int p = 1; p <= 16; ++p) {
    const double scaled = a * kPow10[p];
    if (scaled >= 4e15) return false;
    // Rounded to the nearest whole number (ties to even) by the addition itself.
    const double whole = (scaled + 0x1p52) - 0x1p52;
    const double back = whole / kPow10[p];
    if (static_cast<float>(back) != af) continue;
    // `back` is the correctly rounded double of the decimal; rounding it to float again gives
    // what a reader gets unless it lies exactly halfway between two floats.
    std::uint64_t bits;
    std::memcpy(&bits, &back, sizeof bits);
    if ((bits & ((std::uint64_t{1} << 29) - 1)) == (std::uint64_t{1} << 28)) return false;
    // A fraction near one half: the nearer of the two neighbours is not certain.
    if (std::fabs(scaled - whole) > 0.4999) return false;
    n = static_cast<std::uint64_t>(whole);
    places = p;
    return true;
  }
  return false;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes n x 10^-places in plain notation: the whole part ("0" below one), the point and
// exactly `places` decimals.
char* put_fixed(char* o, bool negative, std::uint64_t n, int places) {
  if (negative) *o++ = '-';
  const auto scale = static_cast<std::uint64_t>(kPow10[places]);
  o = std::to_chars(o, o + 20, n / scale).ptr;
  *o++ = '.';
  std::uint64_t fraction = n % scale;
  int i = places;
  for (; i >= 2; i -= 2) {
    std::memcpy(o + i - 2, kDigitPairs + 2 * (fraction % 100), 2);
    fraction /= 100;
  }
  if (i == 1) o[0] = static_cast<char>('0' + fraction);
  return o + places;
}

// Writes a finite float (at most 32 bytes).
template <class F>
char* put_float(char* o, F v, int low, int high) {
  // Whole numbers whose neighbours are at most 1 apart: their own digits are the shortest, so
  // the digits and ".0" are written without the shortest-digits search.
  constexpr F kExact = sizeof(F) == 4 ? F(16777216.0) : F(1e15);
  if (std::fabs(v) < kExact && static_cast<F>(static_cast<long>(v)) == v) {
    if (std::signbit(v)) *o++ = '-';
    o = std::to_chars(o, o + 24, static_cast<long>(std::fabs(v))).ptr;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  if constexpr (sizeof(F) == 4) {
    // Below 2^23 and at least 1e-5: plain notation whatever the digits.
    std::uint64_t n = 0;
    int places = 0;
    if (short_decimal_f32(v, n, places)) return put_fixed(o, std::signbit(v), n, places);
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

// The same for 16 bytes: bit i set when byte i needs an escape.
inline unsigned escape_mask16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  const __m128i below_space = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), below_space)));
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Length of the prefix that needs no escape. The last block is read overlapping the one before
// it (never past the end); its overlapping bytes are known to need no escape, so the lowest
// flag lies in the new bytes.
std::size_t plain_prefix(const char* p, const char* end) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (const unsigned m = escape_mask16(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    if (i < n)
      if (const unsigned m = escape_mask16(end - 16))
        return n - 16 + static_cast<std::size_t>(__builtin_ctz(m));
    return n;
  }
  if (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (const std::uint64_t m = escape_mask(x)) return static_cast<std::size_t>(__builtin_ctzll(m) >> 3);
    std::memcpy(&x, end - 8, 8);
    if (const std::uint64_t m = escape_mask(x))
      return n - 8 + static_cast<std::size_t>(__builtin_ctzll(m) >> 3);
    return n;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
  return n;
}

// Copies n bytes in a few fixed-size pieces (overlapping where n is not a piece size).
inline void copy_bytes(char* o, const char* p, std::size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(o, p, n);
      return;
    }
    std::memcpy(o, p, 16);
    std::memcpy(o + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(o, p, 8);
    std::memcpy(o + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(o, p, 4);
    std::memcpy(o + n - 4, p + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] = p[i];
  }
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
    copy_bytes(o, p, v.size());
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

void Writer::copy_written(std::size_t begin, std::size_t end) {
  // The text is copied within out_ itself (appending part of a string to itself is allowed).
  flush();
  if (need_comma_) out_->push_back(',');
  out_->append(*out_, begin, end - begin);
  need_comma_ = true;
}

}  // namespace platform::json
