// The scheduling a loop thread asks for, and what it got: the kernel is asked first, then RealtimeKit (for a desktop
// user the kernel refuses), and a media thread refused a real-time policy falls back to a raised nice value.
// Thread-safety: each function tunes the calling thread and may be called from any thread; the calls may block for
// RealtimeKit's short time-out, so they belong to a thread's start, not to its ticks.
#pragma once

#include <string>

namespace shared_lib::application_loop {

enum class SchedulingClass { realtime, raised_nice, ordinary };

struct ThreadScheduling {
  SchedulingClass klass = SchedulingClass::ordinary;
  // The real-time policy (SCHED_FIFO, SCHED_RR) of a real-time thread; 0 otherwise.
  int policy = 0;
  // The real-time priority of a real-time thread; otherwise the nice value.
  int level = 0;
  // Granted by RealtimeKit rather than by the kernel directly.
  bool via_realtime_kit = false;
  // An ordinary or nice thread's time slice, when it asked for the shortest and the kernel
  // keeps slices per thread (0 otherwise): the scheduler then lets it preempt a busy core's
  // thread when it wakes, instead of queueing behind that thread's longer slice.
  unsigned slice_us = 0;
};

// For a log line: "real-time (SCHED_FIFO, priority 10)", "raised nice -10 (by RealtimeKit)", "ordinary (nice 0)".
std::string describe(const ThreadScheduling& scheduling);

// Lowers the timer slack of the calling thread, raises its nice value to -10 (or the lowest
// RealtimeKit allows) and asks for the shortest time slice, which needs no privilege. Every
// refusal is logged at debug; the result says what the thread got.
ThreadScheduling tune_loop_thread();

// For the threads of a loop that paces media (its pacing thread and the thread its hooks run
// on): lower timer slack and a real-time policy at a low priority, so that a wake-up does not
// queue behind busy cores for milliseconds. Threads the tuned thread starts later do not
// inherit the policy. Refused by the kernel and by RealtimeKit, the thread gets
// tune_loop_thread's raised nice value instead.
ThreadScheduling tune_media_thread();

}  // namespace shared_lib::application_loop
