// A private X server for one test process: Xvfb on a display number no other live server holds.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform::shell::testing {

// One Xvfb process of one screen, stopped (and reaped) when this goes. Its display number is
// its own across the machine: it is taken through the server's lock file, which every network
// namespace shares, and not only through the socket, which one of its own does not. Two servers
// of one number would also share the keymap the server compiles for it, and fail to start.
class XvfbProcess {
 public:
  // Waits until the server accepts connections; ok() tells whether it did.
  explicit XvfbProcess(const std::string& screen);
  ~XvfbProcess();
  XvfbProcess(const XvfbProcess&) = delete;
  XvfbProcess& operator=(const XvfbProcess&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// An X server for this process's own windows: DISPLAY and the toolkit's settings point at it
// while it lives. Start it before the first GTK call of the process.
class Xvfb {
 public:
  // One screen of `screen`, 1280x800x24 by default, drawn at `scale`.
  explicit Xvfb(int scale = 1, std::string screen = "1280x800x24");
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return server_.ok(); }
  const std::string& display() const { return server_.display(); }
  const std::string& error() const { return server_.error(); }

 private:
  XvfbProcess server_;
};

}  // namespace platform::shell::testing
