#include "shared_lib/browser/engine.hpp"

#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/browser/protocol.hpp"
#include "shared_lib/errors/report.hpp"

namespace shared_lib::browser::engine {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

struct EngineState {
  std::mutex mutex;
  bool started = false;
  std::deque<std::shared_ptr<ClosureTask>> tasks;
  // Told when a task is queued or the engine is reset: a tick waiting for work pumps at once.
  std::condition_variable work_queued;
  MainThreadRunner runner;
  std::shared_ptr<HelperHost> host;
  // The page hosts of public-only pages, one per page, made from what the start kept, in the
  // order they were asked for; each lives as long as its page's controller holds it.
  struct PublicHost {
    std::uint64_t number;
    std::string client;
    const HelperHost* address;
    std::weak_ptr<HelperHost> host;
    bool granted;
  };
  std::vector<PublicHost> public_hosts;
  std::optional<boost::asio::any_io_executor> executor;
  HelperHost::Options public_options;
  std::optional<PageRoom> room;
  // The largest resident memory measured on a running public host.
  std::uint64_t measured = 0;
};

EngineState& state() {
  static EngineState* s = new EngineState;  // lives as long as the process
  return *s;
}

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// Holds the host for the start's whole run.
boost::asio::awaitable<Result<void>> start_host(std::shared_ptr<HelperHost> host) {
  auto starting = host->start();
  co_return co_await std::move(starting);
}

// The public host's start: the page opened meanwhile waits for the greeting. A host that never
// greets has stopped: its page is not answered.
void spawn_start(const boost::asio::any_io_executor& executor, std::shared_ptr<HelperHost> host) {
  boost::asio::co_spawn(executor, start_host(std::move(host)), [](std::exception_ptr, Result<void> started) {
    if (started) return;
    errors::log_error(logger(), spdlog::level::err, "failed page host",
                      "The page host of another client's page did not start", started.error());
  });
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

PageRoom room_of(const EngineState& s) {
  if (s.room) return *s.room;
  return PageRoom{protocol::kMaxPages, physical_memory() / 4};
}

// The text of a file of /proc, read whole; empty when it cannot be read. A process may end while
// its files are read (the read then fails with ESRCH), so no stream reads them: a stream's buffer
// throws on a failed read.
std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

// The parent of a process, from /proc/<pid>/stat (the field after the command's closing bracket
// and the state); 0 when it cannot be read.
pid_t parent_of(const std::string& pid) {
  const std::string text = proc_text("/proc/" + pid + "/stat");
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 1));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

std::uint64_t resident_bytes_of(pid_t pid) {
  std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/statm"));
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The resident memory of `root` and of every process below it.
std::uint64_t tree_resident_bytes(pid_t root) {
  if (root <= 0) return 0;
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const pid_t parent = parent_of(name); parent > 0) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::uint64_t total = 0;
  std::vector<pid_t> walk{root};
  std::set<pid_t> seen;
  while (!walk.empty()) {
    const pid_t pid = walk.back();
    walk.pop_back();
    if (!seen.insert(pid).second) continue;
    total += resident_bytes_of(pid);
    auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) walk.push_back(it->second);
  }
  return total;
}

// Measures the running public hosts, keeping the largest. Not under the state's lock: the last
// hold of a host may go here, and its going takes the lock.
void measure_running() {
  auto& s = state();
  std::vector<std::shared_ptr<HelperHost>> running;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& held : s.public_hosts) {
      if (!held.granted) continue;
      if (auto host = held.host.lock()) running.push_back(std::move(host));
    }
  }
  std::uint64_t most = 0;
  for (const auto& host : running) most = std::max(most, tree_resident_bytes(host->pid()));
  std::lock_guard lock(s.mutex);
  s.measured = std::max(s.measured, most);
}

// How many public hosts may run: the room's count, and no more than its memory holds at the
// estimate of one.
std::size_t hosts_in_room(const EngineState& s) {
  const PageRoom room = room_of(s);
  const std::uint64_t one = s.measured > 0 ? s.measured : kPageHostMemoryGuess;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room.max_hosts, room.memory_bytes / one));
}

// Grants room to waiting hosts while some client has room, the waiting client holding the
// fewest hosts first, then in the order they were asked for. Returns the hosts to start, to be
// started (and released) without the lock. Called under the lock, after measure_running.
std::vector<std::shared_ptr<HelperHost>> grant_room(EngineState& s) {
  std::vector<std::shared_ptr<HelperHost>> out;
  const std::size_t room = hosts_in_room(s);
  for (;;) {
    std::map<std::string_view, std::size_t> held;
    std::size_t running = 0;
    for (const auto& h : s.public_hosts) {
      auto& count = held[h.client];
      if (h.granted) {
        ++count;
        ++running;
      }
    }
    if (running >= room) break;
    // Each client's share: the room among the clients holding or waiting, at most half of it.
    const std::size_t share = std::max<std::size_t>(1, room / std::max<std::size_t>(2, held.size()));
    EngineState::PublicHost* next = nullptr;
    for (auto& h : s.public_hosts) {
      if (h.granted || held[h.client] >= share) continue;
      if (next == nullptr || held[h.client] < held[next->client]) next = &h;
    }
    if (next == nullptr) break;
    next->granted = true;
    if (auto host = next->host.lock()) out.push_back(std::move(host));
  }
  return out;
}

void start_granted(std::vector<std::shared_ptr<HelperHost>> granted) {
  std::optional<boost::asio::any_io_executor> executor;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    executor = s.executor;
  }
  for (auto& host : granted) {
    if (executor) spawn_start(*executor, std::move(host));
  }
}

// A public host as its page's controller holds it: its going gives its room to the next.
struct HeldHost {
  HeldHost(std::uint64_t n, std::shared_ptr<HelperHost> h) : number(n), host(std::move(h)) {}
  HeldHost(const HeldHost&) = delete;
  HeldHost& operator=(const HeldHost&) = delete;
  std::uint64_t number;
  std::shared_ptr<HelperHost> host;
  ~HeldHost() {
    host.reset();
    measure_running();
    std::vector<std::shared_ptr<HelperHost>> granted;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      std::erase_if(s.public_hosts, [this](const EngineState::PublicHost& h) { return h.number == number; });
      if (s.started) granted = grant_room(s);
    }
    start_granted(std::move(granted));
  }
};

}  // namespace

void ClosureTask::execute() {
  std::lock_guard lock(mutex_);
  std::optional<Closure> closure;
  closure.swap(closure_);
  if (closure && *closure) (*closure)();
}

platform::runtime::Mutex<bool>& ENGINE_INITIALIZED() {
  static auto* flag = new platform::runtime::Mutex<bool>(false);
  return *flag;
}

std::shared_ptr<ClosureTask> new_task(Closure closure) { return std::make_shared<ClosureTask>(std::move(closure)); }

bool post_task(std::shared_ptr<ClosureTask> task) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.started || !task) return false;
  s.tasks.push_back(std::move(task));
  s.work_queued.notify_all();
  return true;
}

bool post(Closure closure) { return post_task(new_task(std::move(closure))); }

void do_message_loop_work() {
  std::deque<std::shared_ptr<ClosureTask>> batch;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    batch.swap(s.tasks);
  }
  for (auto& task : batch) task->execute();
}

void wait_for_tasks(std::chrono::steady_clock::duration bound) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.work_queued.wait_for(lock, bound, [&] { return !s.started || !s.tasks.empty(); });
}

std::size_t engine_tasks() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.tasks.size();
}

MainThreadRunner main_thread_runner() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.runner;
}

std::shared_ptr<HelperHost> helper_host() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.host;
}

Result<std::shared_ptr<HelperHost>> public_page_host(std::string_view client) {
  static std::atomic<std::uint64_t> numbers{0};
  std::shared_ptr<HelperHost> host;
  std::vector<std::shared_ptr<HelperHost>> granted;
  measure_running();
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.started || !s.executor) return ApplicationError::generic(ErrorCode::Error, "CEF is not initialized");
    std::size_t waiting = 0;
    for (const auto& h : s.public_hosts) waiting += !h.granted && h.client == client;
    if (waiting >= protocol::kMaxPages) {
      return ApplicationError::generic(ErrorCode::Error, "Too many browser pages");
    }
    auto made = HelperHost::create(*s.executor, s.public_options);
    if (!made) {
      errors::log_error(logger(), spdlog::level::err, "failed page host",
                        "Could not make the page host of another client's page", made.error());
      return ApplicationError::generic(ErrorCode::Error, "Failed to initialize CEF");
    }
    auto held = std::make_shared<HeldHost>(++numbers, std::move(*made));
    host = std::shared_ptr<HelperHost>(held, held->host.get());
    s.public_hosts.push_back({held->number, std::string(client), host.get(), host, false});
    granted = grant_room(s);
  }
  start_granted(std::move(granted));
  return host;
}

bool waits_for_room(const HelperHost& host) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& h : s.public_hosts) {
    if (h.address == &host) return !h.granted;
  }
  return false;
}

std::vector<std::shared_ptr<HelperHost>> public_page_hosts() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::shared_ptr<HelperHost>> out;
  for (const auto& held : s.public_hosts) {
    if (auto host = held.host.lock()) out.push_back(std::move(host));
  }
  return out;
}

PageRoom page_room() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return room_of(s);
}

void set_page_room(PageRoom room) {
  std::vector<std::shared_ptr<HelperHost>> granted;
  measure_running();
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.room = room;
    if (s.started) granted = grant_room(s);
  }
  start_granted(std::move(granted));
}

std::uint64_t resident_memory(const HelperHost& host) { return tree_resident_bytes(host.pid()); }

std::uint64_t page_host_memory_estimate() {
  measure_running();
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.measured > 0 ? s.measured : kPageHostMemoryGuess;
}

void stop_hosts() {
  std::shared_ptr<HelperHost> host = helper_host();
  const auto public_hosts = public_page_hosts();
  if (host) host->stop();
  for (const auto& public_host : public_hosts) public_host->stop();
}

std::string default_cache_dir() {
  return (std::filesystem::path(g_get_user_cache_dir()) / "quorvinta" / "Browser").string();
}

std::string default_helper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "quorvinta-helper";
  return (self.parent_path() / "quorvinta-helper").string();
}

boost::asio::awaitable<Result<void>> initialize_engine(boost::asio::any_io_executor executor, StartOptions options) {
  auto locking = ENGINE_INITIALIZED().lock();
  auto guard = co_await std::move(locking);
  if (*guard) co_return ApplicationError::generic(ErrorCode::Error, "CEF is already initialized");
  if (options.helper_path.empty()) options.helper_path = default_helper_path();
  if (options.cache_dir.empty()) options.cache_dir = default_cache_dir();
  struct stat st {};
  if (stat(options.helper_path.c_str(), &st) != 0) {
    logger().error("Subprocess binary not found at path: {}", options.helper_path);
    co_return ApplicationError::generic(ErrorCode::Error, "Subprocess binary not found at path: " + options.helper_path);
  }
  HelperHost::Options host_options;
  host_options.helper_path = options.helper_path;
  host_options.cache_dir = options.cache_dir;
  host_options.assets_dir = options.assets_dir;
  HelperHost::Options public_options = host_options;
  public_options.public_only = true;
  auto made = HelperHost::create(executor, std::move(host_options));
  if (!made) co_return ApplicationError::generic(ErrorCode::Error, "Failed to initialize CEF");
  auto host = std::move(*made);
  auto starting = host->start();
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.runner = std::move(options.main_thread);
    s.host = std::move(host);
    s.executor = executor;
    s.public_options = std::move(public_options);
    s.started = true;
  }
  *guard = true;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> pump_message_loop() {
  auto locking = ENGINE_INITIALIZED().lock();
  auto guard = co_await std::move(locking);
  const bool initialized = *guard;
  guard.unlock();
  // Nothing queued: the main thread has nothing to run, and is not woken for it.
  if (!initialized || engine_tasks() == 0) co_return Result<void>{};
  auto runner = main_thread_runner();
  if (!runner || !runner(&do_message_loop_work)) {
    logger().error("Failed to run CEF message loop work on main thread: {}", "event loop has ended");
  }
  co_return Result<void>{};
}

namespace testing {
void reset_engine() {
  std::shared_ptr<HelperHost> host;
  const auto public_hosts = public_page_hosts();
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.started = false;
    s.tasks.clear();
    s.work_queued.notify_all();
    s.runner = nullptr;
    host = std::move(s.host);
    s.public_hosts.clear();
    s.executor.reset();
    s.room.reset();
    s.measured = 0;
  }
  if (auto guard = ENGINE_INITIALIZED().try_lock()) **guard = false;
  if (host) host->stop();
  for (const auto& public_host : public_hosts) public_host->stop();
}

void start_without_host(MainThreadRunner runner) {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.started = true;
    s.runner = std::move(runner);
  }
  if (auto guard = ENGINE_INITIALIZED().try_lock()) **guard = true;
}
}  // namespace testing

}  // namespace shared_lib::browser::engine
