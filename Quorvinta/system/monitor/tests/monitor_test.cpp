// The monitor's readings on faked /proc files and its quality labels.
#include "Quorvinta/system/monitor.hpp"

#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace Quorvinta::system::monitor {
namespace {

TEST(Quality, Thresholds) {
  struct Case {
    std::uint64_t rtt;
    std::string_view quality;
  };
  for (const auto& c : {Case{0, "excellent"}, Case{79, "excellent"}, Case{80, "good"}, Case{199, "good"},
                        Case{200, "poor"}, Case{5000, "poor"}}) {
    EXPECT_EQ(quality_for(c.rtt), c.quality) << c.rtt;
  }
}

// Two of eight processors kept busy by this process over 100 ticks each: 25 %.
TEST(Cpu, TwoOfEightBusyProcessorsAreAQuarter) {
  platform::shell::testing::TempDir dir;
  ProcFiles files{dir.path / "self_stat", dir.path / "stat"};
  auto write = [&](std::uint64_t utime, std::uint64_t stime, std::uint64_t user, std::uint64_t idle) {
    // A command name with spaces and a parenthesis, as /proc allows.
    std::ofstream(files.self_stat) << "4242 (Quor (vinta) x) S 1 2 3 4 5 6 7 8 9 10 " << utime << " " << stime
                                   << " 0 0 20 0 1 0\n";
    std::ofstream(files.stat) << "cpu  " << user << " 0 0 " << idle << " 0 0 0 0 0 0\ncpu0 1 2 3 4\n";
  };
  write(10, 5, 1000, 7000);
  auto before = read_cpu(files);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->process, 15u);
  EXPECT_EQ(before->total, 8000u);
  write(160, 55, 1200, 7600);  // +200 of this process, +800 of all eight
  auto after = read_cpu(files);
  ASSERT_TRUE(after);
  EXPECT_FLOAT_EQ(cpu_share(*before, *after), 25.0f);
  EXPECT_FLOAT_EQ(cpu_share(*after, *after), 0.0f);
}

TEST(Network, NoTraceUrlIsDisconnected) {
  platform::runtime::Runtime runtime{{1, 1, "monitor-test"}};
  runtime.start();
  EXPECT_EQ(runtime.block_on(probe(Options{})), R"({"quality":"disconnected","rtt":null})");
  runtime.stop();
}

}  // namespace
}  // namespace Quorvinta::system::monitor
