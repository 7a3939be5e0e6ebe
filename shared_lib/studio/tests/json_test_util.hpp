// Helpers of the studio JSON tests: both written forms, and the shared reading helpers.
#pragma once

#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"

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

// Reading: "ok" or the error's message, in either flavour.
using platform::json::testing::content_outcome;
using platform::json::testing::value_outcome;

// The record `text` reads as (buffered content); throws when it does not read.
template <class T>
T content_value(std::string_view text) {
  return platform::json::testing::read_content<T>(text).value();
}

}  // namespace studio_json_test
