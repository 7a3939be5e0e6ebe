// While in scope, the calling thread, and every thread it starts meanwhile, is refused what a loop thread asks for,
// as a desktop user's is: no CAP_SYS_NICE and no real-time or nice headroom in the limits. The system bus is the one
// given: by default none (so no RealtimeKit).
// Thread-safety: construct and destroy on one thread, while no other thread reads the environment or the limits.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace shared_lib::application_loop::testing {

class RefusedScheduling {
 public:
  // The system bus address a refused thread sees: nothing listens there.
  static constexpr const char* kNoBus = "unix:path=/nonexistent/quorvinta-no-system-bus";

  explicit RefusedScheduling(const std::string& system_bus = kNoBus);
  ~RefusedScheduling();
  RefusedScheduling(const RefusedScheduling&) = delete;
  RefusedScheduling& operator=(const RefusedScheduling&) = delete;

 private:
  bool had_capability_ = false;
  rlimit rtprio_{};
  rlimit nice_{};
  std::optional<std::string> bus_;
};

}  // namespace shared_lib::application_loop::testing
