/*
 * Takes away, for the life of one object, what lets a thread raise its own scheduling, and puts it
 * back at the end. The constructor saves the old limits and bus address before it replaces them,
 * and the destructor restores from those copies.
 */
#include "shared_lib/application_loop/testing/refused_scheduling.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace shared_lib::application_loop::testing {

namespace {

// The capability sets of the calling thread (capset changes only the calling thread's).
struct Capabilities {
  // The zero is the thread id, which stands for the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

  bool read() { return syscall(SYS_capget, &header, data) == 0; }
  bool write() { return syscall(SYS_capset, &header, data) == 0; }
  // The sets are split into 32-bit words: CAP_SYS_NICE, number 23, is bit 23 of word 0.
  bool effective(int cap) const { return data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap); }
  void set_effective(int cap, bool on) {
    auto& word = data[CAP_TO_INDEX(cap)].effective;
    word = on ? (word | CAP_TO_MASK(cap)) : (word & ~CAP_TO_MASK(cap));
  }
};

}  // namespace

RefusedScheduling::RefusedScheduling(const std::string& system_bus) {
  Capabilities caps;
  if (caps.read() && caps.effective(CAP_SYS_NICE)) {
    caps.set_effective(CAP_SYS_NICE, false);
    // Stays false if the capability was absent or could not be dropped, so the destructor does not
    // add one.
    had_capability_ = caps.write();
  }
  getrlimit(RLIMIT_RTPRIO, &rtprio_);
  getrlimit(RLIMIT_NICE, &nice_);
  // Only the soft limit drops to 0. Keeping the hard limit lets the destructor raise the soft one
  // again without privilege.
  rlimit none{0, rtprio_.rlim_max};
  setrlimit(RLIMIT_RTPRIO, &none);
  none.rlim_max = nice_.rlim_max;
  setrlimit(RLIMIT_NICE, &none);
  if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) bus_ = bus;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.c_str(), 1);
}

RefusedScheduling::~RefusedScheduling() {
  if (bus_)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  setrlimit(RLIMIT_RTPRIO, &rtprio_);
  setrlimit(RLIMIT_NICE, &nice_);
  if (had_capability_) {
    Capabilities caps;
    if (caps.read()) {
      // Possible because only the effective bit was cleared; the permitted set still holds the
      // capability.
      caps.set_effective(CAP_SYS_NICE, true);
      (void)caps.write();
    }
  }
}

}  // namespace shared_lib::application_loop::testing
