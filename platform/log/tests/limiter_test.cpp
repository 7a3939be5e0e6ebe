// The log limiter on a clock the test moves: one line per interval and kind, the count of those
// left out with the next line or the flush.
#include "platform/log/limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  LogLimiter::Clock::time_point now{};
  LogLimiter limiter{1s, [this] { return now; }};
  std::vector<std::string> lines;

  void write(const std::string& kind) {
    limiter.write(kind, [&](std::size_t left_out) { lines.push_back(kind + left_out_note(left_out)); });
  }
  bool flush() {
    return limiter.flush([&](std::string_view kind, std::size_t left_out) {
      lines.push_back(std::string(kind) + " count " + std::to_string(left_out));
    });
  }
};

TEST(LogLimiter, OneLinePerIntervalAndKindThenTheCount) {
  Fixture f;
  struct Step {
    std::chrono::milliseconds advance;
    const char* kind;  // nullptr: flush
    std::vector<std::string> lines_after;
  };
  const std::vector<Step> steps = {
      {0ms, "a", {"a"}},
      {100ms, "a", {"a"}},
      {100ms, "b", {"a", "b"}},  // kinds are counted apart
      {100ms, "a", {"a", "b"}},
      {100ms, nullptr, {"a", "b"}},  // within the interval: the count waits
      {800ms, "a", {"a", "b", "a (2 more like it left out)"}},
      {300ms, "a", {"a", "b", "a (2 more like it left out)"}},
      {1000ms, nullptr, {"a", "b", "a (2 more like it left out)", "a count 1"}},
      {200ms, "a", {"a", "b", "a (2 more like it left out)", "a count 1"}},  // the count was a line
      {1000ms, "a", {"a", "b", "a (2 more like it left out)", "a count 1", "a (1 more like it left out)"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.now += steps[i].advance;
    if (steps[i].kind)
      f.write(steps[i].kind);
    else
      f.flush();
    EXPECT_EQ(f.lines, steps[i].lines_after) << "step " << i;
  }
  EXPECT_FALSE(f.limiter.holding());
}

TEST(LogLimiter, FlushSaysWhetherCountsAreStillHeld) {
  Fixture f;
  f.write("a");
  for (int i = 0; i < 1000; ++i) f.write("a");
  EXPECT_TRUE(f.limiter.holding());
  EXPECT_TRUE(f.flush());  // not due yet
  EXPECT_EQ(f.lines.size(), 1u);
  f.now += 1s;
  EXPECT_FALSE(f.flush());
  EXPECT_EQ(f.lines.back(), "a count 1000");
  EXPECT_FALSE(f.limiter.holding());
  EXPECT_EQ(left_out_note(0), "");
}

// With a longest interval, a kind that keeps coming waits twice as long after each line that
// reported lines left out; one quiet for its interval starts again at the first.
TEST(LogLimiter, AKindThatKeepsComingWaitsLongerUpToTheLongest) {
  LogLimiter::Clock::time_point now{};
  LogLimiter limiter(1s, [&] { return now; }, 4s);
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> written;  // when, and left out
  const auto start = now;
  // A line every 100 ms for 20 s.
  for (int i = 0; i <= 200; ++i) {
    now = start + i * 100ms;
    limiter.write("a", [&](std::size_t left_out) {
      written.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start), left_out);
    });
  }
  const std::vector<std::pair<std::chrono::milliseconds, std::size_t>> expected = {
      {0ms, 0}, {1000ms, 9}, {3000ms, 19}, {7000ms, 39}, {11000ms, 39}, {15000ms, 39}, {19000ms, 39}};
  EXPECT_EQ(written, expected);
  // Quiet for the whole interval, then one: the next waits the first interval again.
  now += 5s;
  limiter.flush([](std::string_view, std::size_t) {});
  now += 5s;
  ASSERT_TRUE(limiter.write("a", [](std::size_t) {}));
  now += 1s;
  EXPECT_TRUE(limiter.write("a", [](std::size_t) {}));
}

}  // namespace
}  // namespace platform::log
