// Record descriptions: how a C++ type maps to JSON, given once and used by the text writer, the
// value writer, both readers and the diagnostic renderer.
//
// A type is described by a constexpr function found by argument-dependent lookup, declared in
// the type's header. A namespace's descriptions share one nested namespace that names this
// vocabulary once; a using-declaration after them makes them visible in the types' namespace
// (README.md, "Where descriptions live"):
//
//   namespace json_forms {
//   using namespace platform::json::describe;
//   constexpr auto json_description(platform::json::type_tag<Node>) {
//     return record<Node>("Node", field("id", &Node::id), field("sortOrder", &Node::sort_order));
//   }
//   }  // namespace json_forms
//   using json_forms::json_description;
//
// Four shapes exist:
// - record<T>(name, entries...): a struct read as an object or an array of its fields in
//   declaration order. Entries are field(key, &T::member) (with modifiers, below) and
//   computed(key, fn) (written only).
// - enumeration<E>(name, value(E::A, "json"), ...): a unit enumeration written as its string.
// - internally_tagged<T>(name, tag_key, &T::variant_member, variants...),
//   adjacently_tagged<T>(name, tag_key, content_key, &T::variant_member, variants...),
//   externally_tagged<T>(name, &T::variant_member, variants...): a union held in a std::variant
//   (the member may be omitted when T is the std::variant itself). The i-th variant describes
//   the i-th alternative of the std::variant, in declaration order; the position is the
//   variant's index. Variants are unit(tag) (alternative: any empty struct), newtype(tag)
//   (alternative: a described record or other type, read from the rest), struct_variant(tag)
//   (alternative: a described record whose fields are the variant's fields; errors name it
//   "struct variant Union::Name").
//
// The diagnostic name of an enumeration value or a variant is its JSON text in UpperCamelCase
// ("setNodeAlpha" -> SetNodeAlpha, "semi-condensed" -> SemiCondensed); a third argument names it
// only where it differs (value(FontWeight::Thin, "100", "Thin")).
//
// Field kinds follow the member's C++ type: std::string (text), bool, uint8/16/32/64_t,
// int8/16/32/64_t, float (f32), double (f64), std::optional<X> (optional: absent or null gives
// none), std::vector<X> (list), std::set/std::unordered_set<X> (set), std::map/std::unordered_map
// <std::string or unit enumeration, X> (map keyed by id), std::array<X, N> (fixed length),
// std::pair/std::tuple (tuple), and any described type or type with a Codec specialisation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace platform::json {

template <class T>
struct type_tag {
  using type = T;
};

// True when T has a json_description reachable by argument-dependent lookup.
template <class T>
concept Described = requires { json_description(type_tag<T>{}); };

// The description of T, a constant.
template <Described T>
inline constexpr auto description_of = json_description(type_tag<T>{});

namespace describe {

// A field name stored inside the description (snake_case, derived from the camelCase key unless
// given).
struct FieldName {
  char data[64]{};
  std::uint8_t size = 0;

  constexpr FieldName() = default;
  constexpr explicit FieldName(std::string_view s) {
    if (s.size() >= sizeof data) throw std::length_error("field name too long");
    for (char c : s) data[size++] = c;
  }
  // "videoUrl" -> "video_url", "scaleX" -> "scale_x".
  static constexpr FieldName snake_case_of(std::string_view key) {
    FieldName n;
    for (char c : key) {
      if (n.size + 2u >= sizeof n.data) throw std::length_error("field name too long");
      if (c >= 'A' && c <= 'Z') {
        if (n.size != 0) n.data[n.size++] = '_';
        n.data[n.size++] = static_cast<char>(c - 'A' + 'a');
      } else {
        n.data[n.size++] = c;
      }
    }
    return n;
  }
  constexpr std::string_view view() const { return {data, size}; }

  // The key as the writer puts it: "\"key\":". Keys are written without escaping, so they may
  // hold no quotation mark, backslash or control character.
  static constexpr FieldName quoted_key_of(std::string_view key) {
    FieldName n;
    if (key.size() + 3 >= sizeof n.data) throw std::length_error("key too long");
    n.data[n.size++] = '"';
    for (char c : key) {
      if (c == '"' || c == '\\' || (static_cast<unsigned char>(c) < 0x20))
        throw std::invalid_argument("a key must need no escaping");
      n.data[n.size++] = c;
    }
    n.data[n.size++] = '"';
    n.data[n.size++] = ':';
    return n;
  }
};

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field `key`"
  Optional,   // std::optional members: absent or null gives none
  Defaulted,  // absent gives the default; null is read as the field's type
};

template <class Owner, class M>
struct Field {
  using owner_type = Owner;
  using member_type = M;

  std::string_view key;  // the JSON key
  M Owner::*member;
  FieldName name_;        // the in-memory name, for diagnostic renderings
  FieldName quoted_key_;  // "\"key\":", as written
  Presence presence = Presence::Required;
  M (*default_fn)() = nullptr;  // Defaulted: the default (value-initialised when null)
  bool in_json = true;          // false: neither read nor written (default kept on reading)
  bool written = true;          // false: read but never written
  bool null_when_absent = false;  // optional fields: write null instead of leaving the key out
  std::string (*diagnostic)(const M&) = nullptr;  // the diagnostic rendering's text, when set

  constexpr std::string_view name() const { return name_.view(); }

  // The in-memory name when it is not the snake_case form of the key.
  constexpr Field named(std::string_view n) const {
    Field f = *this;
    f.name_ = FieldName(n);
    return f;
  }
  // Absent gives `fn()` (or a value-initialised M).
  constexpr Field defaulted(M (*fn)() = nullptr) const {
    Field f = *this;
    f.presence = Presence::Defaulted;
    f.default_fn = fn;
    return f;
  }
  // An absent optional value is written as null (the default leaves the key out).
  constexpr Field write_null() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
  // Not part of the JSON form at all: not written, not read, not counted; the diagnostic
  // rendering still shows it.
  constexpr Field skip() const {
    Field f = *this;
    f.in_json = false;
    return f;
  }
  // Shown by the diagnostic rendering as the text `fn` gives (a URL without its credentials,
  // say); the JSON forms are unchanged.
  constexpr Field diagnostic_as(std::string (*fn)(const M&)) const {
    Field f = *this;
    f.diagnostic = fn;
    return f;
  }
  // Read, but never written.
  constexpr Field skip_writing() const {
    Field f = *this;
    f.written = false;
    return f;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
  Field<Owner, M> f{key, member, FieldName::snake_case_of(key), FieldName::quoted_key_of(key)};
  if constexpr (is_optional<M>::value) f.presence = Presence::Optional;
  return f;
}

// A written-only entry whose value is computed from the record when it is written (for example
// a colour derived from another field, or a constant "type" entry). Not read, not counted, not
// shown by the diagnostic rendering.
template <class Owner, class R>
struct Computed {
  using owner_type = Owner;
  using result_type = R;
  std::string_view key;
  R (*get)(const Owner&);
  FieldName quoted_key_;
};

template <class Owner, class R>
constexpr Computed<Owner, R> computed(std::string_view key, R (*get)(const Owner&)) {
  return {key, get, FieldName::quoted_key_of(key)};
}

enum class ShapeKind : std::uint8_t { Record, Enumeration, Union };

template <class T, class... Entries>
struct Record {
  using type = T;
  static constexpr ShapeKind shape = ShapeKind::Record;

  std::string_view name;  // "Node"
  std::tuple<Entries...> entries;
  void (*after_read)(T&) = nullptr;

  // A hook run on the finished record after a successful read.
  constexpr Record on_read(void (*fn)(T&)) const {
    Record r = *this;
    r.after_read = fn;
    return r;
  }
};

template <class T, class... Entries>
constexpr Record<T, Entries...> record(std::string_view name, Entries... entries) {
  static_assert((std::is_same_v<typename Entries::owner_type, T> && ...),
                "every entry must belong to the described record");
  return {name, std::tuple<Entries...>(entries...)};
}

// The diagnostic name of an enumeration value or a union variant. Given only where it is not
// the JSON text in UpperCamelCase ("setNodeAlpha" -> "SetNodeAlpha", "semi-condensed" ->
// "SemiCondensed"); held by value, so descriptions stay constants.
struct Name {
  char data[64]{};
  std::uint8_t size = 0;

  constexpr Name() = default;
  constexpr explicit Name(std::string_view s) {
    if (s.size() >= sizeof data) throw std::length_error("name too long");
    for (char c : s) data[size++] = c;
  }
  // The JSON text with its first letter and every letter after a '-' capitalised, the '-'
  // left out.
  static constexpr Name upper_camel_case_of(std::string_view json) {
    Name n;
    bool upper = true;
    for (char c : json) {
      if (c == '-') {
        upper = true;
        continue;
      }
      if (n.size + 1u >= sizeof n.data) throw std::length_error("name too long");
      n.data[n.size++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
    return n;
  }
  constexpr std::string_view view() const { return {data, size}; }
  constexpr operator std::string_view() const { return view(); }
  friend constexpr bool operator==(const Name& a, std::string_view b) { return a.view() == b; }
};

template <class E>
struct EnumValue {
  E value;
  std::string_view json;  // the JSON string
  Name name;              // the variant name of the diagnostic rendering
};

template <class E>
constexpr EnumValue<E> value(E v, std::string_view json) {
  return {v, json, Name::upper_camel_case_of(json)};
}
// With a diagnostic name that is not derived from the JSON text (FontWeight "100" is `Thin`).
template <class E>
constexpr EnumValue<E> value(E v, std::string_view json, std::string_view name) {
  return {v, json, Name(name)};
}

template <class E, std::size_t N>
struct Enumeration {
  using type = E;
  static constexpr ShapeKind shape = ShapeKind::Enumeration;
  static constexpr std::size_t size = N;
  std::string_view name;
  std::array<EnumValue<E>, N> values;  // declaration order
};

template <class E, class... V>
constexpr Enumeration<E, sizeof...(V)> enumeration(std::string_view name, V... values) {
  static_assert((std::is_same_v<V, EnumValue<E>> && ...), "values must be value(E::X, ...)");
  return {name, {values...}};
}

enum class VariantKind : std::uint8_t { Unit, Newtype, Struct };

struct Variant {
  std::string_view tag;  // the JSON tag ("setNodeAlpha")
  Name name;             // the variant name ("SetNodeAlpha")
  VariantKind kind = VariantKind::Unit;
  // Internally tagged newtype variants: leave out the payload's own computed entry named like
  // the tag key (so a record that writes its own "type" entry carries it once).
  bool merge_tag = false;

  constexpr Variant merged_tag() const {
    Variant v = *this;
    v.merge_tag = true;
    return v;
  }
};

// The variant's name is its tag in UpperCamelCase ("userCrop" -> "UserCrop") unless given.
constexpr Variant unit(std::string_view tag) {
  return {tag, Name::upper_camel_case_of(tag), VariantKind::Unit};
}
constexpr Variant unit(std::string_view tag, std::string_view name) {
  return {tag, Name(name), VariantKind::Unit};
}
constexpr Variant newtype(std::string_view tag) {
  return {tag, Name::upper_camel_case_of(tag), VariantKind::Newtype};
}
constexpr Variant newtype(std::string_view tag, std::string_view name) {
  return {tag, Name(name), VariantKind::Newtype};
}
constexpr Variant struct_variant(std::string_view tag) {
  return {tag, Name::upper_camel_case_of(tag), VariantKind::Struct};
}
constexpr Variant struct_variant(std::string_view tag, std::string_view name) {
  return {tag, Name(name), VariantKind::Struct};
}

enum class Tagging : std::uint8_t { Internal, Adjacent, External };

template <class T, class V, std::size_t N>
struct Union {
  using type = T;
  using variant_type = V;
  static constexpr ShapeKind shape = ShapeKind::Union;
  static constexpr std::size_t size = N;

  Tagging tagging;
  std::string_view name;         // "StateChange"
  std::string_view tag_key;      // "type" (internal and adjacent)
  std::string_view content_key;  // "data" (adjacent)
  std::conditional_t<std::is_same_v<T, V>, std::nullptr_t, V T::*> member;
  std::array<Variant, N> variants;  // the std::variant's alternatives, in order

  constexpr V& access(T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member;
  }
  constexpr const V& access(const T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member;
  }
};

template <class V>
struct is_std_variant : std::false_type {};
template <class... A>
struct is_std_variant<std::variant<A...>> : std::true_type {};

template <class T, class V, class... Vs>
constexpr Union<T, V, sizeof...(Vs)> make_union(Tagging tagging, std::string_view name,
                                                std::string_view tag_key,
                                                std::string_view content_key,
                                                std::conditional_t<std::is_same_v<T, V>, std::nullptr_t, V T::*> member,
                                                Vs... variants) {
  static_assert(is_std_variant<V>::value, "a union is held in a std::variant");
  static_assert(std::variant_size_v<V> == sizeof...(Vs),
                "one variant description per std::variant alternative");
  return {tagging, name, tag_key, content_key, member, {variants...}};
}

// Union held in a member of T.
template <class T, class V, class... Vs>
  requires(std::is_same_v<Vs, Variant> && ...)
constexpr auto internally_tagged(std::string_view name, std::string_view tag_key, V T::*member,
                                 Vs... variants) {
  return make_union<T, V>(Tagging::Internal, name, tag_key, {}, member, variants...);
}
template <class T, class V, class... Vs>
  requires(std::is_same_v<Vs, Variant> && ...)
constexpr auto adjacently_tagged(std::string_view name, std::string_view tag_key,
                                 std::string_view content_key, V T::*member, Vs... variants) {
  return make_union<T, V>(Tagging::Adjacent, name, tag_key, content_key, member, variants...);
}
template <class T, class V, class... Vs>
  requires(std::is_same_v<Vs, Variant> && ...)
constexpr auto externally_tagged(std::string_view name, V T::*member, Vs... variants) {
  return make_union<T, V>(Tagging::External, name, {}, {}, member, variants...);
}

// Union that is the std::variant itself: internally_tagged<MyVariant>("Name", "type", ...).
template <class V, class... Vs>
  requires(is_std_variant<V>::value && (std::is_same_v<Vs, Variant> && ...))
constexpr auto internally_tagged(std::string_view name, std::string_view tag_key, Vs... variants) {
  return make_union<V, V>(Tagging::Internal, name, tag_key, {}, nullptr, variants...);
}
template <class V, class... Vs>
  requires(is_std_variant<V>::value && (std::is_same_v<Vs, Variant> && ...))
constexpr auto adjacently_tagged(std::string_view name, std::string_view tag_key,
                                 std::string_view content_key, Vs... variants) {
  return make_union<V, V>(Tagging::Adjacent, name, tag_key, content_key, nullptr, variants...);
}
template <class V, class... Vs>
  requires(is_std_variant<V>::value && (std::is_same_v<Vs, Variant> && ...))
constexpr auto externally_tagged(std::string_view name, Vs... variants) {
  return make_union<V, V>(Tagging::External, name, {}, {}, nullptr, variants...);
}

}  // namespace describe

// ---- Walking a description (for the diagnostic renderer and other generic code) ----

// Calls f(field) for every field entry of a record description, in declaration order
// (computed entries are not fields and are left out). field.name(), field.key, field.member,
// field.in_json are available.
template <class Rec, class F>
constexpr void for_each_field(const Rec& rec, F&& f) {
  std::apply(
      [&](const auto&... e) {
        (
            [&] {
              if constexpr (requires { e.member; }) f(e);
            }(),
            ...);
      },
      rec.entries);
}

// Calls f(variant_description, alternative_value) for the alternative that `u` holds.
template <class T, class F>
  requires Described<T>
decltype(auto) visit_variant(const T& u, F&& f) {
  constexpr auto& d = description_of<T>;
  const auto& v = d.access(u);
  return std::visit(
      [&](const auto& alt) -> decltype(auto) { return f(d.variants[v.index()], alt); }, v);
}

// The entry of a unit enumeration's value (nullptr when the value is not described).
template <class E>
  requires Described<E>
constexpr const describe::EnumValue<E>* enum_entry(E v) {
  for (const auto& e : description_of<E>.values)
    if (e.value == v) return &e;
  return nullptr;
}

}  // namespace platform::json
