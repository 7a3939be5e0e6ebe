// A display shell on its own Xvfb with the test page in "main", the events the page emits as
// the program heard them, and an X connection to look at and type into its windows.
#pragma once

#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"

#include "x_probe.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell::testing {

class PageSession {
 public:
  struct Options {
    std::string app_js{};
    std::string child_js{};
    std::vector<std::string> events{};  // names the program listens to
    std::function<void(Shell&)> before_run{};
    int scale = 1;
    bool create_main = true;
  };

  explicit PageSession(Options o) : x_(o.scale) {
    if (!x_.ok()) return;
    auto events = o.events;
    auto before = o.before_run;
    bool create_main = o.create_main;
    shell_ = std::make_unique<RunningShell>(
        true, nullptr, o.app_js,
        [this, events, before, create_main](Shell& shell) {
          for (const auto& name : events)
            shell.listen(name, [this, name](const Event& e) {
              std::lock_guard lock(mutex_);
              heard_[name].push_back(*e.payload);
            });
          if (before) before(shell);
          if (create_main) shell.on_setup([](Shell& s) { s.create_window(s.config().windows[0]); });
        },
        o.child_js);
    probe_ = std::make_unique<XProbe>(x_.display());
  }
  ~PageSession() { shell_.reset(); }

  bool ok() const { return x_.ok() && probe_ && probe_->ok(); }
  std::string error() const { return x_.ok() ? "cannot open the display" : x_.error(); }
  Shell& shell() { return shell_->shell(); }
  RunningShell& running() { return *shell_; }
  XProbe& x() { return *probe_; }
  const std::string& display() const { return x_.display(); }

  std::vector<std::string> heard(const std::string& name) {
    std::lock_guard lock(mutex_);
    return heard_[name];
  }
  // Waits for the first payload of `name`.
  std::optional<std::string> wait_for(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!wait_until([&] { return !heard(name).empty(); }, timeout)) return std::nullopt;
    return heard(name).front();
  }
  // Waits until `name` was heard with `payload`.
  bool wait_for_payload(const std::string& name, const std::string& payload,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_until(
        [&] {
          for (const auto& p : heard(name))
            if (p == payload) return true;
          return false;
        },
        timeout);
  }

  std::uint64_t xid(const std::string& label) {
    auto r = shell_->runtime().block_on(shell().xid(label));
    return r ? *r : 0;
  }

 private:
  Xvfb x_;
  std::unique_ptr<XProbe> probe_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> heard_;
  std::unique_ptr<RunningShell> shell_;
};

}  // namespace platform::shell::testing
