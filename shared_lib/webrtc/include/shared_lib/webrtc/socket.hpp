// The SFU signalling socket: runs the websocket client only while guests are in the studio,
// with a soft close 30 s after the last guest left, and queues the SFU's messages for the
// manager's pre-tick pass.
// Thread-safety: the manager's task only, except the handler, which runs on the client's task
// and shares nothing with the manager but the incoming queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/http/http.hpp"
#include "shared_lib/webrtc/state.hpp"

namespace shared_lib::webrtc {

inline constexpr std::int64_t kSoftCloseMs = 30000;

using IncomingQueue = platform::runtime::MpscReceiver<ws::sfu::IncomingSFUMessage>;

class WebrtcSocket {
 public:
  WebrtcSocket(std::string client_id_private_key, std::string client_id, ws::ServiceEndpoint endpoint,
               std::optional<ws::WsConfig> config, WallClock wall_clock);
  ~WebrtcSocket();
  WebrtcSocket(const WebrtcSocket&) = delete;
  WebrtcSocket& operator=(const WebrtcSocket&) = delete;

  void configure(std::string studio_id, ws::AuthTokenSource auth, platform::runtime::Executor runtime);
  Result<void> update_clients(const std::vector<std::string>& clients, const std::set<std::string>& removed);
  Result<void> start();
  // True when the timer ran out and the socket was closed.
  bool check_close_timer();
  void close();
  bool is_running() const { return client_ && incoming_ && runtime_; }

  const SharedClient& client() const { return client_; }
  IncomingQueue* incoming() { return incoming_ ? &*incoming_ : nullptr; }
  const std::set<std::string>& guests() const { return guests_; }
  std::optional<std::uint64_t> close_timer_started_at() const { return close_timer_started_at_; }

 private:
  std::string client_id_private_key_;
  std::string client_id_;
  ws::ServiceEndpoint endpoint_;
  std::optional<ws::WsConfig> config_;
  WallClock wall_clock_;
  std::optional<std::string> studio_id_;
  ws::AuthTokenSource auth_;
  std::optional<platform::runtime::Executor> runtime_;
  std::set<std::string> guests_;
  SharedClient client_;
  std::optional<IncomingQueue> incoming_;
  std::optional<std::uint64_t> close_timer_started_at_;
};

}  // namespace shared_lib::webrtc
