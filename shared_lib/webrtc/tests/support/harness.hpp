// The manager under test against the stand-in SFU: a runtime, the loopback test service, the
// fixture, the command queue and a wall clock the test can move forward. Tests run the loop's
// three passes by hand (pump) or register the manager on a real application loop.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "sfu_fixture.hpp"

namespace shared_lib::webrtc::testing {

namespace cmd = media_stream::events::webrtc_events;

// A pipeline built from a launch description, stopped with the holder.
struct Launched {
  // Builds the pipeline but does not start it; whoever needs it running sets its state. A
  // description that does not parse is recorded as a test failure with GStreamer's message.
  explicit Launched(const std::string& description) {
    GError* error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
  }
  ~Launched() {
    // GStreamer wants an element in the NULL state before its last reference goes; this also stops
    // the streaming threads, so probes on the pipeline no longer run afterwards.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  // Returns a new reference that the caller has to drop, or null if no element has this name.
  GstElement* by_name(const char* name) const { return gst_bin_get_by_name(GST_BIN(pipeline), name); }
  GstElement* pipeline = nullptr;
};

// `data` must point at a std::atomic<std::uint64_t> that outlives the probe; the cast cannot check
// the type.
inline GstPadProbeReturn count_buffers(GstPad*, GstPadProbeInfo*, gpointer data) {
  ++*static_cast<std::atomic<std::uint64_t>*>(data);
  return GST_PAD_PROBE_OK;
}

// Reads what arrives on a channel of the subscriber: "intersrc" for video, "interaudiosrc" for audio.
struct ChannelReader {
  // The probe is in place before the pipeline plays, so the first buffer is counted too. The
  // fakesink neither waits for the clock nor holds up the state change while no data comes.
  ChannelReader(const std::string& element, const std::string& property, const std::string& channel)
      : launched(element + " " + property + "=" + channel + " ! fakesink name=s sync=false async=false") {
    GstElement* sink = launched.by_name("s");
    pad = gst_element_get_static_pad(sink, "sink");
    gst_object_unref(sink);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffers, &buffers, nullptr);
    gst_element_set_state(launched.pipeline, GST_STATE_PLAYING);
  }
  ~ChannelReader() { gst_object_unref(pad); }
  // For client "guest" and stream "gs1" the reader listens on
  // "webrtc_subscriber::video::guest::gs1".
  static std::unique_ptr<ChannelReader> video(const std::string& client, const std::string& stream) {
    return std::make_unique<ChannelReader>("intersrc", "producer-name",
                                           "webrtc_subscriber::video::" + client + "::" + stream);
  }
  static std::unique_ptr<ChannelReader> audio(const std::string& client, const std::string& stream) {
    return std::make_unique<ChannelReader>("interaudiosrc", "channel",
                                           "webrtc_subscriber::audio::" + client + "::" + stream);
  }
  // Declared before `launched` on purpose: members are destroyed in reverse order, so the pipeline
  // has stopped before the counter its probe writes to goes away.
  std::atomic<std::uint64_t> buffers{0};
  Launched launched;
  GstPad* pad = nullptr;
};

// System time plus an offset the test raises: the manager's time-outs run out without waiting.
struct OffsetWall {
  // Shared with each clock made from here, so a later advance is seen by the clock the manager
  // already holds.
  std::shared_ptr<std::atomic<std::uint64_t>> offset = std::make_shared<std::atomic<std::uint64_t>>(0);
  WallClock clock() const {
    // If the system clock has no value, neither has this one. Otherwise the offset is added at
    // each call: after advance(2 s) every reading is 2000 higher.
    return [o = offset, system = ws::system_wall_clock()]() -> std::optional<std::uint64_t> {
      auto now = system();
      if (!now) return std::nullopt;
      return *now + o->load();
    };
  }
  void advance(std::chrono::milliseconds by) { *offset += static_cast<std::uint64_t>(by.count()); }
};

// A live test-card producer of frames behind an intersink named `channel`.
struct VideoSource {
  VideoSource(const std::string& channel, int width = 640, int height = 360)
      : name(channel),
        launched("videotestsrc is-live=true ! video/x-raw,width=" + std::to_string(width) +
                 ",height=" + std::to_string(height) + ",framerate=30/1 ! intersink producer-name=" + channel) {}
  // Describes this source as a video track of "host". The description refers to the pipeline owned
  // here, so the VideoSource has to live as long as its frames are wanted.
  std::shared_ptr<cmd::TrackDescription> track(const std::string& stream_id,
                                               media_stream::MediaStreamSourceType type =
                                                   media_stream::MediaStreamSourceType::Internal) const {
    auto t = std::make_shared<cmd::TrackDescription>();
    t->resources.stream_id = stream_id;
    t->resources.key = {name, "host", type, media_stream::MediaTrackKind::Video, std::nullopt};
    t->resources.video = std::make_shared<PublisherVideoResources>(
        PublisherVideoResources{gst::pipeline::WeakGstreamerPipeline(name, launched.pipeline), name});
    return t;
  }
  std::string name;
  Launched launched;
};

// Gives each test its own runtime, service, fixture and manager. The helpers queue commands or
// make the fixture send messages, and the manager takes them up when the test pumps it, so a check
// that follows a command belongs behind pump_until.
class SfuTest : public ::testing::Test {
 protected:
  SfuTest() {
    rt_.start();
    auto [tx, rx] = platform::runtime::unbounded_channel<Command>();
    commands_ = std::make_unique<platform::runtime::MpscSender<Command>>(std::move(tx));
    receiver_ = std::make_unique<platform::runtime::MpscReceiver<Command>>(std::move(rx));
  }
  // The manager goes first, while the runtime it was registered on still runs; then the fixture,
  // which joins its reader thread; the runtime stops last.
  ~SfuTest() override {
    manager_.reset();
    fixture_.reset();
    rt_.stop();
  }
  void SetUp() override { make_manager(); }

  WebrtcManagerOptions options() {
    WebrtcManagerOptions o;
    o.client_id = "host";
    o.client_id_private_key = "private-key";
    o.endpoint = service_.endpoint();
    ws::WsConfig config = ws::sfu_config(service_.endpoint());
    // Short reconnect delays keep tests that lose the socket quick. Loopback is the one address
    // given to ICE.
    config.reconnect_base = 5;
    config.reconnect_max = 50;
    o.ws_config = config;
    o.peers.ice_local_addresses = {"127.0.0.1"};
    o.wall_clock = wall_.clock();
    return o;
  }
  // Moves the receiving end of the command queue into the manager, so a test can build one manager
  // from it; receiver_ is left moved from.
  std::unique_ptr<WebrtcManager> new_manager() {
    return std::make_unique<WebrtcManager>(options(), std::move(*receiver_));
  }
  void make_manager() {
    manager_ = new_manager();
    manager_->on_register(rt_.executor());
  }

  // One period of the loop: the three passes in order.
  void pump(std::chrono::milliseconds elapsed = std::chrono::milliseconds(20)) {
    // A pass that fails is recorded, and the passes after it still run. `elapsed` is what the
    // manager is told, not what was measured, so a test can let a long time go by in one call.
    auto pass = [this, elapsed]() -> boost::asio::awaitable<void> {
      auto pre = co_await manager_->handle_sfu_messages();
      EXPECT_TRUE(pre.has_value()) << pre.error().to_string();
      auto tick = co_await manager_->check_timeout(elapsed);
      EXPECT_TRUE(tick.has_value()) << tick.error().to_string();
      auto post = co_await manager_->run();
      EXPECT_TRUE(post.has_value()) << post.error().to_string();
    };
    rt_.block_on(pass());
  }
  // Runs a period of the loop every 20 ms, as long as each period tells the manager, until `done`
  // holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return platform::runtime::testing::wait_until(
        [&] {
          // Pumps first and then asks, so `done` judges the state this very period has left.
          pump();
          return done();
        },
        limit, std::chrono::milliseconds(20));
  }

  void studio_joined() {
    auto [slot, reply] = media_stream::events::reply_slot<void>();
    // The manager gets a function that yields the authorisation string. The reply end is dropped
    // when this helper returns, so nobody waits for the outcome.
    commands_->send(cmd::StudioJoined{"studio-1", [] { return Result<std::string>(std::string("auth")); },
                                      std::move(slot)});
  }
  // The studio's clients: the host and these guests.
  void studio_clients(const std::vector<std::string>& guests, const std::vector<std::string>& before = {}) {
    auto make = [](const std::vector<std::string>& ids) {
      auto studio = std::make_shared<studio::StudioState>();
      for (const auto& id : ids) {
        studio::Client c;
        c.id = id;
        studio->clients.emplace(id, c);
      }
      return studio;
    };
    std::vector<std::string> now{"host"};
    now.insert(now.end(), guests.begin(), guests.end());
    std::vector<std::string> then{"host"};
    then.insert(then.end(), before.begin(), before.end());
    // studio_clients({"guest"}) sends host and guest as the present state and null as the former
    // one. With `before` set to {"guest"} the former state is host and guest as well; an empty
    // `before` means no former state, not a studio with the host alone.
    commands_->send(cmd::StudioSynced{make(now), before.empty() ? nullptr : make(then)});
  }
  // Joins with one guest and waits for the publisher; the SFU sends joined and iceServers.
  void join_studio() {
    studio_joined();
    studio_clients({"guest"});
    // The order matters: the fixture's messages need an open session to travel on, so the socket
    // is awaited before joined and iceServers go out, and the publisher is awaited after them.
    ASSERT_TRUE(pump_until([&] { return service_.open_sessions() == 1; }));
    fixture_->joined({});
    fixture_->ice_servers({});
    ASSERT_TRUE(pump_until([&] { return manager_->publisher() != nullptr; }));
  }

  void publish(std::shared_ptr<cmd::TrackDescription> track) { commands_->send(cmd::PublishTrack{std::move(track)}); }

  // The messages of one kind the client sent, in order.
  template <std::size_t Kind>
  auto sent() const {
    // The element type follows from the index, so sent<kOffer>() gives a vector of offer messages
    // without a cast at the call.
    std::vector<std::variant_alternative_t<Kind, decltype(ws::sfu::OutgoingSFUMessage{}.value)>> out;
    for (const auto& m : fixture_->received())
      if (m.value.index() == Kind) out.push_back(std::get<Kind>(m.value));
    return out;
  }

  template <class T>
  T locked(std::shared_ptr<platform::runtime::RwLock<T>> lock) {
    // The lock goes in as a parameter and not as a capture: parameters are copied into the
    // coroutine's frame and stay alive across the await. The value is copied out, so it can be
    // used after the guard is gone.
    return rt_.block_on([](auto l) -> boost::asio::awaitable<T> {
      auto guard = co_await l->read();
      co_return *guard;
    }(std::move(lock)));
  }
  WebRTCState state() { return locked_state(manager_->state()); }
  WebRTCState locked_state(SharedStatePtr s) {
    return rt_.block_on([](SharedStatePtr st) -> boost::asio::awaitable<WebRTCState> {
      auto guard = co_await st->lock.read();
      co_return *guard;
    }(std::move(s)));
  }

  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "webrtc-sfu"}};
  ws::testing::TestService service_;
  // Built from service_, so it has to be declared after it; a swap would hand the fixture a
  // service that is not constructed yet.
  std::unique_ptr<SfuFixture> fixture_ = std::make_unique<SfuFixture>(service_);
  std::unique_ptr<platform::runtime::MpscSender<Command>> commands_;
  std::unique_ptr<platform::runtime::MpscReceiver<Command>> receiver_;
  OffsetWall wall_;
  std::unique_ptr<WebrtcManager> manager_;
};

}  // namespace shared_lib::webrtc::testing
