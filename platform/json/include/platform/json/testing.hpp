// Helpers for record tests: read a record from JSON text in either flavour and report "ok" or
// the error text, so that a table of cases can compare one string per case.
// Header-only and meant for test programs; nothing in the library uses it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"

namespace platform::json::testing {

// From a value tree (command arguments, stored values).
template <class T>
Result<T> read_value(std::string_view text) {
  auto v = Value::parse(text);
  if (!v) return std::move(v).error();
  return from_value<T>(*v);
}

// From buffered content (records inside messages and edit records).
template <class T>
Result<T> read_content(std::string_view text) {
  auto c = Content::parse(text);
  if (!c) return std::move(c).error();
  return from_content<T>(c->root());
}

// "ok", or the reading error's message.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// A text that is not JSON at all gives "parse: <error>", so that a table tells it apart from
// a record the reader refuses.
template <class T>
std::string value_outcome(std::string_view text) {
  auto v = Value::parse(text);
  if (!v) return "parse: " + v.error().message();
  return outcome(from_value<T>(*v));
}

template <class T>
std::string content_outcome(std::string_view text) {
  auto c = Content::parse(text);
  if (!c) return "parse: " + c.error().message();
  return outcome(from_content<T>(c->root()));
}

// From text (parsed into content first, as `from_text` reads).
template <class T>
std::string text_outcome(std::string_view text) {
  return outcome(from_text<T>(text));
}

}  // namespace platform::json::testing
