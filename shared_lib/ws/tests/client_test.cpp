// The websocket client against the loopback test service: the token request on the wire, the
// refused token, and the connected state's ping, acknowledgements and duplicates.
#include "shared_lib/ws/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace {

namespace ws = shared_lib::ws;
using ws::testing::TestService;
using ws::testing::TokenReply;
using ::testing::ElementsAre;

struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
constexpr auto json_description(platform::json::type_tag<Note>) {
  using namespace platform::json::describe;
  return record<Note>("Note", field("text", &Note::text));
}

constexpr const char* kAuthToken = "auth-secret-7f3a";
constexpr const char* kPrivateKey = "private-key-91c2";
constexpr const char* kSocketToken = "socket-token-5d8e";

// What the client handed to its owner; read from the test thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> client_ids;
  std::vector<std::string> messages;  // id and text
  std::vector<std::string> acks;      // id and verdict
  int connected = 0;

  template <class F>
  auto read(F f) {
    std::lock_guard lk(mu);
    return f();
  }
};

class Recorder final : public ws::WsHandler<Note> {
 public:
  explicit Recorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  boost::asio::awaitable<void> on_client_id(std::string client_id) override {
    std::lock_guard lk(seen_->mu);
    seen_->client_ids.push_back(std::move(client_id));
    co_return;
  }
  boost::asio::awaitable<void> on_connected() override {
    std::lock_guard lk(seen_->mu);
    ++seen_->connected;
    co_return;
  }
  boost::asio::awaitable<void> on_message(ws::Message<Note> message) override {
    std::lock_guard lk(seen_->mu);
    seen_->messages.push_back(message.id + ":" + message.body.text);
    co_return;
  }
  boost::asio::awaitable<void> on_ack(std::string id, bool success) override {
    std::lock_guard lk(seen_->mu);
    seen_->acks.push_back(id + (success ? ":ok" : ":failed"));
    co_return;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

using Client = ws::WsClient<Note, Note>;

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    // Every level is captured, so that the credential checks see the debug lines too.
    platform::log::set_filter("trace");
    rt_.start();
    service_.set_token(kSocketToken);
  }
  ~ClientFixture() override {
    if (client_) {
      client_->cancel();
      EXPECT_TRUE(TestService::wait_until([&] { return client_->status() == ws::WsStatus::Disconnected; }));
    }
    client_.reset();
    rt_.stop();
    platform::log::set_filter(previous_filter_);
  }

  Client& start() {
    auto made = shared_lib::http::HttpClient::create({.extra_ca_file = service_.ca_file()});
    EXPECT_TRUE(made.has_value());
    ws::WsClientOptions options{
        .endpoint = service_.endpoint(),
        .http = *made,
        .auth_token = [] { return shared_lib::Result<std::string>(std::string(kAuthToken)); },
        .client_id_private_key = kPrivateKey,
        .studio_id = "studio-1"};
    ws::WsConfig config = ws::sfu_config(service_.endpoint());
    // Millisecond back-off; no client pings or heartbeat losses during a test.
    config.ping_interval = 60000;
    config.heartbeat_timeout = 60000;
    config.ack_timeout = 60000;
    config.reconnect_base = 5;
    config.reconnect_max = 50;
    client_.emplace(Client::create(rt_.executor(), config, std::make_unique<Recorder>(seen_), options));
    return *client_;
  }

  bool wait_connected() {
    return TestService::wait_until([&] { return client_->status() == ws::WsStatus::Connected; });
  }

  // No captured line holds a credential.
  void expect_no_secret_logged() {
    for (const auto& r : capture_.records()) {
      for (const char* secret : {kAuthToken, kPrivateKey, kSocketToken})
        EXPECT_EQ(r.message.find(secret), std::string::npos) << r.target << ": " << r.message;
    }
  }

  const std::string previous_filter_ = platform::log::filter();
  platform::log::ScopedCapture capture_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "ws-test"}};
  TestService service_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::optional<Client> client_;
};

TEST_F(ClientFixture, TokenRequestCarriesExactBodyAndBearer) {
  start();
  ASSERT_TRUE(wait_connected());
  auto requests = service_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/ws_token");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kAuthToken);
  EXPECT_EQ(requests[0].content_type, "application/json");
  const std::regex body(R"(\{"clientIdPrivateKey":"private-key-91c2","clientSessionIdSalt":"[A-Za-z0-9]{16}",)"
                        R"("resourceId":"studio-1","resourceType":"studio"\})");
  EXPECT_TRUE(std::regex_match(requests[0].body, body)) << requests[0].body;
  EXPECT_THAT(service_.upgrade_targets(), ElementsAre(std::string("/ws/sfu/studio-1?token=") + kSocketToken));
  EXPECT_EQ(seen_->read([&] { return seen_->client_ids; }), std::vector<std::string>{"client-1"});
  expect_no_secret_logged();
}

TEST_F(ClientFixture, RefusedTokenIsLoggedThenFetchedAgain) {
  TokenReply refused;
  refused.status = 401;
  service_.script_token({refused});
  start();
  ASSERT_TRUE(wait_connected());
  // The refusal ends the HTTP call at once; the client asks again after its back-off.
  EXPECT_EQ(service_.token_requests().size(), 2u);
  EXPECT_EQ(client_->token_requests(), 2u);
  auto records = capture_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Request failed: POST /api/ws_token: HTTP status 401";
  }));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.target == "shared_lib::ws::state::get_token" && r.message.starts_with("SFU failed to get ws token: ");
  }));
  expect_no_secret_logged();
}

// A refused credential fetches one new token; any other refusal retries the same address. The
// failure names the address without its token.
TEST_F(ClientFixture, RefusedUpgradeRetriesWithoutLoggingTheToken) {
  struct Case {
    unsigned status;
    std::size_t token_fetches;
  };
  for (const Case c : {Case{401, 2}, Case{403, 2}, Case{500, 1}}) {
    SCOPED_TRACE(c.status);
    const std::size_t fetched = service_.token_requests().size();
    const std::size_t upgrades = service_.upgrade_targets().size();
    service_.script_upgrades({c.status});
    start();
    ASSERT_TRUE(wait_connected());
    EXPECT_EQ(service_.token_requests().size() - fetched, c.token_fetches);
    EXPECT_EQ(service_.upgrade_targets().size() - upgrades, 2u);
    client_->cancel();
    ASSERT_TRUE(TestService::wait_until([&] { return client_->status() == ws::WsStatus::Disconnected; }));
  }
  auto records = capture_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
    return r.message == "Failed to connect to wss://127.0.0.1:" + std::to_string(service_.port()) +
                            "/ws/sfu/studio-1: upgrade refused with HTTP status 500";
  }));
  expect_no_secret_logged();
}

TEST_F(ClientFixture, TextPingGetsPong) {
  start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  service_.send_text("ping");
  ASSERT_TRUE(TestService::wait_until([&] {
    auto texts = service_.texts();
    return std::find(texts.begin(), texts.end(), "pong") != texts.end();
  }));
  expect_no_secret_logged();
}

TEST_F(ClientFixture, MessageIsAckedEveryTimeAndHandledOnce) {
  start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  const std::string first = R"({"kind":"msg","id":"s1","body":{"text":"hello"}})";
  service_.send_text(first);
  service_.send_text(first);
  // A later message shows that the repeat has been dealt with: one task handles them in order.
  service_.send_text(R"({"kind":"msg","id":"s2","body":{"text":"again"}})");
  ASSERT_TRUE(TestService::wait_until([&] { return service_.client_acks().size() == 3; }));
  EXPECT_THAT(service_.client_acks(), ElementsAre("s1", "s1", "s2"));
  EXPECT_THAT(seen_->read([&] { return seen_->messages; }), ElementsAre("s1:hello", "s2:again"));
  expect_no_secret_logged();
}

TEST_F(ClientFixture, SentMessageIsAcknowledgedByTheService) {
  auto& client = start();
  ASSERT_TRUE(wait_connected());
  client.send(ws::Message<Note>{"c1", Note{"out"}});
  ASSERT_TRUE(TestService::wait_until([&] { return seen_->read([&] { return seen_->acks.size(); }) == 1; }));
  EXPECT_THAT(seen_->read([&] { return seen_->acks; }), ElementsAre("c1:ok"));
  EXPECT_THAT(service_.message_ids(), ElementsAre("c1"));
  EXPECT_EQ(client.unacked(), 0u);
  auto texts = service_.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"kind":"msg","id":"c1","body":{"text":"out"}})"),
            texts.end());
}

TEST_F(ClientFixture, CancelClosesNormallyAndLaterSendsAreRefused) {
  auto& client = start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  client.cancel();
  ASSERT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Disconnected; }));
  ASSERT_TRUE(TestService::wait_until([&] { return !service_.close_codes().empty(); }));
  EXPECT_THAT(service_.close_codes(), ElementsAre(1000u));
  client.send(ws::Message<Note>{"late", Note{"x"}});
  auto records = capture_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& r) { return r.message == "Channel closed (fatal)"; }));
  EXPECT_TRUE(service_.message_ids().empty());
}

}  // namespace
