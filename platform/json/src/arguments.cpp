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

}  // namespace platform::json
