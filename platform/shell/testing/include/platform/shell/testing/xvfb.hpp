// A private X server for one test process: Xvfb on a free display number, DISPLAY set while it
// lives. Start it before the first GTK call of the process.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform::shell::testing {

class Xvfb {
 public:
  // Starts Xvfb (one screen of `screen`, 1280x800x24 by default) and waits until it accepts
  // connections; ok() tells whether it did.
  explicit Xvfb(int scale = 1, std::string screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && ready_; }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string display_;
  std::string error_;
};

}  // namespace platform::shell::testing
