/*
 * Keeps a process-wide count of background work begun and not yet ended, under one mutex, so that
 * a teardown can wait for it to reach zero.
 */
#include "shared_lib/gst/background_work.hpp"

#include <condition_variable>
#include <mutex>

namespace shared_lib::gst {

namespace {

// Never destroyed: work may end while the program's statics are being torn down.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable settled;
  std::size_t count = 0;
};

Outstanding& outstanding() {
  static auto* const work = new Outstanding;
  return *work;
}

}  // namespace

std::size_t outstanding_background_work() {
  std::lock_guard lock(outstanding().mutex);
  return outstanding().count;
}

// Returns true at once if nothing is outstanding, and false if work remains when the timeout runs
// out.
bool wait_for_background_work(std::chrono::milliseconds timeout) {
  Outstanding& work = outstanding();
  std::unique_lock lock(work.mutex);
  return work.settled.wait_for(lock, timeout, [&] { return work.count == 0; });
}

namespace detail {

void background_work_begun() {
  std::lock_guard lock(outstanding().mutex);
  ++outstanding().count;
}

void background_work_ended() {
  Outstanding& work = outstanding();
  std::lock_guard lock(work.mutex);
  // Waiters are woken on the step from 1 to 0, not from 3 to 2.
  if (--work.count == 0) work.settled.notify_all();
}

}  // namespace detail

}  // namespace shared_lib::gst
