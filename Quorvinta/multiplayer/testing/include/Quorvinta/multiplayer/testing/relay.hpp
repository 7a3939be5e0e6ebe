// A collaboration service for tests, on the websocket test service (TLS on 127.0.0.1): it hands
// each new connection the studio document, applies every edit to its own document in arrival
// order with `apply_state_change` and sends it to every connection (the sender's included) as
// "stateChanged", acknowledges a refused edit with failure, acknowledges a repeated envelope id
// without applying it again, and relays chat messages and remote commands. Client ids derive
// from the token request's private key, as ClientKeys derives them.
// The document and the applied ids live in the relay and outlive kills and restarts of its
// server. Thread-safety: every member may be called from the test thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace Quorvinta::multiplayer::testing {

class Relay {
 public:
  explicit Relay(shared_lib::studio::StudioState document);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  shared_lib::ws::testing::TestService& service() { return *service_; }
  shared_lib::ws::ServiceEndpoint endpoint() const { return service_->endpoint(); }

  // Edits for which this returns true are acknowledged with failure and not applied.
  void refuse_when(std::function<bool(const std::string& envelope_id, const shared_lib::studio::StateChange&)> refuse);
  // Sends a "msg" envelope with this body text to every connection; returns its id.
  std::string inject(const std::string& body_text);
  // Sends one envelope per body, in order, in one hand-over to the service: a burst as fast as
  // the service writes, not paced by a round trip per envelope.
  void inject_all(const std::vector<std::string>& body_texts);

  shared_lib::studio::StudioState document() const;
  std::size_t edits_applied() const;
  std::size_t edits_refused() const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  std::unique_ptr<shared_lib::ws::testing::TestService> service_;
};

}  // namespace Quorvinta::multiplayer::testing
