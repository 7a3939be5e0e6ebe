#include "platform/shell/testing/chromium.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

extern char** environ;

namespace platform::shell::testing {

PageServer::PageServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

PageServer::~PageServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void PageServer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) continue;
    timeval timeout{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    serve(client);
    close(client);
  }
}

void PageServer::serve(int client) {
  std::string in;
  char buf[16384];
  std::size_t header_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string lower = in.substr(0, header_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("content-length:");
      if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    }
    if (in.size() >= header_end + 4 + length) break;
  }
  std::istringstream line(in.substr(0, in.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  const std::string reply = handler_(method, target, in.substr(header_end + 4, length));
  const bool page = target == "/";
  const bool known = page || !reply.empty();
  std::string out = std::string(known ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                    "\r\nContent-Type: " + (page ? "text/html" : "application/json") +
                    "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close"
                    "\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
  for (std::size_t sent = 0; sent < out.size();) {
    ssize_t n = send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

HeadlessChromium::HeadlessChromium(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

HeadlessChromium::~HeadlessChromium() { stop(); }

bool HeadlessChromium::start(const std::string& url) {
  static std::atomic<int> started{0};
  profile_ = std::filesystem::temp_directory_path() /
             ("qv-chromium-" + std::to_string(getpid()) + "-" + std::to_string(started++));
  std::filesystem::create_directories(profile_);
  log_ = profile_.string() + ".log";
  std::vector<std::string> args{kChromium,
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--no-first-run",
                                "--disable-breakpad",  // its crash handlers leave the process group
                                "--user-data-dir=" + profile_.string()};
  args.insert(args.end(), arguments_.begin(), arguments_.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its temporary files (the profile's singleton socket among them) go into the profile, which
  // stop() removes: a browser ended by a signal removes none of its own.
  const auto temporary = profile_ / "tmp";
  std::filesystem::create_directories(temporary);
  std::string tmpdir = "TMPDIR=" + temporary.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TMPDIR=")) continue;
    envp.push_back(*e);
  }
  envp.push_back(tmpdir.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, kChromium, &files, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void HeadlessChromium::stop() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // children left behind
    pid_ = -1;
  }
  if (!profile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    std::filesystem::remove(log_, ignored);
    profile_.clear();
  }
}

std::string HeadlessChromium::log_tail(std::size_t bytes) const {
  std::ifstream in(log_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace platform::shell::testing
