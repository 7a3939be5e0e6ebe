// The program's controller server on 127.0.0.1:9737 answers a controller before and after the
// state is built, and a second program, finding the port taken, logs why and runs on without one.
// The test's network is its own (see program_support.cpp): nothing else can hold the port.
#include <gtest/gtest.h>

#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/testing/program.hpp"
#include "client.hpp"
#include "platform/json/json.hpp"
#include "program_support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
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

}  // namespace
