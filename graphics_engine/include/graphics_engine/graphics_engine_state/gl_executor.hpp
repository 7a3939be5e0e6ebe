// The compositor's GL thread as an Asio executor: work given to it runs on the device's render
// thread, queued behind the GPU calls posted before it, so the compositor loop's own GPU calls
// run inline there. Timers and other services come from `services`, a context that outlives
// the executor (the shared runtime's), whose threads only hand completions back here.
// Thread-safety: copies may be used from any thread.
#pragma once

#include "platform/gpu/gpu.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace graphics_engine {

class GlExecutor {
 public:
  GlExecutor(platform::gpu::Device device, boost::asio::execution_context& services)
      : device_(std::move(device)), services_(&services) {}

  template <typename F>
  void execute(F&& f) const {
    // Asio's handlers are move-only; the device's queue takes copyable functions.
    auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    device_.defer([task] { (*task)(); });
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *services_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  GlExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

  bool running_in_this_thread() const noexcept { return device_.is_render_thread(); }
  const platform::gpu::Device& device() const { return device_; }

  friend bool operator==(const GlExecutor& a, const GlExecutor& b) noexcept {
    return a.device_.core() == b.device_.core() && a.services_ == b.services_;
  }
  friend bool operator!=(const GlExecutor& a, const GlExecutor& b) noexcept { return !(a == b); }

 private:
  platform::gpu::Device device_;
  boost::asio::execution_context* services_;
};

}  // namespace graphics_engine
