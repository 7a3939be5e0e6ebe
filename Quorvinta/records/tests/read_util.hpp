// Reads a record from JSON text in either flavour and reports "ok" or the error text, so that
// tables of cases can compare one string.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace test_util {

// From a value tree (command arguments, stored values).
template <class T>
platform::json::Result<T> read_value(std::string_view text) {
  auto v = platform::json::Value::parse(text);
  if (!v) return std::move(v).error();
  return platform::json::from_value<T>(*v);
}

// From buffered content (records inside messages and edit records).
template <class T>
platform::json::Result<T> read_content(std::string_view text) {
  auto c = platform::json::Content::parse(text);
  if (!c) return std::move(c).error();
  return platform::json::from_content<T>(c->root());
}

template <class T>
std::string outcome(const platform::json::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

template <class T>
std::string value_outcome(std::string_view text) {
  return outcome(read_value<T>(text));
}

template <class T>
std::string content_outcome(std::string_view text) {
  return outcome(read_content<T>(text));
}

}  // namespace test_util
