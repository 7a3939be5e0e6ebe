// Entry points: read a described (or built-in) type from text, content or a value; write it as
// text or as a value.
//
//   from_content<T>(ContentRef)   buffered content (document order, repeats kept); no positions
//   from_value<T>(const Value&)   a value tree (keys in byte order); no positions
//   from_text<T>(text, limits)    parses, then reads as content. Syntax errors carry
//                                 " at line L column C"; so do the tag errors of an internally
//                                 tagged union read this way (its tag is read straight from the
//                                 text, the rest from the held-back content).
//   to_text(v) / append_text(out, v) / write(Writer&, v)   compact text, declaration order
//   to_value(v)                                              value tree (keys sorted; f32 widened)
//
// The readers are pure functions of their input; a failed read returns the first error and no
// partial result.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/json/content.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

namespace detail {
// A content tree built over a value tree without copying its strings (valid while the value
// lives).
Content borrow_value(const Value& value);

// The tag phase of an internally tagged union read straight from text: reads the top-level
// value; when it is an object or array, finds the tag (checked with `tags`) and holds the rest
// back in `rest` (for an object: the entries without the tag, as an object; for an array: the
// elements after the tag, as an array). Errors carry positions. Trailing text is checked by the
// caller through `finish`.
struct TaggedText {
  Content rest;
  std::size_t index = 0;
  bool rest_is_array = false;
};
bool read_tagged_text(std::string_view text, const Limits& limits, std::string_view tag_key,
                      std::string_view expecting, const std::string_view* tags, std::size_t n,
                      TaggedText& out, Error& err, std::size_t& end_offset);
// "trailing characters at line L column C" when anything but blanks follows `offset`.
bool check_trailing(std::string_view text, std::size_t offset, Error& err);
}  // namespace detail

template <class T>
Result<T> from_content(ContentRef content) {
  T out{};
  Error err;
  if (!read(Input(content, Flavour::Content), out, err)) return err;
  return out;
}

template <class T>
Result<T> from_content(const Content& content) {
  return from_content<T>(content.root());
}

template <class T>
Result<T> from_value(const Value& value) {
  Content borrowed = detail::borrow_value(value);
  T out{};
  Error err;
  if (!read(Input(borrowed.root(), Flavour::Value), out, err)) return err;
  return out;
}

template <class T>
Result<T> from_text(std::string_view text, const Limits& limits = {}) {
  if constexpr (Described<T>) {
    constexpr const auto& desc = detail::DescHolder<T>::value;
    using D = std::remove_cvref_t<decltype(desc)>;
    if constexpr (D::shape == describe::ShapeKind::Union) {
      if (desc.tagging == describe::Tagging::Internal) {
        using Info = detail::UnionInfo<T>;
        detail::TaggedText tagged;
        Error err;
        std::size_t end = 0;
        if (!detail::read_tagged_text(text, limits, desc.tag_key, Info::expecting(),
                                      Info::tags.data(), Info::N, tagged, err, end))
          return err;
        T out{};
        Input rest(tagged.rest.root(), Flavour::Content);
        if (!Info::read_alternative(tagged.index, rest, out, err, true)) return err;
        if (!detail::check_trailing(text, end, err)) return err;
        return out;
      }
    }
  }
  auto content = Content::parse(text, limits);
  if (!content) return std::move(content).error();
  return from_content<T>(content->root());
}

template <class T>
void append_text(std::string& out, const T& v) {
  Writer w(out);
  write(w, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

}  // namespace platform::json
