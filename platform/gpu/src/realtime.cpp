// SCHED_FIFO for the GPU layer's threads, with the system call the media loops use.

#include "realtime.hpp"

#include "core.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

namespace platform::gpu::detail {

namespace {
std::atomic<bool> refusal_logged{false};
}  // namespace

bool request_realtime(int priority, const char* what) {
  sched_param param{};
  param.sched_priority = priority;
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err == 0) return true;
  if (!refusal_logged.exchange(true)) {
    logger().warn("{}: no real-time policy, the ordinary one is kept: {} (os error {})", what, std::strerror(err), err);
  }
  return false;
}

}  // namespace platform::gpu::detail
