// The manager: connect and its waits, send order, close and its flush, and the handles.
#include "link_fixture.hpp"

#include <gmock/gmock.h>

namespace Quorvinta::multiplayer::test {
namespace {

using ManagerTest = LinkFixture;

TEST_F(ManagerTest, ConnectConfiguresTheClientAndStartsTheListener) {
  auto client = join();
  EXPECT_EQ(client->config(), multiplayer_config(ws::ServiceEndpoint{"https://collab.invalid", std::nullopt}));
  EXPECT_EQ(client->config().name, "Multiplayer");
  EXPECT_EQ(client->config().url, "wss://collab.invalid/ws/multiplayer");
  EXPECT_EQ(client->options().studio_id, "studio-1");
  EXPECT_EQ(client->options().client_id_private_key, "private-key-for-tests-0123456789");
  EXPECT_EQ(webrtc_told_, std::vector<std::string>{"studio-1"});
  EXPECT_EQ(listeners_started_, 1);

  // The same studio again: nothing is touched.
  auto again = connect_async("studio-1", context());
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(again.get());
  EXPECT_EQ(clients_.made().size(), 1u);
  EXPECT_EQ(webrtc_told_.size(), 1u);
}

// Without a service endpoint the solo studio is joined: the listener starts, but WebRTC is not
// told, no socket is made, and what is sent is dropped quietly; a close ends the solo link too.
TEST_F(ManagerTest, WithoutAServiceTheSoloStudioStartsOnlyTheListener) {
  auto ctx = context();
  ctx.endpoint = ws::ServiceEndpoint{};
  auto joined = connect_async("local", std::move(ctx));
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(joined.get());
  EXPECT_EQ(listeners_started_, 1);
  EXPECT_TRUE(webrtc_told_.empty());
  EXPECT_TRUE(clients_.made().empty());
  EXPECT_TRUE(manager_->is_open());

  manager_->send(alpha_edit(0.5f));
  EXPECT_EQ(logged_starting("MultiplayerManager.sendError"), 0u);
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_FALSE(manager_->clone_state()) << "the solo studio has no collaboration copy";

  manager_->close();
  EXPECT_FALSE(manager_->is_open());
}

TEST_F(ManagerTest, WebrtcFailureLeavesTheSlotEmpty) {
  auto ctx = context();
  ctx.tell_webrtc = [](std::string, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
    co_return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                            "Failed to send WebRTC command message");
  };
  auto joined = connect_async("studio-1", std::move(ctx));
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = joined.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().inner().message, "Failed to send WebRTC command message");
  EXPECT_TRUE(clients_.made().empty());
  auto slot = rt_.block_on(slot_->lock());
  EXPECT_FALSE(slot->has_value());
}

TEST_F(ManagerTest, SendWithoutLinkIsLoggedAndCloneNeedsAState) {
  manager_->send(alpha_edit(0.5f));
  send_remote_command(*manager_, records::ClientKeys{}, records::remote_command::Unmute{true, true}, std::nullopt);
  EXPECT_EQ(logged_starting("MultiplayerManager.sendError: channel closed"), 2u);
  auto copy = manager_->clone_state();
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().inner().message, "Cannot clone studio before it is set");
}

// One consumer takes an unbounded queue: a burst far beyond the old 1,024 commands arrives whole
// and in order, each with its own fresh id, pending until acknowledged.
TEST_F(ManagerTest, BurstOfSendsKeepsOrderAndIds) {
  auto client = join();
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i) manager_->send(alpha_edit(0.5f, "key" + std::to_string(i)));
  auto sent = wait_sent(client, 1 + kBurst);
  ASSERT_EQ(sent.size(), 1u + kBurst);
  std::set<std::string> ids;
  for (int i = 0; i < kBurst; ++i) {
    const auto& m = sent[1 + i];
    const auto& edit = std::get<S::SetNodeAlpha>(std::get<studio::StateChange>(m.body.value).value);
    ASSERT_EQ(edit.key, "key" + std::to_string(i));
    EXPECT_EQ(m.id.size(), 24u);
    ids.insert(m.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(manager_->pending_count(), static_cast<std::size_t>(kBurst));
}

TEST_F(ManagerTest, RemoteCommandCarriesTheLocalClientId) {
  auto client = join();
  auto keys = records::derive_client_keys("private-key-for-tests-0123456789", "salt");
  send_remote_command(*manager_, keys, records::remote_command::Unmute{true, false}, std::string("peer"));
  auto sent = wait_sent(client, 2);
  EXPECT_EQ(platform::json::to_text(sent.back().body),
            R"({"type":"remoteCommand","data":{"fromClientId":")" + keys.client_id +
                R"(","toClientId":"peer","command":{"type":"unmute","audio":true,"video":false}}})");
}

// close: messages queued before it still go out; a connected client gets up to the flush time
// for its acks, the rest are dropped and counted; later sends are refused.
TEST_F(ManagerTest, CloseFlushesThenDropsAndCounts) {
  auto client = join();
  for (int i = 0; i < 3; ++i) manager_->send(alpha_edit(0.5f, "key" + std::to_string(i)));
  manager_->close();
  auto sent = wait_sent(client, 4);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_FALSE(manager_->clone_state());
  // One ack arrives in time; the clock then passes the flush limit.
  ack(client, sent[1].id, true);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return client->cancelled(); }));
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_TRUE(logged("Multiplayer link closed with 2 unacknowledged message(s) dropped"));
  manager_->send(alpha_edit(0.1f));
  EXPECT_EQ(logged_starting("MultiplayerManager.sendError: "), 1u);
  EXPECT_EQ(client->sent().size(), 4u);
}

boost::asio::awaitable<void> connect_and_tell(MultiplayerManager manager, LinkContext ctx,
                                              std::shared_ptr<std::promise<shared_lib::Result<void>>> done) {
  auto connecting = manager.connect(std::move(ctx), "studio-1");
  done->set_value(co_await std::move(connecting));
}

// A listener's task holds the last handle, as the program's does.
boost::asio::awaitable<void> hold_until_closed(SyncReceiver sync, MultiplayerManager) {
  for (;;) {
    auto woken = sync.next();
    if (!co_await std::move(woken)) co_return;
  }
}

// The runtime ends under a joined link, as at the program's exit: its tasks go with it, the
// socket task among them, and the close made by the listener's last handle is no error. What
// was unacknowledged is dropped, counted, and the client is let go.
TEST_F(ManagerTest, ALinkWhoseRuntimeEndsFirstClosesWithoutAnError) {
  std::shared_ptr<testing::ScriptedClient> client;
  {
    platform::runtime::Runtime own{platform::runtime::Runtime::Options{.workers = 1, .name = "mp-own"}};
    own.start();
    std::optional<MultiplayerManager> manager{std::in_place};
    auto ctx = context();
    ctx.executor = own.executor();
    ctx.start_listener = [&own](std::string studio_id, SyncReceiver sync, MultiplayerManager held) {
      own.spawn(hold_until_closed(std::move(sync), std::move(held)));
      return StudioListenerHandle(std::move(studio_id), [] {});
    };
    auto done = std::make_shared<std::promise<shared_lib::Result<void>>>();
    auto joined = done->get_future();
    own.spawn(connect_and_tell(*manager, std::move(ctx), done));
    ASSERT_TRUE(wait_until([&] { return !clients_.made().empty(); }));
    client = clients_.last();
    client->set_status(ws::WsStatus::Connected);
    call(client, [&](SocketHandler& h) { return h.on_client_id("me"); });
    call(client, [&](SocketHandler& h) { return h.on_connected(); });
    deliver(client, "s0", IncomingMessage{small_document()});
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(joined.get());
    manager->send(alpha_edit(0.5f));
    wait_sent(client, 2);
    manager.reset();  // the listener's handle is the last
  }
  EXPECT_EQ(logged_starting("MultiplayerManager.sendError"), 0u);
  for (const auto& r : capture_.records()) EXPECT_LT(r.level, spdlog::level::err) << r.message;
  EXPECT_TRUE(logged("Multiplayer link closed with 1 unacknowledged message(s) dropped"));
  EXPECT_TRUE(client->cancelled());
}

// close while connect waits for the first studio state: connect ends Disconnected.
TEST_F(ManagerTest, CloseDuringConnectEndsIt) {
  auto joined = connect_async("studio-1", context());
  ASSERT_TRUE(wait_until([&] { return !clients_.made().empty(); }));
  manager_->close();
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = joined.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().inner().error_code, shared_lib::errors::ErrorCode::Disconnected);
  EXPECT_EQ(result.error().inner().message, "Link closed before the studio state arrived");
  // The socket task lets its client go once the close reaches it, which may be after connect.
  EXPECT_TRUE(wait_until([&] { return clients_.last()->cancelled(); }));
  EXPECT_EQ(listeners_started_, 0);
}

// A logout while connect waits for the WebRTC step: the close finds no open link yet, and connect
// must not open one afterwards.
TEST_F(ManagerTest, CloseDuringTheWebrtcStepKeepsTheLinkShut) {
  auto ctx = context();
  auto manager = *manager_;
  ctx.tell_webrtc = [manager](std::string, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
    manager.close();
    co_return shared_lib::Result<void>();
  };
  auto joined = connect_async("studio-1", std::move(ctx));
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = joined.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().inner().error_code, shared_lib::errors::ErrorCode::Disconnected);
  EXPECT_TRUE(clients_.made().empty());
  EXPECT_FALSE(manager_->is_open());
  EXPECT_EQ(listeners_started_, 0);
}

// No studio state within the time-out: Timeout, and what connect opened is closed.
TEST_F(ManagerTest, ConnectTimesOut) {
  auto joined = connect_async("studio-1", context());
  ASSERT_TRUE(wait_until([&] { return !clients_.made().empty(); }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(std::chrono::seconds(60));
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = joined.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().inner().error_code, shared_lib::errors::ErrorCode::Timeout);
  EXPECT_FALSE(manager_->is_open());
  // The socket task lets its client go once the close reaches it, which may be after connect.
  EXPECT_TRUE(wait_until([&] { return clients_.last()->cancelled(); }));
}

// The join's caller reads the local document next: connect returns once the listener has
// synced it, or after the first-sync time-out (the sync's own event then tells the page).
TEST_F(ManagerTest, ConnectWaitsForTheListenersFirstSync) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "never answered");
    std::optional<platform::runtime::OneshotSender<bool>> first_sync;
    auto ctx = context();
    ctx.start_listener = [&](std::string studio_id, SyncReceiver sync, MultiplayerManager) {
      auto [tx, rx] = platform::runtime::oneshot<bool>();
      std::lock_guard lk(mu_);
      first_sync.emplace(std::move(tx));
      sync_.emplace(std::move(sync));
      return StudioListenerHandle(std::move(studio_id), [] {}, std::move(rx));
    };
    auto joined = connect_async(answered ? "studio-1" : "studio-2", std::move(ctx));
    ASSERT_TRUE(wait_until([&] { return clients_.made().size() == (answered ? 1u : 2u); }));
    auto client = clients_.last();
    call(client, [&](SocketHandler& h) { return h.on_client_id("me"); });
    deliver(client, "s0", IncomingMessage{small_document()});
    ASSERT_TRUE(wait_until([&] { return take_syncs() == 1; })) << "the listener has its first request";
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    if (answered) {
      std::lock_guard lk(mu_);
      first_sync->send(true);
    } else {
      ASSERT_TRUE(wait_until([&] {
        clock_->advance(std::chrono::seconds(1));
        return joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
    }
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(joined.get());
    EXPECT_EQ(logged_starting("Joined before the studio listener's first sync"), answered ? 0u : 1u);
  }
}

// Joining a second studio closes the first link: one socket task serves the manager, the old
// client is cancelled, the old listener stopped, and a late message of the old handler changes
// nothing.
TEST_F(ManagerTest, SecondStudioClosesTheFirst) {
  auto first = join("studio-1");
  ASSERT_EQ(take_syncs(), 1);
  auto second = join("studio-2");
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(listeners_started_, 2);
  EXPECT_EQ(listeners_stopped_, 1);
  manager_->send(alpha_edit(0.5f));
  wait_sent(second, 2);
  EXPECT_EQ(first->sent().size(), 1u);
  EXPECT_EQ(manager_->pending_count(), 1u);
}

// Joining another studio drops what the old link had not got acknowledged, and says how many,
// once, as a close does.
TEST_F(ManagerTest, SecondStudioCountsTheEditsOfTheFirstItDrops) {
  auto first = join("studio-1");
  for (int i = 0; i < 3; ++i) manager_->send(alpha_edit(0.5f, "key" + std::to_string(i)));
  wait_sent(first, 4);
  auto second = join("studio-2");
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_TRUE(logged("Multiplayer link closed with 3 unacknowledged message(s) dropped"));
  EXPECT_EQ(logged_starting("Multiplayer link closed with "), 1u);
}

// Only the last handle closes the link.
TEST_F(ManagerTest, LastHandleCloses) {
  auto client = join();
  {
    MultiplayerManager copy = *manager_;
    copy.send(alpha_edit(0.5f));
  }
  wait_sent(client, 2);
  EXPECT_TRUE(manager_->is_open());
  EXPECT_FALSE(client->cancelled());
  // The listener keeps no handle in this fixture; releasing the last one closes the link.
  client->set_status(ws::WsStatus::Disconnected);
  manager_.reset();
  ASSERT_TRUE(wait_until([&] { return client->cancelled(); }));
}

}  // namespace
}  // namespace Quorvinta::multiplayer::test
