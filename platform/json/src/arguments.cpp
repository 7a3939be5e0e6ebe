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
  if (!arguments.is_object()) return found;
  for (auto entry : arguments.entries()) {
    if (entry.key != key) continue;
    if (found) return invalid_args_error(command, key, errors::duplicate_field(key));
    found = entry.value;
  }
  return found;
}

}  // namespace platform::json
