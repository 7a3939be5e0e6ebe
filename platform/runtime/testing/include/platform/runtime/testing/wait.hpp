// The tests' wait for a condition that another thread, process or server brings about: the
// condition is polled until it holds or the deadline passes, so a test never sleeps for a fixed
// time and a slow machine only makes it wait longer.
#pragma once

#include <chrono>
#include <thread>

namespace platform::runtime::testing {

// Polls `condition` every `interval` until it holds or `timeout` passes; at the deadline it is
// asked once more, so a condition that came true during the last interval still counts. Returns
// its last answer, which the caller checks.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!static_cast<bool>(condition())) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace platform::runtime::testing
