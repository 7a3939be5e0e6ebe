// The tests' private X servers, started as the program tests start theirs: each from a network
// namespace of its own, where another namespace's server socket is not seen, so that only the
// display number's lock keeps two servers apart (two servers of one number also compile their
// keymap into one file, and one of them fails to start).
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/shell/testing/xvfb.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::shell::testing::XvfbProcess;

TEST(XvfbProcess, ServersInNetworkNamespacesOfTheirOwnTakeNumbersOfTheirOwn) {
  constexpr int kServers = 4;
  std::vector<std::unique_ptr<XvfbProcess>> servers(kServers);
  std::vector<std::string> failures(kServers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    // A thread's network namespace is its own: the server it starts inherits it.
    threads.emplace_back([&, i] {
      if (::unshare(CLONE_NEWNET) != 0) {
        failures[i] = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
      }
      servers[i] = std::make_unique<XvfbProcess>("640x480x24");
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> displays;
  for (int i = 0; i < kServers; ++i) {
    ASSERT_TRUE(failures[i].empty()) << failures[i];
    ASSERT_TRUE(servers[i]->ok()) << servers[i]->error();
    displays.insert(servers[i]->display());
  }
  EXPECT_EQ(displays.size(), static_cast<std::size_t>(kServers)) << "two servers share a display number";
}

}  // namespace
