#include "shared_lib/application_loop/app_loop_v2.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::application_loop {

Duration period_for_rate(std::uint16_t rate) {
  // Callers refuse 0 before it gets here; treat it like 1 rather than divide by it.
  if (rate <= 1) return std::chrono::seconds(1);
  return std::chrono::milliseconds(1000 / rate);
}

namespace detail {

spdlog::logger& v2_logger() { return platform::log::get("shared_lib::application_loop::app_loop_v2"); }

errors::ApplicationError zero_rate_refused(const std::string& name) {
  return errors::ApplicationError::generic(errors::ErrorCode::InvalidType,
                                           "Tick rate of application loop " + name + " must be at least 1", name);
}

}  // namespace detail

}  // namespace shared_lib::application_loop
