// The push of one change set (10 sources and 10 nodes of the 1000-node document) to engines that
// drop what they get, against the copies it cannot avoid: the document once and the 20 records.
#include <benchmark/benchmark.h>

#include <glib.h>

#include <cstdio>
#include <filesystem>

#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/store.hpp"
#include "ratio_reporter.hpp"
#include "studio_edit_mix.hpp"

namespace {

namespace sl = shared_lib::studio;
namespace mse = shared_lib::media_stream::events::media_state_events;
namespace wse = shared_lib::media_stream::events::webrtc_events;
namespace qs = Quorvinta::commands::studio;

// Takes every message and lets it go; the media stream manager's sync is answered.
template <class T, class Answer>
boost::asio::awaitable<void> drop_all(platform::runtime::MpscReceiver<T> receiver, Answer answer) {
  // The coroutine ends only when receive yields nothing. Until then answer sees each message by
  // reference, and the message is destroyed at the end of its pass.
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) co_return;
    answer(*next);
  }
}

// Holds what both benchmarks share. runtime is declared first, so it is built before the members
// that use it and destroyed after them.
struct Setup {
  platform::runtime::Runtime runtime{platform::runtime::Runtime::Options{.workers = 2, .name = "helpers-bench"}};
  std::filesystem::path dir;
  std::optional<platform::shell::StoreCollection> stores;
  qs::StudioCommandContext context;
  sl::StudioDiff diff;
  std::vector<std::string> source_ids, node_ids;

  Setup() {
    runtime.start();
    // g_mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-helpers-bench-XXXXXX").string();
    dir = g_mkdtemp(pattern.data());
    stores.emplace(dir, runtime, nullptr);
    auto store = stores->open("audio_engine_settings.json");
    context.studio = std::make_shared<platform::runtime::RwLock<sl::StudioState>>(bench_studio::make_document());
    auto [gtx, grx] = graphics_engine::graphics_channel();
    auto [wtx, wrx] = platform::runtime::unbounded_channel<wse::WebrtcCommand>();
    auto [mtx, mrx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    runtime.spawn(drop_all(std::move(*grx), [](graphics_engine::GraphicsMessage&) {}));
    runtime.spawn(drop_all(std::move(wrx), [](wse::WebrtcCommand&) {}));
    runtime.spawn(drop_all(std::move(mrx), [](mse::MediaStreamCommand& command) {
      // This command carries a reply channel, so success is sent at once for whoever waits on it;
      // other media commands are dropped unanswered.
      if (auto* sync = std::get_if<mse::SyncMediaStreams>(&command)) sync->reply.send(shared_lib::Result<void>{});
    }));
    context.graphics = std::make_shared<graphics_engine::GraphicsSender>(std::move(gtx));
    context.webrtc_sender = std::make_shared<wse::Sender>(std::move(wtx));
    context.media_stream_sender = std::make_shared<mse::Sender>(std::move(mtx));
    // Audio has no channel or draining task here: the message is discarded and the caller gets a
    // default-constructed receiver.
    context.audio = [](audio_engine::AudioMessageBody) { return audio_engine::ReplyReceiver{}; };
    if (store) {
      context.audio_settings = std::make_shared<Quorvinta::store::SharedStore>(
          Quorvinta::store::StoreHandle{.name = std::string(Quorvinta::store::kAudioEngineSettings),
                                        .backend = Quorvinta::store::file_backend(*store),
                                        .file = dir / "audio_engine_settings.json"});
    }
    context.local_client_id = "bench";

    const sl::StudioState& doc = **context.studio->try_read();
    for (const auto& [id, source] : doc.graph.sources) {
      // The size is tested before the insert, so the loop stops with exactly 10 ids, or with fewer
      // if the document has fewer. Each id goes both into the diff and into the list that
      // CopiesByHand reads, which keeps the two benchmarks on the same records.
      if (source_ids.size() == 10) break;
      source_ids.push_back(id);
      diff.sources.updated.insert(id);
    }
    for (const auto& [id, node] : doc.graph.nodes) {
      if (node_ids.size() == 10) break;
      node_ids.push_back(id);
      diff.nodes.updated.insert(id);
    }
  }
  // The order matters: the runtime stops before the stores that were opened on it go away, and the
  // stores go before the directory that holds their files.
  ~Setup() {
    runtime.stop();
    stores.reset();
    // With an error code remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built on the first call and reused afterwards. The benchmarks call it ahead of their timed
// loops, so building the document is not measured.
Setup& setup() {
  static Setup s;
  return s;
}

void ApplyStudioDiff(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // The same diff is pushed in each iteration, and block_on holds this thread until the push has
    // finished, so an iteration covers the whole push.
    auto task = qs::utils::apply_studio_diff({}, {}, {}, {}, s.context, s.diff);
    auto pushed = s.runtime.block_on(std::move(task));
    if (!pushed) state.SkipWithError("the push failed");
  }
}
BENCHMARK(ApplyStudioDiff)->Unit(benchmark::kMicrosecond);

void CopiesByHand(benchmark::State& state) {
  Setup& s = setup();
  const sl::StudioState& doc = **s.context.studio->try_read();
  for (auto _ : state) {
    sl::StudioState copy = doc;
    std::vector<sl::Source> sources;
    // The ids were collected from this same document in Setup, which is why the lookup result is
    // dereferenced without a check.
    for (const auto& id : s.source_ids) sources.push_back(*doc.graph.get_source(id));
    std::vector<sl::Node> nodes;
    for (const auto& id : s.node_ids) nodes.push_back(*doc.graph.get_node(id));
    // Keeps the compiler from discarding copies that nothing reads. Their destruction at the end
    // of the pass is timed too.
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(sources);
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(CopiesByHand)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // Both names must match the registered benchmarks. For example, 120 µs for the push against
    // 100 µs by hand gives 1.20, the most the goal admits.
    r.print_ratio("ApplyStudioDiff / CopiesByHand", "ApplyStudioDiff", "CopiesByHand", "<= 1.20");
  });
}
