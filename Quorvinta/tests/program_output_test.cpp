// The program's console and runtime directory: with a sound server, as on a desktop, the media
// framework's messages of the program and of its page host reach the console through their logs
// only, and a clean exit leaves nothing of the run in the runtime directory.
#include <gtest/gtest.h>

#include "Quorvinta/testing/program.hpp"
#include "program_support.hpp"
#include "pulse_server.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
using namespace program_testing;

// A line as GStreamer's own log writes it: "0:00:00.123456789 4242 0x55d0c0 WARN ladspa ...".
bool raw_media_framework_line(const std::string& line) {
  static const std::regex raw(R"(^\s*\d+:\d\d:\d\d\.\d+\s+\d+\s+0x[0-9a-fA-F]+\s+(ERROR|WARN|FIXME|INFO|DEBUG|LOG|TRACE|MEMDUMP)\s)");
  static const std::regex colour("\x1b\\[[0-9;]*m");
  return std::regex_search(std::regex_replace(line, colour, ""), raw);
}

TEST(ProgramOutputTest, RawMediaFrameworkLinesAreToldApartFromTheLog) {
  EXPECT_TRUE(raw_media_framework_line(
      "0:00:00.046931545 12345 0x55f1d8e0 WARN                  ladspa gstladspa.c:509:plugin_init: no LADSPA plugins found"));
  EXPECT_TRUE(raw_media_framework_line("\x1b[32m0:00:01.000000001\x1b[00m 77 \x1b[36m0x7f00\x1b[00m \x1b[31;01mERROR\x1b[00m x"));
  EXPECT_FALSE(raw_media_framework_line(
      "[2026-01-01 10:00:00.000] [gstreamer] [warning] ladspa gstladspa.c:509:plugin_init: no LADSPA plugins found"));
  EXPECT_FALSE(raw_media_framework_line("Page host started (pid 4242)"));
}

// With a sound server (a null sink), as on a desktop: the media framework's messages of the
// program and of its page host reach the console through their logs only, and a clean exit
// leaves no runtime directory of the run behind (the page host keeps its plugin links there).
TEST(ProgramOutputTest, WithASoundServerTheConsoleHoldsNoRawMediaLinesAndTheExitLeavesNoRuntimeFiles) {
  shared_lib::media_stream::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.started());
  ASSERT_TRUE(pulse.wait_until([&] { return std::filesystem::exists(pulse.socket()); })) << "no sound server";
  RuntimeDir runtime;
  ASSERT_TRUE(runtime.ok());
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("Joined the solo studio local", kStartLimit)) << program.output();
  // The page host was started and greeted (the state is built only then).
  ASSERT_NE(program.output().find("Page host started"), std::string::npos) << program.output();
  program.signal(SIGINT);
  expect_clean_exit(program, "SIGINT");

  std::string raw;
  std::size_t begin = 0;
  const std::string& output = program.output();
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    if (raw_media_framework_line(line)) raw += line + "\n";
    begin = end + 1;
  }
  EXPECT_EQ(raw, "") << "raw media-framework lines on the console";
  EXPECT_EQ(runtime.left(), std::vector<std::string>{}) << program.output();
}

}  // namespace
