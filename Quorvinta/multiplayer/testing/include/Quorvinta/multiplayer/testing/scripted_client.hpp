// A scripted websocket client for tests of the link and of the commands that send through it:
// it records every message the link queues (and can report each one as it is queued), lets the
// test set its status, and hands the test the link's handler to call as the service would.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Quorvinta/multiplayer/state.hpp"

namespace Quorvinta::multiplayer::testing {

using SentMessage = shared_lib::ws::Message<OutgoingMessage>;

class ScriptedClient final : public SocketClient {
 public:
  ScriptedClient(shared_lib::ws::WsConfig config, std::unique_ptr<SocketHandler> handler,
                 shared_lib::ws::WsClientOptions options, std::function<void(const SentMessage&)> observer);

  void send(SentMessage message) override;
  // Like the real client, a cancelled client lets its handler go.
  void cancel() override;
  shared_lib::ws::WsStatus status() const override;

  void set_status(shared_lib::ws::WsStatus status);
  std::vector<SentMessage> sent() const;
  bool cancelled() const;
  // The link's handler; none after cancel().
  SocketHandler* handler();
  const shared_lib::ws::WsConfig& config() const { return config_; }
  const shared_lib::ws::WsClientOptions& options() const { return options_; }

 private:
  shared_lib::ws::WsConfig config_;
  shared_lib::ws::WsClientOptions options_;
  std::function<void(const SentMessage&)> observer_;
  mutable std::mutex mu_;
  std::unique_ptr<SocketHandler> handler_;
  std::vector<SentMessage> sent_;
  shared_lib::ws::WsStatus status_ = shared_lib::ws::WsStatus::Connecting;
  bool cancelled_ = false;
};

// The factory for `LinkContext::make_client`; keeps every client it made.
class ScriptedClients {
 public:
  // Called with each message as the link queues it, on the queueing thread.
  void observe(std::function<void(const SentMessage&)> observer);
  ClientFactory factory();
  std::vector<std::shared_ptr<ScriptedClient>> made() const;
  std::shared_ptr<ScriptedClient> last() const;

 private:
  struct Core {
    std::mutex mu;
    std::vector<std::shared_ptr<ScriptedClient>> made;
    std::function<void(const SentMessage&)> observer;
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace Quorvinta::multiplayer::testing
