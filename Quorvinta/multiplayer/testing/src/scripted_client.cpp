/*
 * Replaces the network with a record: what the link sends is stored for the test, and status
 * changes only through set_status() and cancel(). ScriptedClients hands out a factory that builds
 * such clients and keeps them in a shared Core, where the test finds them again.
 */
#include "Quorvinta/multiplayer/testing/scripted_client.hpp"

namespace Quorvinta::multiplayer::testing {

ScriptedClient::ScriptedClient(shared_lib::ws::WsConfig config, std::unique_ptr<SocketHandler> handler,
                               shared_lib::ws::WsClientOptions options,
                               std::function<void(const SentMessage&)> observer)
    : config_(std::move(config)),
      options_(std::move(options)),
      observer_(std::move(observer)),
      handler_(std::move(handler)) {}

void ScriptedClient::send(SentMessage message) {
  // Called before the message is stored and without mu_, so an observer may call sent() or
  // set_status(), but won't find this message in sent() yet.
  if (observer_) observer_(message);
  std::lock_guard lk(mu_);
  sent_.push_back(std::move(message));
}

void ScriptedClient::cancel() {
  // Declared outside the locked block so that the handler is destroyed after mu_ is released; its
  // destructor may then call back into this client. A second cancel() moves an empty pointer.
  std::unique_ptr<SocketHandler> released;
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    status_ = shared_lib::ws::WsStatus::Disconnected;
    released = std::move(handler_);
  }
}

shared_lib::ws::WsStatus ScriptedClient::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void ScriptedClient::set_status(shared_lib::ws::WsStatus status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

std::vector<SentMessage> ScriptedClient::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

bool ScriptedClient::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

SocketHandler* ScriptedClient::handler() {
  std::lock_guard lk(mu_);
  // The client keeps ownership: the pointer dangles once cancel() has run.
  return handler_.get();
}

void ScriptedClients::observe(std::function<void(const SentMessage&)> observer) {
  std::lock_guard lk(core_->mu);
  core_->observer = std::move(observer);
}

ClientFactory ScriptedClients::factory() {
  // Holds the core, not `this`, so the factory may outlive the ScriptedClients object. Each client
  // copies the observer set at that moment; a later observe() reaches only clients made
  // afterwards.
  return [core = core_](shared_lib::ws::WsConfig config, std::unique_ptr<SocketHandler> handler,
                        shared_lib::ws::WsClientOptions options) -> std::shared_ptr<SocketClient> {
    std::lock_guard lk(core->mu);
    auto client = std::make_shared<ScriptedClient>(std::move(config), std::move(handler), std::move(options),
                                                   core->observer);
    core->made.push_back(client);
    return client;
  };
}

std::vector<std::shared_ptr<ScriptedClient>> ScriptedClients::made() const {
  std::lock_guard lk(core_->mu);
  return core_->made;
}

std::shared_ptr<ScriptedClient> ScriptedClients::last() const {
  std::lock_guard lk(core_->mu);
  return core_->made.empty() ? nullptr : core_->made.back();
}

}  // namespace Quorvinta::multiplayer::testing
