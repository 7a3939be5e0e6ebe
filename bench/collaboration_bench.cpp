// Remote edits through the collaboration link: the relay sends 10 000 pre-serialised mixed edits
// of the 1000-node document, handed to it at once and written a frame at a time, to a client
// joined to it over TLS on 127.0.0.1, timed until the client has acknowledged the last one;
// beside it, applying the same records with apply_state_change in the same run (the goal: the
// link reaches 0.8 of that rate), and the link with a listener that clones the copy at every sync.
#include "ratio_reporter.hpp"
#include "studio_edit_mix.hpp"

#include <benchmark/benchmark.h>

#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/utils/random.hpp"

namespace {

using namespace bench_studio;
namespace mp = Quorvinta::multiplayer;
namespace ws = shared_lib::ws;

void counters(benchmark::State& bench) {
  bench.counters["edits_per_s"] = benchmark::Counter(kEdits, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ApplyRecords(benchmark::State& bench) {
  const StudioState document = make_document();
  const std::vector<StateChange> edits = make_edits(document, Mix::All);
  for (auto _ : bench) {
    bench.PauseTiming();
    StudioState state = document;
    std::vector<StateChange> batch = edits;
    bench.ResumeTiming();
    for (auto& edit : batch) (void)state.apply_state_change(std::move(edit), "client");
    benchmark::DoNotOptimize(state);
  }
  counters(bench);
}

// The listener: takes each sync, cloning the copy when asked to, until the link closes the
// channel. It waits on the channel alone, so that its own wake-ups cost what a listener's do.
boost::asio::awaitable<void> listen(mp::SyncReceiver sync, mp::MultiplayerManager manager, bool clone) {
  for (;;) {
    auto woken = sync.next();
    if (!co_await std::move(woken)) co_return;
    if (clone) benchmark::DoNotOptimize(manager.clone_state());
  }
}

void relay_to_client(benchmark::State& bench, bool clone) {
  const std::string previous = platform::log::filter();
  platform::log::set_filter("error");
  const StudioState document = make_document();
  std::vector<std::string> bodies;
  for (const auto& edit : make_edits(document, Mix::All))
    bodies.push_back(R"({"type":"stateChanged","data":)" + platform::json::to_text(edit) + "}");
  for (auto _ : bench) {
    bench.PauseTiming();
    Quorvinta::multiplayer::testing::Relay relay(document);
    platform::runtime::Runtime rt(platform::runtime::Runtime::Options{.workers = 2, .name = "bench"});
    rt.start();
    auto slot = std::make_shared<mp::ListenerSlot>();
    std::optional<mp::MultiplayerManager> manager{std::in_place};
    mp::LinkContext ctx;
    ctx.executor = rt.executor();
    ctx.endpoint = relay.endpoint();
    ctx.keys = Quorvinta::records::derive_client_keys(shared_lib::utils::random_string(32), "salt");
    ctx.auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); };
    ctx.listener_slot = slot;
    ctx.tell_webrtc = [](std::string, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
      co_return shared_lib::Result<void>();
    };
    ctx.start_listener = [&rt, clone](std::string id, mp::SyncReceiver sync, mp::MultiplayerManager m) {
      rt.spawn(listen(std::move(sync), std::move(m), clone));
      // The listener ends when the link closes its channel.
      return mp::StudioListenerHandle(std::move(id), [] {});
    };
    auto connecting = manager->connect(std::move(ctx), "studio-1");
    if (!rt.block_on(std::move(connecting))) {
      bench.SkipWithError("connect failed");
      break;
    }
    const std::size_t acks_before = relay.service().client_ack_count();
    bench.ResumeTiming();
    relay.inject_all(bodies);
    const bool done = ws::testing::TestService::wait_until(
        [&] { return relay.service().client_ack_count() >= acks_before + bodies.size(); },
        std::chrono::seconds(120));
    bench.PauseTiming();
    if (!done) bench.SkipWithError("not every edit was acknowledged");
    manager.reset();
    { auto guard = rt.block_on(slot->lock()); guard->reset(); }
    rt.stop();
    bench.ResumeTiming();
  }
  counters(bench);
  platform::log::set_filter(previous);
}

void BM_RelayToClient(benchmark::State& bench) { relay_to_client(bench, false); }
void BM_RelayToClientCloningPerSync(benchmark::State& bench) { relay_to_client(bench, true); }

BENCHMARK(BM_ApplyRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayToClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RelayToClientCloningPerSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // Both time the same 10 000 records: the ratio of the times is the link's share of the rate.
    r.print_ratio("relay to client, edits per second / applying the same records", "BM_ApplyRecords",
                  "BM_RelayToClient/iterations:3/real_time", ">= 0.80");
  });
}
