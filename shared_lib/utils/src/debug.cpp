#include "shared_lib/utils/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace shared_lib::utils::debug {
namespace {

// Shortest round-trip digits: plain notation with at least one decimal for magnitudes in
// [1e-4, 1e16) and zero, exponent notation ("1e16", "1.5e-7") outside it.
template <class F>
void write_float(Formatter& f, F v) {
  if (std::isnan(v)) return f.write("NaN");
  if (std::isinf(v)) return f.write(v < 0 ? "-inf" : "inf");
  char buf[64];
  F magnitude = std::fabs(v);
  if (magnitude == 0 || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    f.write(text);
    if (text.find('.') == std::string_view::npos) f.write(".0");
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  f.write(text.substr(0, e));
  f.write("e");
  std::string_view exponent = text.substr(e + 1);
  bool negative = exponent.front() == '-';
  exponent.remove_prefix(1);  // the sign to_chars always writes
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  if (negative) f.write("-");
  f.write(exponent);
}

// Decodes one UTF-8 sequence at `i`; returns its code point and advances `i`, or -1 for a
// malformed byte (advancing by one).
long decode_utf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return -1;
  }
  long cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

}  // namespace

void debug_fmt(Formatter& f, bool v) { f.write(v ? "true" : "false"); }

void debug_fmt(Formatter& f, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  f.write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void debug_fmt(Formatter& f, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  f.write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void debug_fmt(Formatter& f, double v) { write_float(f, v); }
void debug_fmt(Formatter& f, float v) { write_float(f, v); }

void escape_into(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    long cp = decode_utf8(text, i);
    switch (cp) {
      case '\0': out.append("\\0"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      default: break;
    }
    if (cp < 0) {
      out.append("\\u{fffd}");
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
      out.append(buf);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

void debug_fmt(Formatter& f, std::string_view v) {
  std::string escaped;
  escaped.reserve(v.size() + 2);
  escaped.push_back('"');
  escape_into(escaped, v);
  escaped.push_back('"');
  f.write(escaped);
}

}  // namespace shared_lib::utils::debug
