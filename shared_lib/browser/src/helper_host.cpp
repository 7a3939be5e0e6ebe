/*
 * Runs browser pages in a separate helper process and replaces that process when it ends. create()
 * picks a private runtime directory; start() launches supervise(), which spawns a helper, handles
 * its messages in session() until the channel ends, reaps it and tries again after a backoff
 * delay. The page calls post their work to one strand, which owns the page table, the socket and
 * the send queue. Settings of pages stay in that table, so pages opened before a helper is ready,
 * or left over from a dead one, are opened once "ready" arrives. The child pid, launch count and
 * page numbers are also reached from other threads, through atomics and a mutex.
 */
#include "shared_lib/browser/helper_host.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/browser/protocol.hpp"
#include "shared_lib/utils/backoff.hpp"

extern char** environ;

namespace shared_lib::browser {

namespace asio = boost::asio;
namespace json = platform::json;
using errors::ApplicationError;
using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& logger() { return platform::log::get(kHostLogTarget); }

// The audio sinks the system could play a page's sound on; the helper and the engine's own
// processes inherit the ranking.
constexpr const char* kSilencedSinks =
    "pulsesink:NONE,alsasink:NONE,pipewiresink:NONE,jackaudiosink:NONE,osssink:NONE,oss4sink:NONE,"
    "openalsink:NONE";

// A private directory of ours at `path`: made 0700, or an existing one we own with no access
// for others.
bool private_dir(const std::string& path) {
  // EEXIST is no failure here: a directory left from earlier is accepted if it passes the checks
  // below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at `path` is refused even when it leads to a
  // good directory. The mask tests the group and other bits: 0700 & 0077 is 0 and passes, 0755 &
  // 0077 is 0055 and does not.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

}  // namespace

// Probes by running `true` inside bwrap with a read-only view of the root and all namespaces
// unshared. Success shows that the system lets this user build such a sandbox, which the mere
// presence of the program would not.
bool sandbox_usable() {
  // A function-local static: the first caller runs the probe and may block for its whole time
  // limit, callers arriving meanwhile wait for it, and later ones get the stored answer.
  static const bool usable = [] {
    // Spawned, not forked: a fork of this many-threaded process runs the libraries' fork
    // handlers in the child, which can block there for good on a lock another thread held.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("bwrap"), const_cast<char*>("--ro-bind"), const_cast<char*>("/"),
                    const_cast<char*>("/"),     const_cast<char*>("--unshare-all"), const_cast<char*>("true"),
                    nullptr};
    pid_t pid = -1;
    // Fails when bwrap is not found on PATH, for example; `pid` is then not used and `ok` stays
    // false.
    const bool spawned = posix_spawnp(&pid, "bwrap", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    bool ok = false;
    if (spawned) {
      // A sandbox that does not answer within the limit is as good as none.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      int status = 0;
      pid_t waited = 0;
      // With WNOHANG, 0 means still running, the pid means ended and -1 means an error. Only the
      // first keeps the loop going.
      while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (waited == 0) {
        // The blocking wait after the kill collects the process, so that no zombie stays behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      } else {
        ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
    }
    if (!ok) logger().warn("No usable bubblewrap: the page host's engine runs without its sandbox");
    return ok;
  }();
  return usable;
}

// Builds the environment from an allowlist instead of copying ours, so a variable that is not
// named here does not reach the helper. With LC_TIME=C and FOO=1 set, the first is passed on and
// the second is dropped.
std::vector<std::string> helper_environment(const std::string& cache_dir, const std::string& runtime_dir,
                                            bool sandbox) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' makes find() return npos, and the whole entry then counts as the name.
    const auto name = entry.substr(0, entry.find('='));
    if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") || name == "HOME" || name == "PATH" ||
        name == "QUORVINTA_LOG" || name == "XDG_CONFIG_HOME") {
      env.emplace_back(entry);
    }
  }
  const char* xdg_runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset, and the host's own directory takes its place.
  env.push_back(std::string("XDG_RUNTIME_DIR=") + (xdg_runtime && *xdg_runtime ? xdg_runtime : runtime_dir.c_str()));
  // Cache, data and the GStreamer registry all go under `cache_dir`, so the helper's files stay
  // out of the user's usual places.
  env.push_back("XDG_CACHE_HOME=" + cache_dir);
  env.push_back("XDG_DATA_HOME=" + cache_dir);
  env.push_back("GST_REGISTRY=" + (std::filesystem::path(cache_dir) / "gst-registry.bin").string());
  env.push_back(std::string("GST_PLUGIN_FEATURE_RANK=") + kSilencedSinks);
  if (sandbox) env.push_back("WEBKIT_FORCE_SANDBOX=1");
  return env;
}

// The state shared by the host object and the work in flight. Coroutines and posted closures hold
// a shared_ptr to it, so it can outlive the HelperHost that made it.
struct HelperHost::Core : std::enable_shared_from_this<HelperHost::Core> {
  // What is needed to open a page again in a new helper. The listener is weak, so a page does not
  // keep its owner alive; each use locks it and skips the call if it has gone.
  struct Entry {
    PageSettings page_settings;
    std::weak_ptr<PageListener> listener;
    // True from the helper's "opened" until that helper goes. It decides which listeners
    // supervise() tells of the loss.
    bool open = false;
  };

  Core(asio::any_io_executor executor, Options opts, std::string dir)
      : strand(asio::make_strand(executor)), options(std::move(opts)), runtime_dir(std::move(dir)) {}

  asio::strand<asio::any_io_executor> strand;
  Options options;
  std::string runtime_dir;

  // Strand state.
  bool stopped = false;
  // `ready` concerns the current helper and is cleared by each successful spawn(). `ever_ready`
  // stays set once any helper has answered, and start() takes its result from it.
  bool ready = false;
  bool ever_ready = false;
  // Set only while start() waits. Cancelling it is how "ready" or a stop wakes start() before the
  // timeout.
  std::shared_ptr<asio::steady_timer> ready_wait;
  // Null when there is no helper. The pointer also serves as the identity of a session: late
  // completions compare it with their own copy to see whether their channel is still the current
  // one.
  std::shared_ptr<asio::local::stream_protocol::socket> socket;
  // Frames waiting to be written. The front one is in use by the running write and must stay in
  // place until that completes.
  std::deque<std::string> outgoing;
  bool writing = false;
  // Pings sent since the last pong.
  unsigned missed = 0;
  std::uint32_t ping_seq = 0;
  std::map<std::uint32_t, Entry> pages;
  std::uint32_t next_page = 0;
  // The pause before the next launch, kept as a member so that stop_now() can cut it short.
  std::shared_ptr<asio::steady_timer> backoff;

  // Read from any thread.
  std::atomic<pid_t> child{0};
  // Counts successful forks, the first one included, whether or not the helper got as far as
  // "ready".
  std::atomic<unsigned> launches{0};
  std::mutex pages_mutex;  // guards page-number allocation against the strand's erasures
  // Numbers in use, from open_page() until forget(). A number is here before its entry is in
  // `pages`, because the entry is added later on the strand.
  std::set<std::uint32_t> numbers;

  // Posts instead of running `fn` in place, even for a caller already on the strand. Work posted
  // by one thread runs in the order it was posted, so a close_page() after open_page() finds the
  // page.
  template <class F>
  void on_strand(F fn) {
    asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  // Drops the message when there is no helper. Nothing is lost for pages, whose settings are sent
  // anew on "ready".
  void send(const json::Value& message) {
    if (!socket) return;
    outgoing.push_back(protocol::encode(message));
    flush();
  }

  void send_bytes(std::string bytes) {
    if (!socket) return;
    outgoing.push_back(std::move(bytes));
    flush();
  }

  // Writes one frame at a time: async_write may need several partial writes, and two at once could
  // mix their bytes on the stream. Appending to a deque leaves references to its elements valid,
  // so send() may queue more while the front is being written.
  void flush() {
    if (writing || outgoing.empty() || !socket) return;
    writing = true;
    auto sock = socket;
    asio::async_write(*sock, asio::buffer(outgoing.front()),
                      asio::bind_executor(strand, [self = shared_from_this(), sock](boost::system::error_code ec, std::size_t) {
                        self->writing = false;
                        // This completion belongs to an earlier helper's socket; the queue now
                        // holds frames for another one, or nothing to send to.
                        if (self->socket != sock) return;
                        if (ec) {
                          // After a failed write the stream may end in the middle of a frame, so
                          // the helper is given up. Its death ends the read in session(), and
                          // supervise() starts the next one.
                          self->outgoing.clear();
                          self->kill_child();
                          return;
                        }
                        self->outgoing.pop_front();
                        self->flush();
                      }));
  }

  void kill_child() {
    const pid_t pid = child.load();
    // The test matters: kill() with pid 0 would signal our whole process group.
    if (pid > 0) ::kill(pid, SIGKILL);
  }

  void reap() {
    // The exchange hands the pid to one caller only. stop() and supervise() may both get here, and
    // the second finds 0 and returns without waiting for a process already collected.
    const pid_t pid = child.exchange(0);
    if (pid <= 0) return;
    // A helper that ended by itself is reaped as it is: its status tells why.
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    // 0 means the helper still runs, as after a broken channel. It is killed, and the wait is
    // repeated when a signal interrupts it.
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    if (reaped == pid && WIFEXITED(status)) {
      platform::log::limited().log(logger(), spdlog::level::info, "page host ended", "Page host {} exited with {}", pid,
                                   WEXITSTATUS(status));
    } else if (reaped == pid && WIFSIGNALED(status)) {
      platform::log::limited().log(logger(), spdlog::level::info, "page host ended", "Page host {} ended by signal {}",
                                   pid, WTERMSIG(status));
    }
  }

  // Ends a page for good: it will not be opened in a later helper, and its number becomes free.
  void forget(std::uint32_t page) {
    pages.erase(page);
    std::lock_guard lock(pages_mutex);
    numbers.erase(page);
  }

  json::Value open_message(std::uint32_t page, const PageSettings& page_settings) const {
    auto m = protocol::message("open");
    m["page"] = page;
    m["url"] = json::Value(page_settings.url);
    m["width"] = page_settings.width;
    m["height"] = page_settings.height;
    m["fps"] = page_settings.fps;
    m["audio"] = page_settings.audio;
    return m;
  }

  // Spawns a helper with its end of a new socket pair as fd 3.
  bool spawn() {
    // fds[0] stays here and fds[1] goes to the helper. Our copy of fds[1] is closed after the
    // fork; if it stayed open, the read in session() would not see the end of the stream when the
    // helper dies.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      logger().error("Could not make the page host's channel: {}", std::strerror(errno));
      return false;
    }
    // The environment, argv and path are all built before the fork, because allocating memory in
    // the child could block on a lock held by another thread.
    const std::vector<std::string> env = helper_environment(options.cache_dir, runtime_dir, sandbox_usable());
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string path = options.helper_path;
    char* argv[] = {path.data(), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Covers a parent that died before prctl() took effect: the child has a new parent by then
      // and would get no death signal.
      if (getppid() != parent) _exit(127);
      // dup2 clears close-on-exec on the copy it makes, but does nothing when both numbers are
      // equal. In that case the flag must be cleared by hand, or execve would close the channel.
      if (fds[1] == protocol::kChannelFd) {
        fcntl(fds[1], F_SETFD, 0);
      } else if (dup2(fds[1], protocol::kChannelFd) < 0) {
        _exit(127);
      }
      // Closes every descriptor above the channel, so the helper inherits just the standard
      // streams and its socket.
      syscall(SYS_close_range, protocol::kChannelFd + 1, ~0U, 0);
      // The program blocks its stop signals in every thread (one thread of its own takes them):
      // the helper starts with none blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv, envp.data());
      // Reached when execve fails. A wrong helper path therefore still counts as a launch: spawn()
      // returns true, the read ends at once, and reap() logs an exit with 127.
      _exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      logger().error("Could not start the page host: {}", std::strerror(errno));
      return false;
    }
    child = pid;
    ++launches;
    socket = std::make_shared<asio::local::stream_protocol::socket>(strand);
    boost::system::error_code ec;
    socket->assign(asio::local::stream_protocol(), fds[0], ec);
    // The socket did not take the descriptor, so it is closed here. `child` is already set, and
    // the reap() in supervise() ends the helper just forked.
    if (ec) {
      ::close(fds[0]);
      socket.reset();
      return false;
    }
    // Anything still queued was meant for the previous helper. Clearing the queue also makes
    // "hello" the first frame on the new channel.
    outgoing.clear();
    writing = false;
    missed = 0;
    ready = false;
    auto hello = protocol::message("hello");
    hello["version"] = protocol::kVersion;
    hello["runtimeDir"] = json::Value(runtime_dir);
    hello["assetsDir"] = json::Value(options.assets_dir);
    hello["publicOnly"] = options.public_only;
    send(hello);
    // A guest's page sources start page hosts: their start and stop lines are limited.
    platform::log::limited().log(logger(), spdlog::level::info, "page host started", "Page host started (pid {})", pid);
    return true;
  }

  // Runs on the strand, and so do the listener calls made from it. A page message without a page
  // number matches no branch and is logged as unknown.
  void on_message(const json::Value& message) {
    const std::string type = protocol::type_of(message);
    const auto page = protocol::u32_field(message, "page");
    auto listener_of = [&](std::uint32_t id) -> std::shared_ptr<PageListener> {
      auto it = pages.find(id);
      return it == pages.end() ? nullptr : it->second.listener.lock();
    };
    if (type == "pong") {
      missed = 0;
    } else if (type == "ready") {
      ready = true;
      ever_ready = true;
      if (ready_wait) ready_wait->cancel();
      // Opens every known page, both those requested before the helper was ready and those a
      // former helper had.
      for (const auto& [id, entry] : pages) send(open_message(id, entry.page_settings));
    } else if (type == "opened" && page) {
      if (auto it = pages.find(*page); it != pages.end()) it->second.open = true;
      if (auto l = listener_of(*page)) l->on_opened(*page);
    } else if (type == "failed" && page) {
      // The listener is fetched before forget(), which destroys the entry holding it. The page is
      // forgotten before the call, so its number is already free when the listener runs.
      auto l = listener_of(*page);
      const auto text = protocol::string_field(message, "message");
      forget(*page);
      if (l) l->on_failed(*page, text ? *text : std::string("failed"));
    } else if (type == "pageLost" && page) {
      auto l = listener_of(*page);
      forget(*page);
      // False tells the listener that the page will not come back; supervise() passes true for
      // pages that will be opened again.
      if (l) l->on_lost(*page, false);
    } else if (type == "closed") {
    } else {
      platform::log::limited().log(logger(), spdlog::level::warn, "unknown page host message",
                                   "Unknown message type {} from the page host", platform::log::peer_text(type, 64));
    }
  }

  // One helper's life: read until the channel ends or a fault, pinging meanwhile.
  asio::awaitable<void> session(std::shared_ptr<asio::local::stream_protocol::socket> sock) {
    auto self = shared_from_this();
    // Takes its pointers as parameters, not captures. A coroutine's parameters live in its frame,
    // while captures live in the lambda object, which is gone if session() ends before the
    // detached pinger does.
    auto pinger = [](std::shared_ptr<Core> core,
                     std::shared_ptr<asio::local::stream_protocol::socket> s) -> asio::awaitable<void> {
      asio::steady_timer timer(core->strand);
      while (core->socket == s && !core->stopped) {
        timer.expires_after(core->options.ping_interval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (core->socket != s || core->stopped) break;
        // With missed_pongs at 3 and no answers, the first three ticks send pings and raise
        // `missed` to 3; the fourth tick finds 3 >= 3 and kills the helper.
        if (core->missed >= core->options.missed_pongs) {
          platform::log::limited().log(logger(), spdlog::level::err, "page host missed pings",
                                       "The page host missed {} pings: killing it", core->missed);
          core->kill_child();
          s->close();
          break;
        }
        ++core->missed;
        auto ping = protocol::message("ping");
        ping["seq"] = ++core->ping_seq;
        core->send(ping);
      }
    };
    asio::co_spawn(strand, pinger(self, sock), asio::detached);
    // New for each session, so half a frame from a dead helper cannot run into the first bytes of
    // the next.
    protocol::FrameReader reader;
    std::array<char, 65536> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await sock->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      reader.feed(buffer.data(), n);
      bool broken = false;
      // One read can bring several frames or only part of one; take out all that are complete
      // before reading again.
      for (;;) {
        json::Value message;
        std::string error;
        const auto status = reader.next(message, error);
        if (status == protocol::FrameReader::Status::NeedMore) break;
        if (status == protocol::FrameReader::Status::Broken) {
          platform::log::limited().log(logger(), spdlog::level::err, "broken page host channel",
                                       "Dropping the page host's channel: {}", platform::log::peer_text(error));
          broken = true;
          break;
        }
        on_message(message);
      }
      if (broken) break;
    }
  }

  // The loop that owns the helper's life. A failed spawn() takes the same path as a helper that
  // died, including the delay, and stop_now() ends the loop through `stopped`.
  asio::awaitable<void> supervise() {
    auto self = shared_from_this();
    unsigned attempt = 0;
    while (!stopped) {
      const auto started = Clock::now();
      if (spawn()) {
        auto sock = socket;
        auto life = session(sock);
        co_await std::move(life);
      }
      if (socket) {
        boost::system::error_code ignored;
        socket->close(ignored);
        // Dropping the pointer makes send() discard messages until the next spawn and lets the
        // pinger see that its session is over.
        socket.reset();
      }
      reap();
      if (stopped) break;
      platform::log::limited().log(logger(), spdlog::level::err, "page host gone", "The page host is gone");
      // Open pages stop rendering; they open again with the next helper.
      std::vector<std::pair<std::uint32_t, std::shared_ptr<PageListener>>> lost;
      for (auto& [id, entry] : pages) {
        if (entry.open) {
          entry.open = false;
          if (auto l = entry.listener.lock()) lost.emplace_back(id, std::move(l));
        }
      }
      for (auto& [id, l] : lost) l->on_lost(id, true);
      // A helper that lasted long enough clears the history, and the next delay is computed for
      // attempt 0. Ones that die early keep counting up, to 64 at most.
      if (Clock::now() - started >= options.stable_uptime) attempt = 0;
      const auto delay = utils::backoff_delay(options.base_delay_ms, options.max_delay_ms, attempt);
      if (attempt < 64) ++attempt;
      platform::log::limited().log(logger(), spdlog::level::info, "page host restart",
                                   "Starting the page host again in {} ms", delay);
      backoff = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(delay));
      boost::system::error_code ec;
      // The local copy keeps the timer alive during the wait, independent of the member.
      auto timer = backoff;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff.reset();
    }
  }

  // Sets `stopped` before waking anything, so that supervise(), resuming from the read or the
  // pause, sees the flag and does not launch again. Later calls do nothing.
  void stop_now() {
    if (stopped) return;
    stopped = true;
    if (ready_wait) ready_wait->cancel();
    if (backoff) backoff->cancel();
    kill_child();
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
};

Result<std::shared_ptr<HelperHost>> HelperHost::create(asio::any_io_executor executor, Options options) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // Each host has a directory of its own: page numbers, and so the page sockets, are per host,
  // and a host removes its directory when it goes.
  static std::atomic<unsigned> public_hosts{0};
  // For process 4242 this gives "quorvinta-4242", or "quorvinta-4242-public-0" for the first
  // public host and "-public-1" for the second.
  const std::string name = "quorvinta-" + std::to_string(getpid()) +
                           (options.public_only ? "-public-" + std::to_string(public_hosts++) : std::string());
  std::string dir;
  if (xdg && *xdg && private_dir(std::string(xdg) + "/" + name)) {
    dir = std::string(xdg) + "/" + name;
  } else if (private_dir(std::string(g_get_tmp_dir()) + "/" + name)) {
    dir = std::string(g_get_tmp_dir()) + "/" + name;
  } else {
    return ApplicationError::generic(ErrorCode::Error, "No private runtime directory for the page host");
  }
  std::error_code ec;
  std::filesystem::create_directories(options.cache_dir, ec);
  if (options.assets_dir.empty()) options.assets_dir = protocol::assets_dir(QUORVINTA_INSTALL_PREFIX);
  // Copied out before `options` is moved into the core; `dir` is likewise passed to the core by
  // copy, as the host needs it too.
  std::string assets = options.assets_dir;
  auto core = std::make_shared<Core>(std::move(executor), std::move(options), dir);
  return std::shared_ptr<HelperHost>(new HelperHost(std::move(core), std::move(dir), std::move(assets)));
}

HelperHost::~HelperHost() { stop(); }

// Returns once a helper has said "ready" or the timeout has passed. A helper that dies before that
// is replaced by supervise() within the same timeout; if none gets ready, the host is stopped.
asio::awaitable<Result<void>> HelperHost::start() {
  auto core = core_;
  // Runs on the strand, since it touches strand state. Like the pinger, it takes the core as a
  // parameter so that the pointer lives in the coroutine's frame.
  auto body = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
    c->ready_wait = std::make_shared<asio::steady_timer>(c->strand, c->options.ready_timeout);
    asio::co_spawn(c->strand, c->supervise(), asio::detached);
    auto wait = c->ready_wait;
    boost::system::error_code ec;
    co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    c->ready_wait.reset();
    if (!c->ever_ready) c->stop_now();
    co_return c->ever_ready;
  };
  auto starting = asio::co_spawn(core->strand, body(core), asio::use_awaitable);
  const bool ok = co_await std::move(starting);
  if (!ok) co_return ApplicationError::generic(ErrorCode::Error, "Failed to initialize CEF");
  co_return Result<void>{};
}

// May be called again, as the destructor does after an explicit stop: the pid is 0 by then and the
// directory is gone. It blocks until the helper has been collected. The posted closure holds the
// core, so stop_now() can still run after the host is destroyed.
void HelperHost::stop() {
  auto core = core_;
  // Synchronously marked, so no respawn follows; the rest runs on the strand.
  core->on_strand([](Core& c) { c.stop_now(); });
  core->kill_child();
  // Nothing of the host stays behind: the helper is reaped, and its runtime directory (where it
  // keeps its plugin links and page sockets) goes, even while the host itself is still held.
  core->reap();
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir_, ec);
}

// Reserves the number at once on the caller's thread and leaves the rest to the strand. A returned
// number means that the request was accepted; whether the page opened comes through the listener.
Result<std::uint32_t> HelperHost::open_page(PageSettings page_settings, std::weak_ptr<PageListener> listener) {
  std::uint32_t page = 0;
  {
    std::lock_guard lock(core_->pages_mutex);
    if (core_->numbers.size() >= protocol::kMaxPages) {
      return ApplicationError::generic(ErrorCode::Error, "Too many browser pages");
    }
    // Numbers go upwards and freed ones are not reused at once: after 0, 1 and 2 with 1 closed,
    // the next is 3. The loop skips numbers still in use once the counter has wrapped around.
    page = core_->next_page;
    while (core_->numbers.count(page) != 0) ++page;
    core_->next_page = page + 1;
    core_->numbers.insert(page);
  }
  core_->on_strand([page, page_settings = std::move(page_settings), listener = std::move(listener)](Core& c) mutable {
    c.pages[page] = Core::Entry{page_settings, std::move(listener), false};
    // Without a ready helper, the entry alone is enough: the "ready" branch of on_message() sends
    // it.
    if (c.ready) c.send(c.open_message(page, page_settings));
  });
  return page;
}

void HelperHost::load(std::uint32_t page, std::string url) {
  core_->on_strand([page, url = std::move(url)](Core& c) {
    auto it = c.pages.find(page);
    if (it == c.pages.end()) return;
    // Stored before the readiness check, so a page opened later or in a new helper starts at the
    // latest address. resize() does the same with the size.
    it->second.page_settings.url = url;
    if (!c.ready) return;
    auto m = protocol::message("load");
    m["page"] = page;
    m["url"] = json::Value(url);
    c.send(m);
  });
}

void HelperHost::resize(std::uint32_t page, std::uint32_t width, std::uint32_t height) {
  core_->on_strand([page, width, height](Core& c) {
    auto it = c.pages.find(page);
    if (it == c.pages.end()) return;
    it->second.page_settings.width = width;
    it->second.page_settings.height = height;
    if (!c.ready) return;
    auto m = protocol::message("resize");
    m["page"] = page;
    m["width"] = width;
    m["height"] = height;
    c.send(m);
  });
}

// Scripts are not stored: one sent while no helper is ready is dropped, and a reopened page does
// not run earlier ones again.
void HelperHost::run_js(std::uint32_t page, std::string script) {
  if (script.size() > protocol::kMaxScript) {
    platform::log::limited().log(logger(), spdlog::level::warn, "script over the limit",
                                 "A script of {} bytes for page {} is over the limit", script.size(), page);
    return;
  }
  core_->on_strand([page, script = std::move(script)](Core& c) {
    if (!c.ready || c.pages.count(page) == 0) return;
    auto m = protocol::message("runJs");
    m["page"] = page;
    m["script"] = json::Value(script);
    c.send(m);
  });
}

void HelperHost::close_page(std::uint32_t page) {
  core_->on_strand([page](Core& c) {
    if (c.pages.count(page) == 0) return;
    // Forgotten whether or not a helper is ready, so the page is not opened by the next one. If
    // another thread takes the freed number now, its open is posted behind this task and reaches
    // the helper after the "close".
    c.forget(page);
    if (!c.ready) return;
    auto m = protocol::message("close");
    m["page"] = page;
    c.send(m);
  });
}

bool HelperHost::public_only() const { return core_->options.public_only; }
// Hands out the strand itself, so work run on it does not overlap the listener calls or the host's
// own state changes.
boost::asio::any_io_executor HelperHost::executor() const { return core_->strand; }

// 0 when no helper is running or the last one has been reaped.
pid_t HelperHost::pid() const { return core_->child.load(); }
unsigned HelperHost::launches() const { return core_->launches.load(); }

// Queues the bytes as they are, without encoding and without waiting for "ready"; they are dropped
// when there is no helper.
void HelperHost::send_raw(std::string bytes) {
  core_->on_strand([bytes = std::move(bytes)](Core& c) { c.send_bytes(bytes); });
}

}  // namespace shared_lib::browser
