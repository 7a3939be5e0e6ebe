// A real HTTPS + WSS service on 127.0.0.1 for tests of the service connection: a token endpoint
// with scripted replies and an upgrade at /ws/sfu/{id} and /ws/multiplayer/{id} that stores and
// acknowledges envelopes, answers "ping", and can send, close, be killed and restarted on the
// same port. Its certificate comes from a certificate authority made at run time (a PEM file
// in a temporary directory, removed with the service); nothing is committed.
// Thread-safety: every member may be called from the test thread; the service runs its own
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/ws/config.hpp"

namespace shared_lib::ws::testing {

struct ServiceOptions {
  // The host name in the server certificate; "localhost" and 127.0.0.1 by default. Another name
  // makes clients refuse the certificate.
  std::string certificate_host = "localhost";
};

struct TokenReply {
  unsigned status = 200;
  std::string body;  // empty: {"token":<token()>,"clientId":"client-1"}
  bool stall = false;  // never answer
};

// How kill() ends the open sessions.
enum class KillKind {
  Reset,     // TCP reset at once
  MidFrame,  // the first bytes of a text frame, then a reset
  GoingAway  // a close frame with code 1001
};

// A scripted reply of another path than the token endpoint (downloads, redirects).
struct Route {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Writes the header and this many body bytes, then stalls (0: no stall).
  std::size_t stall_after = 0;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::string content_length;  // as sent; empty when absent
};

// A frame a session hook writes: to one session, or to every open session when none is named.
struct HookFrame {
  std::optional<std::uint64_t> session;
  std::string text;
};
// Serves the websocket sessions in place of the built-in acknowledger (a relay, say). Called on
// the service's thread with the session's number and upgrade target: once without text when the
// session opens, then with each text frame but "ping" and "pong". Its frames are written in
// order. It must not call the service's members.
using SessionHook = std::function<std::vector<HookFrame>(std::uint64_t session, const std::string& target,
                                                         const std::string* text)>;
// Answers token requests that the script does not (a relay deriving client ids, say).
using TokenHook = std::function<TokenReply(const SeenRequest& request)>;

class TestService {
 public:
  explicit TestService(ServiceOptions options = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" with the extra CA.
  ServiceEndpoint endpoint() const;
  std::string ca_file() const;

  // Token endpoint: replies are taken in order; when none is left the default one is sent.
  void script_token(std::vector<TokenReply> replies);
  void set_token(std::string token);
  std::vector<SeenRequest> token_requests() const;

  // Other paths (the target without query): scripted replies; unknown paths get 404.
  void route(std::string path, Route reply);
  // Targets requested on routed paths, in order.
  std::vector<std::string> routed_requests() const;
  // The same requests with their method, headers of interest and exact body.
  std::vector<SeenRequest> routed_seen() const;

  // Websocket upgrades: scripted statuses (101 or an error status) taken in order; then 101.
  void script_upgrades(std::vector<unsigned> statuses);
  // Accepts TCP connections and never completes the TLS handshake.
  void set_stall_handshakes(bool stall);
  void set_auto_ack(bool ack);
  // Reads the websocket sessions' frames at most this fast (0: as fast as they come), as a
  // server behind a slow uplink would receive them.
  void set_read_rate(std::size_t bytes_per_second);
  void set_session_hook(SessionHook hook);
  void set_token_hook(TokenHook hook);
  std::vector<std::string> upgrade_targets() const;

  // What the clients sent: every text frame, the ids of "msg" envelopes (in arrival order,
  // repeats kept), the ids acknowledged by the clients, and close codes received.
  std::vector<std::string> texts() const;
  std::vector<std::string> message_ids() const;
  std::vector<std::string> client_acks() const;
  std::size_t client_ack_count() const;
  std::vector<unsigned> close_codes() const;
  std::size_t open_sessions() const;
  std::size_t sessions_accepted() const;
  // TCP connections accepted, whatever became of them.
  std::size_t connections_accepted() const;

  // To every open session.
  void send_text(std::string text);
  // To every open session, in order, handed over to the service's thread at once (each still a
  // frame of its own).
  void send_texts(std::vector<std::string> texts);
  // A protocol ping to every open session, in turn with the texts queued for it.
  void send_protocol_ping();
  void close_sessions(unsigned code);
  // A "msg" envelope with this id and JSON body, kept until a client acknowledges the id: sent
  // to every open session now and to every session accepted later while unacknowledged.
  void send_tracked(std::string id, std::string body_json);
  std::size_t tracked_pending() const;
  // Stops listening and ends every connection (a reset by default); restart() listens on the
  // same port.
  void kill(KillKind kind = KillKind::Reset);
  void restart();
  // A half-open link, as when packets are dropped both ways: until heal(), nothing a client sends
  // on an open session is handled (its close neither), nothing is written to it, and a new
  // connection gets no answer; no connection is closed. heal() lets everything go on where it
  // stopped, in order, as TCP delivers what it held back.
  void go_half_open();
  void heal();

  // Polls `condition` until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return platform::runtime::testing::wait_until(condition, timeout);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shared_lib::ws::testing
