#include "shared_lib/application_loop/loop_core.hpp"

#include "shared_lib/application_loop/detail/join.hpp"

namespace shared_lib::application_loop::detail {

void log_failures(spdlog::logger& logger, const char* what, const std::vector<Result<void>>& results) {
  for (const auto& r : results) {
    if (!r) logger.error("Error in {}: {}", what, r.error().to_string());
  }
}

errors::ApplicationError restart_refused(const std::string& name) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                           "Application loop " + name + " was stopped and cannot be started again",
                                           name);
}

errors::ApplicationError hook_exception(const std::string& what) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error, "Tickable hook threw: " + what);
}

}  // namespace shared_lib::application_loop::detail
