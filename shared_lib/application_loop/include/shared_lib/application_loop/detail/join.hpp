// Runs hooks of several tickables concurrently (interleaved on the calling task's strand, not in parallel threads) and collects their results.
// Thread-safety: called from a task on the loop's strand; the hooks run on that strand too.
#pragma once

#include "platform/runtime/cancellation.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shared_lib::application_loop::detail {

using HookCall = std::function<boost::asio::awaitable<Result<void>>()>;

// A hook that throws instead of returning its error is reported as a generic error.
errors::ApplicationError hook_exception(const std::string& what);

struct Joint {
  std::vector<Result<void>> results;
  std::size_t left = 0;
  platform::runtime::CancellationToken done;
};

// One hook of a join; a plain function so that everything it uses lives in its own frame.
inline boost::asio::awaitable<void> join_one(std::shared_ptr<Joint> joint, std::size_t i, HookCall call) {
  Result<void> r;
  try {
    r = co_await call();
  } catch (const std::exception& e) {
    r = hook_exception(e.what());
  } catch (...) {
    r = hook_exception("unknown exception");
  }
  joint->results[i] = std::move(r);
  if (--joint->left == 0) joint->done.cancel();
}

inline boost::asio::awaitable<std::vector<Result<void>>> join_all(std::vector<HookCall> calls) {
  if (calls.empty()) co_return std::vector<Result<void>>{};
  auto joint = std::make_shared<Joint>();
  joint->results.resize(calls.size());
  joint->left = calls.size();
  // The caller's executor is the loop's strand: the hooks interleave there.
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    boost::asio::co_spawn(ex, join_one(joint, i, std::move(calls[i])), boost::asio::detached);
  }
  co_await joint->done.cancelled();
  co_return std::move(joint->results);
}

}  // namespace shared_lib::application_loop::detail
