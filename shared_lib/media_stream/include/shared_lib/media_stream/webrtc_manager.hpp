// The WebRTC manager's tickable "webrtc_manager" as the media layer start-up makes it: the
// client keys, the receiving end of the WebRTC commands and a fresh peer connection id. Made
// at its smallest until publishing exists: commands that expect an answer get a generic
// NotImplemented.
// Thread-safety: the loop calls its hooks; the receiving end sits behind its own lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/utils/client_keys.hpp"

namespace shared_lib::media_stream {

struct MediaStreamManagerState;

// What the manager knows of the session: the local client, no ICE servers, no tracks yet.
struct WebrtcState {
  std::string local_client_id;
};

class WebrtcManager final : public application_loop::Tickable<MediaStreamManagerState> {
 public:
  using Receiver = platform::runtime::MpscReceiver<events::webrtc_events::WebrtcCommand>;
  using SenderPtr = std::shared_ptr<events::webrtc_events::Sender>;

  // Creates the WebRTC command channel: the manager keeps the receiving end, the shared
  // sending end comes back.
  static std::pair<std::shared_ptr<WebrtcManager>, SenderPtr> create(utils::ClientKeys keys);

  Hook tick(application_loop::Duration,
            application_loop::StateHandle<MediaStreamManagerState>) override;
  std::string id() const override { return "webrtc_manager"; }

  // 24 letters and digits, fresh per start.
  const std::string& peer_connection_id() const { return peer_connection_id_; }
  const WebrtcState& state() const { return state_; }

 private:
  WebrtcManager(utils::ClientKeys keys, Receiver commands);

  utils::ClientKeys keys_;
  std::string client_id_;
  std::string client_id_private_key_;
  std::string peer_connection_id_;
  WebrtcState state_;
  std::chrono::steady_clock::time_point created_;
  std::shared_ptr<platform::runtime::RwLock<Receiver>> commands_;
};

}  // namespace shared_lib::media_stream
