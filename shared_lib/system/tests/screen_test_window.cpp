// A small X client for the capture tests: one top-level window of one colour, titled and
// claiming its process id, and optionally a tone played by a child of this process.
//
//   screen_test_window <title> <width> <height> <rrggbb> [<tone hz>]
//
// Prints "ready <window id>" once the window is mapped (and the tone's player started). Then
// reads commands from standard input, answering each with "ok":
//   resize <width> <height>   the window takes that size
//   raise                     the window goes above every other (no window manager does it)
//   destroy                   the window goes; the process stays
// At the end of its input the window goes, the player is stopped and the process ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

void set_cardinals(Display* d, Window w, const char* property, const unsigned long* values, int count,
                   Atom type = XA_CARDINAL) {
  XChangeProperty(d, w, XInternAtom(d, property, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), count);
}

pid_t start_tone(const std::string& hz) {
  std::string freq = "freq=" + hz;
  const char* argv[] = {"gst-launch-1.0", "-q", "audiotestsrc", freq.c_str(), "volume=0.5", "!", "pulsesink",
                        nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <title> <width> <height> <rrggbb> [<tone hz>]\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const unsigned long rgb = std::strtoul(argv[4], nullptr, 16);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;

  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel, &attributes);
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  set_cardinals(d, w, "_NET_WM_PID", &pid, 1);
  // No window manager runs on the test server: the client sets what one would (normal state).
  const unsigned long wm_state[2] = {1, 0};
  set_cardinals(d, w, "WM_STATE", wm_state, 2, XInternAtom(d, "WM_STATE", False));
  XMapRaised(d, w);
  XSync(d, False);

  pid_t tone = argc > 5 ? start_tone(argv[5]) : 0;
  std::cout << "ready " << w << std::endl;

  bool alive = true;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "resize" && alive) {
      int new_width = 0, new_height = 0;
      words >> new_width >> new_height;
      XResizeWindow(d, w, new_width, new_height);
      XSync(d, False);
    } else if (command == "raise" && alive) {
      XRaiseWindow(d, w);
      XSync(d, False);
    } else if (command == "destroy" && alive) {
      XDestroyWindow(d, w);
      XSync(d, False);
      alive = false;
    }
    std::cout << "ok" << std::endl;
  }
  if (alive) XDestroyWindow(d, w);
  XCloseDisplay(d);
  if (tone > 0) {
    ::kill(tone, SIGTERM);
    int status = 0;
    ::waitpid(tone, &status, 0);
  }
  return 0;
}
