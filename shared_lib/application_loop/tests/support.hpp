// Test helpers: a recording tickable and a driver that runs a loop on one io_context against a manual clock.
#pragma once

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "shared_lib/application_loop/tickable.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loop_test {

using namespace shared_lib::application_loop;
using shared_lib::Result;

struct Counter {
  int steps = 0;
};

// Records every hook call as "<id>:<hook>" in a shared journal.
class Recorder : public Tickable<Counter> {
 public:
  Recorder(std::string id, std::shared_ptr<std::vector<std::string>> journal) : id_(std::move(id)), journal_(std::move(journal)) {}

  Hook pre_tick(Duration dt, StateHandle<Counter>) override { return note("pre_tick", dt); }
  Hook tick(Duration dt, StateHandle<Counter>) override {
    if (on_tick) co_await on_tick();
    co_return co_await note("tick", dt);
  }
  Hook post_tick(Duration dt, StateHandle<Counter>) override { return note("post_tick", dt); }
  Hook on_tick_start(StateHandle<Counter>) override { return note("on_tick_start", {}); }
  Hook on_tick_stop(StateHandle<Counter>) override { return note("on_tick_stop", {}); }
  Hook on_register(StateHandle<Counter>, RuntimeHandle) override {
    co_await note("on_register", {});
    if (fail_register) co_return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error, "no");
    co_return Result<void>{};
  }
  std::string id() const override { return id_; }

  std::function<boost::asio::awaitable<void>()> on_tick;
  bool fail_tick = false;
  bool fail_register = false;
  std::vector<Duration> dts;

 private:
  Hook note(const char* hook, Duration dt) {
    journal_->push_back(id_ + ":" + hook);
    if (std::string(hook) == "tick") dts.push_back(dt);
    if (fail_tick && std::string(hook) == "tick")
      co_return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error, "tick failed", id_);
    co_return Result<void>{};
  }
  std::string id_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

// Runs ready work; when everything sleeps, moves the manual clock to the earliest deadline.
// Stops when `done()` holds or after `max_wakeups` clock moves.
inline bool drive(boost::asio::io_context& io, platform::runtime::ManualClock& clock, const std::function<bool()>& done,
                  int max_wakeups = 1000) {
  for (int i = 0; i <= max_wakeups; ++i) {
    io.restart();
    io.poll();
    if (done()) return true;
    auto next = clock.next_deadline();
    if (!next) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));  // work arriving from another thread
      continue;
    }
    clock.set(*next);
  }
  return done();
}

}  // namespace loop_test
