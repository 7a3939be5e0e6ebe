/*
 * Exercises level filtering, URL redaction and log-file rotation against the process-wide logging
 * state. The filter tests change that state through scope guards, which put back the filter they
 * found, and one of them reads what got through from a capture. The rotation test goes through
 * init() to real files in a temporary directory, then checks their names, their sizes and the text
 * of the current one.
 */
#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace platform::log {
namespace {

TEST(Filter, MostSpecificTargetWins) {
  // A target without its own entry takes the level of its nearest listed ancestor:
  // shared_lib::studio::graph gets debug from shared_lib::studio, while its child iter has an
  // entry and gets error.
  ScopedFilter filter("warn,shared_lib::studio=debug,shared_lib::studio::graph::iter=error,bogus=loud");
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
  } cases[] = {
      {"Quorvinta", spdlog::level::warn},
      {"shared_lib::studio", spdlog::level::debug},
      {"shared_lib::studio::graph", spdlog::level::debug},
      {"shared_lib::studio::graph::iter", spdlog::level::err},
      {"shared_lib::studiox", spdlog::level::warn},  // a prefix of the name, not of the path
      {"bogus", spdlog::level::warn},               // an unknown level is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(level_for(c.target), c.level) << c.target;
}

TEST(Filter, ScopedFilterPutsBackTheFilterItFound) {
  ScopedFilter outer("warn,platform::log=debug");
  {
    // The inner filter replaces the outer one whole instead of merging with it, so platform::log
    // loses its debug entry and falls to error.
    ScopedFilter inner("error");
    EXPECT_EQ(filter(), "error");
    EXPECT_EQ(level_for("platform::log"), spdlog::level::err);
  }
  EXPECT_EQ(filter(), "warn,platform::log=debug");
  EXPECT_EQ(level_for("platform::log"), spdlog::level::debug);
}

TEST(Filter, AppliesToExistingLoggersAndCaptures) {
  ScopedCapture capture;
  // Held for its destructor: the set_filter() calls below change the filter directly and restore
  // nothing themselves.
  ScopedFilter restore_afterwards("info");
  auto& lg = get("platform::log::test");
  set_filter("platform::log::test=error");
  lg.warn("dropped");
  lg.error("kept {}", 1);
  set_filter("info");
  lg.info("kept too");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "platform::log::test");
  EXPECT_EQ(records[0].message, "kept 1");
  EXPECT_EQ(records[1].level, spdlog::level::info);
}

TEST(RedactUrl, HidesCredentialsAndTokens) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtmp://live.example.com/app", "rtmp://live.example.com/app"},
      {"https://user:pw@host:8443/path?x=1", "https://***@host:8443/path?x=1"},
      {"wss://host/ws/sfu?token=abc&room=5", "wss://host/ws/sfu?token=***&room=5"},
      {"https://h/a?Api_Key=zz&sig=1#frag", "https://h/a?Api_Key=***&sig=***#frag"},
      {"no scheme?password=x", "no scheme?password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

// The file set never outgrows the current file and the kept ones, each within the size; the
// newest lines are in the current file. The filter is the one given, whatever QUORVINTA_LOG
// holds: the program decides it from the variable itself. (Process-wide: the sink stays for the
// rest of the run.)
TEST(LogFile, RotatesAtItsSizeAndKeepsTheNewestFiles) {
  namespace fs = std::filesystem;
  constexpr std::size_t kLogFileBytes = 40000;
  constexpr std::size_t kLogFilesKept = 10;
  const fs::path dir = fs::temp_directory_path() / ("quorvinta-log-test-" + std::to_string(getpid()));
  // The names are compared as an exact set below, so a leftover file would fail the test.
  fs::remove_all(dir);
  ::setenv("QUORVINTA_LOG", "error", 1);
  init("info", dir.string());
  ::unsetenv("QUORVINTA_LOG");
  EXPECT_EQ(filter(), "info");
  auto& lg = get("platform::log::rotation");
  const std::string line(1000, 'x');
  // Writes 13 * 40000 / 1000 = 520 lines of over 1000 bytes each, more than the 11 * 40000 =
  // 440000 bytes the files may hold together, so the oldest must be discarded.
  for (std::size_t i = 0; i < (kLogFilesKept + 3) * kLogFileBytes / line.size(); ++i) lg.info("{} {}", i, line);
  lg.info("the last line");
  // Pushes buffered lines to disk before the sizes and text are read back.
  lg.flush();

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
    EXPECT_LE(fs::file_size(entry.path()), kLogFileBytes) << entry.path();
  }
  std::set<std::string> expected = {"quorvinta.log"};
  for (std::size_t i = 1; i <= kLogFilesKept; ++i) expected.insert("quorvinta." + std::to_string(i) + ".log");
  EXPECT_EQ(names, expected);
  std::ifstream current(dir / "quorvinta.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("the last line"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::log
