/*
 * Turns a frame rate into the period a loop waits between frames, refusing rates that have no
 * usable period.
 */
#include "shared_lib/application_loop/application_loop.hpp"

#include "platform/log/log.hpp"

#include <cmath>

namespace shared_lib::application_loop {

namespace detail {

spdlog::logger& loop_logger() { return platform::log::get("shared_lib::application_loop"); }

}  // namespace detail

Result<Duration> frame_period(double frames_per_second) {
  if (!std::isfinite(frames_per_second) || frames_per_second <= 0.0) {
    return errors::ApplicationError::generic(errors::ErrorCode::InvalidType,
                                             "Invalid frame rate: " + std::to_string(frames_per_second));
  }
  // Rounded to the nearest nanosecond rather than cut: 60 frames per second give 16666667 ns.
  const double ns = std::round(1e9 / frames_per_second);
  // Compared as a double before the cast, because converting an out-of-range double to an integer
  // is undefined; a tiny rate such as 1e-12 gets the longest period.
  if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<Duration::rep>(ns));
}

}  // namespace shared_lib::application_loop
