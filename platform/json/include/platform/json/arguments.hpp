// Command arguments: the shell hands a command one JSON object; each argument is looked up under
// its camelCase key and read from the buffered content of the object as it was sent (repeated
// keys kept, so the readers refuse them), or from a value tree built in the process. Both are
// read by the rules of a value tree (input.hpp) but for the order and the repeats of the text. Every
// failure reaches the UI as "invalid args `{key}` for command `{name}`: {message}".
#pragma once

#include <string_view>

#include <optional>

#include "platform/json/content.hpp"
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

// The argument `key` of the arguments object as sent: none when it is missing (or the content
// is no object); a key given twice is refused as a record's would be ("duplicate field `{key}`").
Result<std::optional<ContentRef>> find_argument(std::string_view command, std::string_view key,
                                                ContentRef arguments);

// The arguments object as sent, as the value tree a command reads: every object in it holds
// each key once, or the whole call is refused as the reader of the argument holding the repeat
// would refuse it ("invalid args `{argument}` for command `{name}`: duplicate field `{key}`").
Result<Value> arguments_value(std::string_view command, ContentRef arguments);

template <class T>
Result<T> read_argument(std::string_view command, std::string_view key, ContentRef arguments) {
  auto found = find_argument(command, key, arguments);
  if (!found) return std::move(found).error();
  if (!*found) return invalid_args_error(command, key, missing_argument_error(command, key));
  // The rules of command arguments (a union's tag is a string, ...) over the text as it came:
  // entries in document order, repeats kept.
  T out{};
  Error err;
  if (!read(Input(**found, Flavour::Value), out, err)) return invalid_args_error(command, key, err);
  return out;
}

}  // namespace platform::json
