#include "shared_lib/application_loop/thread_scheduling.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/application_loop/realtime_kit.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

ThreadScheduling raised_nice(int nice, bool via_kit) {
  return {.klass = SchedulingClass::raised_nice, .policy = 0, .level = nice, .via_realtime_kit = via_kit};
}

ThreadScheduling current_ordinary() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
  return {.klass = SchedulingClass::ordinary, .policy = 0, .level = errno == 0 ? nice : 0, .via_realtime_kit = false};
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
  const char* by = s.via_realtime_kit ? " by RealtimeKit" : "";
  switch (s.klass) {
    case SchedulingClass::realtime:
      return std::string("real-time (") + (s.policy == SCHED_RR ? "SCHED_RR" : "SCHED_FIFO") + ", priority " +
             std::to_string(s.level) + by + ")";
    case SchedulingClass::raised_nice:
      return "raised nice (" + std::to_string(s.level) + by + ")";
    case SchedulingClass::ordinary:
      break;
  }
  return "ordinary (nice " + std::to_string(s.level) + ")";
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
