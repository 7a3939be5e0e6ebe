// The websocket client against a service that is killed and restarted a hundred times while both
// sides keep sending: nothing acknowledged is lost, nothing is handled twice, one token serves
// every reconnection.
#include "shared_lib/ws/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace {

namespace ws = shared_lib::ws;
using ws::testing::KillKind;
using ws::testing::TestService;
using namespace std::chrono_literals;

struct Count {
  int n = 0;
  bool operator==(const Count&) const = default;
};
constexpr auto json_description(platform::json::type_tag<Count>) {
  using namespace platform::json::describe;
  return record<Count>("Count", field("n", &Count::n));
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> acks;
};

class Recorder final : public ws::WsHandler<Count> {
 public:
  explicit Recorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  boost::asio::awaitable<void> on_client_id(std::string) override { co_return; }
  boost::asio::awaitable<void> on_connected() override { co_return; }
  boost::asio::awaitable<void> on_message(ws::Message<Count> message) override {
    std::lock_guard lk(seen_->mu);
    seen_->messages.push_back(std::move(message.id));
    co_return;
  }
  boost::asio::awaitable<void> on_ack(std::string id, bool) override {
    std::lock_guard lk(seen_->mu);
    seen_->acks.push_back(std::move(id));
    co_return;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

std::string client_id(int i) { return "c" + std::to_string(i); }

// The sanitizer build runs the client several times slower than the plain one: the same run at a
// cadence (sends, time-outs, outages) stretched by this factor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCadence = 5;
#else
constexpr int kCadence = 1;
#endif

// The sanitizer build also runs it, at the stretched cadence and with a fifth of the kills: its
// client falls behind a hundred of them on a loaded machine, but every kind of kill still comes
// several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 20;
#else
constexpr int kKills = 100;
#endif

TEST(ClientReliability, HundredKillsLoseNothingAndRepeatNothing) {
  platform::runtime::Runtime rt(platform::runtime::Runtime::Options{.workers = 2, .name = "ws-rel"});
  rt.start();
  TestService service;
  auto http = shared_lib::http::HttpClient::create({.extra_ca_file = service.ca_file()});
  ASSERT_TRUE(http.has_value());
  ws::WsClientOptions options{
      .endpoint = service.endpoint(),
      .http = *http,
      .auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); },
      .client_id_private_key = "key",
      .studio_id = "studio-1"};
  ws::WsConfig config = ws::sfu_config(service.endpoint());
  config.ping_interval = 60000;
  config.heartbeat_timeout = 60000;
  config.ack_timeout = 50 * kCadence;
  config.reconnect_base = 1;
  config.reconnect_max = 20 * kCadence;
  auto seen = std::make_shared<Seen>();
  auto client = ws::WsClient<Count, Count>::create(rt.executor(), config, std::make_unique<Recorder>(seen), options);
  ASSERT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Connected; }));

  // The client's numbered messages, one every 2 ms (scaled) for the whole run.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      const int i = sent.load();
      client.send(ws::Message<Count>{client_id(i), Count{i}});
      sent.store(i + 1);
      next += 2ms * kCadence;
      std::this_thread::sleep_until(next);
    }
  });

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> down_ms(0, 100 * kCadence);
  std::uniform_int_distribution<int> up_ms(5 * kCadence, 30 * kCadence);
  const KillKind kinds[] = {KillKind::Reset, KillKind::MidFrame, KillKind::GoingAway};
  // Per kill: the ids the service stored without acknowledging just before it, and where the
  // stored list stood when it came back.
  std::vector<std::pair<std::vector<std::string>, std::size_t>> pending_at_kill;
  bool waits_held = true;
  std::size_t sessions_before_restart = 0;
  for (int k = 0; k < kKills && waits_held; ++k) {
    waits_held = TestService::wait_until([&] { return service.sessions_accepted() > sessions_before_restart; });
    service.send_tracked("s" + std::to_string(k), R"({"n":)" + std::to_string(k) + "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(up_ms(rng)));
    // A short window without acknowledgements leaves messages pending when the service dies.
    service.set_auto_ack(false);
    const std::size_t window_start = service.message_ids().size();
    const int sent_before = sent.load();
    waits_held = waits_held && TestService::wait_until([&] { return sent.load() >= sent_before + 3; });
    service.kill(kinds[k % 3]);
    auto stored = service.message_ids();
    std::this_thread::sleep_for(std::chrono::milliseconds(down_ms(rng)));
    const std::size_t restart_at = service.message_ids().size();
    service.set_auto_ack(true);
    sessions_before_restart = service.sessions_accepted();
    service.restart();
    // Only the ids first stored in the window: a copy resent into it after its time-out, whose
    // first copy was stored and acknowledged before the window (the acknowledgement late under
    // load), is acknowledged and is not sent again.
    const auto window = stored.begin() + static_cast<std::ptrdiff_t>(window_start);
    const std::set<std::string> before(stored.begin(), window);
    std::vector<std::string> unacknowledged;
    std::copy_if(window, stored.end(), std::back_inserter(unacknowledged),
                 [&](const std::string& id) { return !before.contains(id); });
    pending_at_kill.emplace_back(std::move(unacknowledged), restart_at);
  }
  stop.store(true);
  sender.join();
  ASSERT_TRUE(waits_held);
  const int total = sent.load();

  auto all_stored = [&] {
    auto ids = service.message_ids();
    std::set<std::string> unique(ids.begin(), ids.end());
    return unique.size() == static_cast<std::size_t>(total);
  };
  // The cheap counters first, and the handler's lock held only to count: the stored list holds
  // every resent copy, and building its set on each poll while holding that lock would stall the
  // client's handler and the service under a slow (sanitized) build.
  const bool settled = TestService::wait_until(
      [&] {
        if (client.unacked() != 0 || service.tracked_pending() != 0) return false;
        {
          std::lock_guard lk(seen->mu);
          if (seen->messages.size() < static_cast<std::size_t>(kKills)) return false;
        }
        return all_stored();
      },
      10s * kCadence);
  ASSERT_TRUE(settled) << "all stored " << all_stored() << ", unacked " << client.unacked()
                       << ", service pending " << service.tracked_pending() << ", handled "
                       << [&] { std::lock_guard lk(seen->mu); return seen->messages.size(); }() << " of "
                       << kKills;

  const auto stored = service.message_ids();
  const std::set<std::string> stored_set(stored.begin(), stored.end());
  for (int i = 0; i < total; ++i) EXPECT_TRUE(stored_set.count(client_id(i))) << client_id(i);
  std::vector<std::string> handled;
  {
    std::lock_guard lk(seen->mu);
    // The service stores each message before acknowledging it: no acknowledged message is lost.
    for (const auto& id : seen->acks) EXPECT_TRUE(stored_set.count(id)) << id;
    handled = seen->messages;
  }
  // Every message of the service reached the handler once.
  std::sort(handled.begin(), handled.end());
  std::vector<std::string> expected;
  for (int k = 0; k < kKills; ++k) expected.push_back("s" + std::to_string(k));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handled, expected);
  // What the service held unacknowledged at a kill came again on a later connection.
  std::size_t resent = 0;
  for (const auto& [ids, restart_at] : pending_at_kill) {
    for (const auto& id : ids) {
      EXPECT_NE(std::find(stored.begin() + static_cast<std::ptrdiff_t>(restart_at), stored.end(), id), stored.end())
          << id;
      ++resent;
    }
  }
  EXPECT_GT(resent, 0u);
  EXPECT_EQ(client.unacked(), 0u);
  EXPECT_EQ(service.token_requests().size(), 1u);
  EXPECT_EQ(client.token_requests(), 1u);
  client.cancel();
  EXPECT_TRUE(TestService::wait_until([&] { return client.status() == ws::WsStatus::Disconnected; }));
  rt.stop();
}

}  // namespace
