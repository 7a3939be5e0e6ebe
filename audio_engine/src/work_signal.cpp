/*
 * Keeps a mark under a mutex, so work notified before a wait still ends it at once.
 */
#include "audio_engine/work_signal.hpp"

namespace audio_engine {

void WorkSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  woken_.notify_all();
}

bool WorkSignal::wait_for(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mutex_);
  const bool work = woken_.wait_for(lock, bound, [this] { return pending_; });
  // Taking the mark merges earlier notifications: two before one wait give one true, then the next
  // wait blocks.
  pending_ = false;
  return work;
}

}  // namespace audio_engine
