/*
 * Looks up or copies the arguments of a named command and words the errors for a missing key, a
 * bytes payload or an argument that cannot be read. find_argument fetches a single key while
 * arguments_value copies the whole set. Both refuse a repeated key by passing the duplicate-field
 * error through invalid_args_error, which puts the key and the command in front of the cause.
 */
#include "platform/json/arguments.hpp"

namespace platform::json {

Error missing_argument_error(std::string_view command, std::string_view key) {
  std::string m = "command ";
  m.append(command).append(" missing required key ").append(key);
  return Error(std::move(m));
}

Error bytes_payload_error(std::string_view command, std::string_view key) {
  std::string m = "command ";
  m.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return Error(std::move(m));
}

Error invalid_args_error(std::string_view command, std::string_view key, const Error& cause) {
  std::string m = "invalid args `";
  m.append(key).append("` for command `").append(command).append("`: ").append(cause.message());
  return Error(std::move(m));
}

Result<std::optional<ContentRef>> find_argument(std::string_view command, std::string_view key,
                                                ContentRef arguments) {
  std::optional<ContentRef> found;
  // Arguments that are not an object hold no keys, so the answer is "not found", not an error.
  if (!arguments.is_object()) return found;
  for (auto entry : arguments.entries()) {
    if (entry.key != key) continue;
    // The scan goes on after a match so that a second entry for the key is refused; repeats of
    // other keys are not noticed here.
    if (found) return invalid_args_error(command, key, errors::duplicate_field(key));
    found = entry.value;
  }
  return found;
}

Result<Value> arguments_value(std::string_view command, ContentRef arguments) {
  if (!arguments.is_object()) return arguments.to_value();
  Value::Object out;
  for (auto entry : arguments.entries()) {
    auto [it, fresh] = out.try_emplace(std::string(entry.key));
    if (!fresh) return invalid_args_error(command, entry.key, errors::duplicate_field(entry.key));
    auto copy = entry.value.to_value();
    if (!copy) return invalid_args_error(command, entry.key, copy.error());
    it->second = std::move(*copy);
  }
  return Value(std::move(out));
}

}  // namespace platform::json
