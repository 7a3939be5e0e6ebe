#include "shared_lib/browser/engine.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <vector>

#include "platform/log/log.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/browser/protocol.hpp"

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
  // The page hosts of other clients' pages, one per page, made from what the start kept; each
  // lives as long as its page's controller holds it.
  std::vector<std::weak_ptr<HelperHost>> public_hosts;
  std::optional<boost::asio::any_io_executor> executor;
  HelperHost::Options public_options;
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

Result<std::shared_ptr<HelperHost>> public_page_host() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.started || !s.executor) return ApplicationError::generic(ErrorCode::Error, "CEF is not initialized");
  std::erase_if(s.public_hosts, [](const std::weak_ptr<HelperHost>& host) { return host.expired(); });
  if (s.public_hosts.size() >= protocol::kMaxPages) {
    return ApplicationError::generic(ErrorCode::Error, "Too many browser pages");
  }
  auto made = HelperHost::create(*s.executor, s.public_options);
  if (!made) {
    logger().error("Could not make the page host of another client's page: {}", made.error().to_string());
    return ApplicationError::generic(ErrorCode::Error, "Failed to initialize CEF");
  }
  auto host = std::move(*made);
  s.public_hosts.push_back(host);
  // The page opened meanwhile waits for the greeting. A host that never greets has stopped: its
  // page is not answered.
  boost::asio::co_spawn(*s.executor, start_host(host), [](std::exception_ptr, Result<void> started) {
    if (started) return;
    logger().error("The page host of another client's page did not start: {}", started.error().to_string());
  });
  return host;
}

std::vector<std::shared_ptr<HelperHost>> public_page_hosts() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::shared_ptr<HelperHost>> out;
  for (const auto& weak : s.public_hosts) {
    if (auto host = weak.lock()) out.push_back(std::move(host));
  }
  return out;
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
