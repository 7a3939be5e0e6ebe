// The generic reader and writers driven by descriptions, and the customisation point for types
// that need a hand-written form.
//
//   bool read(const Input&, T&, Error&)     read one value (false: `err` holds the error)
//   void write(Writer&, const T&)            write one value as JSON text
//   Value to_value(const T&)                 build one value of a value tree
//
// Customisation: specialise platform::json::Codec<T> with any of
//   static bool read(const Input& in, T& out, Error& err);
//   static void write(Writer& w, const T& v);
//   static Value to_value(const T& v);
// A specialised operation takes precedence over the description and the built-in kinds.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/content.hpp"
#include "platform/json/describe.hpp"
#include "platform/json/error.hpp"
#include "platform/json/input.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace platform::json {

// Turns JSON input into C++ values, and values back into JSON text or a value tree, with the code
// for each type chosen at compile time. The three entry points call themselves again for fields,
// elements and payloads. Descriptions are reached through DescHolder, and RecordInfo, EnumInfo and
// UnionInfo make static tables from them whose positions link a name found at run time to a field,
// value or alternative. A reader that fails returns false with the reason in err. The text writers
// and the value-tree builders are parallel code, so a change to the form of one needs the same
// change in the other.
template <class T>
struct Codec;

// After false, out may be partly filled: a record keeps the fields read before the failing one and
// a vector keeps its earlier elements. Callers must not use out unless the result is true.
template <class T>
bool read(const Input& in, T& out, Error& err);
template <class T>
void write(Writer& w, const T& v);
// Declared ahead of the detail templates because they call it on members and elements. For a type
// such as int, no argument belongs to this namespace, so argument-dependent lookup at
// instantiation would not find a later declaration.
template <class T>
Value to_value(const T& v);

// A ready JSON value as a field (a reply's free-form `data`): written as it stands, read as a
// copy of whatever JSON stands there. A value holds each key of an object once: a key given
// twice anywhere in it is refused ("duplicate field `k`") rather than kept once.
template <>
struct Codec<Value> {
  static bool read(const Input& in, Value& out, Error& err) {
    auto copy = in.ref().to_value();
    if (!copy) {
      err = std::move(copy).error();
      return false;
    }
    // Assigned only once the copy has succeeded, so a refused input leaves out as it was.
    out = std::move(*copy);
    return true;
  }
  // The value is first dumped to a complete string and that text is then put into the writer as it
  // is, so a large value exists twice for a moment.
  static void write(Writer& w, const Value& v) { w.raw_value(v.dump()); }
  static Value to_value(const Value& v) { return v; }
};

namespace detail {

// ---- type classification ----
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
// Ordered and unordered sets share one trait because both are filled with insert() and written by
// iteration. The maps below are paired for the same reason.
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_set<std::unordered_set<T, H, E, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
// Kept apart from is_tuple although both are read by read_fixed: the two have different
// expectation texts, and an array is written with a loop where a tuple needs std::apply.
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
// A pair counts as a tuple of two, since std::get, std::tuple_size and std::apply accept both. It
// is therefore read from and written as a two-element array.
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};

// bool is excluded because it has its own JSON form, and char because it would be ambiguous
// between a character and a number. signed char and unsigned char remain integers, so std::int8_t
// and std::uint8_t work where they are those types.
template <class T>
inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The name comes from width and sign, not from the C++ spelling: two different 8-byte signed types
// both give "i64".
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// ---- expectation texts ----
// "struct Node", "struct variant StateChange::SetNodeAlpha"; built only when an error is made.
struct RecordName {
  std::string_view prefix;  // "struct " or "struct variant "
  std::string_view outer;   // union name for struct variants, else empty
  std::string_view name;
  std::string text() const;
  std::string with_len(std::size_t n) const;  // "... with N elements" / "with 1 element"
};

std::string elements_in_sequence(std::size_t n);  // "N elements in sequence" / "1 element in sequence"
// This function and tuple_of_size share one signature so that read_fixed can take either as a
// function pointer and build the text only when it has an error to report.
std::string array_of_length(std::size_t n);       // "an array of length N"
std::string tuple_of_size(std::size_t n);         // "a tuple of size N"
std::string variant_index_text(std::size_t n);    // "variant index 0 <= i < N"

// The error for surplus elements of an array form, by flavour.
Error surplus_elements(Flavour flavour, std::size_t total, std::size_t read);

// ---- scalar readers (out-of-line) ----
bool read_bool(const Input& in, bool& out, Error& err);
bool read_string(const Input& in, std::string& out, Error& err);
bool read_f32(const Input& in, float& out, Error& err);
bool read_f64(const Input& in, double& out, Error& err);
// Reads an integer within [min, max]; `name` is the type's short name ("u32").
bool read_integer(const Input& in, std::int64_t min, std::uint64_t max, std::string_view name,
                  std::uint64_t& bits, Error& err);

// A tag: a string naming one of `tags`, or (content only) its position. Returns the index.
bool read_tag(const Input& in, const std::string_view* tags, std::size_t n, std::size_t& index,
              Error& err);
// Name matching for unit enumerations and externally tagged unions.
bool match_name(std::string_view name, const std::string_view* names, std::size_t n,
                std::size_t& index, Error& err);
// The value that comes with a unit variant in the single-key map form.
bool check_unit_payload(const Input& v, Error& err);

// A plain static_assert(false) in a discarded branch may be rejected before the template is
// instantiated. Making the value depend on T delays the failure until a type really reaches that
// branch.
template <class T>
inline constexpr bool kDependentFalse = false;

// ---- records ----
template <class Rec>
struct RecordInfo {
  static constexpr const auto& desc = Rec::value;
  using T = typename std::remove_cvref_t<decltype(desc)>::type;
  // Counts all entries of the description, including computed ones and fields kept out of JSON.
  // kFields below is the smaller number that the readers work with.
  static constexpr std::size_t kEntries = std::tuple_size_v<decltype(desc.entries)>;

  // An entry with a `member` is a field; a computed entry has none and can only be written. When a
  // computed entry's key appears in the input, find_key does not know it and the record reader
  // skips it.
  template <std::size_t I>
  static constexpr bool is_json_field() {
    const auto& e = std::get<I>(desc.entries);
    if constexpr (requires { e.member; })
      return e.in_json;
    else
      return false;
  }
  static constexpr std::size_t count_fields() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + (is_json_field<I>() ? 1 : 0));
    }(std::make_index_sequence<kEntries>{});
  }
  static constexpr std::size_t kFields = count_fields();
  // read_record marks the fields it has met in one std::uint64_t, one bit per field. A 65th field
  // would need a shift by 64, which is undefined, so a larger record needs a wider mask first.
  static_assert(kFields <= 64, "a record has at most 64 JSON fields");

  // Tuple index of the k-th JSON field, and the keys in declaration order.
  static constexpr std::array<std::size_t, kFields> field_entry = [] {
    // Maps a field number to its place in the description. With the entries field a, computed c,
    // field b, the result is {0, 2}, while keys is {"a", "b"}.
    std::array<std::size_t, kFields> a{};
    std::size_t k = 0;
    // The fold over the comma operator runs from left to right, so k advances in declaration
    // order. The array form of a record depends on that order.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if constexpr (is_json_field<I>()) a[k++] = I;
          }(),
          ...);
    }(std::make_index_sequence<kEntries>{});
    return a;
  }();
  static constexpr std::array<std::string_view, kFields> keys = [] {
    std::array<std::string_view, kFields> a{};
    std::size_t k = 0;
    // Uses the same filter and order as field_entry. The two must stay in step, because an index
    // found in keys is used to select the entry through field_entry.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if constexpr (is_json_field<I>()) a[k++] = std::get<I>(desc.entries).key;
          }(),
          ...);
    }(std::make_index_sequence<kEntries>{});
    return a;
  }();

  // Linear search over the keys. kFields, one past the last index, means that the key is unknown,
  // so a caller must test for it before using the result as an index or a shift count.
  static std::size_t find_key(std::string_view key) noexcept {
    for (std::size_t k = 0; k < kFields; ++k)
      if (keys[k].size() == key.size() && keys[k] == key) return k;
    return kFields;
  }

  // Calls f(entry) for the entry of the k-th JSON field.
  template <class F>
  static bool with_field(std::size_t k, F&& f) {
    // Turns the run-time k into a compile-time J. The `true` after the comma ends the fold at the
    // matching field, while the result of f is kept apart in r; otherwise an f that returned false
    // would not stop the search. A k outside the range calls nothing and gives false.
    return [&]<std::size_t... J>(std::index_sequence<J...>) {
      bool r = false;
      (void)((k == J ? (r = f(std::get<field_entry[J]>(desc.entries)), true) : false) || ...);
      return r;
    }(std::make_index_sequence<kFields>{});
  }
};

// A holder giving a description a static address (records are read through it).
template <class T>
struct DescHolder {
  // Held as a static member so that constexpr references can bind to it, which requires an object
  // with static storage. The `if constexpr` tests on entries and variants rely on those
  // references.
  static constexpr auto value = description_of<T>;
};

// For an optional member, null empties it, which is also what fill_absent_field does for an
// optional field with Presence::Optional. For other members null goes on to read(), where the
// member's own reader decides.
template <class FieldT, class T>
bool read_field_value(const FieldT& f, const Input& v, T& out, Error& err) {
  using M = typename FieldT::member_type;
  M& m = out.*(f.member);
  if constexpr (describe::is_optional<M>::value) {
    if (v.is_null()) {
      m.reset();
      return true;
    }
    // An optional that already holds a value is read over rather than rebuilt, so parts that its
    // reader does not touch keep their earlier content.
    if (!m) m.emplace();
    return read(v, *m, err);
  } else {
    return read(v, m, err);
  }
}

// Decides what a field becomes when the input does not give it. An Optional field is emptied if
// its type is std::optional and otherwise left as it stands in out; a Defaulted one gets its
// default_fn result, or M{} without one; a Required one is an error.
template <class FieldT, class T>
bool fill_absent_field(const FieldT& f, T& out, Error& err) {
  using M = typename FieldT::member_type;
  switch (f.presence) {
    case describe::Presence::Optional:
      if constexpr (describe::is_optional<M>::value) (out.*(f.member)).reset();
      return true;
    case describe::Presence::Defaulted:
      out.*(f.member) = f.default_fn ? f.default_fn() : M{};
      return true;
    case describe::Presence::Required:
      break;
  }
  err = errors::missing_field(f.key);
  return false;
}

// Reads a record from an object by key or from an array by position. `name` is used only for error
// texts, which lets plain records and struct variants share this code.
template <class T>
bool read_record(const Input& in, T& out, Error& err, const RecordName& name) {
  using Info = RecordInfo<DescHolder<T>>;
  constexpr std::size_t N = Info::kFields;
  if (in.kind() == Kind::Object) {
    // Bit k is set once field k has been met. The same mask detects repeats during the walk and
    // shows afterwards which fields are absent.
    std::uint64_t seen = 0;
    bool ok = in.for_each_entry([&](std::string_view key, const Input& v) {
      std::size_t k = Info::find_key(key);
      // This test comes before the mask is used, as k == N is no field and with 64 fields would
      // shift too far. It also means that a repeated unknown key is not refused here.
      if (k == N) return true;  // unknown keys are skipped
      if (seen & (std::uint64_t{1} << k)) {
        err = errors::duplicate_field(key);
        return false;
      }
      seen |= std::uint64_t{1} << k;
      return Info::with_field(k, [&](const auto& f) { return read_field_value(f, v, out, err); });
    });
    if (!ok) return false;
    // Absent fields are handled only after the whole object has been walked, because keys may come
    // in any order. With several required fields missing, the error names the first in declaration
    // order.
    for (std::size_t k = 0; k < N; ++k) {
      if (seen & (std::uint64_t{1} << k)) continue;
      if (!Info::with_field(k, [&](const auto& f) { return fill_absent_field(f, out, err); }))
        return false;
    }
  } else if (in.kind() == Kind::Array) {
    const std::size_t n = in.size();
    std::size_t k = 0;
    bool failed = false;
    in.for_each_element([&](const Input& v) {
      // Returning false here only stops the walk. `failed` stays false, which tells this stop from
      // a real error, so the result of for_each_element is not used.
      if (k == N) return false;  // surplus: reported after the fields
      failed = !Info::with_field(k, [&](const auto& f) { return read_field_value(f, v, out, err); });
      ++k;
      return !failed;
    });
    if (failed) return false;
    // k is now the first position without an element, and only Defaulted fields may be left out
    // here. With fields a (required), b (defaulted) and c (optional), the input [1] fills b, then
    // fails at c with invalid_length(1, ...). In an object c could be absent.
    for (; k < N; ++k) {
      bool r = Info::with_field(k, [&](const auto& f) {
        if (f.presence == describe::Presence::Defaulted) return fill_absent_field(f, out, err);
        err = errors::invalid_length(n, name.with_len(N));
        return false;
      });
      if (!r) return false;
    }
    // Checked last, so an error inside a field is reported before a wrong length. With N = 2 and
    // four elements, the first two are read and surplus_elements gets 4 and 2.
    if (n > N) {
      err = surplus_elements(in.flavour(), n, N);
      return false;
    }
  } else {
    err = errors::invalid_type(in.found(), name.text());
    return false;
  }
  // Runs once, after each JSON field has been read or filled, so the hook sees the finished
  // record. It does not run when reading fails.
  if (Info::desc.after_read) Info::desc.after_read(out);
  return true;
}

// Calls f(entry) for every entry of T's record description, in declaration order; `entry` is a
// constant, so flags such as in_json decide at compile time (a field left out of the JSON form
// may have a type with no JSON form).
template <class T, class F>
void for_each_entry(F&& f) {
  constexpr const auto& desc = DescHolder<T>::value;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(desc.entries)>>{});
}

// Writes only the entries, so the caller must open and close the object. That lets an internally
// tagged union put its tag and the record's entries into the same object. An empty
// skip_computed_key skips nothing.
template <class T>
void write_record_entries(Writer& w, const T& v, std::string_view skip_computed_key) {
  for_each_entry<T>([&](auto i) {
    // i is a function parameter and so not a constant, but its type carries the index. Taking
    // decltype(i)::value keeps e a constant expression for the tests below.
    constexpr const auto& e = std::get<decltype(i)::value>(DescHolder<T>::value.entries);
    if constexpr (requires { e.member; }) {
      // Must be `if constexpr`: a member left out of JSON may have a type that write() cannot
      // handle, and this branch must then not be instantiated. A field with in_json but without
      // `written` is still accepted by the reader.
      if constexpr (e.in_json && e.written) {
        using M = typename std::remove_cvref_t<decltype(e)>::member_type;
        const M& m = v.*(e.member);
        if constexpr (describe::is_optional<M>::value) {
          if (!m) {
            if (e.null_when_absent) {
              w.quoted_key(e.quoted_key_.data, e.quoted_key_.size);
              w.null();
            }
            // Leaves the lambda for this entry only; the remaining entries are still written.
            return;
          }
          w.quoted_key(e.quoted_key_.data, e.quoted_key_.size);
          write(w, *m);
        } else {
          w.quoted_key(e.quoted_key_.data, e.quoted_key_.size);
          write(w, m);
        }
      }
    } else {
      // When the caller has already written the tag under this key, writing the computed entry too
      // would give the object the same key twice. Only computed entries are compared, not fields.
      if (!skip_computed_key.empty() && e.key == skip_computed_key) return;
      w.quoted_key(e.quoted_key_.data, e.quoted_key_.size);
      write(w, e.get(v));
    }
  });
}

// Follows write_record_entries case by case, so both give the same set of keys. insert_or_assign
// keeps the later value if two entries share a key, where the text writer would put out both.
template <class T>
void record_entries_to_value(Value::Object& o, const T& v, std::string_view skip_computed_key) {
  for_each_entry<T>([&](auto i) {
    constexpr const auto& e = std::get<decltype(i)::value>(DescHolder<T>::value.entries);
    if constexpr (requires { e.member; }) {
      if constexpr (e.in_json && e.written) {
        using M = typename std::remove_cvref_t<decltype(e)>::member_type;
        const M& m = v.*(e.member);
        if constexpr (describe::is_optional<M>::value) {
          if (!m) {
            if (e.null_when_absent) o.insert_or_assign(std::string(e.key), Value());
            return;
          }
          o.insert_or_assign(std::string(e.key), to_value(*m));
        } else {
          o.insert_or_assign(std::string(e.key), to_value(m));
        }
      }
    } else {
      if (!skip_computed_key.empty() && e.key == skip_computed_key) return;
      o.insert_or_assign(std::string(e.key), to_value(e.get(v)));
    }
  });
}

// ---- enumerations ----
template <class E>
struct EnumInfo {
  static constexpr const auto& desc = DescHolder<E>::value;
  static constexpr std::size_t N = std::remove_cvref_t<decltype(desc)>::size;
  // The names lie in one plain array so that read_unit_enum and match_name, which are not
  // templates, can take a pointer and a count. Index i here is also the index into desc.values.
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = desc.values[i].json;
    return a;
  }();
  // Gives the first entry whose value matches. A value that the description does not list gives an
  // empty view.
  static std::string_view json_of(E v) {
    for (const auto& e : desc.values)
      if (e.value == v) return e.json;
    return {};
  }
};

bool read_unit_enum(const Input& in, const std::string_view* names, std::size_t n,
                    std::size_t& index, Error& err);

// Index i stands for the same entry in names and in desc.values, so the name matched is enough to
// find the value. On failure out is not touched.
template <class E>
bool read_enum(const Input& in, E& out, Error& err) {
  using Info = EnumInfo<E>;
  std::size_t i = 0;
  if (!read_unit_enum(in, Info::names.data(), Info::N, i, err)) return false;
  out = Info::desc.values[i].value;
  return true;
}

// ---- unions ----
template <class T>
struct UnionInfo {
  static constexpr const auto& desc = DescHolder<T>::value;
  using V = typename std::remove_cvref_t<decltype(desc)>::variant_type;
  static constexpr std::size_t N = std::remove_cvref_t<decltype(desc)>::size;
  static constexpr std::array<std::string_view, N> tags = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = desc.variants[i].tag;
    return a;
  }();
  // Names the union with its tagging, as in "adjacently tagged enum X" for a description named X.
  // It is built at run time and called only when an error is made.
  static std::string expecting() {
    const char* prefix = desc.tagging == describe::Tagging::Internal   ? "internally tagged enum "
                         : desc.tagging == describe::Tagging::Adjacent ? "adjacently tagged enum "
                                                                       : "enum ";
    return std::string(prefix) + std::string(desc.name);
  }

  // Reads alternative `index` from `rest` (the variant's own data).
  static bool read_alternative(std::size_t index, const Input& rest, T& out, Error& err,
                               bool unit_rest_is_tagged) {
    // Bridges from the tag's run-time index to the compile-time alternative. unit_rest_is_tagged
    // is true when `rest` is what remains of the union itself once its tag is removed, and false
    // when it is a separate payload.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((index == I ? (r = read_alt<I>(rest, out, err, unit_rest_is_tagged), true) : false) || ...);
      return r;
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static bool read_alt(const Input& rest, T& out, Error& err, bool unit_rest_is_tagged) {
    using A = std::variant_alternative_t<I, V>;
    // A constexpr copy, so that var.kind can choose the branch at compile time and only the code
    // that fits alternative A is instantiated.
    constexpr describe::Variant var = desc.variants[I];
    V& target = desc.access(out);
    if constexpr (var.kind == describe::VariantKind::Unit) {
      if (unit_rest_is_tagged) {
        // Rest of an internally tagged union: an object's entries are ignored, an array must be
        // empty.
        if (rest.kind() == Kind::Array && rest.size() != 0) {
          err = errors::invalid_length(rest.size(), elements_in_sequence(0));
          return false;
        }
      } else if (!check_unit_payload(rest, err)) {
        return false;
      }
      // Chosen by index rather than by type, since two alternatives of a variant may have the same
      // type.
      target.template emplace<I>();
      return true;
    } else if constexpr (var.kind == describe::VariantKind::Newtype) {
      // Read into a separate value and moved in only on success, so a failed payload leaves the
      // union with the alternative it held before. This needs A to be default constructible.
      A value{};
      if (!read(rest, value, err)) return false;
      target.template emplace<I>(std::move(value));
      return true;
    } else {
      static_assert(Described<A>, "a struct variant's alternative must be a described record");
      A value{};
      // Calls read_record directly instead of read(), so that errors name the union together with
      // the variant. A Codec<A> specialisation is therefore not consulted for struct variants
      // here.
      if (!read_record(rest, value, err, RecordName{"struct variant ", desc.name, var.name}))
        return false;
      target.template emplace<I>(std::move(value));
      return true;
    }
  }
};

// Works in two steps, because the tag may stand anywhere in the object: the first walk finds the
// tag and the alternative, and the second reads the alternative from the same input without the
// tag.
template <class T>
bool read_internal(const Input& in, T& out, Error& err) {
  using Info = UnionInfo<T>;
  const std::string_view tag_key = Info::desc.tag_key;
  std::size_t index = 0;
  if (in.kind() == Kind::Object) {
    bool have_tag = false;
    std::uint32_t tag_node = 0;
    // The walk goes on after the tag has been found, since only a complete walk can notice a
    // second one.
    bool ok = in.for_each_entry([&](std::string_view key, const Input& v) {
      if (key != tag_key) return true;
      if (have_tag) {
        err = errors::duplicate_field(tag_key);
        return false;
      }
      have_tag = true;
      tag_node = v.ref().index() - 1;  // the key node precedes its value
      return read_tag(v, Info::tags.data(), Info::N, index, err);
    });
    if (!ok) return false;
    if (!have_tag) {
      err = errors::missing_field(tag_key);
      return false;
    }
    // The tag is taken out first so that the alternative's own reader does not meet a key or
    // element which belongs to the union. The final `true` makes a unit variant ignore other keys
    // in the object.
    return Info::read_alternative(index, in.without(tag_node).as_content(), out, err, true);
  }
  if (in.kind() == Kind::Array) {
    if (in.size() == 0) {
      err = errors::missing_field(tag_key);
      return false;
    }
    // Only a starting value, because an Input is needed before the walk. The array is known to
    // have an element here, and the callback stores the first one and stops.
    Input first = in;
    in.for_each_element([&](const Input& e) {
      first = e;
      return false;
    });
    if (!read_tag(first, Info::tags.data(), Info::N, index, err)) return false;
    // A unit variant accepts an array that holds just its tag: the rest is then empty, as read_alt
    // demands.
    return Info::read_alternative(index, in.without(0).as_content(), out, err, true);
  }
  err = errors::invalid_type(in.found(), Info::expecting());
  return false;
}

// Needs only one walk over an object. The data is read as soon as the tag is known, and data that
// comes first is kept until then.
template <class T>
bool read_adjacent(const Input& in, T& out, Error& err) {
  using Info = UnionInfo<T>;
  const std::string_view tag_key = Info::desc.tag_key;
  const std::string_view content_key = Info::desc.content_key;
  std::size_t index = 0;
  if (in.kind() == Kind::Object) {
    // `have_data` notices a repeated content key, while `done` says that the alternative has been
    // read. They differ while data waits for its tag.
    bool have_tag = false, have_data = false, done = false;
    std::optional<Input> pending;  // data met before the tag
    bool ok = in.for_each_entry([&](std::string_view key, const Input& v) {
      if (key == tag_key) {
        if (have_tag) {
          err = errors::duplicate_field(tag_key);
          return false;
        }
        have_tag = true;
        if (!read_tag(v, Info::tags.data(), Info::N, index, err)) return false;
        // Data met before the tag is read through as_content(), while data met after it is read
        // directly from its entry. The order of the two keys thus decides which form of input the
        // payload reader sees.
        if (pending) {
          if (!Info::read_alternative(index, pending->as_content(), out, err, false)) return false;
          done = true;
        }
        return true;
      }
      if (key == content_key) {
        if (have_data) {
          err = errors::duplicate_field(content_key);
          return false;
        }
        have_data = true;
        if (have_tag) {
          if (!Info::read_alternative(index, v, out, err, false)) return false;
          done = true;
        } else {
          // Nothing can be checked yet, because without the tag it is not known which alternative
          // the data belongs to.
          pending = v;
        }
        return true;
      }
      // Other keys are skipped, even when repeated; only the tag and the content key are checked
      // for repeats.
      return true;
    });
    if (!ok) return false;
    if (!have_tag) {
      err = errors::missing_field(tag_key);
      return false;
    }
    // Reached with a valid tag but no content. That is complete for a unit variant; for the others
    // it is a missing content key, even if the payload is one that could be empty.
    if (!done) {
      bool unit = false;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (unit = Info::desc.variants[I].kind == describe::VariantKind::Unit, true)
                     : false) ||
         ...);
      }(std::make_index_sequence<Info::N>{});
      if (!unit) {
        err = errors::missing_field(content_key);
        return false;
      }
      // The inner `if constexpr` keeps emplace<I>() from being instantiated with no arguments for
      // alternatives that carry data.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? ([&] {
           if constexpr (Info::desc.variants[I].kind == describe::VariantKind::Unit)
             Info::desc.access(out).template emplace<I>();
         }(),
                        true)
                     : false) ||
         ...);
      }(std::make_index_sequence<Info::N>{});
    }
    return true;
  }
  if (in.kind() == Kind::Array) {
    const std::size_t n = in.size();
    // The array form is exactly [tag, data]. A unit variant needs its second element here as well:
    // a lone tag is refused with invalid_length(1, ...), although the object form accepts a tag
    // alone.
    if (n == 0) {
      err = errors::invalid_length(0, Info::expecting());
      return false;
    }
    std::size_t k = 0;
    bool failed = false;
    // Errors come in the order tag, data, length. In a three-element array a bad tag or bad data
    // is reported first; the third element only stops the walk, and n > 2 is tested afterwards.
    in.for_each_element([&](const Input& e) {
      if (k == 0) {
        ++k;
        failed = !read_tag(e, Info::tags.data(), Info::N, index, err);
      } else if (k == 1) {
        ++k;
        failed = !Info::read_alternative(index, e, out, err, false);
      } else {
        return false;
      }
      return !failed;
    });
    if (failed) return false;
    if (n == 1) {
      err = errors::invalid_length(1, Info::expecting());
      return false;
    }
    if (n > 2) {
      err = surplus_elements(in.flavour(), n, 2);
      return false;
    }
    return true;
  }
  err = errors::invalid_type(in.found(), Info::expecting());
  return false;
}

// Accepts a bare string for a unit variant, or an object whose single key names the variant and
// whose value is its payload.
template <class T>
bool read_external(const Input& in, T& out, Error& err) {
  using Info = UnionInfo<T>;
  std::size_t index = 0;
  if (in.kind() == Kind::String) {
    if (!match_name(in.as_string(), Info::tags.data(), Info::N, index, err)) return false;
    // The index is known only at run time but emplace needs a constant, hence the fold. A known
    // name whose variant carries data is still an error, since a string leaves no place for the
    // payload.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((index == I ? (r =
                          [&] {
                            constexpr auto kind = Info::desc.variants[I].kind;
                            if constexpr (kind == describe::VariantKind::Unit) {
                              Info::desc.access(out).template emplace<I>();
                              return true;
                            } else {
                              err = errors::invalid_type(
                                  errors::found_unit_variant(),
                                  kind == describe::VariantKind::Newtype ? "newtype variant"
                                                                         : "struct variant");
                              return false;
                            }
                          }(),
                      true)
                   : false) ||
       ...);
      return r;
    }(std::make_index_sequence<Info::N>{});
  }
  if (in.kind() == Kind::Object) {
    // Checked before looking at the key, so an empty object and one with two keys give the same
    // error whatever their names are.
    if (in.size() != 1) {
      err = errors::invalid_value(errors::found_map(), "map with a single key");
      return false;
    }
    std::string_view key;
    Input payload = in;
    in.for_each_entry([&](std::string_view k, const Input& v) {
      key = k;
      payload = v;
      return false;
    });
    if (!match_name(key, Info::tags.data(), Info::N, index, err)) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((index == I ? (r =
                          [&] {
                            constexpr auto kind = Info::desc.variants[I].kind;
                            if constexpr (kind == describe::VariantKind::Struct) {
                              // read_record would refuse such a payload too, but with the record's
                              // own name. Testing here makes the expectation text "struct
                              // variant".
                              if (payload.kind() != Kind::Object && payload.kind() != Kind::Array) {
                                err = errors::invalid_type(payload.found(), "struct variant");
                                return false;
                              }
                            }
                            // Passes false because the payload stands alone: a unit variant
                            // written as an object with one key has its value checked by
                            // check_unit_payload.
                            return Info::template read_alt<I>(payload, out, err, false);
                          }(),
                      true)
                   : false) ||
       ...);
      return r;
    }(std::make_index_sequence<Info::N>{});
  }
  err = errors::invalid_type(in.found(), "string or map");
  return false;
}

// The shape is part of the description's type, so only the reader for that shape is instantiated.
template <class T>
bool read_described(const Input& in, T& out, Error& err) {
  constexpr const auto& desc = DescHolder<T>::value;
  using D = std::remove_cvref_t<decltype(desc)>;
  if constexpr (D::shape == describe::ShapeKind::Record) {
    return read_record(in, out, err, RecordName{"struct ", {}, desc.name});
  } else if constexpr (D::shape == describe::ShapeKind::Enumeration) {
    return read_enum(in, out, err);
  } else {
    if constexpr (true) {
      // An ordinary switch, so all three readers are compiled for each described union and must
      // compile for it whichever tagging it uses. The writers choose with `if constexpr` instead.
      switch (desc.tagging) {
        case describe::Tagging::Internal: return read_internal(in, out, err);
        case describe::Tagging::Adjacent: return read_adjacent(in, out, err);
        case describe::Tagging::External: return read_external(in, out, err);
      }
    }
    return false;
  }
}

// With tag key "t", content key "c" and variant "b", the forms are {"t":"b", fields...} for
// internal, {"t":"b","c":data} for adjacent and {"b":data} for external tagging. A unit variant
// loses its data part, and under external tagging becomes the bare string "b".
template <class T, std::size_t I, class A>
void write_alternative(Writer& w, const A& alt) {
  constexpr const auto& desc = DescHolder<T>::value;
  constexpr describe::Variant d = desc.variants[I];
  constexpr bool unit = d.kind == describe::VariantKind::Unit;
  if constexpr (desc.tagging == describe::Tagging::Internal) {
    w.begin_object();
    w.key(desc.tag_key);
    w.string(d.tag);
    if constexpr (!unit) {
      static_assert(Described<A> && DescHolder<A>::value.shape == describe::ShapeKind::Record,
                    "an internally tagged variant's data must be a described record");
      // The record's entries go into the object that already holds the tag, which is why the data
      // must be a record and not, say, a number. With merge_tag, a computed entry under the tag
      // key is dropped in favour of the tag written above.
      write_record_entries(w, alt, d.merge_tag ? desc.tag_key : std::string_view{});
    }
    w.end_object();
  } else if constexpr (desc.tagging == describe::Tagging::Adjacent) {
    w.begin_object();
    w.key(desc.tag_key);
    w.string(d.tag);
    if constexpr (!unit) {
      w.key(desc.content_key);
      write(w, alt);
    }
    w.end_object();
  } else {
    if constexpr (unit) {
      w.string(d.tag);
    } else {
      w.begin_object();
      w.key(d.tag);
      write(w, alt);
      w.end_object();
    }
  }
}

template <class T, std::size_t I, class A>
Value alternative_to_value(const A& alt) {
  constexpr const auto& desc = DescHolder<T>::value;
  constexpr describe::Variant d = desc.variants[I];
  constexpr bool unit = d.kind == describe::VariantKind::Unit;
  Value::Object o;
  if constexpr (desc.tagging == describe::Tagging::Internal) {
    if constexpr (!unit) {
      static_assert(Described<A> && DescHolder<A>::value.shape == describe::ShapeKind::Record,
                    "an internally tagged variant's data must be a described record");
      record_entries_to_value(o, alt, d.merge_tag ? desc.tag_key : std::string_view{});
    }
    // Inserted after the record's entries, so that the union's tag replaces an entry with the same
    // key. The text writer puts the tag first.
    o.insert_or_assign(std::string(desc.tag_key), Value(d.tag));
  } else if constexpr (desc.tagging == describe::Tagging::Adjacent) {
    o.insert_or_assign(std::string(desc.tag_key), Value(d.tag));
    if constexpr (!unit) o.insert_or_assign(std::string(desc.content_key), to_value(alt));
  } else {
    // Returns at once, leaving o unused: an externally tagged unit variant is a string and not an
    // object.
    if constexpr (unit) return Value(d.tag);
    else o.insert_or_assign(std::string(d.tag), to_value(alt));
  }
  return Value(std::move(o));
}

template <class T>
void write_described(Writer& w, const T& v) {
  constexpr const auto& desc = DescHolder<T>::value;
  using D = std::remove_cvref_t<decltype(desc)>;
  if constexpr (D::shape == describe::ShapeKind::Record) {
    w.begin_object();
    write_record_entries(w, v, {});
    w.end_object();
  } else if constexpr (D::shape == describe::ShapeKind::Enumeration) {
    w.string(EnumInfo<T>::json_of(v));
  } else {
    const auto& var = desc.access(v);
    // Finds the active alternative by its index. A variant left valueless by an exception matches
    // no I, and nothing is written for it.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((var.index() == I ? (write_alternative<T, I>(w, std::get<I>(var)), true) : false) || ...);
    }(std::make_index_sequence<D::size>{});
  }
}

template <class T>
Value described_to_value(const T& v) {
  constexpr const auto& desc = DescHolder<T>::value;
  using D = std::remove_cvref_t<decltype(desc)>;
  if constexpr (D::shape == describe::ShapeKind::Record) {
    Value::Object o;
    record_entries_to_value(o, v, {});
    return Value(std::move(o));
  } else if constexpr (D::shape == describe::ShapeKind::Enumeration) {
    return Value(EnumInfo<T>::json_of(v));
  } else {
    const auto& var = desc.access(v);
    // Stays a default Value if no alternative matches, which is the case only for a valueless
    // variant.
    Value out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((var.index() == I ? (out = alternative_to_value<T, I>(std::get<I>(var)), true) : false) ||
       ...);
    }(std::make_index_sequence<D::size>{});
    return out;
  }
}

// ---- containers ----
template <class K>
bool read_map_key(std::string_view key, K& out, Error& err) {
  // Object keys in JSON are strings, so a key type must have an exact text form. An enumeration
  // key is matched by its JSON name, and an unknown name fails the whole map.
  if constexpr (std::is_same_v<K, std::string>) {
    out.assign(key.data(), key.size());
    return true;
  } else if constexpr (Described<K> &&
                       DescHolder<K>::value.shape == describe::ShapeKind::Enumeration) {
    std::size_t i = 0;
    if (!match_name(key, EnumInfo<K>::names.data(), EnumInfo<K>::N, i, err)) return false;
    out = EnumInfo<K>::desc.values[i].value;
    return true;
  } else {
    static_assert(kDependentFalse<K>, "map keys are strings or unit enumerations");
    return false;
  }
}

template <class K>
std::string_view map_key_text(const K& k) {
  // For a string key the view points into k itself, so it is valid only as long as that key lives.
  // Callers use it at once or copy it.
  if constexpr (std::is_same_v<K, std::string>)
    return k;
  else
    return EnumInfo<K>::json_of(k);
}

// Serves arrays, tuples and pairs, whose length is part of the type. Elements are read straight
// into out, so those before a failure are already overwritten.
template <class Seq, std::size_t N>
bool read_fixed(const Input& in, Seq& out, Error& err, std::string (*expecting)(std::size_t)) {
  if (in.kind() != Kind::Array) {
    err = errors::invalid_type(in.found(), expecting(N));
    return false;
  }
  const std::size_t n = in.size();
  std::size_t k = 0;
  bool failed = false;
  in.for_each_element([&](const Input& e) {
    if (k == N) return false;
    failed = ![&]<std::size_t... I>(std::index_sequence<I...>) {
      bool res = false;
      (void)((k == I ? (res = read(e, std::get<I>(out), err), true) : false) || ...);
      return res;
    }(std::make_index_sequence<N>{});
    ++k;
    return !failed;
  });
  if (failed) return false;
  // Here k is the number of elements present. For a tuple of 3 and the input [1, 2], k is 2 and
  // the error is invalid_length(2, "a tuple of size 3").
  if (k < N) {
    err = errors::invalid_length(k, expecting(N));
    return false;
  }
  if (n > N) {
    err = surplus_elements(in.flavour(), n, N);
    return false;
  }
  return true;
}

template <class T>
bool read_builtin(const Input& in, T& out, Error& err) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(in, out, err);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(in, out, err);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(in, out, err);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(in, out, err);
  } else if constexpr (is_integer_v<T>) {
    std::uint64_t bits = 0;
    // The limits travel as the widest signed and unsigned types, so one reader serves integers of
    // all widths. For an 8-bit signed type they are -128 and 127; for a 64-bit unsigned type, 0
    // and 18446744073709551615. The range check comes before the narrowing cast, which therefore
    // loses nothing.
    if (!read_integer(in, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                      integer_name<T>(), bits, err))
      return false;
    out = static_cast<T>(bits);
    return true;
  } else if constexpr (describe::is_optional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read(in, *out, err);
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    if (in.kind() != Kind::Array) {
      err = errors::invalid_type(in.found(), "a sequence");
      return false;
    }
    // Containers are replaced and not added to, so earlier content is gone even if reading then
    // fails.
    out.clear();
    if constexpr (is_vector<T>::value) out.reserve(in.size());
    return in.for_each_element([&](const Input& e) {
      if constexpr (is_vector<T>::value) {
        // The element is created in place and then read, which avoids a move. A set cannot do
        // this, because its elements must have their final value before they are inserted.
        out.emplace_back();
        return read(e, out.back(), err);
      } else {
        typename T::value_type x{};
        if (!read(e, x, err)) return false;
        // insert() ignores an element equal to one already present, so repeats are accepted and
        // merged: [1, 1, 2] gives a set of 1 and 2. Maps refuse a repeated key instead.
        out.insert(std::move(x));
        return true;
      }
    });
  } else if constexpr (is_map<T>::value) {
    if (in.kind() != Kind::Object) {
      err = errors::invalid_type(in.found(), "a map");
      return false;
    }
    out.clear();
    return in.for_each_entry([&](std::string_view key, const Input& v) {
      typename T::key_type k{};
      if (!read_map_key(key, k, err)) return false;
      typename T::mapped_type x{};
      if (!read(v, x, err)) return false;
      // A key given twice is refused, as a record's field is: neither copy wins.
      if (!out.try_emplace(std::move(k), std::move(x)).second) {
        // The repeat is noticed only after its value has been read, so an error inside the second
        // value is reported ahead of the repeated key.
        err = errors::duplicate_field(key);
        return false;
      }
      return true;
    });
  } else if constexpr (is_std_array<T>::value) {
    return read_fixed<T, std::tuple_size_v<T>>(in, out, err, &array_of_length);
  } else if constexpr (is_tuple<T>::value) {
    return read_fixed<T, std::tuple_size_v<T>>(in, out, err, &tuple_of_size);
  } else {
    static_assert(kDependentFalse<T>,
                  "no JSON form: describe the type (json_description) or specialise Codec<T>");
    return false;
  }
}

// Accepts a few types that read_builtin does not: string views and character pointers or literals
// can be written but have nowhere to keep text that is read.
template <class T>
void write_builtin(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    // Character arrays and pointers are taken as C strings: the text ends at the first null
    // character, and the pointer must not be null.
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (is_integer_v<T>) {
    if constexpr (std::is_signed_v<T>)
      w.i64(v);
    else
      w.u64(v);
  } else if constexpr (describe::is_optional<T>::value) {
    if (v)
      write(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<T>::value || is_set<T>::value || is_std_array<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (is_map<T>::value) {
    w.begin_object();
    // Entries follow the container's own order: by key for std::map, unspecified for
    // std::unordered_map. Text from an unordered map should not be compared byte for byte.
    for (const auto& [k, x] : v) {
      w.key(map_key_text(k));
      write(w, x);
    }
    w.end_object();
  } else if constexpr (is_tuple<T>::value) {
    w.begin_array();
    // The comma fold calls write() from left to right, so the elements come out in tuple order,
    // which read_fixed expects.
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
    w.end_array();
  } else {
    static_assert(kDependentFalse<T>,
                  "no JSON form: describe the type (json_description) or specialise Codec<T>");
  }
}

// Has the same branches as write_builtin. A type added to one must be added to the other, or it
// can be written as text but not built as a value.
template <class T>
Value builtin_to_value(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::string_view> || std::is_same_v<T, float> ||
                std::is_same_v<T, double> || is_integer_v<T>) {
    return Value(v);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    return Value(std::string_view(v));
  } else if constexpr (describe::is_optional<T>::value) {
    // An empty optional becomes a null value here. Within a record the caller handles empty
    // optionals first, so there the key can be left out altogether.
    return v ? to_value(*v) : Value();
  } else if constexpr (is_vector<T>::value || is_set<T>::value || is_std_array<T>::value) {
    Value::Array a;
    a.reserve(std::size(v));
    for (const auto& e : v) a.push_back(to_value(e));
    return Value(std::move(a));
  } else if constexpr (is_map<T>::value) {
    Value::Object o;
    // The key is copied into an owned string, because map_key_text may return a view into the
    // source map.
    for (const auto& [k, x] : v) o.insert_or_assign(std::string(map_key_text(k)), to_value(x));
    return Value(std::move(o));
  } else if constexpr (is_tuple<T>::value) {
    Value::Array a;
    std::apply([&](const auto&... e) { (a.push_back(to_value(e)), ...); }, v);
    return Value(std::move(a));
  } else {
    static_assert(kDependentFalse<T>,
                  "no JSON form: describe the type (json_description) or specialise Codec<T>");
    return Value();
  }
}

}  // namespace detail

// Writes the entries of a described record (its fields and computed entries, in declaration
// order) into an object the caller has opened.
template <class T>
  requires Described<T>
void write_fields(Writer& w, const T& v) {
  // Passes an empty skip key, so computed entries are written as well. The caller must also close
  // the object, and must not add a key that the record writes itself.
  detail::write_record_entries(w, v, {});
}

template <class T>
bool read(const Input& in, T& out, Error& err) {
  // The test asks whether this one call compiles. An unspecialised Codec<T> is incomplete and
  // fails it, and so does a specialisation without `read`, which then falls through to the
  // description. A `read` with a mismatched signature falls through just as silently.
  if constexpr (requires { Codec<T>::read(in, out, err); })
    return Codec<T>::read(in, out, err);
  else if constexpr (Described<T>)
    return detail::read_described(in, out, err);
  else
    return detail::read_builtin(in, out, err);
}

template <class T>
void write(Writer& w, const T& v) {
  // Each operation is tested on its own, so a Codec<T> may replace only the writing while reading
  // still follows the description. The two forms must then fit together if values are to survive a
  // round trip.
  if constexpr (requires { Codec<T>::write(w, v); })
    Codec<T>::write(w, v);
  else if constexpr (Described<T>)
    detail::write_described(w, v);
  else
    detail::write_builtin(w, v);
}

template <class T>
Value to_value(const T& v) {
  // A Codec<T> that customises only `write` does not affect this function: the value tree would
  // still follow the description or built-in kind and could differ from the text.
  if constexpr (requires { Codec<T>::to_value(v); })
    return Codec<T>::to_value(v);
  else if constexpr (Described<T>)
    return detail::described_to_value(v);
  else
    return detail::builtin_to_value(v);
}

}  // namespace platform::json
