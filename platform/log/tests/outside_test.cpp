// The lines outside input can cause: a peer's text escaped, and the process's limiter writing
// or counting every line, the counts under the logger and level of their lines.
#include "platform/log/outside.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

TEST(PeerText, EscapesWhatWouldForgeOrHideALine) {
  struct Case {
    std::string text;
    std::size_t max;
    const char* shown;
  } cases[] = {
      {"plain id-1", 256, "\"plain id-1\""},
      {"a\nINFO forged line", 256, "\"a\\nINFO forged line\""},
      {"q\"\\t\t\r\0z", 256, "\"q\\\"\\\\t\\t\\r\""},  // the literal stops at its NUL
      {std::string("n\0ul", 4), 256, "\"n\\0ul\""},
      {"\x1b[31mred", 256, "\"\\u{1b}[31mred\""},
      {"caf\xc3\xa9 \xe2\x80\xae" "desrever", 256, "\"caf\xc3\xa9 \\u{202e}desrever\""},
      {"line\xe2\x80\xa8sep", 256, "\"line\\u{2028}sep\""},
      {"bad \xff\xc3", 256, "\"bad \\u{fffd}\\u{fffd}\""},
      {"overlong \xc0\xaf", 256, "\"overlong \\u{fffd}\\u{fffd}\""},
      {"abcdef", 3, "\"abc\"..."},
      {"", 256, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.text, c.max), c.shown) << c.text;
}

// Each line is written or counted: what a flood wrote and counted adds up to the flood, however
// fast it came, and the count goes out by itself once the flood ends.
TEST(LimitedLines, EveryLineIsWrittenOrCountedUnderItsLoggerAndLevel) {
  ScopedFilter filter("info");
  ScopedCapture capture;
  constexpr std::size_t kLines = 2000;
  {
    LimitedLines lines({.interval = 50ms, .longest = 200ms});
    auto& a = get("platform::log::test::a");
    auto& b = get("platform::log::test::b");
    for (std::size_t i = 0; i < kLines; ++i) {
      lines.log(a, spdlog::level::warn, "flood", "line {}", i);
      lines.log(b, spdlog::level::warn, "flood", "other {}", i);  // a kind of another logger
      lines.log(a, spdlog::level::debug, "filtered", "never {}", i);  // filtered out: not counted
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto counted = [&](const std::string& target) {
      std::size_t written = 0, left_out = 0;
      bool count_seen = false;
      for (const auto& r : capture.records()) {
        if (r.target != target) continue;
        EXPECT_EQ(r.level, spdlog::level::warn) << r.message;
        EXPECT_EQ(r.message.find("never"), std::string::npos);
        if (r.message.ends_with("more flood lines left out")) {
          left_out += std::stoul(r.message);
          count_seen = true;
          continue;
        }
        ++written;
        if (const auto note = r.message.find(" ("); note != std::string::npos) left_out += std::stoul(r.message.substr(note + 2));
      }
      return std::pair{written + left_out, count_seen};
    };
    while ((counted("platform::log::test::a").first < kLines || counted("platform::log::test::b").first < kLines) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(counted("platform::log::test::a").first, kLines);
    EXPECT_EQ(counted("platform::log::test::b").first, kLines);
    EXPECT_TRUE(counted("platform::log::test::a").second) << "the count did not go out by itself";
    EXPECT_LT(capture.records().size(), 100u);
  }
}

// The counts still held when the limiter goes are written.
TEST(LimitedLines, TheLastCountsGoOutWithTheLimiter) {
  ScopedFilter filter("info");
  ScopedCapture capture;
  {
    LimitedLines lines({.interval = 1h, .longest = 1h});
    auto& a = get("platform::log::test::last");
    for (int i = 0; i < 10; ++i) lines.log(a, spdlog::level::info, "kept", "line {}", i);
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "line 0");
  EXPECT_EQ(records[1].message, "9 more kept lines left out");
}

// With no interval, as tests that count a line per event set it, every line is written.
TEST(LimitedLines, TheProcessLimiterWithoutAnIntervalWritesEveryLine) {
  ScopedFilter filter("info");
  ScopedCapture capture;
  {
    ScopedLimiterInterval none(0s);
    for (int i = 0; i < 5; ++i) limited().log(get("platform::log::test::every"), spdlog::level::info, "each", "{}", i);
  }
  EXPECT_EQ(capture.records().size(), 5u);
  EXPECT_EQ(limited().interval(), 1s);
}

}  // namespace
}  // namespace platform::log
