// Remote edits through the collaboration link: the relay sends 10 000 pre-serialised mixed edits
// of the 1000-node document, handed to it at once and written a frame at a time, to a client
// joined to it over TLS on 127.0.0.1, timed until the client has acknowledged the last one;
// beside it, applying the same records with apply_state_change in the same run, and the two in
// turns (the goal: the link reaches 0.8 of that rate); and the link with a listener that clones
// the copy at every sync.
#include "ratio_reporter.hpp"
#include "studio_edit_mix.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/utils/random.hpp"

namespace {

using namespace bench_studio;
namespace mp = Quorvinta::multiplayer;
namespace ws = shared_lib::ws;
using Clock = std::chrono::steady_clock;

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

// One client joined to a relay holding the document, on its own runtime: `relay` hands it the
// edits at once and returns when the client has acknowledged the last one.
class RelaySession {
 public:
  RelaySession(const StudioState& document, bool clone)
      : relay_(document), rt_(platform::runtime::Runtime::Options{.workers = 2, .name = "bench"}) {
    rt_.start();
    mp::LinkContext ctx;
    ctx.executor = rt_.executor();
    ctx.endpoint = relay_.endpoint();
    ctx.keys = Quorvinta::records::derive_client_keys(shared_lib::utils::random_string(32), "salt");
    ctx.auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); };
    ctx.listener_slot = slot_;
    ctx.tell_webrtc = [](std::string, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
      co_return shared_lib::Result<void>();
    };
    ctx.start_listener = [this, clone](std::string id, mp::SyncReceiver sync, mp::MultiplayerManager m) {
      rt_.spawn(listen(std::move(sync), std::move(m), clone));
      // The listener ends when the link closes its channel.
      return mp::StudioListenerHandle(std::move(id), [] {});
    };
    connected_ = static_cast<bool>(rt_.block_on(manager_->connect(std::move(ctx), "studio-1")));
  }
  ~RelaySession() {
    manager_.reset();
    { auto guard = rt_.block_on(slot_->lock()); guard->reset(); }
    rt_.stop();
  }
  bool connected() const { return connected_; }
  // The client's copy as it stands.
  StudioState copy() const { return *manager_->clone_state(); }
  bool relay(const std::vector<std::string>& bodies) {
    const std::size_t acks_before = relay_.service().client_ack_count();
    relay_.inject_all(bodies);
    return ws::testing::TestService::wait_until(
        [&] { return relay_.service().client_ack_count() >= acks_before + bodies.size(); },
        std::chrono::seconds(120));
  }

 private:
  Quorvinta::multiplayer::testing::Relay relay_;
  platform::runtime::Runtime rt_;
  std::shared_ptr<mp::ListenerSlot> slot_ = std::make_shared<mp::ListenerSlot>();
  std::optional<mp::MultiplayerManager> manager_{std::in_place};
  bool connected_ = false;
};

std::vector<std::string> relayed_bodies(const StudioState& document) {
  std::vector<std::string> bodies;
  for (const auto& edit : make_edits(document, Mix::All))
    bodies.push_back(R"({"type":"stateChanged","data":)" + platform::json::to_text(edit) + "}");
  return bodies;
}

void relay_to_client(benchmark::State& bench, bool clone) {
  const std::string previous = platform::log::filter();
  platform::log::set_filter("error");
  const StudioState document = make_document();
  const std::vector<std::string> bodies = relayed_bodies(document);
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      RelaySession session(document, clone);
      if (!session.connected()) {
        bench.SkipWithError("connect failed");
        break;
      }
      bench.ResumeTiming();
      const bool done = session.relay(bodies);
      bench.PauseTiming();
      if (!done) bench.SkipWithError("not every edit was acknowledged");
    }
    bench.ResumeTiming();
  }
  counters(bench);
  platform::log::set_filter(previous);
}

void BM_RelayToClient(benchmark::State& bench) { relay_to_client(bench, false); }
void BM_RelayToClientCloningPerSync(benchmark::State& bench) { relay_to_client(bench, true); }

// The relay and the applying in turns, on one session (which goes first alternates): both meet
// the machine as it is at the time, where one after the other they met it seconds apart (the
// ratio of the two runs above moved from 0.58 to 0.70 between runs on a quiet machine, and a run
// of applying alone from 255 to 461 ms). Each round the session's copy takes the 10 000 records,
// and a copy of it as it stands takes the same records with apply_state_change. The figure is
// the median over the rounds of each round's ratio of the rates (the time applying over the time
// relaying); the lowest and highest rounds are kept beside it.
void BM_RelayBesideApplying(benchmark::State& bench) {
  const std::string previous = platform::log::filter();
  platform::log::set_filter("error");
  const StudioState document = make_document();
  const std::vector<StateChange> edits = make_edits(document, Mix::All);
  const std::vector<std::string> bodies = relayed_bodies(document);
  RelaySession session(document, false);
  if (!session.connected()) return bench.SkipWithError("connect failed");
  std::vector<double> ratios;
  for (auto _ : bench) {
    const bool relay_first = ratios.size() % 2 == 0;
    double relay_s = 0, apply_s = 0;
    for (int part = 0; part < 2; ++part) {
      if ((part == 0) == relay_first) {
        const auto start = Clock::now();
        if (!session.relay(bodies)) return bench.SkipWithError("not every edit was acknowledged");
        relay_s = std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        StudioState state = session.copy();
        std::vector<StateChange> batch = edits;
        const auto start = Clock::now();
        for (auto& edit : batch) (void)state.apply_state_change(std::move(edit), "client");
        benchmark::DoNotOptimize(state);
        apply_s = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    ratios.push_back(apply_s / relay_s);
    bench.SetIterationTime(relay_s + apply_s);
  }
  bench::set_turn_counters(bench, ratios);
  platform::log::set_filter(previous);
}

BENCHMARK(BM_ApplyRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayToClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RelayToClientCloningPerSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RelayBesideApplying)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // Both time the same 10 000 records, in turns: the ratio of the times is the link's share of
    // the rate.
    r.print_counter("relay to client, edits per second / applying the same records (median of 15 rounds in turns)",
                    "BM_RelayBesideApplying/iterations:15/manual_time", "ratio", ">= 0.80");
    // The fresh sessions' first edits after the join, one after the other with the applying:
    // shown beside the goal, not measured for it.
    const auto apply = r.times.find("BM_ApplyRecords");
    const auto fresh = r.times.find("BM_RelayToClient/iterations:3/real_time");
    if (apply != r.times.end() && fresh != r.times.end())
      std::printf("relay to client, fresh sessions one after the other / applying the same records = %.3f\n",
                  apply->second / fresh->second);
  });
}
