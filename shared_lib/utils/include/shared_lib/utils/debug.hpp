// Diagnostic renderings of values for log lines: `Name { field: value }` compact, or one field
// per line indented by four spaces (pretty). Nothing parses these texts.
//
// A Formatter appends to one string and is used by one thread for one rendering. In the pretty
// form every line break written through it is followed by four spaces per open level before the
// next text, so a nested value (or a custom rendering that writes several lines) is indented as
// a whole.
//
// Described records (platform/json descriptions) render generically through
// "shared_lib/utils/debug_described.hpp".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace shared_lib::utils::debug {

class Formatter;

// A value is rendered by an overload `void debug_fmt(Formatter&, const T&)`, found by
// argument-dependent lookup in T's namespace or in this one.
template <class T>
void value(Formatter& f, const T& v);

class Formatter {
 public:
  Formatter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }
  // Writes text as it stands (names of enumeration values, for example); in the pretty form a
  // line that it begins is indented to the current level.
  void write(std::string_view text);

  class Struct;
  class Tuple;
  class Sequence;
  class Map;

  Struct debug_struct(std::string_view name);
  Tuple debug_tuple(std::string_view name);
  Sequence debug_list();
  Sequence debug_set();
  Map debug_map();

 private:
  friend class Builder;
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool on_newline_ = false;  // the next text written begins a line (pretty form)
};

// The shared mechanics of every builder: separators, line breaks and levels.
class Builder {
 protected:
  Builder(Formatter& f, std::string_view open, std::string_view close, bool padded)
      : f_(f), open_(open), close_(close), padded_(padded) {}

  template <class Body>
  void item(Body&& body) {
    if (f_.pretty_) {
      if (!any_) {
        f_.write(open_);
        f_.write("\n");
      }
      ++f_.depth_;
      body();
      f_.write(",\n");
      --f_.depth_;
    } else {
      if (!any_) {
        f_.write(open_);
        if (padded_) f_.write(" ");
      } else {
        f_.write(", ");
      }
      body();
    }
    any_ = true;
  }

  // `empty` is written when no item was: "" for structs and tuples, the brackets otherwise.
  void close(std::string_view empty) {
    if (!any_) {
      f_.write(empty);
      return;
    }
    if (!f_.pretty_ && padded_) f_.write(" ");
    f_.write(close_);
  }

  Formatter& f_;

 private:
  std::string_view open_, close_;
  bool padded_;
  bool any_ = false;
};

class Formatter::Struct : Builder {
 public:
  explicit Struct(Formatter& f) : Builder(f, " {", "}", true) {}
  template <class T>
  Struct& field(std::string_view name, const T& v) {
    item([&] {
      f_.write(name);
      f_.write(": ");
      value(f_, v);
    });
    return *this;
  }
  // A field rendered by a callable taking the Formatter.
  template <class Fn>
  Struct& field_with(std::string_view name, Fn&& render) {
    item([&] {
      f_.write(name);
      f_.write(": ");
      render(f_);
    });
    return *this;
  }
  void finish() { close(""); }
};

class Formatter::Tuple : Builder {
 public:
  explicit Tuple(Formatter& f) : Builder(f, "(", ")", false) {}
  template <class T>
  Tuple& field(const T& v) {
    item([&] { value(f_, v); });
    return *this;
  }
  template <class Fn>
  Tuple& field_with(Fn&& render) {
    item([&] { render(f_); });
    return *this;
  }
  void finish() { close(""); }
};

class Formatter::Sequence : Builder {
 public:
  Sequence(Formatter& f, std::string_view open, std::string_view close, std::string_view empty)
      : Builder(f, open, close, false), empty_(empty) {}
  template <class T>
  Sequence& entry(const T& v) {
    item([&] { value(f_, v); });
    return *this;
  }
  template <class Range>
  Sequence& entries(const Range& range) {
    for (const auto& v : range) entry(v);
    return *this;
  }
  void finish() { close(empty_); }

 private:
  std::string_view empty_;
};

class Formatter::Map : Builder {
 public:
  explicit Map(Formatter& f) : Builder(f, "{", "}", false) {}
  template <class K, class V>
  Map& entry(const K& k, const V& v) {
    item([&] {
      value(f_, k);
      f_.write(": ");
      value(f_, v);
    });
    return *this;
  }
  template <class Range>
  Map& entries(const Range& range) {
    for (const auto& [k, v] : range) entry(k, v);
    return *this;
  }
  void finish() { close("{}"); }
};

inline Formatter::Struct Formatter::debug_struct(std::string_view name) {
  write(name);
  return Struct(*this);
}
inline Formatter::Tuple Formatter::debug_tuple(std::string_view name) {
  write(name);
  return Tuple(*this);
}
inline Formatter::Sequence Formatter::debug_list() { return Sequence(*this, "[", "]", "[]"); }
inline Formatter::Sequence Formatter::debug_set() { return Sequence(*this, "{", "}", "{}"); }
inline Formatter::Map Formatter::debug_map() { return Map(*this); }

// Scalars and text. Floats take the shortest digits at their own width: positional with at
// least one decimal ("2.0", "0.1") for zero and magnitudes in [1e-4, 1e16), exponent form
// ("1e16", "1.5e-7") otherwise; "NaN", "inf", "-inf".
void debug_fmt(Formatter& f, bool v);
void debug_fmt(Formatter& f, std::int64_t v);
void debug_fmt(Formatter& f, std::uint64_t v);
void debug_fmt(Formatter& f, double v);
void debug_fmt(Formatter& f, float v);
void debug_fmt(Formatter& f, std::string_view v);  // quoted and escaped
inline void debug_fmt(Formatter& f, const std::string& v) { debug_fmt(f, std::string_view(v)); }
inline void debug_fmt(Formatter& f, const char* v) { debug_fmt(f, std::string_view(v)); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void debug_fmt(Formatter& f, T v) {
  if constexpr (std::is_signed_v<T>) {
    debug_fmt(f, static_cast<std::int64_t>(v));
  } else {
    debug_fmt(f, static_cast<std::uint64_t>(v));
  }
}

// Escapes text as a diagnostic string literal, without the surrounding quotes: \t \r \n \0 \"
// and \\; characters that are not printable (controls, format characters, surrogates,
// private-use and unassigned code points, separators other than the space) and combining marks
// as \u{hex}; a byte sequence that is not UTF-8 as \u{fffd}.
void escape_into(std::string& out, std::string_view text);

// Time: a duration as seconds with the fraction that it has ("1.5s", "2s"), or below a second
// as "12.5ms", "3µs", "40ns"; a monotonic time point as `Instant { t: <duration since the
// clock's epoch> }`.
void debug_fmt(Formatter& f, std::chrono::nanoseconds v);
template <class Rep, class Period>
void debug_fmt(Formatter& f, std::chrono::duration<Rep, Period> v) {
  debug_fmt(f, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
}
void debug_fmt(Formatter& f, std::chrono::steady_clock::time_point v);

// Containers and wrappers.
template <class T>
void debug_fmt(Formatter& f, const std::optional<T>& v) {
  if (!v) {
    f.write("None");
  } else {
    f.debug_tuple("Some").field(*v).finish();
  }
}
template <class T>
void debug_fmt(Formatter& f, const std::shared_ptr<T>& v) {
  if (v) {
    value(f, *v);
  } else {
    f.write("None");
  }
}
template <class T>
void debug_fmt(Formatter& f, const std::unique_ptr<T>& v) {
  if (v) {
    value(f, *v);
  } else {
    f.write("None");
  }
}
template <class T, class A>
void debug_fmt(Formatter& f, const std::vector<T, A>& v) {
  f.debug_list().entries(v).finish();
}
template <class T, std::size_t N>
void debug_fmt(Formatter& f, const std::array<T, N>& v) {
  f.debug_list().entries(v).finish();
}
template <class T, class C, class A>
void debug_fmt(Formatter& f, const std::set<T, C, A>& v) {
  f.debug_set().entries(v).finish();
}
template <class T, class H, class E, class A>
void debug_fmt(Formatter& f, const std::unordered_set<T, H, E, A>& v) {
  f.debug_set().entries(v).finish();
}
template <class K, class V, class C, class A>
void debug_fmt(Formatter& f, const std::map<K, V, C, A>& v) {
  f.debug_map().entries(v).finish();
}
template <class K, class V, class H, class E, class A>
void debug_fmt(Formatter& f, const std::unordered_map<K, V, H, E, A>& v) {
  f.debug_map().entries(v).finish();
}
template <class A, class B>
void debug_fmt(Formatter& f, const std::pair<A, B>& v) {
  f.debug_tuple("").field(v.first).field(v.second).finish();
}

template <class T>
void value(Formatter& f, const T& v) {
  debug_fmt(f, v);
}

// The compact or pretty rendering of a value.
template <class T>
std::string to_debug(const T& v, bool pretty = false) {
  std::string out;
  Formatter f(out, pretty);
  value(f, v);
  return out;
}

}  // namespace shared_lib::utils::debug
