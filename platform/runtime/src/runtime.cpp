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
  blocking_.join();
}

void Runtime::start() {
  if (running_) return;
  running_ = true;
  io_.restart();
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < options_.workers; ++i) {
    workers_.emplace_back([this, i] {
      name_thread(options_.name + "-w" + std::to_string(i));
      t_worker = true;
      io_.run();
    });
  }
}

void Runtime::stop() {
  if (!running_) return;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  running_ = false;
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
