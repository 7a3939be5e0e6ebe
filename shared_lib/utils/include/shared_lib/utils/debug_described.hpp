// The diagnostic rendering of every type that has a platform/json description, driven by that
// description so that names and field order are given once:
// - a record renders `Name { field: value, ... }` with its in-memory (snake_case) field names in
//   declaration order, fields left out of the JSON form included; a record without fields
//   renders its name alone;
// - a unit enumeration renders the diagnostic name of its value (`SoloMargin`);
// - a union renders its variant, never its own name: a unit variant as `Name`, a newtype
//   variant as `Name(payload)`, a struct variant as `Name { field: value, ... }`.
//
// A field whose rendering differs says so in its description (`.diagnostic_as(fn)`; a `.skip()`
// field still renders). A type with a hand-written JSON form gets its own non-template
// `debug_fmt` overload, declared in the type's own header next to its description; overload
// resolution prefers it to the template below, also where the type is a field, an element, a
// newtype payload or a struct variant named like the record.
#pragma once

#include "platform/json/describe.hpp"
#include "shared_lib/utils/debug.hpp"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace shared_lib::utils::debug {
namespace described {

namespace pj = platform::json;

template <class T>
constexpr bool is_described_record() {
  if constexpr (pj::Described<T>) {
    return std::remove_cvref_t<decltype(pj::description_of<T>)>::shape ==
           pj::describe::ShapeKind::Record;
  } else {
    return false;
  }
}

// `name { fields of the record description of T }`.
template <class T>
void record(Formatter& f, std::string_view name, const T& v) {
  constexpr auto& d = pj::description_of<T>;
  auto s = f.debug_struct(name);
  pj::for_each_field(d, [&](const auto& field) {
    if (field.diagnostic) {
      s.field(field.name(), field.diagnostic(v.*(field.member)));
    } else {
      s.field(field.name(), v.*(field.member));
    }
  });
  s.finish();
}

template <class T>
void enumeration(Formatter& f, T v) {
  if (const auto* e = pj::enum_entry(v)) {
    f.write(e->name);
    return;
  }
  // A value outside the description (only a cast can make one): its type and number.
  f.write(pj::description_of<T>.name);
  f.write("(");
  debug_fmt(f, static_cast<std::underlying_type_t<T>>(v));
  f.write(")");
}

template <class T, std::size_t I>
void alternative(Formatter& f, const T& u) {
  constexpr auto& d = pj::description_of<T>;
  constexpr pj::describe::Variant var = d.variants[I];
  const auto& alt = std::get<I>(d.access(u));
  using A = std::remove_cvref_t<decltype(alt)>;
  if constexpr (var.kind == pj::describe::VariantKind::Unit) {
    f.write(var.name);
  } else if constexpr (var.kind == pj::describe::VariantKind::Struct && is_described_record<A>()) {
    if constexpr (pj::description_of<A>.name == var.name) {
      value(f, alt);  // the record's own rendering, which an overload of its own may replace
    } else {
      record(f, var.name, alt);
    }
  } else {
    f.debug_tuple(var.name).field(alt).finish();
  }
}

template <class T>
void union_(Formatter& f, const T& u) {
  constexpr auto& d = pj::description_of<T>;
  const auto& v = d.access(u);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((v.index() == I ? (alternative<T, I>(f, u), true) : false) || ...);
  }(std::make_index_sequence<d.size>{});
}

}  // namespace described

template <class T>
  requires platform::json::Described<T>
void debug_fmt(Formatter& f, const T& v) {
  namespace pj = platform::json;
  constexpr auto& d = pj::description_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  if constexpr (D::shape == pj::describe::ShapeKind::Record) {
    described::record(f, d.name, v);
  } else if constexpr (D::shape == pj::describe::ShapeKind::Enumeration) {
    described::enumeration(f, v);
  } else {
    described::union_(f, v);
  }
}

}  // namespace shared_lib::utils::debug
