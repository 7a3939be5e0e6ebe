// The websocket client against the loopback test service: the token request on the wire, the
// refused token, and the connected state's ping, acknowledgements and duplicates.
#include "shared_lib/ws/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace {

namespace ws = shared_lib::ws;
using ws::testing::TestService;
using ws::testing::TokenReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::runtime::ManualClock;
using namespace std::chrono_literals;

TokenReply token_reply(std::string token) {
  TokenReply r;
  r.body = R"({"token":")" + token + R"(","clientId":"client-1"})";
  return r;
}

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
// A received message with this id makes the handler throw.
constexpr const char* kFailingId = "fail";

// Holds the handler of one message until the test opens it.
using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the client handed to its owner; read from the test thread.
struct Seen {
  // The message with this id is handled only once `gate` is opened.
  std::string gated_id;
  std::shared_ptr<Gate> gate;
  std::mutex mu;
  std::vector<std::string> client_ids;
  std::vector<std::string> messages;  // id and text
  std::vector<std::string> acks;      // id and verdict
  std::vector<std::size_t> frames_handled_at;  // messages handled at each end of the frames read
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
    if (message.id == kFailingId) throw std::runtime_error("the handler failed");
    if (seen_->gate && message.id == seen_->gated_id)
      (void)co_await seen_->gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lk(seen_->mu);
    seen_->messages.push_back(message.id + ":" + message.body.text);
    co_return;
  }
  boost::asio::awaitable<void> on_ack(std::string id, bool success) override {
    std::lock_guard lk(seen_->mu);
    seen_->acks.push_back(id + (success ? ":ok" : ":failed"));
    co_return;
  }
  void on_frames_handled() override {
    std::lock_guard lk(seen_->mu);
    seen_->frames_handled_at.push_back(seen_->messages.size());
  }

 private:
  std::shared_ptr<Seen> seen_;
};

using Client = ws::WsClient<Note, Note>;

// What a test changes of the client's settings.
struct ClientSetup {
  std::function<void(ws::WsConfig&)> config = {};
  std::shared_ptr<platform::runtime::Clock> clock = {};
  ws::AuthTokenSource auth_token = {};
  std::string studio_id = "studio-1";
  std::chrono::milliseconds connect_timeout{10000};
};

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    // Every level is captured, so that the credential checks see the debug lines too.
    platform::log::set_filter("trace");
    rt_.start();
    service_.set_token(kSocketToken);
  }
  ~ClientFixture() override {
    stop_client();
    rt_.stop();
    platform::log::set_filter(previous_filter_);
  }

  // Cancels the running client and waits for it to end: a client only dropped keeps running
  // until it is connected, and one asleep on a manual clock would never get there.
  void stop_client() {
    if (!client_) return;
    client_->cancel();
    EXPECT_TRUE(TestService::wait_until([&] { return client_->status() == ws::WsStatus::Disconnected; }));
    client_.reset();
  }

  Client& start() { return start(ClientSetup{}); }
  Client& start(ClientSetup setup) {
    stop_client();
    auto made = shared_lib::http::HttpClient::create({.extra_ca_file = service_.ca_file()});
    EXPECT_TRUE(made.has_value());
    ws::WsClientOptions options{
        .endpoint = service_.endpoint(),
        .http = *made,
        .auth_token = setup.auth_token ? setup.auth_token
                                       : [] { return shared_lib::Result<std::string>(std::string(kAuthToken)); },
        .client_id_private_key = kPrivateKey,
        .studio_id = setup.studio_id};
    if (setup.clock) options.clock = setup.clock;
    options.connect_timeout = setup.connect_timeout;
    ws::WsConfig config = ws::sfu_config(service_.endpoint());
    // Millisecond back-off; no client pings or heartbeat losses during a test.
    config.ping_interval = 60000;
    config.heartbeat_timeout = 60000;
    config.ack_timeout = 60000;
    config.reconnect_base = 5;
    config.reconnect_max = 50;
    if (setup.config) setup.config(config);
    client_.emplace(Client::create(rt_.executor(), config, std::make_unique<Recorder>(seen_), options));
    return *client_;
  }

  std::size_t count_logged(const std::function<bool(const platform::log::CapturedRecord&)>& match) {
    auto records = capture_.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), match));
  }
  std::size_t count_starting(std::string_view prefix) {
    return count_logged([&](const auto& r) { return r.message.starts_with(prefix); });
  }
  bool logged(std::string_view text) {
    return count_logged([&](const auto& r) { return r.message == text; }) > 0;
  }
  // The text of the last captured line that starts with `prefix`.
  std::string last_starting(std::string_view prefix) {
    auto records = capture_.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (it->message.starts_with(prefix)) return it->message;
    return {};
  }

  // With a manual clock: waits until the client sleeps in its `nth` back-off, checks that the
  // sleep lasts the logged delay, moves the clock past it and returns the delay.
  std::optional<std::uint64_t> pass_backoff(ManualClock& clock, std::size_t nth) {
    constexpr std::string_view kPrefix = "SFU: Websocket backing off state transition for ";
    if (!TestService::wait_until([&] { return count_starting(kPrefix) == nth && clock.sleepers() == 1; }))
      return std::nullopt;
    const std::string line = last_starting(kPrefix);
    const std::uint64_t delay = std::stoull(line.substr(kPrefix.size()));
    EXPECT_EQ(line, std::string(kPrefix) + std::to_string(delay) + "ms");
    const auto deadline = clock.next_deadline();
    if (!deadline) return std::nullopt;
    EXPECT_EQ(*deadline - clock.now(), std::chrono::milliseconds(delay));
    clock.set(*deadline);
    return delay;
  }

  // Manual-clock runs: real timing only for the network; nothing periodic fires on its own.
  static void quiet_timers(ws::WsConfig& c) {
    c.ping_interval = 3600000;
    c.heartbeat_timeout = 3600000;
    c.ack_timeout = 3600000;
  }

  bool wait_connected() {
    return TestService::wait_until([&] { return client_->status() == ws::WsStatus::Connected; });
  }

  // A client on a manual clock with acknowledgements held back and time-outs of 10 s, connected
  // and asleep: only the clock moves its deadlines.
  Client& start_unacknowledged(const std::shared_ptr<ManualClock>& clock) {
    service_.set_auto_ack(false);
    auto& client = start({.config =
                              [](ws::WsConfig& c) {
                                quiet_timers(c);
                                c.ack_timeout = 10000;
                              },
                          .clock = clock});
    EXPECT_TRUE(pass_backoff(*clock, 1));
    EXPECT_TRUE(wait_connected());
    EXPECT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1 && clock->sleepers() == 1; }));
    return client;
  }
  // The ids of the messages the service got, in order, become `expected`.
  bool ids_are(const std::vector<std::string>& expected) {
    return TestService::wait_until([&] { return service_.message_ids() == expected; });
  }
  // The client sleeps until `after` from now: its next deadline.
  static bool sleeps_for(ManualClock& clock, std::chrono::milliseconds after) {
    return TestService::wait_until([&] {
      auto next = clock.next_deadline();
      return clock.sleepers() == 1 && next && *next - clock.now() == after;
    });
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
  // One line for the refusal, written by the client that handles it, with the failure in it.
  auto records = capture_.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) {
              return r.message.find("ws_token") != std::string::npos;
            }),
            1);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.target == "shared_lib::ws::state::get_token" &&
           r.message == "SFU failed to get ws token: Error: Error \"Failed to send request. Attempts: 1\", "
                        "caused by \"POST /api/ws_token: HTTP status 401\"";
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
    service_.script_token({token_reply("tok-a"), token_reply("tok-b")});
    service_.script_upgrades({c.status});
    start();
    ASSERT_TRUE(wait_connected());
    EXPECT_EQ(service_.token_requests().size() - fetched, c.token_fetches);
    const auto targets = service_.upgrade_targets();
    ASSERT_EQ(targets.size() - upgrades, 2u);
    EXPECT_EQ(targets[upgrades], "/ws/sfu/studio-1?token=tok-a");
    // The new token after a refused credential; the same address otherwise.
    EXPECT_EQ(targets[upgrades + 1],
              std::string("/ws/sfu/studio-1?token=") + (c.token_fetches == 2 ? "tok-b" : "tok-a"));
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
  // Before it reads on, the client tells the owner that the frames it read are handled.
  EXPECT_TRUE(TestService::wait_until([&] {
    return seen_->read([&] { return !seen_->frames_handled_at.empty() && seen_->frames_handled_at.back() == 2; });
  }));
  expect_no_secret_logged();
}

// `count` note envelopes m0, m1, ... and their ids.
std::pair<std::vector<std::string>, std::vector<std::string>> note_burst(int count) {
  std::vector<std::string> frames;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back("m" + std::to_string(i));
    frames.push_back(R"({"kind":"msg","id":")" + ids.back() + R"(","body":{"text":"n)" + std::to_string(i) + R"("}})");
  }
  return {frames, ids};
}

std::vector<std::string> handled_notes(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id + ":n" + id.substr(1));
  return out;
}

// While the owner handles a message, the client reads the frames after it (its answer to a ping
// sent behind them comes back meanwhile); none is acknowledged before it is handled, and then
// every one is, in the order they came.
TEST_F(ClientFixture, FramesReadWhileAMessageIsHandledAreAcknowledgedOnlyOnceHandled) {
  seen_->gated_id = "m0";
  seen_->gate = std::make_shared<Gate>(rt_.executor(), 1);
  start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  auto [frames, ids] = note_burst(100);
  frames.push_back("ping");
  service_.send_texts(frames);
  ASSERT_TRUE(TestService::wait_until([&] {
    auto texts = service_.texts();
    return std::find(texts.begin(), texts.end(), "pong") != texts.end();
  }));
  EXPECT_EQ(service_.client_ack_count(), 0u);
  EXPECT_TRUE(seen_->read([&] { return seen_->messages.empty(); }));
  ASSERT_TRUE(seen_->gate->try_send(boost::system::error_code{}));
  ASSERT_TRUE(TestService::wait_until([&] { return service_.client_ack_count() == ids.size(); }));
  EXPECT_EQ(service_.client_acks(), ids);
  EXPECT_EQ(seen_->read([&] { return seen_->messages; }), handled_notes(ids));
  EXPECT_TRUE(TestService::wait_until([&] {
    return seen_->read([&] { return !seen_->frames_handled_at.empty() && seen_->frames_handled_at.back() == ids.size(); });
  }));
}

// A burst cut by a reconnect: every frame read before the connection ended is still handled, once
// and in order, before the next connection starts; the service's repeats on it are acknowledged
// without being handled again.
TEST_F(ClientFixture, BurstCutByAReconnectIsHandledOnceInOrder) {
  seen_->gated_id = "m0";
  seen_->gate = std::make_shared<Gate>(rt_.executor(), 1);
  start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  auto [frames, ids] = note_burst(60);
  auto with_ping = frames;
  with_ping.push_back("ping");
  service_.send_texts(with_ping);
  ASSERT_TRUE(TestService::wait_until([&] {
    auto texts = service_.texts();
    return std::find(texts.begin(), texts.end(), "pong") != texts.end();
  }));
  service_.close_sessions(1001);
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 0; }));
  // The next connection waits for the handling of the last one's frames.
  EXPECT_EQ(service_.sessions_accepted(), 1u);
  ASSERT_TRUE(seen_->gate->try_send(boost::system::error_code{}));
  ASSERT_TRUE(TestService::wait_until([&] { return service_.sessions_accepted() == 2 && service_.open_sessions() == 1; }));
  EXPECT_EQ(seen_->read([&] { return seen_->messages; }), handled_notes(ids));
  const std::size_t acked_before = service_.client_ack_count();
  service_.send_texts(frames);
  ASSERT_TRUE(TestService::wait_until([&] { return service_.client_ack_count() == acked_before + ids.size(); }));
  const auto acks = service_.client_acks();
  EXPECT_EQ(std::vector<std::string>(acks.end() - static_cast<std::ptrdiff_t>(ids.size()), acks.end()), ids);
  EXPECT_EQ(seen_->read([&] { return seen_->messages; }), handled_notes(ids));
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

// ---- token request -----------------------------------------------------------------------

// A failing auth-token source or a token that cannot be a header value sends nothing; the next
// request waits for the back-off instead of looping.
TEST_F(ClientFixture, UnusableAuthTokenSendsNothingAndRetriesAfterBackOff) {
  // One line per failure here; in use the line is limited.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  struct Case {
    const char* name;
    std::function<shared_lib::Result<std::string>()> bad;
    const char* logged;
  };
  const Case cases[] = {
      {"missing",
       [] {
         return shared_lib::Result<std::string>(shared_lib::errors::ApplicationError::generic(
             shared_lib::errors::ErrorCode::Error, "Missing auth token"));
       },
       "Missing auth token"},
      {"line feed", [] { return shared_lib::Result<std::string>(std::string(kAuthToken) + "\nX-Injected: 1"); },
       "Invalid auth header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto source = [calls, bad = c.bad] {
      return calls->fetch_add(1) == 0 ? bad() : shared_lib::Result<std::string>(std::string(kAuthToken));
    };
    const std::size_t fetched = service_.token_requests().size();
    const std::size_t failures = count_starting("SFU failed to get ws token: ");
    start({.clock = clock, .auth_token = source});
    ASSERT_TRUE(TestService::wait_until([&] { return calls->load() == 1 && clock->sleepers() == 1; }));
    // Asleep in the back-off: nothing more happens until the clock moves.
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(service_.token_requests().size(), fetched);
    EXPECT_EQ(count_starting("SFU failed to get ws token: "), failures + 1);
    EXPECT_THAT(last_starting("SFU failed to get ws token: "), HasSubstr(c.logged));
    clock->set(*clock->next_deadline());
    ASSERT_TRUE(TestService::wait_until([&] { return service_.token_requests().size() == fetched + 1; }));
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(service_.token_requests().back().authorization, std::string("Bearer ") + kAuthToken);
  }
  expect_no_secret_logged();
}

TEST_F(ClientFixture, ReplyWithoutClientIdIsRefusedAndFetchedAgain) {
  TokenReply partial;
  partial.body = R"({"token":"tok-partial"})";
  service_.script_token({partial});
  start();
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(service_.token_requests().size(), 2u);
  EXPECT_THAT(last_starting("SFU failed to get ws token: "), HasSubstr("Failed to deserialize response body"));
  EXPECT_EQ(seen_->read([&] { return seen_->client_ids; }), std::vector<std::string>{"client-1"});
  EXPECT_THAT(service_.upgrade_targets(), ElementsAre(std::string("/ws/sfu/studio-1?token=") + kSocketToken));
}

TEST_F(ClientFixture, StudioIdAndTokenArePercentEncodedOnTheWire) {
  service_.set_token("a&b=c d");
  start({.studio_id = "team/studio 1"});
  ASSERT_TRUE(wait_connected());
  EXPECT_THAT(service_.upgrade_targets(), ElementsAre("/ws/sfu/team%2Fstudio%201?token=a%26b%3Dc%20d"));
  auto requests = service_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("resourceId":"team/studio 1")"));
}

// ---- connecting ------------------------------------------------------------------------

TEST_F(ClientFixture, BackOffGrowsWithFailuresAndStartsAgainAfterAStableConnection) {
  auto clock = std::make_shared<ManualClock>();
  service_.script_upgrades({500, 500, 500});
  start({.config =
             [](ws::WsConfig& c) {
               quiet_timers(c);
               c.reconnect_base = 500;
               c.reconnect_max = 30000;
             },
         .clock = clock});
  struct Range {
    std::uint64_t low, high;
  };
  // A new client's first attempt is number 1; each failure adds one.
  const Range growing[] = {{1000, 1200}, {2000, 2400}, {4000, 4800}, {8000, 9600}};
  std::size_t nth = 0;
  for (const Range r : growing) {
    auto delay = pass_backoff(*clock, ++nth);
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, r.low);
    EXPECT_LE(*delay, r.high);
  }
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(count_starting("Failed to connect to "), 3u);

  // Lost after 31 s: a stable connection, so the next attempt is number 0. Lost after 10 s: the
  // record keeps the attempt and the connection.
  struct Loss {
    std::chrono::milliseconds lasted;
    Range next;
  };
  for (const Loss loss : {Loss{31s, {500, 600}}, Loss{10s, {1000, 1200}}}) {
    SCOPED_TRACE(loss.lasted.count());
    // The service counts a session once its side of the handshake is done, which can be after
    // the client saw it connected.
    ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
    const std::size_t sessions = service_.sessions_accepted();
    clock->advance(loss.lasted);
    service_.close_sessions(1001);
    auto delay = pass_backoff(*clock, ++nth);
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, loss.next.low);
    EXPECT_LE(*delay, loss.next.high);
    ASSERT_TRUE(TestService::wait_until(
        [&] { return service_.sessions_accepted() == sessions + 1 && client_->status() == ws::WsStatus::Connected; }));
  }
  EXPECT_EQ(service_.token_requests().size(), 1u);
}

// Cancelling ends the client at once wherever it waits: in the back-off, in a handshake the
// service never answers, in a token request the service never answers.
TEST_F(ClientFixture, CancelEndsTheClientAtOnceInEveryWait) {
  enum class Where { BackOff, Handshake, TokenRequest };
  for (Where where : {Where::BackOff, Where::Handshake, Where::TokenRequest}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto clock = std::make_shared<ManualClock>();
    const std::size_t fetched = service_.token_requests().size();
    TokenReply stalled;
    stalled.stall = true;
    if (where == Where::TokenRequest) service_.script_token({stalled});
    // No time-out of the client's own ends these waits within the test's deadlines.
    ClientSetup setup{.config = quiet_timers, .clock = clock, .connect_timeout = std::chrono::hours(1)};
    auto& client = start(setup);
    if (where == Where::TokenRequest) {
      ASSERT_TRUE(TestService::wait_until([&] { return service_.token_requests().size() == fetched + 1; }));
    } else {
      ASSERT_TRUE(TestService::wait_until([&] { return clock->sleepers() == 1; }));
      if (where == Where::Handshake) {
        service_.set_stall_handshakes(true);
        const std::size_t connections = service_.connections_accepted();
        clock->set(*clock->next_deadline());
        ASSERT_TRUE(TestService::wait_until([&] { return service_.connections_accepted() == connections + 1; }));
      }
    }
    EXPECT_EQ(client.status(), ws::WsStatus::Connecting);
    client.cancel();
    ASSERT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Disconnected; }));
    service_.set_stall_handshakes(false);
  }
  EXPECT_EQ(service_.sessions_accepted(), 0u);
}

// ---- connected -------------------------------------------------------------------------

TEST_F(ClientFixture, ProtocolPingIsLoggedAndTheConnectionStays) {
  start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  service_.send_protocol_ping();
  ASSERT_TRUE(TestService::wait_until([&] { return count_starting("Unexpected kind of message: ") == 1; }));
  service_.send_text("ping");
  ASSERT_TRUE(TestService::wait_until([&] {
    auto texts = service_.texts();
    return std::find(texts.begin(), texts.end(), "pong") != texts.end();
  }));
  EXPECT_EQ(service_.sessions_accepted(), 1u);
  EXPECT_EQ(client_->status(), ws::WsStatus::Connected);
}

// The writer sends every frame that is due with one write. A burst of sends of mixed sizes, with
// the service's protocol pings (answered by the websocket layer itself) and text pings arriving
// meanwhile, reaches the service intact on the one connection: each message once and in order,
// and every text ping answered.
TEST_F(ClientFixture, BurstWithPingsMeanwhileArrivesIntactAndInOrder) {
  constexpr int kBurst = 3000;
  constexpr int kPingEvery = 500;
  auto& client = start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) {
    ids.push_back("m" + std::to_string(i));
    client.send(ws::Message<Note>{ids.back(), Note{std::string(static_cast<std::size_t>(100 + (i * 37) % 3000), 'n')}});
    if (i % kPingEvery == 0) {
      service_.send_protocol_ping();
      service_.send_text("ping");
    }
  }
  ASSERT_TRUE(TestService::wait_until([&] { return service_.message_ids().size() >= ids.size() && client.unacked() == 0; }));
  EXPECT_EQ(service_.message_ids(), ids);
  ASSERT_TRUE(TestService::wait_until([&] {
    auto texts = service_.texts();
    return std::count(texts.begin(), texts.end(), "pong") == kBurst / kPingEvery;
  }));
  EXPECT_EQ(service_.sessions_accepted(), 1u);
  EXPECT_EQ(client.status(), ws::WsStatus::Connected);
}

TEST_F(ClientFixture, HeartbeatTimeoutReconnectsToTheSameAddress) {
  start({.config = [](ws::WsConfig& c) { c.heartbeat_timeout = 200; }});
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return logged("Heartbeat timeout") && service_.sessions_accepted() >= 2; }));
  EXPECT_EQ(service_.token_requests().size(), 1u);
  auto targets = service_.upgrade_targets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], targets[1]);
}

// A write that the service does not take within the heartbeat time-out ends the connection, also
// while frames keep their place in its stream: the service's link goes half-open under a burst
// of large messages, and the client's own clock (which keeps the heartbeat) stands still. Once
// the link heals the client is back on a new connection and every message is acknowledged.
TEST_F(ClientFixture, WriteOutlastingItsTimeOutReconnects) {
  constexpr int kMessages = 320;  // 64 KiB each: more than the loopback buffers hold
  auto clock = std::make_shared<ManualClock>();
  auto& client = start({.config =
                            [](ws::WsConfig& c) {
                              quiet_timers(c);
                              // Long enough that a healthy link takes each write in time on a
                              // loaded machine too: only the half-open link's write outlasts it.
                              c.heartbeat_timeout = 2000;
                            },
                        .clock = clock});
  ASSERT_TRUE(pass_backoff(*clock, 1));
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  service_.go_half_open();
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    ids.push_back("w" + std::to_string(i));
    client.send(ws::Message<Note>{ids.back(), Note{std::string(64 * 1024, 'w')}});
  }
  // Nothing but the write's time-out can end this connection: the heartbeat waits for the clock.
  ASSERT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Connecting; }));
  service_.heal();
  ASSERT_TRUE(pass_backoff(*clock, 2));
  ASSERT_TRUE(TestService::wait_until([&] { return client.unacked() == 0; }, 60s));
  const auto stored = service_.message_ids();
  const std::set<std::string> distinct(stored.begin(), stored.end());
  for (const auto& id : ids) EXPECT_TRUE(distinct.count(id)) << id;
  EXPECT_EQ(service_.sessions_accepted(), 2u);
  EXPECT_EQ(client.status(), ws::WsStatus::Connected);
}

// One acknowledgement removes every entry of its id; one for an id never sent removes nothing
// and still reaches the handler.
TEST_F(ClientFixture, AcknowledgementRemovesEveryEntryOfItsId) {
  service_.set_auto_ack(false);
  auto& client = start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  client.send(ws::Message<Note>{"c1", Note{"a"}});
  client.send(ws::Message<Note>{"c1", Note{"b"}});
  client.send(ws::Message<Note>{"c2", Note{"c"}});
  ASSERT_TRUE(TestService::wait_until([&] { return service_.message_ids().size() == 3; }));
  EXPECT_EQ(client.unacked(), 3u);
  service_.send_text(R"({"kind":"ack","id":"nope","success":false})");
  ASSERT_TRUE(TestService::wait_until([&] { return seen_->read([&] { return seen_->acks.size(); }) == 1; }));
  EXPECT_EQ(client.unacked(), 3u);
  service_.send_text(R"({"kind":"ack","id":"c1","success":true})");
  ASSERT_TRUE(TestService::wait_until([&] { return seen_->read([&] { return seen_->acks.size(); }) == 2; }));
  EXPECT_EQ(client.unacked(), 1u);
  EXPECT_THAT(seen_->read([&] { return seen_->acks; }), ElementsAre("nope:failed", "c1:ok"));
}

// Each message has its own deadline, one time-out after its write: only a message past it goes
// out again, and its deadline starts over; an empty list leaves no deadline; a new connection
// sends the unacknowledged ones at once.
TEST_F(ClientFixture, OnlyOverdueMessagesAreResentAndEveryConnectionResendsTheRest) {
  auto clock = std::make_shared<ManualClock>();
  auto& client = start_unacknowledged(clock);
  ASSERT_FALSE(HasFailure());
  client.send(ws::Message<Note>{"c1", Note{"a"}});
  ASSERT_TRUE(ids_are({"c1"}));
  ASSERT_TRUE(sleeps_for(*clock, 10s));
  clock->advance(10s);
  ASSERT_TRUE(ids_are({"c1", "c1"}));
  EXPECT_TRUE(logged("Sending 1 unacked message(s)"));
  clock->advance(4s);
  client.send(ws::Message<Note>{"c2", Note{"b"}});
  ASSERT_TRUE(ids_are({"c1", "c1", "c2"}));
  ASSERT_TRUE(sleeps_for(*clock, 6s));
  // c1's deadline: c2, sent 6 s ago, is not due.
  clock->advance(6s);
  ASSERT_TRUE(ids_are({"c1", "c1", "c2", "c1"}));
  ASSERT_TRUE(sleeps_for(*clock, 4s));
  EXPECT_EQ(service_.message_ids().size(), 4u);
  clock->advance(4s);
  ASSERT_TRUE(ids_are({"c1", "c1", "c2", "c1", "c2"}));
  ASSERT_TRUE(sleeps_for(*clock, 6s));

  service_.send_text(R"({"kind":"ack","id":"c1","success":true})");
  service_.send_text(R"({"kind":"ack","id":"c2","success":true})");
  ASSERT_TRUE(TestService::wait_until([&] { return client.unacked() == 0; }));
  // No deadline left: the client sleeps until the far ping.
  ASSERT_TRUE(TestService::wait_until([&] {
    auto next = clock->next_deadline();
    return clock->sleepers() == 1 && next && *next - clock->now() > 10s;
  }));

  client.send(ws::Message<Note>{"c3", Note{"c"}});
  ASSERT_TRUE(ids_are({"c1", "c1", "c2", "c1", "c2", "c3"}));
  service_.kill();
  service_.restart();
  ASSERT_TRUE(pass_backoff(*clock, 2));
  // Sent at once on the new connection, long before its deadline.
  ASSERT_TRUE(ids_are({"c1", "c1", "c2", "c1", "c2", "c3", "c3"}));
  EXPECT_EQ(client.unacked(), 1u);
}

// Resent messages leave in their first-send order, also when one went out again on its own
// before the link dropped: c1, c2 five seconds later, c1 again at its time-out; the new
// connection carries c1 before c2 (a node's insertion before its transform).
TEST_F(ClientFixture, ANewConnectionResendsInFirstSendOrder) {
  auto clock = std::make_shared<ManualClock>();
  auto& client = start_unacknowledged(clock);
  ASSERT_FALSE(HasFailure());
  client.send(ws::Message<Note>{"c1", Note{"a"}});
  ASSERT_TRUE(ids_are({"c1"}));
  ASSERT_TRUE(sleeps_for(*clock, 10s));
  clock->advance(5s);
  client.send(ws::Message<Note>{"c2", Note{"b"}});
  ASSERT_TRUE(ids_are({"c1", "c2"}));
  ASSERT_TRUE(sleeps_for(*clock, 5s));
  clock->advance(5s);
  ASSERT_TRUE(ids_are({"c1", "c2", "c1"}));

  service_.kill();
  service_.restart();
  ASSERT_TRUE(pass_backoff(*clock, 2));
  ASSERT_TRUE(ids_are({"c1", "c2", "c1", "c1", "c2"}));
}

// 5,000 messages queued during an outage drain to a service that reads slowly, while the clock
// moves on by less than the time-out: each is written once and acknowledged once, in order, and
// none is lost. A client closed during the drain says how many it drops: exactly those never
// acknowledged.
TEST_F(ClientFixture, BacklogAfterAnOutageDrainsOnceEach) {
  constexpr int kBacklog = 5000;
  constexpr std::string_view kBackingOff = "SFU: Websocket backing off state transition for ";
  for (const bool close_midway : {false, true}) {
    SCOPED_TRACE(close_midway);
    auto clock = std::make_shared<ManualClock>();
    service_.set_read_rate(0);
    seen_ = std::make_shared<Seen>();
    const std::size_t backoffs = count_starting(kBackingOff);
    auto& client = start({.config =
                              [](ws::WsConfig& c) {
                                quiet_timers(c);
                                c.ack_timeout = 10000;
                              },
                          .clock = clock});
    ASSERT_TRUE(pass_backoff(*clock, backoffs + 1));
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1 && clock->sleepers() == 1; }));
    service_.kill();
    ASSERT_TRUE(TestService::wait_until(
        [&] { return count_starting(kBackingOff) == backoffs + 2 && clock->sleepers() == 1; }));
    const std::size_t stored_before = service_.message_ids().size();
    std::vector<std::string> ids;
    for (int i = 0; i < kBacklog; ++i) {
      ids.push_back("b" + std::to_string(i));
      client.send(ws::Message<Note>{ids.back(), Note{std::string(160, 'x')}});
    }
    service_.set_read_rate(512 * 1024);
    service_.restart();
    ASSERT_TRUE(pass_backoff(*clock, backoffs + 2));
    auto acked = [&] { return seen_->read([&] { return seen_->acks.size(); }); };
    ASSERT_TRUE(TestService::wait_until([&] { return acked() >= kBacklog / 2; }, 60s));

    if (close_midway) {
      client.cancel();
      ASSERT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Disconnected; }));
      const auto acks = seen_->read([&] { return seen_->acks; });
      EXPECT_LT(acks.size(), static_cast<std::size_t>(kBacklog));
      // The count is the client's: an acknowledgement the service sent may still have been on its
      // way when the client was cancelled, so it drops at least what the service never acknowledged.
      const std::string prefix = "WebSocket SFU closed with ";
      const std::string line = last_starting(prefix);
      ASSERT_FALSE(line.empty());
      const auto dropped = std::stoul(line.substr(prefix.size()));
      EXPECT_GE(dropped, kBacklog - acks.size()) << line;
      EXPECT_LE(dropped, static_cast<std::size_t>(kBacklog)) << line;
      EXPECT_NE(line.find(" unacknowledged message(s) dropped"), std::string::npos) << line;
      const std::set<std::string> distinct(acks.begin(), acks.end());
      EXPECT_EQ(distinct.size(), acks.size());
      continue;
    }
    clock->advance(9999ms);
    ASSERT_TRUE(TestService::wait_until([&] { return client.unacked() == 0 && acked() >= kBacklog; }, 60s));
    const auto stored = service_.message_ids();
    EXPECT_EQ(std::vector<std::string>(stored.begin() + static_cast<std::ptrdiff_t>(stored_before), stored.end()),
              ids);
    auto acks = seen_->read([&] { return seen_->acks; });
    std::vector<std::string> expected;
    for (const auto& id : ids) expected.push_back(id + ":ok");
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(count_starting("Sending "), 0u);
    EXPECT_EQ(count_starting("WebSocket SFU closed with "), 0u);
  }
  service_.set_read_rate(0);
}

// A handler that throws ends the client: its status reads Disconnected, what it held is reported
// dropped, and later sends are refused. The reason is in the log by the time the status says so.
TEST_F(ClientFixture, FailingHandlerLeavesTheClientDisconnected) {
  // What the status read at the moment the failure was logged.
  struct StatusWhenLogged final : spdlog::sinks::base_sink<std::mutex> {
    std::function<ws::WsStatus()> status;
    std::optional<ws::WsStatus> seen;
    std::optional<ws::WsStatus> read() {
      std::lock_guard lock(mutex_);
      return seen;
    }
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("WebSocket client task failed")) {
        seen = status();
      }
    }
    void flush_() override {}
  };
  // Attached for this test only, also when an assertion ends it early.
  struct Attached {
    std::shared_ptr<StatusWhenLogged> sink = std::make_shared<StatusWhenLogged>();
    Attached() { platform::log::add_sink(sink); }
    ~Attached() { platform::log::remove_sink(sink); }
  };
  service_.set_auto_ack(false);
  auto& client = start();
  Attached when_logged;
  when_logged.sink->status = [&client] { return client.status(); };
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(TestService::wait_until([&] { return service_.open_sessions() == 1; }));
  client.send(ws::Message<Note>{"c1", Note{"kept"}});
  ASSERT_TRUE(TestService::wait_until([&] { return service_.message_ids().size() == 1; }));
  service_.send_text(std::string(R"({"kind":"msg","id":")") + kFailingId + R"(","body":{"text":"x"}})");
  ASSERT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Disconnected; }));
  EXPECT_TRUE(logged("WebSocket client task failed: the handler failed"));
  EXPECT_TRUE(logged("WebSocket SFU closed with 1 unacknowledged message(s) dropped"));
  const auto seen = when_logged.sink->read();
  ASSERT_TRUE(seen);
  EXPECT_NE(*seen, ws::WsStatus::Disconnected);
  client.send(ws::Message<Note>{"late", Note{"x"}});
  EXPECT_TRUE(logged("Channel closed (fatal)"));
  EXPECT_EQ(client.status(), ws::WsStatus::Disconnected);
}

}  // namespace
