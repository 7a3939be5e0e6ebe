// Starts the real Quorvinta executable of this build, as a user would, on a private X server
// (1920 x 1080) with no service configured (the solo studio): its main window must appear at
// 1400 x 900, the application state must be built, and the program must exit 0 soon after
// SIGINT, SIGTERM or the window manager's close request, whatever the moment of the signal
// (from its first step to a built state), without a sanitizer report. A second
// SIGINT during the teardown ends it at once with 130. With a sound server, its console holds
// no raw media-framework line, and its exit leaves nothing in the runtime directory. Without an
// X display it must say how to get one and exit 2. Its controller server on 127.0.0.1:9737
// answers a controller before and after the state is built, and a second program, finding the
// port taken, logs why and runs on without one.
//
// The test program runs in a network namespace of its own (loopback up), which the programs
// it starts share: the controller's fixed port is always free for them, whatever else runs.
#include <gtest/gtest.h>

#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/testing/program.hpp"
#include "client.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "pulse_server.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
using platform::runtime::testing::wait_until;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;  // the first start in a fresh cache builds the media registry
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build tears the engines down several times slower, more so beside the other
// tests: the same checks with the limit stretched.
constexpr auto kExitLimit = 90s;
#else
constexpr auto kExitLimit = 25s;
#endif

// ---- a network of the test's own ----

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves this process into a new network namespace with its loopback up. As root (CI) the
// namespace is made directly; otherwise a user namespace that maps this user to root in it
// grants the right. An empty string, or why it could not be made.
std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int direct = errno;
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + std::strerror(direct) +
             "; with a user namespace: " + std::strerror(errno);
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "the user namespace's identity map could not be written";
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  const int err = errno;
  ::close(fd);
  return up ? std::string() : std::string("loopback not brought up: ") + std::strerror(err);
}

class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string failure = enter_own_network();
    ASSERT_TRUE(failure.empty()) << "no network namespace of the test's own: " << failure;
  }
};

[[maybe_unused]] ::testing::Environment* const own_network = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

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

void expect_clean_exit(Program& program, std::string_view why) {
  auto status = program.wait_exit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running " << kExitLimit.count() << " s after " << why << "\n"
                                   << program.output();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                  << program.output();
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.output();
  EXPECT_NE(program.output().find("Exiting app"), std::string::npos) << program.output();
  // The sanitizers' reports (a leak at the exit, an error on the way) and their summaries.
  for (std::string_view report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(program.output().find(report), std::string::npos) << program.output();
  }
}

// Lets the program run for `span`, reading its output meanwhile: the moment of a signal is what
// a case is about, there is nothing to wait for.
void run_for(Program& program, Clock::duration span) {
  (void)program.wait_for_output("\x01 never written \x01", span);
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

// A stop signal at a moment after the program took its stop signals (its first step, before
// main): from before the log and the display are set up, through the window's making and the
// state's building, to a built state.
struct EarlyStop {
  int signal;
  std::chrono::milliseconds after;
};

class ProgramEarlyStopTest : public ::testing::TestWithParam<EarlyStop> {};

TEST_P(ProgramEarlyStopTest, EndsCleanlyWhateverTheMoment) {
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  // Counted from the program's first step: a sanitizer build's libraries take longer to load.
  ASSERT_TRUE(program.wait_for_stop_signals_taken(30s)) << program.output();
  const auto taken = Clock::now();
  run_for(program, taken + GetParam().after - Clock::now());
  program.signal(GetParam().signal);
  expect_clean_exit(program, std::to_string(GetParam().after.count()) + " ms after the start");
}

std::vector<EarlyStop> early_stops() {
  std::vector<EarlyStop> stops;
  for (int signal : {SIGINT, SIGTERM}) {
    for (int ms : {50, 100, 200, 300, 500, 800, 1200, 2000, 4000}) {
      stops.push_back({signal, std::chrono::milliseconds(ms)});
    }
  }
  return stops;
}

INSTANTIATE_TEST_SUITE_P(Moments, ProgramEarlyStopTest, ::testing::ValuesIn(early_stops()), [](const auto& info) {
  return std::string(info.param.signal == SIGINT ? "Sigint" : "Sigterm") + "After" +
         std::to_string(info.param.after.count()) + "ms";
});

// The user insists: a second Ctrl-C while the teardown runs does not wait for it.
TEST(ProgramStopTest, ASecondSigintDuringTheTeardownEndsItAtOnceWith130) {
  XServer x;
  ASSERT_TRUE(x.ok());
  Program program(QUORVINTA_PROGRAM, QUORVINTA_TEST_HOME, x.display(), test_name());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("Joined the solo studio local", kStartLimit)) << program.output();
  program.signal(SIGINT);
  run_for(program, 50ms);
  program.signal(SIGINT);
  auto status = program.wait_exit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running after the second SIGINT\n" << program.output();
  ASSERT_TRUE(WIFEXITED(*status)) << program.output();
  EXPECT_EQ(WEXITSTATUS(*status), 130) << program.output();
  EXPECT_NE(program.output().find("Second stop signal: Quorvinta ends at once, without its teardown\n"),
            std::string::npos)
      << program.output();
  // It did not go on to finish the teardown.
  EXPECT_EQ(program.output().find("Quorvinta exited with"), std::string::npos) << program.output();
}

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

// The run's own runtime directory, made for it and removed after it.
class RuntimeDir {
 public:
  RuntimeDir() {
    char dir_template[] = "/tmp/quorvinta-program-runtime-XXXXXX";
    if (::mkdtemp(dir_template) != nullptr) path_ = dir_template;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) previous_ = old;
    if (!path_.empty()) ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  bool ok() const { return !path_.empty(); }
  // What the program left there under its name.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("quorvinta-")) names.push_back(name);
    }
    return names;
  }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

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
