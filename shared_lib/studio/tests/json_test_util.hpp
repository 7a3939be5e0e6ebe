// Helpers of the studio JSON tests: both written forms, reading errors without positions.
#pragma once

#include "platform/json/json.hpp"

#include <string>
#include <string_view>

namespace studio_json_test {

namespace pj = platform::json;

template <class T>
std::string text_of(const T& v) {
  return pj::to_text(v);
}

template <class T>
std::string value_of(const T& v) {
  return pj::to_value(v).dump();
}

// "ok" when `text` reads as a T (as buffered content), else the error's message.
template <class T>
std::string content_error(std::string_view text) {
  auto content = pj::Content::parse(text);
  if (!content) return "parse: " + content.error().message();
  auto r = pj::from_content<T>(content->root());
  return r ? "ok" : r.error().message();
}

// The same through a value tree (the command-argument flavour).
template <class T>
std::string value_error(std::string_view text) {
  auto value = pj::Value::parse(text);
  if (!value) return "parse: " + value.error().message();
  auto r = pj::from_value<T>(*value);
  return r ? "ok" : r.error().message();
}

template <class T>
T read_content(std::string_view text) {
  auto content = pj::Content::parse(text);
  return pj::from_content<T>(content->root()).value();
}

}  // namespace studio_json_test
