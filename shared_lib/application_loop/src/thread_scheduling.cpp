#include "shared_lib/application_loop/thread_scheduling.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/application_loop/realtime_kit.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace shared_lib::application_loop {

namespace {

// Timer slack in nanoseconds for a loop thread; the kernel's default is 50 us.
constexpr unsigned long kLoopTimerSlackNs = 1000;
// The nice value a high-priority loop thread asks for.
constexpr int kLoopThreadNice = -10;
// The real-time priority of a media loop's threads: above every ordinary thread, below the
// kernel's own real-time threads and any audio server's.
constexpr int kMediaThreadRtPriority = 10;
// RealtimeKit's usual maximum of real-time CPU time without sleeping, when it does not say.
constexpr std::int64_t kDefaultRtTimeUsec = 200'000;

// The shortest time slice the kernel gives an ordinary thread.
constexpr std::uint64_t kShortSliceNs = 100'000;

// sched_setattr's argument (linux/sched/types.h clashes with the C library's sched.h).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

spdlog::logger& logger() { return platform::log::get("shared_lib::application_loop::thread_scheduling"); }

pid_t this_thread() { return gettid(); }

std::optional<RealtimeKit> realtime_kit() {
  auto kit = RealtimeKit::connect();
  if (!kit) {
    logger().debug("RealtimeKit not asked: {}", kit.error().inner().message);
    return std::nullopt;
  }
  return std::move(*kit);
}

// Asks for the shortest slice for the calling ordinary thread, keeping its nice value; the
// slice it has afterwards in microseconds, or 0 when the kernel has no per-thread slices.
unsigned short_slice(int nice) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = kShortSliceNs;
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    const int err = errno;
    logger().debug("The kernel refused a short time slice: {} (os error {})", std::strerror(err), err);
    return 0;
  }
  SchedAttr now{};
  if (syscall(SYS_sched_getattr, 0, &now, static_cast<unsigned>(sizeof now), 0) != 0 || now.sched_runtime != kShortSliceNs)
    return 0;
  return static_cast<unsigned>(now.sched_runtime / 1000);
}

ThreadScheduling raised_nice(int nice, bool via_kit) {
  return {.klass = SchedulingClass::raised_nice, .policy = 0, .level = nice, .via_realtime_kit = via_kit,
          .slice_us = short_slice(nice)};
}

ThreadScheduling current_ordinary() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
  if (errno != 0) nice = 0;
  return {.klass = SchedulingClass::ordinary, .policy = 0, .level = nice, .via_realtime_kit = false,
          .slice_us = short_slice(nice)};
}

std::optional<ThreadScheduling> realtime_from_kernel() {
  sched_param param{};
  param.sched_priority = kMediaThreadRtPriority;
  // Reset on fork: threads this one starts (a runtime's workers, a driver's helpers) stay
  // ordinary instead of competing with it at the same real-time priority.
  if (sched_setscheduler(this_thread(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
    return ThreadScheduling{.klass = SchedulingClass::realtime, .policy = SCHED_FIFO, .level = kMediaThreadRtPriority};
  const int err = errno;
  logger().debug("The kernel refused SCHED_FIFO: {} (os error {})", std::strerror(err), err);
  return std::nullopt;
}

std::optional<ThreadScheduling> realtime_from_kit() {
  auto kit = realtime_kit();
  if (!kit) return std::nullopt;
  auto most = kit->max_realtime_priority();
  auto rttime = kit->rttime_usec_max();
  const int priority = std::min(kMediaThreadRtPriority, most ? *most : kMediaThreadRtPriority);
  if (priority < 1) {
    logger().debug("RealtimeKit grants no real-time priority");
    return std::nullopt;
  }
  if (auto limited = RealtimeKit::limit_realtime_cpu(rttime ? *rttime : kDefaultRtTimeUsec); !limited) {
    logger().debug("RealtimeKit not asked: {}", limited.error().inner().message);
    return std::nullopt;
  }
  if (auto granted = kit->make_thread_realtime(this_thread(), priority); !granted) {
    logger().debug("RealtimeKit refused a real-time policy: {}", granted.error().inner().message);
    return std::nullopt;
  }
  // The service picks the policy (SCHED_RR, reset on fork); report what the thread has.
  return ThreadScheduling{.klass = SchedulingClass::realtime,
                          .policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK,
                          .level = priority,
                          .via_realtime_kit = true};
}

}  // namespace

std::string describe(const ThreadScheduling& s) {
  const std::string by = s.via_realtime_kit ? " by RealtimeKit" : "";
  const std::string slice = s.slice_us ? ", " + std::to_string(s.slice_us) + " us slice" : "";
  switch (s.klass) {
    case SchedulingClass::realtime:
      return std::string("real-time (") + (s.policy == SCHED_RR ? "SCHED_RR" : "SCHED_FIFO") + ", priority " +
             std::to_string(s.level) + by + ")";
    case SchedulingClass::raised_nice:
      return "raised nice (" + std::to_string(s.level) + by + slice + ")";
    case SchedulingClass::ordinary:
      break;
  }
  return "ordinary (nice " + std::to_string(s.level) + slice + ")";
}

ThreadScheduling tune_loop_thread() {
  prctl(PR_SET_TIMERSLACK, kLoopTimerSlackNs, 0, 0, 0);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()), kLoopThreadNice) == 0)
    return raised_nice(kLoopThreadNice, false);
  const int err = errno;
  logger().debug("The kernel refused nice {}: {} (os error {})", kLoopThreadNice, std::strerror(err), err);
  if (auto kit = realtime_kit()) {
    auto lowest = kit->min_nice_level();
    const int nice = std::max(kLoopThreadNice, lowest ? *lowest : kLoopThreadNice);
    if (nice < 0) {
      if (auto granted = kit->make_thread_high_priority(this_thread(), nice); granted) return raised_nice(nice, true);
      else
        logger().debug("RealtimeKit refused nice {}: {}", nice, granted.error().inner().message);
    }
  }
  return current_ordinary();
}

ThreadScheduling tune_media_thread() {
  prctl(PR_SET_TIMERSLACK, kLoopTimerSlackNs, 0, 0, 0);
  if (auto rt = realtime_from_kernel()) return *rt;
  if (auto rt = realtime_from_kit()) return *rt;
  return tune_loop_thread();
}

}  // namespace shared_lib::application_loop
