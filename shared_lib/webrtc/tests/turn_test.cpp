// TURN through coturn on 127.0.0.1: with relayed candidates only, our peer connections reach the
// SFU's endpoints through the relay, and the TURN credential shows in no log line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/log/capture.hpp"
#include "support/harness.hpp"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace {

using namespace shared_lib::webrtc;
using namespace std::chrono_literals;
namespace sfu = shared_lib::ws::sfu;
namespace wt = shared_lib::webrtc::testing;
using wt::SfuTest;

constexpr int kTurnPort = 34780;
constexpr const char* kTurnUser = "quorvinta";
constexpr const char* kTurnCredential = "turn-credential-5f2c9";

// Probes by completing a TCP handshake on loopback and closing at once. A refused connect gives
// false, so the test can poll this until the server listens.
bool tcp_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// coturn with one static user, relaying on 127.0.0.1 to loopback peers; stopped with the holder.
struct TurnServer {
  TurnServer() {
    const std::string port = "--listening-port=" + std::to_string(kTurnPort);
    const std::string user = std::string("--user=") + kTurnUser + ":" + kTurnCredential;
    // The port range is inclusive, 49160 to 49200, so at most 41 relay ports exist at a time.
    // coturn refuses loopback peers unless --allow-loopback-peers is given.
    std::vector<std::string> args{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", port,
                                  "--min-port=49160", "--max-port=49200", "--lt-cred-mech", user,
                                  "--realm=quorvinta.test", "--allow-loopback-peers", "--no-tls", "--no-dtls",
                                  "--no-cli", "--log-file=stdout", "--simple-log"};
    // argv borrows the characters held in args, so args must stay alive and unchanged until the
    // spawn returns. The null at the end marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Success means only that a process was started, not that it listens yet. A failed spawn
    // leaves pid unspecified, so it is set back to -1 for the destructor and the test to check.
    if (posix_spawnp(&pid, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TurnServer() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child and blocks until it has exited, so the port is no longer held by it
      // afterwards.
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

TEST_F(SfuTest, RelayOnlyPeersReachTheSfuThroughTurnAndTheCredentialIsNeverLogged) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/turnserver")) << "coturn is not installed (scripts/install-deps)";
  TurnServer turn;
  ASSERT_GT(turn.pid, 0);
  ASSERT_TRUE(shared_lib::ws::testing::TestService::wait_until([] { return tcp_open(kTurnPort); }));

  // In place before the credential is handed out, so the check at the end covers the whole
  // exchange.
  platform::log::ScopedFilter filter("debug");
  platform::log::ScopedCapture capture;
  // This test's manager gathers relayed candidates only.
  manager_.reset();
  // The manager takes over the receiving end, so a new manager needs a new channel, with its
  // sender in commands_.
  auto [tx, rx] = platform::runtime::unbounded_channel<Command>();
  commands_ = std::make_unique<platform::runtime::MpscSender<Command>>(std::move(tx));
  auto relay_only = options();
  relay_only.peers.ice_relay_only = true;
  manager_ = std::make_unique<WebrtcManager>(std::move(relay_only), std::move(rx));
  manager_->on_register(rt_.executor());

  studio_joined();
  studio_clients({"guest"});
  ASSERT_TRUE(pump_until([&] { return service_.open_sessions() == 1; }));
  // Sent ahead of joined, so the relay is announced before the publisher is awaited; relay-only
  // gathering yields no candidates without one.
  fixture_->ice_servers({sfu::IceServer{{"turn:127.0.0.1:" + std::to_string(kTurnPort) + "?transport=udp"},
                                        kTurnUser, kTurnCredential}});
  fixture_->joined({});
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() != nullptr; }));
  wt::VideoSource source("relayed");
  publish(source.track("relayed-stream"));
  auto video = wt::ChannelReader::video("guest", "gs1");
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until(
      [&] {
        // Null until a publisher offer has been answered. Both directions must pass 60: frames
        // decoded at the SFU and buffers read from the guest.
        auto media = fixture_->last_publisher_media();
        return media && media->video_frames >= 60 && video->buffers >= 60;
      },
      45s));

  auto candidates = sent<sfu::outgoing::kIceCandidate>();
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(kTurnCredential), std::string::npos) << r.message;
}

}  // namespace
