/*
 * Starts the media stream manager on a real runtime and checks what start-up leaves behind: the
 * registered tickables, the loop rates, the event subscribers and the command channels. Each test
 * blocks on the create coroutine, then looks inside through helpers that run small coroutines
 * under the state's lock. Commands go in through the manager's senders, and the answer comes back
 * through a reply or an awaited result. The fixture starts the runtime before each test and stops
 * it afterwards, so these blocking calls belong inside a test body.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "test_support.hpp"

namespace shared_lib::media_stream {
namespace {

namespace ie = events::internal_events;
using errors::ErrorCode;
using gst::testing::poll_until;

// The initialiser of a namespace-scope variable runs before main, which registers the environment
// in time for RUN_ALL_TESTS. GoogleTest owns the object and deletes it, so nothing here may.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new gst::testing::MediaEnvironment);

// Members are destroyed in reverse order, so app and keys go before the runtime, which TearDown
// has already stopped by then.
struct ManagerTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "manager"}};
  std::shared_ptr<studio::InProcessEventSink> app = std::make_shared<studio::InProcessEventSink>();
  const utils::ClientKeys keys{"client", "session", "private", "salt"};

  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  MediaStreamManager start() {
    auto made = runtime.block_on(MediaStreamManager::create(app, keys));
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    return std::move(*made);
  }
  // Runs read on the state under the write lock and hands back its result by value. The lock is
  // released when the coroutine ends, so read should return copies or shared pointers, not
  // pointers into the state.
  template <class F>
  auto with_state(const MediaStreamManager& manager, F read) {
    // The handle and the callable are parameters, not captures, so the coroutine's own frame keeps
    // them alive across the wait for the lock.
    auto task = [](application_loop::StateHandle<MediaStreamManagerState> state,
                   F f) -> boost::asio::awaitable<decltype(f(std::declval<MediaStreamManagerState&>()))> {
      auto guard = co_await state->write();
      co_return f(*guard);
    };
    return runtime.block_on(task(manager.state, std::move(read)));
  }
  // Works in two steps: the shared pointer to the table is copied out under the state's lock, then
  // the table is read under its own lock, so the two are not held together. The ids come back in
  // the table's own order.
  std::vector<std::string> registered_ids(const MediaStreamManager& manager) {
    auto table = with_state(manager, [](MediaStreamManagerState& s) { return s.tickables; });
    auto read = [](std::shared_ptr<platform::runtime::RwLock<TickableTable>> t)
        -> boost::asio::awaitable<std::vector<std::string>> {
      auto guard = co_await t->read();
      std::vector<std::string> ids;
      for (const auto& entry : *guard) ids.push_back(entry.first);
      co_return ids;
    };
    return runtime.block_on(read(table));
  }
  // Looks a tickable up by id and casts it to T. A tickable of another type gives a null pointer,
  // which is why callers assert the result before using it.
  template <class T>
  std::shared_ptr<T> tickable(const MediaStreamManager& manager, const std::string& id) {
    auto state = manager.state;
    auto find = [](application_loop::StateHandle<MediaStreamManagerState> s,
                   std::string wanted) -> boost::asio::awaitable<Result<ManagerTickablePtr>> {
      auto guard = co_await s->read();
      auto found = guard->tickable(std::move(wanted));
      // The lookup is itself awaited, and the read guard stays in scope until it has finished.
      co_return co_await std::move(found);
    };
    auto found = runtime.block_on(find(state, id));
    EXPECT_TRUE(found) << id;
    return std::dynamic_pointer_cast<T>(*found);
  }
};

TEST_F(ManagerTest, StartsTheMediaLayerInOrder) {
  auto manager = start();

  // Exactly the pipeline monitor and the ephemeral streams listen.
  EXPECT_EQ(manager.emitter->subscriber_count(), 2u);
  auto ephemeral = tickable<EphemeralStreams>(manager, "ephemeral_streams");
  ASSERT_TRUE(ephemeral);
  ie::send(*manager.emitter, ie::VideoTextureUpdatedEvent{});
  // Delivery happens on the runtime, so the count is polled. Expecting exactly 1 also shows that
  // no earlier event was counted.
  EXPECT_TRUE(poll_until([&] { return ephemeral->events_received() == 1; }));

  // Comparing vectors checks the order as well as the ids, so an extra, missing or moved tickable
  // fails here.
  EXPECT_EQ(registered_ids(manager),
            (std::vector<std::string>{"device_monitor", "MediaStreamPipelineMonitor",
                                      "webrtc_manager", "ephemeral_streams"}));
  EXPECT_EQ(manager.app_loop->name(), "media-stream-manager");
  EXPECT_EQ(manager.app_loop->rate(), 120);
  // 1000 ms / 120 is 8.33 ms, and the expected period is the whole 8 ms, which taken alone would
  // be 125 ticks a second.
  EXPECT_EQ(application_loop::period_for_rate(manager.app_loop->rate()),
            std::chrono::milliseconds(8));

  // All five values are copied out under one lock, so they describe the same moment. A missing
  // browser loop gives an empty name and fails the name check below instead of being dereferenced.
  auto [handle_set, bridge_name, bridge_active, keys_kept, pump_name] =
      with_state(manager, [&](MediaStreamManagerState& s) {
        return std::tuple(s.runtime_handle == manager.app_loop->runtime_handle(),
                          s.dsp_provider.name(), s.dsp_provider.is_active(),
                          s.client_keys == keys && s.client_keys_copy == keys,
                          s.browser_loop ? s.browser_loop->name() : std::string());
      });
  EXPECT_TRUE(handle_set);
  EXPECT_EQ(bridge_name, "AudioDspProvider");
  EXPECT_TRUE(bridge_active);
  EXPECT_TRUE(keys_kept);
  EXPECT_EQ(pump_name, "browser-process-manager");
  // One second / 60 is 16,666,666.67 ns, rounded up to the next whole nanosecond.
  EXPECT_EQ(process_manager::kPeriod, std::chrono::nanoseconds(16666667));
}

// Registration is proved indirectly: adding the same id again must be refused, and the refusal is
// seen in the log. With an empty loop the second tickable would be accepted and the count would
// stay 0.
TEST_F(ManagerTest, ThePumpLoopHoldsItsProcessManager) {
  platform::log::ScopedCapture capture;
  auto manager = start();
  auto pump = with_state(manager, [](MediaStreamManagerState& s) { return s.browser_loop; });
  ASSERT_TRUE(pump);
  // A second tickable under the same id is refused: the first is registered.
  runtime.block_on(pump->register_tickable(std::make_shared<process_manager::ProcessManager>(
      app, "browser-process-manager")));
  int refused = 0;
  for (const auto& r : capture.records()) {
    refused += r.message == "Tickable with ID: browser-process-manager already registered";
  }
  EXPECT_EQ(refused, 1);
}

// The program's WebRTC manager is made by its factory around the command receiver.
TEST_F(ManagerTest, TheWebrtcFactoryMakesTheWebrtcTickable) {
  // Overrides only the id and keeps the receiver, so a command sent to the manager stays queued
  // for the test to take out.
  struct Probe final : application_loop::Tickable<MediaStreamManagerState> {
    explicit Probe(WebrtcReceiver r) : receiver(std::move(r)) {}
    std::string id() const override { return "webrtc_manager"; }
    WebrtcReceiver receiver;
  };
  std::string keys_seen;
  MediaStreamManagerOptions options;
  // Captures keys_seen by reference, so that string has to outlive the call to create.
  options.webrtc = [&](const utils::ClientKeys& k, WebrtcReceiver r) -> ManagerTickablePtr {
    keys_seen = k.client_id;
    return std::make_shared<Probe>(std::move(r));
  };
  auto made = runtime.block_on(MediaStreamManager::create(app, keys, std::move(options)));
  ASSERT_TRUE(made);
  EXPECT_EQ(keys_seen, "client");
  auto probe = tickable<Probe>(*made, "webrtc_manager");
  ASSERT_TRUE(probe);
  auto [slot, reply] = events::reply_slot<void>();
  events::webrtc_events::send_webrtc_command_sync(*made->webrtc_sender,
                                                  events::webrtc_events::LoggedOut{std::move(slot)});
  // Does not wait: the synchronous send above has returned, so the command must already be in the
  // channel.
  auto received = probe->receiver.try_receive();
  ASSERT_TRUE(received);
  EXPECT_TRUE(std::holds_alternative<events::webrtc_events::LoggedOut>(*received));
}

// The channel ends are wired to their tickables, which answer until their managers exist.
TEST_F(ManagerTest, CommandsAreCarriedOut) {
  auto manager = start();
  // Every listed device is described; none is in use yet.
  auto devices = runtime.block_on(events::device_manager_events::get_devices(
      *manager.device_manager_sender, std::optional<bool>(true), std::nullopt));
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_TRUE(devices->empty());
  auto missing = runtime.block_on(events::device_manager_events::get_device(
      *manager.device_manager_sender, "No such camera", media_types::DeviceType::VideoSource));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().inner().message, "Device not found");
  // The error carries the name that was asked for, so a caller can tell which device was missing.
  EXPECT_EQ(missing.error().inner().id, std::optional<std::string>("No such camera"));

  // Deactivating a stream that does not exist only warns.
  auto deactivated = runtime.block_on(events::ephemeral_stream_events::deactivate_stream(
      *manager.ephemeral_stream_sender, MediaTrackKey{}));
  EXPECT_TRUE(deactivated);

  // The slot travels inside the command and the reply end is awaited here. Both are moved away, so
  // the later command needs a pair of its own.
  auto [slot, reply] = events::reply_slot<void>();
  auto answered = runtime.block_on(events::media_state_events::send_media_stream_command(
      *manager.media_stream_sender,
      events::media_state_events::SetFileLooping{"nope", true, std::move(slot)}, std::move(reply)));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().inner().error_code, ErrorCode::NotFound);
  EXPECT_EQ(answered.error().inner().message, "Media stream not found for file source");

  // A studio with only a text source builds nothing and succeeds.
  auto studio = std::make_shared<studio::StudioState>(studio::StudioState::new_default());
  auto [sync_slot, sync_reply] = events::reply_slot<void>();
  auto synced = runtime.block_on(events::media_state_events::send_media_stream_command(
      *manager.media_stream_sender,
      events::media_state_events::SyncMediaStreams{nullptr, studio, std::move(sync_slot)},
      std::move(sync_reply)));
  EXPECT_TRUE(synced) << synced.error().to_string();
}

}  // namespace
}  // namespace shared_lib::media_stream
