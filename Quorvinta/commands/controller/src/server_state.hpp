// What the server's parts share: the settings, the handler and the gate before it, the
// broadcaster, the listening socket and the limited log.
// It lives as long as the process (the shell manages it); the accept loop, the sessions and the
// shell's listeners hold it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quorvinta/commands/controller/server.hpp"
#include "broadcaster.hpp"
#include "connection_log.hpp"
#include "outbound.hpp"
#include "platform/runtime/runtime.hpp"

namespace Quorvinta::commands::controller {

class Session;

// The door between the connections and the handler. Once shut, no request reaches the handler
// any more, and the connections (open now or accepted later) are cut off; the requests already
// inside are counted until they end.
class RequestGate {
 public:
  // Held for the time of one request's handling.
  class Pass {
   public:
    explicit Pass(RequestGate* gate = nullptr) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    RequestGate* gate_;
  };

  // A pass, or none once the gate is shut or `closing` says it shuts.
  template <class Closing>
  Pass enter(const Closing& closing) {
    std::lock_guard lock(mutex_);
    if (shut_ || closing()) return Pass();
    ++inside_;
    return Pass(this);
  }
  // Shuts the gate; the connections registered are returned to be cut off.
  std::vector<std::pair<std::weak_ptr<Session>, Strand>> shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
    std::vector<std::pair<std::weak_ptr<Session>, Strand>> open;
    for (auto& [id, entry] : connections_) open.push_back(entry);
    return open;
  }
  bool is_shut() const {
    std::lock_guard lock(mutex_);
    return shut_;
  }
  // Registers a connection to be cut off at the shut; false (nothing registered) once shut.
  bool add(const std::string& id, std::weak_ptr<Session> session, Strand strand) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    connections_.insert_or_assign(id, std::make_pair(std::move(session), strand));
    return true;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
  }
  // True once no request is inside, within `timeout`.
  bool wait_empty_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return inside_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) emptied_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  bool shut_ = false;
  std::size_t inside_ = 0;
  std::map<std::string, std::pair<std::weak_ptr<Session>, Strand>> connections_;
};

class ControllerServerState {
 public:
  // `handler` passes `gate` before it answers (start_server wraps it so).
  ControllerServerState(platform::runtime::Executor executor, ControllerAccess access, ActionHandler handler,
                        ControllerLimits limits, std::shared_ptr<RequestGate> gate)
      : executor(executor),
        access(std::move(access)),
        handler(std::move(handler)),
        limits(limits),
        log(std::make_shared<LimitedLog>(std::chrono::seconds(1))),
        broadcaster(std::make_shared<Broadcaster>(
            executor,
            Broadcaster::Bounds{limits.max_waiting_studio_events, limits.max_waiting_ui_updates,
                                limits.queue_max_bytes},
            log)),
        gate(std::move(gate)) {}

  const platform::runtime::Executor executor;
  const ControllerAccess access;
  const ActionHandler handler;
  const ControllerLimits limits;
  const std::shared_ptr<LimitedLog> log;  // every per-connection line
  const std::shared_ptr<Broadcaster> broadcaster;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};  // open or handshaking
  const std::shared_ptr<RequestGate> gate;
  // The listening socket and the strand it is used on (set by start_server).
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<Strand> acceptor_strand;
};

}  // namespace Quorvinta::commands::controller
