// Starts the real Quorvinta executable of this build, as a user would, on a private X server
// (1920 x 1080) with no service configured (the solo studio): its main window must appear at
// 1400 x 900, the application state must be built, and the program must exit 0 soon after
// SIGINT, SIGTERM or the window manager's close request, whatever the moment of the signal
// (from its first step to a built state), without a sanitizer report. A second SIGINT during
// the teardown ends it at once with 130. Without an X display it must say how to get one and
// exit 2. (Its console and runtime directory: program_output_test.cpp; its controller server:
// program_controller_test.cpp.)
#include <gtest/gtest.h>

#include "Quorvinta/testing/program.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "program_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;
using Quorvinta::testing::XServer;
using platform::runtime::testing::wait_until;
using namespace program_testing;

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
    xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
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

// The user insists: a second Ctrl-C while the teardown runs does not wait for it. Ended at once,
// the program leaves its page host's runtime files: in a directory of the test's own.
TEST(ProgramStopTest, ASecondSigintDuringTheTeardownEndsItAtOnceWith130) {
  RuntimeDir runtime;
  ASSERT_TRUE(runtime.ok());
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

}  // namespace
