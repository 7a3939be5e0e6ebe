// Starts the real Quorvinta executable of this build, as a user would, on a private X server
// (1920 x 1080) with no service configured (the solo studio): its main window must appear at
// 1400 x 900, the application state must be built, and the program must exit 0 soon after
// SIGINT, SIGTERM or the window manager's close request, and after a SIGINT that comes before
// start-up has finished. Without an X display it must say how to get one and exit 2. Its
// controller server on 127.0.0.1:9737 answers a controller before and after the state is
// built, and a second program, finding the port taken, logs why and runs on without one.
#include <gtest/gtest.h>

#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/testing/program.hpp"
#include "client.hpp"
#include "platform/json/json.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;  // the first start in a fresh cache builds the media registry
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build tears the engines down several times slower, more so beside the other
// tests: the same checks with the limit stretched.
constexpr auto kExitLimit = 90s;
#else
constexpr auto kExitLimit = 25s;
#endif

// Each test keeps its stores apart (the tests run in parallel); the media registry is shared.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// The X side: finds the program's top-level window and asks it to close, as a window manager would.
class XClient {
 public:
  explicit XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XClient() { xcb_disconnect(connection_); }
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  struct Window {
    xcb_window_t id = 0;
    int width = 0;
    int height = 0;
  };

  // A mapped child of the root titled "Quorvinta".
  std::optional<Window> find_main() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<Window> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      if (title(children[i]) != "Quorvinta") continue;
      auto* attributes =
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
      const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!viewable) continue;
      auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
      if (geometry == nullptr) continue;
      found = Window{children[i], geometry->width, geometry->height};
      std::free(geometry);
    }
    std::free(tree);
    return found;
  }

  void request_close(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t value = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return value;
  }
  std::string title(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
    if (reply == nullptr) return {};
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return text;
  }

  xcb_connection_t* connection_;
};

template <class F>
bool wait_until(F condition, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return condition();
    poll(nullptr, 0, 20);
  }
  return true;
}

void expect_clean_exit(Program& program, std::string_view why) {
  auto status = program.wait_exit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running " << kExitLimit.count() << " s after " << why << "\n"
                                   << program.output();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                  << program.output();
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.output();
  EXPECT_NE(program.output().find("Exiting app"), std::string::npos) << program.output();
}

enum class Stop { Sigint, Sigterm, CloseWindow };

class ProgramTest : public ::testing::TestWithParam<Stop> {};

TEST_P(ProgramTest, ShowsItsWindowBuildsItsStateAndExitsCleanly) {
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("App state initialized in", kStartLimit)) << program.output();
  // No service configured: the solo studio is joined and its document handed to the engines.
  EXPECT_TRUE(program.wait_for_output("Joined the solo studio local", kStartLimit)) << program.output();

  XClient client(x.display());
  ASSERT_TRUE(client.ok());
  std::optional<XClient::Window> main;
  ASSERT_TRUE(wait_until([&] { return (main = client.find_main()).has_value(); }, 20s)) << program.output();
  EXPECT_EQ(main->width, 1400);
  EXPECT_EQ(main->height, 900);

  switch (GetParam()) {
    case Stop::Sigint: program.signal(SIGINT); break;
    case Stop::Sigterm: program.signal(SIGTERM); break;
    case Stop::CloseWindow: client.request_close(main->id); break;
  }
  expect_clean_exit(program, "the stop request");
  if (GetParam() == Stop::CloseWindow) {
    EXPECT_NE(program.output().find("Main window close requested, exiting app"), std::string::npos);
  }
  EXPECT_NE(program.output().find("App state destroyed"), std::string::npos) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Stops, ProgramTest, ::testing::Values(Stop::Sigint, Stop::Sigterm, Stop::CloseWindow),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::Sigint: return "Sigint";
                             case Stop::Sigterm: return "Sigterm";
                             case Stop::CloseWindow: return "CloseWindow";
                           }
                           return "";
                         });

TEST(ProgramStartTest, ASigintBeforeTheStateIsBuiltStillEndsCleanly) {
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  // The window is being made: the shell runs, the state is not built yet.
  ASSERT_TRUE(program.wait_for_output("Creating main window from config", 20s)) << program.output();
  ASSERT_EQ(program.output().find("App state initialized in"), std::string::npos);
  program.signal(SIGINT);
  expect_clean_exit(program, "an early SIGINT");
}

TEST(ProgramStartTest, WithoutADisplaySaysHowToGetOneAndExits2) {
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, "", test_name());
  ASSERT_TRUE(program.started());
  auto status = program.wait_exit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << program.output();
  ASSERT_TRUE(WIFEXITED(*status)) << program.output();
  EXPECT_EQ(WEXITSTATUS(*status), 2) << program.output();
  EXPECT_NE(program.output().find("Quorvinta needs an X display"), std::string::npos) << program.output();
  EXPECT_NE(program.output().find("xvfb-run"), std::string::npos) << program.output();
}

// ---- the controller server ----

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
  if (!port_free(kControllerPort))
    GTEST_SKIP() << "127.0.0.1:9737, the program's fixed controller port, is taken by another process";
  XServer x;
  ASSERT_TRUE(x.ok());
  Program first(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(first.started());
  auto bound = first.wait_for_any({kListening, "Failed to start controller server"}, kStartLimit);
  ASSERT_TRUE(bound.has_value()) << first.output();
  if (*bound != 0) {
    // Another test's program took the port between the check and the bind.
    first.signal(SIGINT);
    expect_clean_exit(first, "SIGINT");
    GTEST_SKIP() << "127.0.0.1:9737 was taken before this program bound it:\n" << first.output();
  }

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
