#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

namespace platform::runtime {

namespace {
std::size_t or_default(std::size_t n, std::size_t fallback) { return n != 0 ? n : fallback; }

thread_local bool t_worker = false;

void name_thread(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

bool on_worker_thread() { return t_worker; }

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : options_(std::move(options)),
      io_(static_cast<int>(or_default(options_.workers, std::max(1u, std::thread::hardware_concurrency())))),
      blocking_(or_default(options_.blocking_threads, 4)) {
  options_.workers = or_default(options_.workers, std::max(1u, std::thread::hardware_concurrency()));
}

Runtime::~Runtime() {
  stop();
  if (blocking_joiner_.joinable()) {
    blocking_joiner_.join();
  } else {
    blocking_.join();
  }
}

void Runtime::start() {
  if (running_ || blocking_joiner_.joinable() || blocking_joined_) return;
  running_ = true;
  io_.restart();
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < options_.workers; ++i) {
    auto name = options_.name + "-w" + std::to_string(i);
    std::thread thread([this, name] {
      name_thread(name);
      t_worker = true;
      io_.run();
      {
        std::lock_guard lk(ended_mu_);
        ended_workers_.push_back(name);
      }
      ended_cv_.notify_all();
    });
    workers_.push_back(Worker{std::move(name), std::move(thread)});
  }
}

void Runtime::stop() { (void)stop_workers(std::nullopt); }

Runtime::StopOutcome Runtime::stop_until(std::chrono::steady_clock::time_point deadline) {
  return stop_workers(deadline);
}

Runtime::StopOutcome Runtime::stop_workers(std::optional<std::chrono::steady_clock::time_point> deadline) {
  StopOutcome outcome;
  if (!running_) return outcome;
  work_.reset();
  io_.stop();
  std::vector<std::string> ended;
  {
    std::unique_lock lk(ended_mu_);
    auto all_ended = [this] { return ended_workers_.size() == workers_.size(); };
    if (deadline) {
      ended_cv_.wait_until(lk, *deadline, all_ended);
    } else {
      ended_cv_.wait(lk, all_ended);
    }
    ended.swap(ended_workers_);
  }
  // A worker that has named itself ended has left the io_context and returns at once: joining it
  // cannot wait. The others keep their threads, and what they use, in the runtime.
  std::vector<Worker> left;
  for (auto& worker : workers_) {
    if (std::find(ended.begin(), ended.end(), worker.name) != ended.end()) {
      worker.thread.join();
    } else {
      outcome.still_running.push_back(worker.name);
      left.push_back(std::move(worker));
    }
  }
  workers_ = std::move(left);
  running_ = !workers_.empty();
  return outcome;
}

Runtime::StopOutcome Runtime::shut_down_until(std::chrono::steady_clock::time_point deadline) {
  auto outcome = stop_workers(deadline);
  // A worker still running may still hand the pool work: the caller ends the process instead, and
  // no thread of the pool's is started to outlive it.
  if (!outcome.all_ended()) return outcome;
  if (!blocking_joiner_.joinable() && !blocking_joined_) {
    // The pool has no join with a limit: a thread of its own waits for it, and this one waits
    // for that thread's word until the deadline.
    blocking_joiner_ = std::thread([this] {
      name_thread(options_.name + "-bj");
      blocking_.join();
      {
        std::lock_guard lk(ended_mu_);
        blocking_joined_ = true;
      }
      ended_cv_.notify_all();
    });
  }
  bool joined = false;
  {
    std::unique_lock lk(ended_mu_);
    joined = ended_cv_.wait_until(lk, deadline, [this] { return blocking_joined_; });
  }
  if (joined) {
    if (blocking_joiner_.joinable()) blocking_joiner_.join();
  } else {
    outcome.still_running.push_back(options_.name + "-b");
  }
  return outcome;
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "platform::runtime: task ended with an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "platform::runtime: task ended with an unknown exception\n");
    }
  });
}

}  // namespace platform::runtime
