// A link joined through the scripted client: the test plays the service by calling the handler.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "Quorvinta/multiplayer/handler.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/testing/scripted_client.hpp"
#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/studio/edits/edits.hpp"

namespace Quorvinta::multiplayer::test {

namespace studio = shared_lib::studio;
namespace ws = shared_lib::ws;
using S = studio::StateChange;

using platform::runtime::testing::wait_until;

// Holds one text source, "text1", and the node "text1_n" that shows it in the active scene;
// alpha_edit targets that node id, so the two must be changed together.
inline studio::StudioState small_document() {
  studio::StudioState doc = studio::StudioState::new_default();
  studio::TextSource t;
  t.id = "text1", t.key = "k", t.name = "Text", t.text = "hello", t.width = 400, t.height = 100;
  doc.graph.sources.emplace("text1", studio::Source{t});
  doc.graph.insert_node(studio::Node{"text1_n", "k", "Text", true, 0x1000000u, "text1",
                                     doc.settings.active_scene_id, studio::GraphicsNodeData{}});
  return doc;
}

// Tests that send several edits give each its own key, such as "key0", "key1", so that they can
// check the order in which the edits reached the client.
inline OutgoingMessage alpha_edit(float alpha, std::string key = "ka") {
  return OutgoingMessage{S{S::SetNodeAlpha{"text1_n", std::move(key), alpha}}};
}

// The runtime's workers run the manager's coroutines while the test thread waits for their
// effects, so the callbacks write the recorded state under mu_. The link's waits run on the manual
// clock_ passed in the context: a time-out passes when a test advances that clock.
class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture() {
    platform::log::set_filter("trace");
    rt_.start();
    sink_->listen(std::string(kChatEvent), [this](std::string_view p) { record_event("chat", p); });
    sink_->listen(std::string(kRemoteCommandEvent), [this](std::string_view p) { record_event("command", p); });
  }
  // Order matters here: the handle goes first, then the clients are waited for, then the runtime
  // stops, and the log filter is restored last.
  ~LinkFixture() override {
    // Releasing the last handle closes the link: its socket task flushes on the test's clock,
    // then cancels its client. The clock moves on until every client is let go, so no task is
    // left suspended (holding the link's state) when the runtime stops.
    manager_.reset();
    // With no client made, the loop over made() is empty and the first check already succeeds.
    wait_until([&] {
      clock_->advance(std::chrono::seconds(1));
      for (const auto& client : clients_.made())
        if (!client->cancelled()) return false;
      return true;
    });
    // Members are destroyed in reverse order, so mu_, sync_, clients_ and clock_ go before rt_.
    // Stopping the runtime here keeps its tasks from outlasting what they use.
    rt_.stop();
    platform::log::set_filter(previous_filter_);
  }

  // Contexts share slot_, sink_ and clock_, so a second connect meets the link left by the first.
  // Tests replace single fields of the returned value before they connect.
  LinkContext context() {
    LinkContext ctx;
    ctx.executor = rt_.executor();
    ctx.endpoint = ws::ServiceEndpoint{"https://collab.invalid", std::nullopt};
    ctx.keys = records::derive_client_keys("private-key-for-tests-0123456789", "salt");
    ctx.auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); };
    ctx.events = sink_;
    ctx.listener_slot = slot_;
    // The guard is held across no co_await, so the mutex is unlocked on the thread that locked it.
    ctx.tell_webrtc = [this](std::string studio_id, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
      std::lock_guard lk(mu_);
      webrtc_told_.push_back(studio_id);
      co_return shared_lib::Result<void>();
    };
    // The manager handle passed in is not kept; otherwise resetting manager_ would not release the
    // last handle and the link would stay open.
    ctx.start_listener = [this](std::string studio_id, SyncReceiver sync, MultiplayerManager) {
      std::lock_guard lk(mu_);
      // A later join replaces the earlier receiver, so take_syncs sees the newest listener's
      // requests.
      sync_.emplace(std::move(sync));
      ++listeners_started_;
      return StudioListenerHandle(std::move(studio_id), [this] {
        // This runs when the listener is stopped, after lk is gone. Calling it with mu_ held would
        // deadlock, as std::mutex is not recursive.
        std::lock_guard lk2(mu_);
        ++listeners_stopped_;
      });
    };
    ctx.make_client = clients_.factory();
    ctx.clock = clock_;
    return ctx;
  }

  std::future<shared_lib::Result<void>> connect_async(std::string studio_id, LinkContext ctx) {
    // The coroutine ends up as the promise's owner: if it is destroyed before setting a result,
    // the future reports a broken promise instead of waiting forever.
    auto done = std::make_shared<std::promise<shared_lib::Result<void>>>();
    auto future = done->get_future();
    // Copied on the calling thread, so the coroutine does not read manager_, which a test may
    // reset meanwhile. The copy also counts as a handle until the coroutine ends.
    auto manager = *manager_;
    rt_.spawn([manager, ctx = std::move(ctx), studio_id, done]() mutable -> boost::asio::awaitable<void> {
      auto connecting = manager.connect(std::move(ctx), studio_id);
      done->set_value(co_await std::move(connecting));
    });
    return future;
  }

  // Connects and plays the service up to the first studio state.
  std::shared_ptr<testing::ScriptedClient> join(std::string studio_id = "studio-1",
                                                studio::StudioState doc = small_document()) {
    // On a second join made() already holds one client, so the wait is for a count of 2; waiting
    // for a non-empty list would pass at once and last() could return the old client.
    const std::size_t before = clients_.made().size();
    auto joined = connect_async(studio_id, context());
    // EXPECT is used because the fatal ASSERT macros need a function returning void.
    EXPECT_TRUE(wait_until([&] { return clients_.made().size() > before; }));
    auto client = clients_.last();
    // A connected client is granted flush time for its acks at close; a test that wants none sets
    // Disconnected first.
    client->set_status(ws::WsStatus::Connected);
    call(client, [&](SocketHandler& h) { return h.on_client_id("me"); });
    call(client, [&](SocketHandler& h) { return h.on_connected(); });
    // connect stays pending until this state arrives, so it must be delivered before the future is
    // waited on.
    deliver(client, "s0", IncomingMessage{std::move(doc)});
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = joined.get();
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    return client;
  }

  // Blocks until the handler's coroutine has finished, so its effects are in place on return and f
  // may capture locals by reference. A null handler ends this helper, not the calling test.
  template <class F>
  void call(const std::shared_ptr<testing::ScriptedClient>& client, F f) {
    auto* handler = client->handler();
    ASSERT_NE(handler, nullptr);
    rt_.block_on(f(*handler));
  }
  // One frame read alone: its message, then the end of what was read.
  void deliver(const std::shared_ptr<testing::ScriptedClient>& client, std::string id, IncomingMessage body) {
    deliver_unfinished(client, std::move(id), std::move(body));
    client->handler()->on_frames_handled();
  }
  // A message of frames read together, the read not yet finished.
  void deliver_unfinished(const std::shared_ptr<testing::ScriptedClient>& client, std::string id,
                          IncomingMessage body) {
    // The lambda moves id and body out, so it may run just once, as call does.
    call(client, [&](SocketHandler& h) {
      return h.on_message(ws::Message<IncomingMessage>{std::move(id), std::move(body)});
    });
  }
  // The id comes from a sent message: after a join and three edits, acknowledging sent[1].id
  // settles the first edit and leaves 2 pending.
  void ack(const std::shared_ptr<testing::ScriptedClient>& client, std::string id, bool success) {
    call(client, [&](SocketHandler& h) { return h.on_ack(std::move(id), success); });
  }
  // Requests waiting in the sync channel (0 or 1), taken.
  int take_syncs() {
    std::lock_guard lk(mu_);
    // No listener has been started yet, so there is no channel to read.
    if (!sync_) return 0;
    int n = 0;
    while (sync_->try_next()) ++n;
    return n;
  }
  // Waits until the socket task has handed `n` messages to the client.
  std::vector<testing::SentMessage> wait_sent(const std::shared_ptr<testing::ScriptedClient>& client, std::size_t n) {
    // The count includes one message sent by the join itself: after three edits wait for 4, with
    // the first edit at index 1.
    EXPECT_TRUE(wait_until([&] { return client->sent().size() >= n; }));
    return client->sent();
  }
  // Returns a copy made under the lock, so the caller can go through it while workers append.
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Matches the whole message; logged_starting takes a prefix and counts, which also shows that a
  // message came exactly once.
  bool logged(std::string_view message) {
    for (const auto& r : capture_.records())
      if (r.message == message) return true;
    return false;
  }
  std::size_t logged_starting(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : capture_.records())
      if (r.message.starts_with(prefix)) ++n;
    return n;
  }

  void record_event(const char* name, std::string_view payload) {
    std::lock_guard lk(mu_);
    // The payload is only a view, so it is copied; an entry reads "chat " or "command " followed
    // by the payload.
    events_.push_back(std::string(name) + " " + std::string(payload));
  }

  // Member initializers run before the constructor body, so this is the filter in force before
  // "trace" is set.
  const std::string previous_filter_ = platform::log::filter();
  platform::log::ScopedCapture capture_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "mp-test"}};
  std::shared_ptr<platform::runtime::ManualClock> clock_ = std::make_shared<platform::runtime::ManualClock>();
  testing::ScriptedClients clients_;
  std::shared_ptr<studio::InProcessEventSink> sink_ = std::make_shared<studio::InProcessEventSink>();
  std::shared_ptr<ListenerSlot> slot_ = std::make_shared<ListenerSlot>();
  // Optional so that a test or the destructor can release this handle at a chosen moment, while
  // the runtime still runs.
  std::optional<MultiplayerManager> manager_{std::in_place};
  std::mutex mu_;
  std::optional<SyncReceiver> sync_;
  std::vector<std::string> webrtc_told_;
  std::vector<std::string> events_;
  // Joining two studios in turn gives 2 started and 1 stopped.
  int listeners_started_ = 0;
  int listeners_stopped_ = 0;
};

}  // namespace Quorvinta::multiplayer::test
