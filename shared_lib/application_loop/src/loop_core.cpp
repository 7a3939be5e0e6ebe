/*
 * Puts what happens to a loop into log lines and error values: failed hooks, a refused restart, an
 * exception out of a hook and the scheduling its threads got. The functions keep no state and take
 * the loop's name or logger from the caller.
 */
#include "shared_lib/application_loop/loop_core.hpp"

#include "shared_lib/application_loop/detail/join.hpp"
#include "shared_lib/errors/report.hpp"

namespace shared_lib::application_loop::detail {

// Each failed result gets its own line, so one failure does not hide another; successes are passed
// over, and an empty list logs nothing.
void log_failures(spdlog::logger& logger, const char* what, const std::vector<Result<void>>& results) {
  for (const auto& r : results) {
    if (!r) errors::log_error(logger, spdlog::level::err, what, std::string("Error in ") + what, r.error());
  }
}

errors::ApplicationError restart_refused(const std::string& name) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                           "Application loop " + name + " was stopped and cannot be started again",
                                           name);
}

// A null pacing means there is no separate pacing thread to report, and the shorter line is
// logged.
void log_scheduling(spdlog::logger& logger, const std::string& name, const ThreadScheduling& hooks,
                    const ThreadScheduling* pacing) {
  if (pacing)
    logger.info("Application loop {} runs its hooks {} and paces on a thread {}", name, describe(hooks),
                describe(*pacing));
  else
    logger.info("Application loop {} runs {}", name, describe(hooks));
}

// Gives a thrown exception the same error type as a hook that returns a failure.
errors::ApplicationError hook_exception(const std::string& what) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error, "Tickable hook threw: " + what);
}

}  // namespace shared_lib::application_loop::detail
