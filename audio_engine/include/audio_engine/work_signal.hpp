// What wakes the audio loop between ticks when it has nothing to do: told when a message is
// queued (and when the engine stops), waited on by the loop's idle wait at the end of a tick.
//
// Thread-safety: notify from any thread; wait_for from one thread at a time (the loop's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace audio_engine {

class WorkSignal {
 public:
  // Marks work as pending and wakes a wait in progress.
  void notify();
  // Blocks the calling thread until work is pending or `bound` has passed, whichever comes
  // first, and takes the pending mark; returns at once when work was marked before the call.
  // True when it returned for work.
  bool wait_for(std::chrono::steady_clock::duration bound);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
};

}  // namespace audio_engine
