// What the program tests share: the limits they give the program, each test's own store
// name, and a clean exit checked. The test program runs in a network namespace of its own
// (loopback up, see program_support.cpp), which the programs it starts share: the controller's
// fixed port is always free for them, whatever else runs.
#pragma once

#include "Quorvinta/testing/program.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace program_testing {

using namespace std::chrono_literals;

inline constexpr auto kStartLimit = 120s;  // the first start in a fresh cache builds the media registry
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build tears the engines down several times slower, more so beside the other
// tests: the same checks with the limit stretched.
inline constexpr auto kExitLimit = 90s;
#else
inline constexpr auto kExitLimit = 25s;
#endif

// "<Suite>.<Test>", with any "/" of a parameterised name as "_": each test keeps its stores
// apart (the tests run in parallel); the media registry is shared.
std::string test_name();

// The program exits 0 within kExitLimit of `why`, having said "Exiting app", with no sanitizer
// report in its output.
void expect_clean_exit(Quorvinta::testing::Program& program, std::string_view why);

// Lets the program run for `span`, reading its output meanwhile: the moment of a signal is what
// a case is about, there is nothing to wait for.
void run_for(Quorvinta::testing::Program& program, Quorvinta::testing::Clock::duration span);

// A runtime directory (XDG_RUNTIME_DIR) of the test's own, for the programs it starts from now
// on, removed with what they left there: also what a program ended at once leaves behind.
class RuntimeDir {
 public:
  RuntimeDir();
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  bool ok() const { return !path_.empty(); }
  // What the program left there under its name.
  std::vector<std::string> left() const;

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace program_testing
