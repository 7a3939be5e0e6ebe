// One participant of a collaboration studio, for tests: its own runtime, keys, link and an
// in-process listener whose document stands for the application's (each sync overwrites the
// document's static parts with the collaboration copy), and the chat and remote-command events
// the link tells the pages.
// Thread-safety: every member may be called from the test thread while the link runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Quorvinta/multiplayer/manager.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace Quorvinta::multiplayer::testing {

// The sanitizer build runs the clients several times slower than the plain one: tests stretch
// their time-outs and waits by this factor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kCadence = 5;
#else
inline constexpr int kCadence = 1;
#endif

// A listener's wait: true for the next sync, false once the channel is closed or `stop` is
// cancelled.
boost::asio::awaitable<bool> next_sync_or_stop(SyncReceiver& sync, const platform::runtime::CancellationToken& stop);

class Peer {
 public:
  // Joins the service at `endpoint`; with its client's back-off shortened and its ack time-out
  // at kCadence seconds.
  explicit Peer(shared_lib::ws::ServiceEndpoint endpoint);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Changes the client's settings of the next join, after the peer's own (shorter heartbeats,
  // say).
  void tune(std::function<void(shared_lib::ws::WsConfig&)> adjust) { tune_ = std::move(adjust); }
  // The local record the next join's link keeps (none by default).
  void keep_local_record(LocalRecordEdit record) { local_record_ = std::move(record); }
  shared_lib::Result<void> join(const std::string& studio_id);
  // A local edit: applied to the local document, then sent.
  void edit(shared_lib::studio::StateChange change);

  MultiplayerManager& manager() { return *manager_; }
  const records::ClientKeys& keys() const { return keys_; }
  shared_lib::studio::StudioState document();
  // "<event name> <payload>" of each chat message and remote command heard, in order.
  std::vector<std::string> events();

 private:
  boost::asio::awaitable<void> listen(SyncReceiver sync, MultiplayerManager manager,
                                      platform::runtime::CancellationToken stop);

  shared_lib::ws::ServiceEndpoint endpoint_;
  std::function<void(shared_lib::ws::WsConfig&)> tune_;
  LocalRecordEdit local_record_;
  records::ClientKeys keys_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "peer"}};
  std::shared_ptr<shared_lib::studio::InProcessEventSink> sink_ =
      std::make_shared<shared_lib::studio::InProcessEventSink>();
  std::shared_ptr<ListenerSlot> slot_ = std::make_shared<ListenerSlot>();
  std::optional<MultiplayerManager> manager_{std::in_place};
  std::mutex mu_;
  shared_lib::studio::StudioState doc_ = shared_lib::studio::StudioState::new_default();
  std::vector<std::string> events_;
};

}  // namespace Quorvinta::multiplayer::testing
