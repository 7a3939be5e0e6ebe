// The program's controller server on 127.0.0.1:9737 answers a controller before and after the
// state is built, and a second program, finding the port taken, logs why and runs on without one.
// The test's network is its own (see program_support.cpp): nothing else can hold the port.
// A flood of failed connections adds a few dozen lines to the program's whole log, and every
// failed connection is among them, written or counted.
#include <gtest/gtest.h>

#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/testing/log_text.hpp"
#include "Quorvinta/testing/program.hpp"
#include "client.hpp"
#include "platform/json/json.hpp"
#include "program_support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
using Quorvinta::testing::written_or_counted;
using namespace program_testing;

namespace rec = Quorvinta::records;
namespace pj = platform::json;

// The program's controller port; the program has no setting for it.
constexpr std::uint16_t kControllerPort = 9737;
constexpr std::string_view kListening = "Controller WebSocket server listening on: 127.0.0.1:9737";
constexpr std::string_view kBindFailure = "Failed to start controller server: Failed to bind to address: ";
constexpr std::string_view kNotReady = "Application state is not ready";

// True when nothing listens on 127.0.0.1:`port` (bound as the server binds it).
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Sends {"action": action} and reads until the answer: the state updates pushed to every
// controller meanwhile are passed over. None when the connection ended, a read passed its
// deadline or the answer did not read.
std::optional<rec::ControllerResponse> ask(controller_testing::Client& client, std::string_view action) {
  client.send(R"({"action":")" + std::string(action) + R"("})");
  for (int pushed = 0; pushed < 1000; ++pushed) {
    auto text = client.next();
    if (!text) return std::nullopt;
    auto value = pj::Value::parse(*text);
    if (!value || !value->is_object() || value->find("status") == nullptr) continue;
    auto response = pj::from_text<rec::ControllerResponse>(*text);
    if (!response) return std::nullopt;
    return std::move(*response);
  }
  return std::nullopt;
}

// A connection to 127.0.0.1:`port`; -1 when it could not be made.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, within 10 s; true when it closed.
bool read_to_close(int fd) {
  char buffer[1024];
  for (int reads = 0; reads < 1000; ++reads) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

std::size_t lines_in(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void expect_app_state(const rec::ControllerResponse& response) {
  EXPECT_EQ(response.status, "success");
  EXPECT_EQ(response.message, std::optional<std::string>("App state retrieved"));
  ASSERT_TRUE(response.data && response.data->is_object());
  const pj::Value* studio = response.data->find("studio_state");
  ASSERT_NE(studio, nullptr);
  EXPECT_TRUE(studio->is_object());
  EXPECT_NE(response.data->find("recorder_state"), nullptr);
}

TEST(ProgramControllerTest, AnswersOnceTheStateIsBuiltAndASecondProgramRunsOnWithoutOne) {
  // This test's network is its own: nothing else can hold the port.
  ASSERT_TRUE(port_free(kControllerPort)) << "127.0.0.1:9737 is taken in the test's own network";
  XServer x;
  ASSERT_TRUE(x.ok());
  Program first(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(first.started());
  auto bound = first.wait_for_any({kListening, "Failed to start controller server"}, kStartLimit);
  ASSERT_TRUE(bound.has_value()) << first.output();
  ASSERT_EQ(*bound, 0u) << first.output();

  // As early as the server listens: the state may still be being built.
  controller_testing::Client early(kControllerPort);
  ASSERT_TRUE(early.open()) << early.ec.message();
  auto first_answer = ask(early, "get_app_state");
  ASSERT_TRUE(first_answer.has_value()) << early.last_error.message() << "\n" << first.output();
  if (first_answer->status == "error") {
    EXPECT_EQ(first_answer->message, std::optional<std::string>(kNotReady));
  } else {
    // Built before the first request came: it was built and logged first.
    expect_app_state(*first_answer);
    EXPECT_TRUE(first.wait_for_output("App state initialized in", 20s)) << first.output();
    std::printf("The state was built before the first controller request; the early answer was not caught.\n");
  }

  // Once built, the state is answered (its hand-over to the shell follows the log line).
  ASSERT_TRUE(first.wait_for_output("App state initialized in", kStartLimit)) << first.output();
  std::optional<rec::ControllerResponse> answer;
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    answer = ask(early, "get_app_state");
    ASSERT_TRUE(answer.has_value()) << early.last_error.message() << "\n" << first.output();
    if (answer->status == "success" || Clock::now() > deadline) break;
    EXPECT_EQ(answer->message, std::optional<std::string>(kNotReady));
    poll(nullptr, 0, 100);  // within the controller's request rate
  }
  expect_app_state(*answer);

  // A second program finds the port taken: it says so, builds its state and runs on.
  Program second(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name() + ".second");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.wait_for_output(kBindFailure, kStartLimit)) << second.output();
  ASSERT_TRUE(second.wait_for_output("App state initialized in", kStartLimit)) << second.output();
  EXPECT_EQ(second.output().find(kListening), std::string::npos) << second.output();
  // The first program's controller is still the one answering.
  auto still = ask(early, "get_app_state");
  ASSERT_TRUE(still.has_value()) << early.last_error.message();
  expect_app_state(*still);
  boost::system::error_code closing;
  early.ws.close(controller_testing::websocket::close_code::normal, closing);

  second.signal(SIGINT);
  first.signal(SIGINT);
  expect_clean_exit(second, "SIGINT to the second program");
  expect_clean_exit(first, "SIGINT to the first program");
}

// 5,000 plain GETs, each read to the program's close, and 5,000 upgrades cut off in their head:
// every one is a failed connection of the controller, and each writes its lines (the session's,
// the server's, the application error's record) through the limiter. The whole log, the
// program's standard output and error, grows by a few dozen lines, and every failed connection
// is written or counted in it; a controller is answered after the flood as before it.
TEST(ProgramControllerTest, AFloodOfFailedConnectionsAddsAFewDozenLinesToTheWholeLog) {
  ASSERT_TRUE(port_free(kControllerPort)) << "127.0.0.1:9737 is taken in the test's own network";
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output(kListening, kStartLimit)) << program.output();
  ASSERT_TRUE(program.wait_for_output("App state initialized in", kStartLimit)) << program.output();
  {
    controller_testing::Client before(kControllerPort);
    ASSERT_TRUE(before.open()) << before.ec.message();
    auto answer = ask(before, "get_app_state");
    ASSERT_TRUE(answer.has_value()) << before.last_error.message();
    boost::system::error_code closing;
    before.ws.close(controller_testing::websocket::close_code::normal, closing);
  }
  // What the start-up writes late (the page's first frames, the devices) is left behind.
  run_for(program, 2s);
  const std::size_t lines_before = lines_in(program.output());
  const std::size_t offset = program.output().size();

  constexpr int kEach = 5000;
  int answered = 0;
  for (int i = 0; i < kEach; ++i) {
    const int plain = connect_loopback(kControllerPort);
    ASSERT_GE(plain, 0) << i << ": " << std::strerror(errno);
    const bool sent = send_all(plain, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (sent && read_to_close(plain)) ++answered;
    ::close(plain);
    const int aborted = connect_loopback(kControllerPort);
    ASSERT_GE(aborted, 0) << i << ": " << std::strerror(errno);
    send_all(aborted, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    ::close(aborted);
    if (i % 20 == 0) run_for(program, 1ms);  // the pipe is read as it fills
  }
  EXPECT_EQ(answered, kEach);

  // Every failed connection is written or counted: the last counts come once their interval
  // has passed.
  auto failed = [&] {
    const std::string_view added = std::string_view(program.output()).substr(offset);
    return written_or_counted(added, "Failed to accept WebSocket connection for client_", "failed upgrade") +
           written_or_counted(added, "Refused a controller connection: ", "connection past the cap");
  };
  const auto deadline = Clock::now() + 120s;
  while (failed() < 2u * kEach && Clock::now() < deadline) run_for(program, 200ms);
  EXPECT_EQ(failed(), 2u * kEach) << program.output().substr(offset, 8000);
  const std::size_t added = lines_in(program.output()) - lines_before;
  EXPECT_LE(added, 48u) << program.output().substr(offset, 8000);
  std::printf("%zu lines added by %d failed connections\n", added, 2 * kEach);

  controller_testing::Client after(kControllerPort);
  ASSERT_TRUE(after.open()) << after.ec.message();
  auto answer = ask(after, "get_app_state");
  ASSERT_TRUE(answer.has_value()) << after.last_error.message();
  expect_app_state(*answer);
  boost::system::error_code closing;
  after.ws.close(controller_testing::websocket::close_code::normal, closing);
  program.signal(SIGINT);
  expect_clean_exit(program, "SIGINT after the flood");
}

// A controller connected while the program exits: from the exit's start on, its toggle_node and
// select_scene reach nothing of the studio (they are answered that the program is exiting, or
// the connection has ended), and the program still exits cleanly.
TEST(ProgramControllerTest, NoRequestReachesTheStudioOnceTheExitHasBegun) {
  ASSERT_TRUE(port_free(kControllerPort)) << "127.0.0.1:9737 is taken in the test's own network";
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output(kListening, kStartLimit)) << program.output();
  ASSERT_TRUE(program.wait_for_output("Joined the solo studio local", kStartLimit)) << program.output();
  controller_testing::Client controller(kControllerPort);
  ASSERT_TRUE(controller.open()) << controller.ec.message();
  // Before the exit the studio answers (an unknown node is its own error).
  auto before = ask(controller, "get_app_state");
  ASSERT_TRUE(before.has_value()) << controller.last_error.message() << "\n" << program.output();
  expect_app_state(*before);

  program.signal(SIGTERM);
  ASSERT_TRUE(program.wait_for_output("Exiting app", kExitLimit)) << program.output();
  const std::string requests[] = {
      R"({"action":"toggle_node","params":{"node_id":"no-such-node","active":true}})",
      R"({"action":"select_scene","params":{"scene_id":"no-such-scene"}})",
  };
  for (int round = 0; round < 20; ++round) {
    const std::string& request = requests[round % 2];
    try {
      controller.send(request);
    } catch (const std::exception&) {
      break;  // the connection has ended
    }
    auto text = controller.next();
    if (!text) break;
    auto value = pj::Value::parse(*text);
    if (!value || !value->is_object() || value->find("status") == nullptr) continue;  // a pushed update
    auto response = pj::from_text<rec::ControllerResponse>(*text);
    ASSERT_TRUE(response.has_value()) << *text;
    EXPECT_EQ(response->status, "error") << *text;
    EXPECT_EQ(response->message, std::optional<std::string>("The program is exiting")) << request << "\n" << *text;
  }
  expect_clean_exit(program, "SIGTERM with a controller connected");
}

}  // namespace
