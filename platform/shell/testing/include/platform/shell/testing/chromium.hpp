// Headless Chromium as a test peer, and the small HTTP server its pages talk to the test through.
// Thread-safety: a PageServer calls its handler on a thread of its own; a HeadlessChromium is
// used by one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace platform::shell::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Serves one request per connection on 127.0.0.1 (a free port) until destroyed. "/" is answered
// as text/html, any other target as application/json; an empty answer for another target is a
// 404. Every answer may be read by a page of any origin.
class PageServer {
 public:
  using Handler = std::function<std::string(const std::string& method, const std::string& target,
                                            const std::string& body)>;
  explicit PageServer(Handler handler);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // 0 when the server could not listen.
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& target = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  void run();
  void serve(int client);

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Chromium, headless, in a process group of its own with a fresh profile; its output goes to a
// log file beside the profile. Stopping ends the whole group and removes both.
class HeadlessChromium {
 public:
  // `arguments` come after the defaults (headless, no sandbox, no GPU, no first run).
  explicit HeadlessChromium(std::vector<std::string> arguments = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url`; false when the process cannot be started.
  bool start(const std::string& url);
  // TERM to the group, then KILL when it outlives its deadline.
  void stop();
  // The last `bytes` of what Chromium wrote.
  std::string log_tail(std::size_t bytes = 3000) const;

 private:
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  std::filesystem::path profile_;
  std::string log_;
};

}  // namespace platform::shell::testing
