// The WebRTC manager's main pass (post_tick) as the media-stream manager's loop runs it every
// period: idle (no peer connection, no command), and draining 1000 queued publisher events.
// The publisher is a real one, made by joining the stand-in SFU on the loopback test service.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "shared_lib/ws/testing/test_service.hpp"
#include "support/sfu_fixture.hpp"

namespace bench {

namespace webrtc = shared_lib::webrtc;
namespace cmd = shared_lib::media_stream::events::webrtc_events;
using shared_lib::ws::testing::TestService;

// Runs one pass to completion on the calling thread.
void run_pass(boost::asio::io_context& io, webrtc::WebrtcManager& manager) {
  auto done = boost::asio::co_spawn(io, manager.run(), boost::asio::use_future);
  io.restart();
  io.run();
  if (!done.get()) std::abort();
}

struct Joined {
  Joined() {
    rt.start();
    auto [tx, rx] = platform::runtime::unbounded_channel<webrtc::Command>();
    commands = std::make_unique<platform::runtime::MpscSender<webrtc::Command>>(std::move(tx));
    webrtc::WebrtcManagerOptions o;
    o.client_id = "host";
    o.client_id_private_key = "private-key";
    o.endpoint = service.endpoint();
    o.peers.ice_local_addresses = {"127.0.0.1"};
    manager = std::make_unique<webrtc::WebrtcManager>(std::move(o), std::move(rx));
    manager->on_register(rt.executor());
    auto [slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
    commands->send(cmd::StudioJoined{"studio", [] { return shared_lib::Result<std::string>(std::string("t")); },
                                     std::move(slot)});
    auto studio = std::make_shared<shared_lib::studio::StudioState>();
    for (const char* id : {"host", "guest"}) {
      shared_lib::studio::Client c;
      c.id = id;
      studio->clients.emplace(id, c);
    }
    commands->send(cmd::StudioSynced{studio, nullptr});
    pump_until([&] { return service.open_sessions() == 1; });
    fixture.joined({});
    fixture.ice_servers({});
    pump_until([&] { return manager->publisher() != nullptr; });
  }
  ~Joined() {
    manager.reset();
    rt.stop();
  }
  template <class Done>
  void pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      rt.block_on([](webrtc::WebrtcManager& m) -> boost::asio::awaitable<void> {
        (void)co_await m.handle_sfu_messages();
        (void)co_await m.run();
      }(*manager));
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  platform::runtime::Runtime rt{platform::runtime::Runtime::Options{.workers = 2, .name = "webrtc-bench"}};
  TestService service;
  webrtc::testing::SfuFixture fixture{service};
  std::unique_ptr<platform::runtime::MpscSender<webrtc::Command>> commands;
  std::unique_ptr<webrtc::WebrtcManager> manager;
};

void BM_MainPassIdle(benchmark::State& state) {
  auto [tx, rx] = platform::runtime::unbounded_channel<webrtc::Command>();
  webrtc::WebrtcManagerOptions o;
  o.client_id = "host";
  o.endpoint = shared_lib::ws::ServiceEndpoint{"https://127.0.0.1:9", std::nullopt};
  webrtc::WebrtcManager manager(std::move(o), std::move(rx));
  boost::asio::io_context io;
  for (auto _ : state) run_pass(io, manager);
}
BENCHMARK(BM_MainPassIdle)->Unit(benchmark::kMicrosecond);

// Activations of tracks the publisher does not hold: each is received, looked up and marks a
// negotiation, which then waits for tracks.
void BM_MainPassDrains1000Events(benchmark::State& state) {
  Joined joined;
  boost::asio::io_context io;
  shared_lib::media_stream::MediaTrackKey key;
  key.name = "absent";
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) joined.manager->publisher()->events.send(webrtc::event::TrackActivated{key});
    state.ResumeTiming();
    run_pass(io, *joined.manager);
  }
}
BENCHMARK(BM_MainPassDrains1000Events)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  platform::log::set_filter("warn");
  std::string dir = "/tmp/qv-webrtc-bench-registry";
  if (!shared_lib::gst::init_media_framework(dir)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
