/*
 * Plays the collaboration service by answering the test service's two hooks. The token hook hands
 * out the client id itself as the token, so on_open can read a session's client back from its
 * connection address. The session hook then turns each opening or incoming text into a list of
 * frames for the service to write: a frame with a session number goes to that session, one with
 * nullopt to every connection. Store holds all state behind one mutex, which puts edits from all
 * sessions into a single order.
 */
#include "Quorvinta/multiplayer/testing/relay.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "Quorvinta/records/outgoing_message.hpp"
#include "Quorvinta/records/replies.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/ws/envelope.hpp"

namespace Quorvinta::multiplayer::testing {

namespace studio = shared_lib::studio;
namespace ws = shared_lib::ws;
using ws::testing::HookFrame;

// Shared by the relay and the session hook. The member functions don't lock: the caller must hold
// `mu`.
struct Relay::Store {
  mutable std::mutex mu;
  studio::StudioState document;
  std::unordered_map<std::string, bool> verdicts;  // applied envelope ids and their acks
  std::unordered_map<std::uint64_t, std::string> session_clients;
  std::function<bool(const std::string&, const studio::StateChange&)> refuse;
  std::size_t applied = 0;
  std::size_t refused = 0;
  std::uint64_t next_id = 0;
  std::uint64_t created_at = 1700000000000;

  std::string fresh_id() { return "relay-" + std::to_string(++next_id); }
  // `body` is pasted in as it stands, so it must already be JSON text. Each call uses up an id:
  // the first envelope is relay-1.
  std::string msg(const std::string& body) {
    return R"({"kind":"msg","id":")" + fresh_id() + R"(","body":)" + body + "}";
  }
  static std::string ack(const std::string& id, bool success) {
    return R"({"kind":"ack","id":)" + platform::json::to_text(id) + R"(,"success":)" + (success ? "true" : "false") + "}";
  }

  std::vector<HookFrame> on_open(std::uint64_t session, const std::string& target) {
    const auto q = target.find("?token=");
    // The 7 is the length of "?token=". Everything after it is taken, so "/x?token=abc" gives
    // "abc", and a further parameter would end up in the client id.
    session_clients[session] = q == std::string::npos ? std::string() : target.substr(q + 7);
    return {HookFrame{session, msg(R"({"type":"studioState","data":)" + platform::json::to_text(document) + "}")}};
  }

  std::vector<HookFrame> on_text(std::uint64_t session, const std::string& text) {
    auto envelope = platform::json::from_text<ws::Outgoing<records::OutgoingMessage>>(text);
    if (!envelope) return {};
    auto* message = std::get_if<ws::Message<records::OutgoingMessage>>(&envelope->value);
    if (!message) return {};  // the clients' acks
    const std::string id = message->id;
    // A client that lost its ack resends under the same id. It gets the first verdict again, and
    // nothing is applied, counted or broadcast: an edit applied once and sent three times leaves
    // `applied` at 1.
    if (auto seen = verdicts.find(id); seen != verdicts.end()) return {HookFrame{session, ack(id, seen->second)}};
    std::vector<HookFrame> out;
    bool success = true;
    auto& body = message->body.value;
    if (auto* change = std::get_if<studio::StateChange>(&body)) {
      // Serialized before the change is moved into the document, since the broadcast below still
      // needs it.
      std::string change_text = platform::json::to_text(*change);
      // The predicate runs with `mu` held: if it waits, every session waits, and if it called
      // document() or edits_applied() it would deadlock.
      if (refuse && refuse(id, *change)) {
        success = false;
      } else {
        success = document.apply_state_change(std::move(*change), "").has_value();
      }
      if (success) {
        ++applied;
        out.push_back(HookFrame{std::nullopt, msg(R"({"type":"stateChanged","data":)" + change_text + "}")});
      } else {
        ++refused;
      }
    } else if (auto* chat = std::get_if<records::CreatePrivateChatMessagePayload>(&body)) {
      // The sender's id comes from its session, not from the message. created_at goes up by one
      // per chat message, so later messages carry larger values.
      records::PrivateChatMessage created{session_clients[session], ++created_at, chat->display_name, chat->id,
                                          chat->text};
      out.push_back(HookFrame{std::nullopt, msg(R"({"type":"privateChatMessageCreated","data":)" +
                                                platform::json::to_text(created) + "}")});
    } else if (auto* command = std::get_if<records::RemoteCommandMessage>(&body)) {
      // Built once, so every recipient gets the same envelope id.
      const std::string frame = msg(R"({"type":"remoteCommand","data":)" + platform::json::to_text(*command) + "}");
      for (const auto& [other, client] : session_clients)
        if (other != session) out.push_back(HookFrame{other, frame});
    }
    // Chat messages and commands are recorded too, as successes, so resending one doesn't relay it
    // twice.
    verdicts.emplace(id, success);
    out.push_back(HookFrame{session, ack(id, success)});
    return out;
  }
};

Relay::Relay(studio::StudioState document)
    : store_(std::make_shared<Store>()), service_(std::make_unique<ws::testing::TestService>()) {
  store_->document = std::move(document);
  service_->set_token_hook([](const ws::testing::SeenRequest& request) {
    ws::testing::TokenReply reply;
    auto body = platform::json::Value::parse(request.body);
    std::string key;
    if (body && body->is_object())
      if (const auto* k = body->find("clientIdPrivateKey"); k && k->is_string()) key = std::string(k->as_string());
    // The same derivation and salt as in Peer's constructor, so the relay's client ids match the
    // peers' keys().client_id.
    const std::string client_id = records::derive_client_keys(key, "salt").client_id;
    reply.body = R"({"token":")" + client_id + R"(","clientId":")" + client_id + R"("})";
    return reply;
  });
  // Captures the store and not `this`, so the hook keeps the state alive by itself. A null `text`
  // marks a session's opening.
  service_->set_session_hook([store = store_](std::uint64_t session, const std::string& target,
                                              const std::string* text) -> std::vector<HookFrame> {
    std::lock_guard lk(store->mu);
    if (!text) return store->on_open(session, target);
    return store->on_text(session, *text);
  });
}

Relay::~Relay() = default;

void Relay::refuse_when(std::function<bool(const std::string&, const studio::StateChange&)> refuse) {
  std::lock_guard lk(store_->mu);
  store_->refuse = std::move(refuse);
}

std::string Relay::inject(const std::string& body_text) {
  std::string frame;
  std::string id;
  {
    std::lock_guard lk(store_->mu);
    frame = store_->msg(body_text);
    // Read under the same lock that built the frame; otherwise another envelope could have
    // advanced next_id. The frame reaches the clients only: an injected edit doesn't change the
    // relay's own document.
    id = "relay-" + std::to_string(store_->next_id);
  }
  service_->send_text(std::move(frame));
  return id;
}

void Relay::inject_all(const std::vector<std::string>& body_texts) {
  std::vector<std::string> frames;
  frames.reserve(body_texts.size());
  {
    // One lock for the whole burst gives its envelopes consecutive ids.
    std::lock_guard lk(store_->mu);
    for (const auto& body : body_texts) frames.push_back(store_->msg(body));
  }
  service_->send_texts(std::move(frames));
}

studio::StudioState Relay::document() const {
  std::lock_guard lk(store_->mu);
  return store_->document;
}

std::size_t Relay::edits_applied() const {
  std::lock_guard lk(store_->mu);
  return store_->applied;
}

std::size_t Relay::edits_refused() const {
  std::lock_guard lk(store_->mu);
  return store_->refused;
}

}  // namespace Quorvinta::multiplayer::testing
