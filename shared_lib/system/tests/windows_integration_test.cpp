// Capturable windows on a private X server: another process makes windows of every kind, with
// and without the window manager's client list; only the capturable ones of other processes are
// listed, with the process's id and executable.
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/system/capture/windows.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace shared_lib::system::capture {
namespace {

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Format 32 property data is handed to Xlib as an array of longs, whatever their size on the
// platform. Atom is an unsigned long, so the vector's storage can be passed as it stands; an array
// of 32-bit integers would be misread on a 64-bit build.
void set_atoms(Display* d, Window w, const char* property, const std::vector<const char*>& values) {
  std::vector<Atom> atoms;
  for (const char* v : values) atoms.push_back(atom(d, v));
  XChangeProperty(d, w, atom(d, property), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

void set_card(Display* d, Window w, const char* property, unsigned long value) {
  XChangeProperty(d, w, atom(d, property), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

// The window manager's part: WM_STATE (1 normal, 3 iconic) on a client.
void set_wm_state(Display* d, Window w, unsigned long state) {
  unsigned long value[2] = {state, 0};
  Atom wm_state = atom(d, "WM_STATE");
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(value), 2);
}

// The defaults describe a mapped window in the normal state, so an entry names only where it
// departs from that.
struct Spec {
  const char* title;
  bool map = true;
  // Independent of map: "Unmapped window" is unmapped yet says 1 and is expected to be left out,
  // while "Iconic window" is unmapped with 3 and is expected in the list.
  unsigned long wm_state = 1;
  std::vector<const char*> type{};
  std::vector<const char*> state{};
  long desktop = -2;  // -2: none set
  bool override_redirect = false;
};

// Made by the other process, in this order.
const std::vector<Spec> kSpecs = {
    {"Normal window"},
    {"Unmapped window", false},
    {"Utility window", true, 1, {"_NET_WM_WINDOW_TYPE_UTILITY"}},
    {"Maximised utility", true, 1, {"_NET_WM_WINDOW_TYPE_UTILITY"}, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}},
    {"Skip taskbar", true, 1, {}, {"_NET_WM_STATE_SKIP_TASKBAR"}},
    {"Other desktop", true, 1, {}, {}, 1},
    {"Sticky window", true, 1, {}, {}, 0xFFFFFFFFL},
    {"Iconic window", false, 3},
    {"Override redirect", true, 1, {}, {}, -2, true},
    {""},
};

// Used on both sides of the fork. Requests are only queued here, so the caller must XSync before
// another client looks for the window.
Window make(Display* d, const Spec& s) {
  XSetWindowAttributes a{};
  a.override_redirect = s.override_redirect;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 64, 48, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect, &a);
  // An empty title leaves both name properties unset rather than set to an empty string.
  if (*s.title) {
    XStoreName(d, w, s.title);
    XChangeProperty(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title), static_cast<int>(std::strlen(s.title)));
  }
  if (!s.type.empty()) set_atoms(d, w, "_NET_WM_WINDOW_TYPE", s.type);
  if (!s.state.empty()) set_atoms(d, w, "_NET_WM_STATE", s.state);
  if (s.desktop != -2) set_card(d, w, "_NET_WM_DESKTOP", static_cast<unsigned long>(s.desktop));
  set_wm_state(d, w, s.wm_state);
  // Mapping comes last, so the properties are already in place when the window becomes viewable.
  if (s.map) XMapWindow(d, w);
  return w;
}

// The parameter says whether the root window carries _NET_CLIENT_LIST; the expectations are the
// same either way.
class CapturableWindows : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    child_ = ::fork();
    // The fork comes before this process opens its own display, so no X connection is shared. The
    // child drops its copy of the hold pipe's write end; otherwise its read below would never see
    // end of file.
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      Display* d = XOpenDisplay(nullptr);
      if (d == nullptr) ::_exit(1);
      std::vector<unsigned long> ids;
      for (const auto& s : kSpecs) ids.push_back(make(d, s));
      // The server has handled every request before the ids are sent, so the parent never receives
      // an id that does not exist yet.
      XSync(d, False);
      ::write(ready[1], ids.data(), ids.size() * sizeof(unsigned long));
      // Blocking keeps the connection open, and the windows live only as long as it does.
      char c;
      ::read(hold[0], &c, 1);  // until the test ends
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    ids_.resize(kSpecs.size());
    std::size_t want = ids_.size() * sizeof(unsigned long), got = 0;
    // A pipe read may return fewer bytes than asked. End of file, as when the child could not open
    // the display, ends the loop with got below want.
    while (got < want) {
      ssize_t n = ::read(ready[0], reinterpret_cast<char*>(ids_.data()) + got, want - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(ready[0]);
    ASSERT_EQ(got, want) << "the other process made no windows";

    own_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(own_, nullptr);
    Window root = DefaultRootWindow(own_);
    set_card(own_, root, "_NET_CURRENT_DESKTOP", 0);
    // Built like "Normal window", so only its owner can keep it off the list.
    mine_ = make(own_, {"My own window"});
    if (GetParam()) {
      std::vector<Window> clients(ids_.begin(), ids_.end());
      clients.push_back(mine_);
      XChangeProperty(own_, root, atom(own_, "_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(clients.data()), static_cast<int>(clients.size()));
    }
    XSync(own_, False);
  }

  void TearDown() override {
    if (own_) XCloseDisplay(own_);
    // Still -1 if set-up stopped before the fork. Closing the pipe must precede waitpid, since
    // that is what lets the child exit.
    if (child_ > 0) {
      ::close(hold_);
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }

  // The child is forked without an exec, so this process's own path is the child's too. readlink
  // adds no terminator, hence the explicit length.
  std::string exe() {
    char path[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
  }

  platform::shell::testing::Xvfb x_;
  pid_t child_ = -1;
  int hold_ = -1;
  std::vector<unsigned long> ids_;
  Display* own_ = nullptr;
  Window mine_ = 0;
};

TEST_P(CapturableWindows, OnlyCapturableWindowsOfOtherProcessesAreListed) {
  auto listed = list_windows(static_cast<std::uint32_t>(::getpid()));
  std::vector<std::string> titles;
  for (const auto& w : listed) {
    titles.push_back(w.title);
    // make sets no _NET_WM_PID, so the expected id cannot come from that property.
    EXPECT_EQ(w.pid, static_cast<std::uint32_t>(child_)) << w.title;
    EXPECT_EQ(w.executable_path, exe()) << w.title;
  }
  // The list keeps the server's order (client list, or stacking order without one).
  EXPECT_EQ(titles, (std::vector<std::string>{"Normal window", "Maximised utility", "Sticky window", "Iconic window"}));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().xid, ids_[0]);

  // The lookups the capture side uses.
  EXPECT_EQ(find_window("Iconic window", exe()), ids_[7]) << "the exact match wins over earlier potential ones";
  EXPECT_EQ(find_window("window", "/nowhere"), ids_[0]) << "the first potential match";
  EXPECT_EQ(find_window("absent", "/nowhere"), std::nullopt);
  auto size = window_rect_for_pid(static_cast<std::uint32_t>(child_));
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, (std::pair<std::int32_t, std::int32_t>{64, 48}));
  auto none = window_rect_for_pid(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().inner().message, "No window found for PID: 1");
  EXPECT_EQ(none.error().inner().error_code, errors::ErrorCode::NotFound);
  auto r = window_rect(static_cast<std::uint32_t>(ids_[0]));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->right - r->left, 64);
  EXPECT_FALSE(window_rect(0x7FFFFFF));
}

// Windows are created in kSpecs order and never raised, so stacking order from the bottom up
// equals client list order and one expected list serves both runs.
INSTANTIATE_TEST_SUITE_P(ClientList, CapturableWindows, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithClientList" : "WithoutClientList"; });

}  // namespace
}  // namespace shared_lib::system::capture
