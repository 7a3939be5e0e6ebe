// The out-of-line parts of the generic reader: scalars, tags and names.
#include <cfloat>
#include <cmath>

#include "platform/json/codec.hpp"

namespace platform::json::detail {

// On success only `out` is written and on a mismatch only `err`, so the returned flag tells the
// caller which one to read. Numbers and strings are not turned into booleans.
bool read_bool(const Input& in, bool& out, Error& err) {
  if (in.kind() == Kind::Bool) {
    out = in.as_bool();
    return true;
  }
  err = errors::invalid_type(in.found(), "a boolean");
  return false;
}

bool read_string(const Input& in, std::string& out, Error& err) {
  if (in.kind() == Kind::String) {
    std::string_view s = in.as_string();
    // Passing the length keeps zero bytes inside the string, and copying means `out` does not
    // depend on the view.
    out.assign(s.data(), s.size());
    return true;
  }
  err = errors::invalid_type(in.found(), "a string");
  return false;
}

bool read_f32(const Input& in, float& out, Error& err) {
  switch (in.kind()) {
    // No range check is needed, since even 2^64 - 1 is far below FLT_MAX. Precision can still be
    // lost: 16777217 becomes 16777216.
    case Kind::U64: out = static_cast<float>(in.as_u64()); return true;
    case Kind::I64: out = static_cast<float>(in.as_i64()); return true;
    case Kind::F64: {
      const double d = in.as_f64();
      // Numbers that round to infinity have no 32-bit value: refuse instead of storing infinity.
      // Below half an ulp past the largest float they round to it (the writer prints the largest
      // float as 3.4028235e38, a little above it).
      constexpr double kRoundsToInfinity = 0x1.ffffffp+127;  // FLT_MAX + half an ulp
      const double magnitude = std::fabs(d);
      // The negated less-than also refuses NaN, for which the comparison is false.
      if (!(magnitude < kRoundsToInfinity)) {
        err = errors::invalid_value(errors::found_f64(d), "f32");
        return false;
      }
      // Doubles in this narrow band lie outside the float range, where the C++ cast is undefined,
      // so they are clamped by hand: -3.4028235e38 gives -FLT_MAX.
      if (magnitude > static_cast<double>(FLT_MAX)) {
        out = d > 0 ? FLT_MAX : -FLT_MAX;
      } else {
        out = static_cast<float>(d);
      }
      return true;
    }
    default:
      err = errors::invalid_type(in.found(), "f32");
      return false;
  }
}

bool read_f64(const Input& in, double& out, Error& err) {
  switch (in.kind()) {
    // Integers above 2^53 may round without an error: 9007199254740993 is stored as
    // 9007199254740992.
    case Kind::U64: out = static_cast<double>(in.as_u64()); return true;
    case Kind::I64: out = static_cast<double>(in.as_i64()); return true;
    case Kind::F64: out = in.as_f64(); return true;
    default:
      err = errors::invalid_type(in.found(), "f64");
      return false;
  }
}

// One routine serves different integer widths: the caller gives the bounds and gets the value as
// 64 raw bits. With min -128, an input of -1 sets every bit of `bits`, which narrows back to -1,
// while -129 is refused.
bool read_integer(const Input& in, std::int64_t min, std::uint64_t max, std::string_view name,
                  std::uint64_t& bits, Error& err) {
  switch (in.kind()) {
    case Kind::U64: {
      const std::uint64_t v = in.as_u64();
      if (v <= max) {
        bits = v;
        return true;
      }
      err = errors::invalid_value(errors::found_u64(v), name);
      return false;
    }
    case Kind::I64: {
      const std::int64_t v = in.as_i64();
      // Only `min` is tested here; `max` applies to the U64 branch alone.
      if (v >= min) {
        bits = static_cast<std::uint64_t>(v);
        return true;
      }
      err = errors::invalid_value(errors::found_i64(v), name);
      return false;
    }
    default:
      err = errors::invalid_type(in.found(), name);
      return false;
  }
}

bool match_name(std::string_view name, const std::string_view* names, std::size_t n,
                std::size_t& index, Error& err) {
  for (std::size_t i = 0; i < n; ++i) {
    // The first match wins if a name is listed twice, and `index` stays untouched when none
    // matches.
    if (names[i].size() == name.size() && names[i] == name) {
      index = i;
      return true;
    }
  }
  err = errors::unknown_variant(name, std::span<const std::string_view>(names, n));
  return false;
}

bool read_tag(const Input& in, const std::string_view* tags, std::size_t n, std::size_t& index,
              Error& err) {
  if (in.kind() == Kind::String) return match_name(in.as_string(), tags, n, index, err);
  if (in.kind() == Kind::U64 && in.flavour() == Flavour::Content) {
    const std::uint64_t v = in.as_u64();
    // Compared as 64 bits before narrowing, so a huge number cannot wrap into a valid index. With
    // n = 3, 0 to 2 pass and 3 is refused.
    if (v < n) {
      index = static_cast<std::size_t>(v);
      return true;
    }
    err = errors::invalid_value(errors::found_u64(v), variant_index_text(n));
    return false;
  }
  err = errors::invalid_type(in.found(), "variant identifier");
  return false;
}

bool check_unit_payload(const Input& v, Error& err) {
  if (v.is_null()) return true;
  if (v.flavour() == Flavour::Content && v.kind() == Kind::Object && v.size() == 0) return true;
  err = errors::invalid_type(v.found(), "unit");
  return false;
}

bool read_unit_enum(const Input& in, const std::string_view* names, std::size_t n,
                    std::size_t& index, Error& err) {
  if (in.kind() == Kind::String) return match_name(in.as_string(), names, n, index, err);
  if (in.kind() == Kind::Object) {
    // With exactly one entry there is a single name to match, so `index` and `ok` cannot be
    // overwritten by a later key.
    if (in.size() != 1) {
      err = errors::invalid_value(errors::found_map(), "map with a single key");
      return false;
    }
    bool ok = true;
    in.for_each_entry([&](std::string_view key, const Input& v) {
      // The name is checked first, so an unknown one keeps its own error instead of having it
      // replaced by a payload error. `index` may already be set when the payload fails, so callers
      // must go by the result.
      ok = match_name(key, names, n, index, err) && check_unit_payload(v, err);
      // The outcome travels through `ok`; this value is false even after a match.
      return false;
    });
    return ok;
  }
  err = errors::invalid_type(in.found(), "string or map");
  return false;
}

}  // namespace platform::json::detail
