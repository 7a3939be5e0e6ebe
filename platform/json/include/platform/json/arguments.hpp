// Command arguments: the shell hands a command one JSON object; each argument is looked up under
// its camelCase key and read from the value tree. Every failure reaches the UI as
// "invalid args `{key}` for command `{name}`: {message}".
#pragma once

#include <string_view>

#include "platform/json/io.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// "command {name} missing required key {key}"
Error missing_argument_error(std::string_view command, std::string_view key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
Error bytes_payload_error(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{name}`: {message}"
Error invalid_args_error(std::string_view command, std::string_view key, const Error& cause);

// Reads the argument `key` of `command` from the invocation's arguments object (a value that is
// not an object holds no key).
template <class T>
Result<T> read_argument(std::string_view command, std::string_view key, const Value& arguments) {
  const Value* v = arguments.find(key);
  if (v == nullptr) return invalid_args_error(command, key, missing_argument_error(command, key));
  auto r = from_value<T>(*v);
  if (!r) return invalid_args_error(command, key, r.error());
  return r;
}

}  // namespace platform::json
