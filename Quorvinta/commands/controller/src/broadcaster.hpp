// The texts every connected controller receives, and the registry of those connected.
//
// Invariant: a controller receives every text posted after its registration, in the order
// posted. One task (`run`) owns the registry; registrations, removals and texts pass one FIFO,
// so nothing reorders them and no lock is held while texts are queued to the controllers.
//
// Texts come written: each is written once and shared by every controller (see outbound.hpp).
// A text that needs reading first is posted as a writer, run in turn on the broadcaster's task,
// so the emitting thread never reads nor writes JSON; a writer that gives nothing sends nothing.
//
// Waiting texts are bounded per channel: past the bound the oldest waiting text of the channel
// goes (a controller wants the newest state, not every state).
//
// Thread-safe: everything but `run` from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "connection_log.hpp"
#include "outbound.hpp"
#include "platform/runtime/runtime.hpp"

namespace Quorvinta::commands::controller {

class Broadcaster {
 public:
  enum class Channel { Studio, Ui };
  using Writer = std::function<std::optional<Text>()>;

  struct Bounds {
    std::size_t studio;  // waiting studio texts
    std::size_t ui;      // waiting UI state texts
    std::size_t queue_bytes;  // what one controller may leave unread
  };

  Broadcaster(platform::runtime::Executor executor, Bounds bounds, std::shared_ptr<LimitedLog> log);

  // True from a registration until its removal: while false, nobody needs a text.
  bool listening() const { return listening_.load() > 0; }
  // The controllers the broadcaster's task has registered.
  std::size_t registered() const { return registered_.load(); }

  void post(Channel channel, Text text);
  void post(Channel channel, Writer write);

  void add(std::string id, std::shared_ptr<Outbound> outbound);
  void remove(std::string id);

  // The broadcaster's task; runs for the life of the server.
  static boost::asio::awaitable<void> run(std::shared_ptr<Broadcaster> self);

 private:
  struct Registration {
    std::string id;
    std::shared_ptr<Outbound> outbound;  // none: the removal
  };
  struct Update {
    Channel channel;
    std::variant<Text, Writer> text;
  };
  using Op = std::variant<Registration, Update>;

  void post_update(Update update);
  void post_op(Op op);
  void send(const std::string& id, Outbound& outbound, const Text& text);

  const Bounds bounds_;
  const std::shared_ptr<LimitedLog> log_;
  Doorbell bell_;
  std::mutex mutex_;
  std::deque<Op> ops_;
  std::size_t waiting_[2] = {0, 0};  // per channel
  std::size_t dropped_[2] = {0, 0};
  std::atomic<std::size_t> listening_{0};
  std::atomic<std::size_t> registered_{0};
};

}  // namespace Quorvinta::commands::controller
