// A client of RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus), the desktop's broker that raises the
// scheduling of a thread for a user the kernel itself refuses.
// Thread-safety: one client belongs to the thread that made it; every call blocks for at most the client's time-out.
#pragma once

#include "shared_lib/errors/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>

typedef struct _GDBusConnection GDBusConnection;

namespace shared_lib::application_loop {

class RealtimeKit {
 public:
  static constexpr std::chrono::milliseconds kTimeout{500};

  // Opens a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), giving up
  // after `timeout`. An error when there is no bus; whether the service runs shows at the first call.
  static Result<RealtimeKit> connect(std::chrono::milliseconds timeout = kTimeout);

  RealtimeKit(RealtimeKit&& other) noexcept;
  RealtimeKit& operator=(RealtimeKit&&) = delete;
  RealtimeKit(const RealtimeKit&) = delete;
  ~RealtimeKit();

  // The service's limits.
  Result<int> max_realtime_priority();
  Result<int> min_nice_level();
  Result<std::int64_t> rttime_usec_max();

  // Asks for SCHED_RR at `priority` for a thread of this process (its kernel thread id). The
  // service grants it only to a process whose RLIMIT_RTTIME is finite and within its maximum:
  // set it with limit_realtime_cpu first.
  Result<void> make_thread_realtime(pid_t thread, int priority);
  // Asks for the nice value `nice` for a thread of this process.
  Result<void> make_thread_high_priority(pid_t thread, int nice);

  // Caps this process's RLIMIT_RTTIME (soft and hard) at `usec`, as the service requires of a
  // process whose threads it makes real-time; a lower limit already in place is kept.
  static Result<void> limit_realtime_cpu(std::int64_t usec);

 private:
  RealtimeKit(GDBusConnection* connection, std::chrono::milliseconds timeout);
  Result<std::int64_t> property(const char* name);

  GDBusConnection* connection_;
  std::chrono::milliseconds timeout_;
};

}  // namespace shared_lib::application_loop
