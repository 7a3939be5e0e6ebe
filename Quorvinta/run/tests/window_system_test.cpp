// A start whose display passes the first check while its window system does not open ends as
// a start with no display at all does.
#include "Quorvinta/run/run.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace Quorvinta::run {
namespace {

// The program's run on a private X server, with the toolkit told to use a backend that has no
// server here: the X display is reached, the window system does not open. Ends the process with
// the run's code, its X server stopped first (4: no X server, or the display did not pass the
// first check; a run that never ends is ended by the alarm).
[[noreturn]] void run_without_a_window_system() {
  ::alarm(120);
  auto x = std::make_unique<platform::shell::testing::XvfbProcess>("640x480x24");
  if (!x->ok()) std::_Exit(4);
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("WAYLAND_DISPLAY", "quorvinta-test-no-compositor", 1);
  if (check_display()) std::_Exit(4);
  platform::shell::testing::TempDir dir;
  auto runtime = std::make_unique<platform::runtime::Runtime>(platform::runtime::Runtime::Options{2, 1, "run-test"});
  runtime->start();
  // The context refers to these texts.
  static const std::string config = shell_config_json();
  static const std::string assets = platform::shell::testing::test_assets();
  RunOptions options;
  options.context = platform::shell::Context{config, assets};
  options.dirs = platform::shell::AppDirs::under(dir.path);
  const int code = run_app(std::move(runtime), std::move(options));
  x.reset();
  std::_Exit(code);
}

TEST(NoWindowSystem, ADisplayWhoseWindowSystemDoesNotOpenEndsTheStartWithTheDisplayTextAnd2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends at once: what it makes in the temporary directory is made in this test's.
  const platform::shell::testing::TempDir scratch;
  const char* const outer = std::getenv("TMPDIR");
  const std::optional<std::string> previous = outer ? std::optional<std::string>(outer) : std::nullopt;
  ::setenv("TMPDIR", scratch.path.c_str(), 1);
  EXPECT_EXIT(run_without_a_window_system(), ::testing::ExitedWithCode(kNoDisplayExitCode),
              "Quorvinta needs an X display \\(DISPLAY=:[0-9]+: the window system did not open\\)\\. Start it from "
              "a desktop session");
  if (previous) ::setenv("TMPDIR", previous->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace Quorvinta::run
