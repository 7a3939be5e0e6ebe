#include "shared_lib/utils/debug.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace shared_lib::utils::debug {
namespace {

// The shortest digits that read back as `v` at its own width, laid out positionally for zero
// and magnitudes in [1e-4, 1e16) (at least one decimal), in exponent form otherwise. The
// thresholds are taken at the value's width, as the digits are.
template <class F>
void write_float(Formatter& f, F v) {
  if (std::isnan(v)) return f.write("NaN");
  if (std::isinf(v)) return f.write(v < 0 ? "-inf" : "inf");
  if (std::signbit(v)) f.write("-");
  F magnitude = std::fabs(v);
  if (magnitude == 0) return f.write("0.0");

  // "d.ddde±xx": the shortest round-trip digits and the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  std::string digits;
  digits.reserve(24);
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (magnitude < F(1e-4) || magnitude >= F(1e16)) {
    f.write(std::string_view(digits).substr(0, 1));
    if (digits.size() > 1) {
      f.write(".");
      f.write(std::string_view(digits).substr(1));
    }
    f.write("e");
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent);
    f.write(std::string_view(ebuf, static_cast<std::size_t>(er.ptr - ebuf)));
    return;
  }
  std::string out;
  out.reserve(40);
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else {
    auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out.append(digits);
      out.append(int_digits - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, int_digits);
      out.push_back('.');
      out.append(digits, int_digits);
    }
  }
  f.write(out);
}

// Characters written as \u{...}: combining marks (grapheme extenders) and those that do not
// print (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space).
bool needs_code_point_escape(UChar32 cp) {
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != ' ';
    default:
      return false;
  }
}

// Calls out(piece) for the escaped form of `text`, in order: runs of characters kept as they
// are, and escapes.
template <class Out>
void escape(std::string_view text, Out&& out) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t run = 0;  // start of the pending run of unescaped characters
  auto flush = [&](std::int32_t end) {
    if (end > run) out(text.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(end - run)));
  };
  while (i < length) {
    std::int32_t start = i;
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    std::string_view escaped;
    char buf[16];
    switch (cp) {
      case '\t': escaped = "\\t"; break;
      case '\r': escaped = "\\r"; break;
      case '\n': escaped = "\\n"; break;
      case '\0': escaped = "\\0"; break;
      case '"': escaped = "\\\""; break;
      case '\\': escaped = "\\\\"; break;
      default:
        if (cp < 0) {
          escaped = "\\u{fffd}";
        } else if (needs_code_point_escape(cp)) {
          buf[0] = '\\';
          buf[1] = 'u';
          buf[2] = '{';
          auto r = std::to_chars(buf + 3, buf + sizeof buf - 1, static_cast<std::uint32_t>(cp), 16);
          *r.ptr = '}';
          escaped = std::string_view(buf, static_cast<std::size_t>(r.ptr + 1 - buf));
        }
    }
    if (escaped.empty()) continue;
    flush(start);
    out(escaped);
    run = i;
  }
  flush(length);
}

// `whole` followed by the fraction `frac`/`unit` with its trailing zeros left out, then `suffix`.
void write_decimal(Formatter& f, std::uint64_t whole, std::uint64_t frac, std::uint64_t unit,
                   std::string_view suffix) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, whole);
  char* p = r.ptr;
  if (frac != 0) {
    *p++ = '.';
    for (std::uint64_t d = unit / 10; d != 0 && frac != 0; d /= 10) {
      *p++ = static_cast<char>('0' + frac / d);
      frac %= d;
    }
  }
  f.write(std::string_view(buf, static_cast<std::size_t>(p - buf)));
  f.write(suffix);
}

}  // namespace

void Formatter::write(std::string_view text) {
  if (!pretty_) {
    out_.append(text);
    return;
  }
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    std::size_t n = cut == std::string_view::npos ? text.size() : cut + 1;
    if (on_newline_) out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    on_newline_ = text[n - 1] == '\n';
    out_.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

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
  escape(text, [&](std::string_view piece) { out.append(piece); });
}

void debug_fmt(Formatter& f, std::string_view v) {
  f.write("\"");
  escape(v, [&](std::string_view piece) { f.write(piece); });
  f.write("\"");
}

void debug_fmt(Formatter& f, std::chrono::nanoseconds v) {
  std::int64_t count = v.count();
  if (count < 0) f.write("-");
  // The magnitude, safe for the most negative count.
  std::uint64_t ns = count < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(count)
                               : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kSecond = 1'000'000'000, kMilli = 1'000'000, kMicro = 1'000;
  if (ns >= kSecond) return write_decimal(f, ns / kSecond, ns % kSecond, kSecond, "s");
  if (ns >= kMilli) return write_decimal(f, ns / kMilli, ns % kMilli, kMilli, "ms");
  if (ns >= kMicro) return write_decimal(f, ns / kMicro, ns % kMicro, kMicro, "\u00b5s");
  write_decimal(f, ns, 0, 1, "ns");
}

void debug_fmt(Formatter& f, std::chrono::steady_clock::time_point v) {
  f.debug_struct("Instant").field("t", v.time_since_epoch()).finish();
}

}  // namespace shared_lib::utils::debug
