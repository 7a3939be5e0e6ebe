// Edit records as they cross the collaboration link: 10 000 mixed records read from their text
// (parse into content, then the record reader) and written, beside a general-purpose JSON
// parser (nlohmann::json) parsing the same texts into its own tree, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "shared_lib/studio/state_change.hpp"

namespace {

using namespace shared_lib::studio;
namespace pj = platform::json;
using SC = StateChange;

constexpr int kRecords = 10000;

Source text_source(int i) {
  return Source{TextSource{"text" + std::to_string(i),
                           "key" + std::to_string(i),
                           "Title",
                           "Breaking news number " + std::to_string(i),
                           FontQuery{},
                           48,
                           {1, 1, 1, 1},
                           640,
                           120}};
}

SourceGraph small_graph(int i) {
  SourceGraph g;
  Source s = text_source(i);
  Node n;
  n.id = "node" + std::to_string(i);
  n.key = "nodekey" + std::to_string(i);
  n.name = "Title";
  n.sort_order = 1048576u * static_cast<std::uint32_t>(i % 8);
  n.source_id = s.id();
  n.parent_source_id = "scene1";
  n.graphics = GraphicsNodeData{};
  n.graphics->x = 12.5f * static_cast<float>(i % 100);
  n.graphics->y = 7.25f;
  g.nodes.emplace(n.id, n);
  g.sources.emplace(s.id(), std::move(s));
  return g;
}

// Mostly the small setters a studio sends while someone drags, types and mutes; now and then a
// subgraph or a whole source.
StateChange make_record(int i, std::mt19937& rng) {
  const std::string id = "id" + std::to_string(i);
  const std::string key = "K" + std::to_string(rng());
  const float f = static_cast<float>(rng() % 100000) / 97.0f;
  switch (rng() % 12) {
    case 0:
    case 1:
    case 2:
      return SC::SetNodeTransform{id, key, f, f / 2, 0, 1.25f, 1.25f};
    case 3:
      return SC::SetNodeAlpha{id, key, f / 1000};
    case 4:
      return SC::SetAudioMute{id, key, true, "client7"};
    case 5:
      return SC::SetAudioVolume{id, key, f / 1000};
    case 6:
      return SC::SetTextText{id, key, "Hello \"studio\" " + std::to_string(i), 640, 120};
    case 7:
      return SC::SetNodeCrop{id, key, crop::UserCrop{0.1f, 0.1f, f / 1e5f, 0}};
    case 8:
      return SC::AddSubgraph{small_graph(i), std::nullopt};
    case 9:
      return SC::UpdateSource{text_source(i)};
    case 10:
      return SC::UpdateFileSourcesPlaybackState{
          {{id, key}, {id + "b", key}}, {{id + "n", key}}, PlaybackState::Paused};
    default:
      return SC::SetActiveSceneId{id};
  }
}

struct Corpus {
  std::vector<StateChange> records;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  Corpus() {
    std::mt19937 rng(42);
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(make_record(i, rng));
      texts.push_back(pj::to_text(records.back()));
      bytes += texts.back().size();
    }
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_ReadEditRecords(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto content = pj::Content::parse(t);
      auto change = pj::from_content<StateChange>(content->root());
      benchmark::DoNotOptimize(change);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadEditRecords)->Unit(benchmark::kMillisecond);

void BM_ReadEditRecordsFromText(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto change = pj::from_text<StateChange>(t);
      benchmark::DoNotOptimize(change);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadEditRecordsFromText)->Unit(benchmark::kMillisecond);

void BM_WriteEditRecords(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  for (auto _ : state) {
    for (const auto& r : c.records) {
      out.clear();
      pj::append_text(out, r);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WriteEditRecords)->Unit(benchmark::kMillisecond);

// Reference: the same texts parsed by a general-purpose JSON library into its own tree (no
// record built).
void BM_NlohmannParse(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto j = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("edit_records_bench: 10 000 mixed edit records (%zu bytes of text) read and written, beside "
              "nlohmann::json parsing the same texts\n",
              corpus().bytes);
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // Reading a record off the link (its text parsed and the record built) against a general
    // JSON parser that only builds its tree from the same text: ours may cost no more.
    r.print_ratio("edit records read (parse and record) / nlohmann::json parse", "BM_ReadEditRecords",
                  "BM_NlohmannParse", "<= 1.0");
    r.print_ratio("edit records read from text / nlohmann::json parse", "BM_ReadEditRecordsFromText",
                  "BM_NlohmannParse", "<= 1.0");
    // Writing a record costs no more than reading it back.
    r.print_ratio("edit records written / read", "BM_WriteEditRecords", "BM_ReadEditRecords", "<= 1.0");
  });
}
