// Python's websockets library as an independent controller: handshake without Origin, declined
// deflate, fragmented requests, the 64 KiB bound, refused origins and tokens, a clean close.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixture.hpp"

using namespace controller_testing;

namespace {

// Runs the client script with Debian's Python and its websockets (bounded by timeout(1)); its
// output and exit status.
std::pair<std::string, int> run_client(const std::string& arguments) {
  const std::string command = "timeout 90 /usr/bin/python3 " QUORVINTA_CONTROLLER_CLIENT " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", -1};
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  return {output, ::pclose(pipe)};
}

}  // namespace

TEST(ControllerIndependentClient, PythonWebsocketsIsServedAndRefusedAsAnyPeer) {
  LogLines logs;
  const std::string token(48, 'T');
  Server open;
  Server guarded(ctl::ControllerAccess{token, {}});
  auto [output, status] = run_client(std::to_string(open.port()) + " " + std::to_string(guarded.port()) + " " + token);
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"ok deflate declined", "ok get_app_state", "ok fragmented", "ok close 1000", "ok 1009",
                           "ok origin 403", "ok no token 401", "ok token header", "ok token query"})
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  ASSERT_TRUE(wait_until([&] { return open.server->connections() == 0 && guarded.server->connections() == 0; }));
  // The clean close left no error line; the 65 KiB message did.
  EXPECT_EQ(logs.count("WebSocket error for client_1"), 0) << logs.all();
  EXPECT_EQ(logs.count(token), 0);
}
