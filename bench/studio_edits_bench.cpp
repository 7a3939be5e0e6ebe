// Applying received edit records to a 1000-node document: 10 000 mixed edits (property edits,
// node activation and layout changes under the active layout, subgraphs added and removed,
// sort orders), reported as time per edit; and the same per kind of edit.
#include "shared_lib/studio/edits/edits.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace shared_lib::studio;
using S = StateChange;

constexpr int kCameras = 12;
constexpr int kLeaves = 1000 - kCameras - 1;  // with the layout node: 1000 nodes
constexpr int kEdits = 10000;

GraphicsNodeData placed(float x, float y) {
  GraphicsNodeData g;
  g.x = x;
  g.y = y;
  return g;
}

// The default studio's solo layout holding 12 cameras; the scene holds 987 texts, shapes and
// images besides.
StudioState make_document() {
  StudioState state = StudioState::new_default();
  const std::string scene = state.settings.active_scene_id;
  std::string layout;
  for (const auto& [id, source] : state.graph.sources) {
    if (source.is<LayoutSource>()) layout = id;
  }
  auto& g = state.graph;
  for (int i = 0; i < kCameras; ++i) {
    std::string id = "cam" + std::to_string(i);
    DevicesSource cam;
    cam.id = id;
    cam.key = "key";
    cam.name = "Camera";
    cam.client_id = "client";
    cam.audio = AudioSourceData::make("mic");
    cam.video = VideoSourceData{"cam", 1280, 720, 30, false, std::nullopt};
    g.sources.emplace(id, Source{cam});
    g.insert_node(Node{id + "_n", "key", "Camera", true, 0xFFEFFFFF - 0x100000u * i, id, layout,
                       placed(0, 0)});
  }
  for (int i = 0; i < kLeaves; ++i) {
    std::string id = "leaf" + std::to_string(i);
    Source source;
    switch (i % 3) {
      case 0: {
        TextSource t;
        t.id = id, t.key = "key", t.name = "Text", t.text = "hello", t.width = 400,
        t.height = 100;
        source = Source{t};
        break;
      }
      case 1:
        source = Source{ShapeSource{id, "key", "Shape", {1, 0, 0, 1}, 100, 100,
                                    ShapeType::Rectangle}};
        break;
      default:
        source = Source{ImageSource{id, "key", "Image", "https://example.org/i.png", 64, 64}};
        break;
    }
    g.sources.emplace(id, std::move(source));
    g.insert_node(Node{id + "_n", "key", "Leaf", true, 0x1000000u + i, id, scene,
                       placed(static_cast<float>(i % 1920), static_cast<float>(i % 1080))});
  }
  return state;
}

enum class Mix { All, Properties, Layout, Structure };

std::vector<StateChange> make_edits(const StudioState& state, Mix mix) {
  std::string layout;
  for (const auto& [id, source] : state.graph.sources) {
    if (source.is<LayoutSource>()) layout = id;
  }
  const std::string scene = state.settings.active_scene_id;
  std::vector<StateChange> edits;
  edits.reserve(kEdits);
  for (int i = 0; edits.size() < kEdits; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string text = "leaf" + std::to_string((i * 3) % kLeaves / 3 * 3);
    const std::string shape = "leaf" + std::to_string((i * 3 + 1) % kLeaves / 3 * 3 + 1);
    const std::string leaf_node = "leaf" + std::to_string(i % kLeaves) + "_n";
    const std::string cam = "cam" + std::to_string(i % kCameras);
    const std::string added = "added" + std::to_string(i);
    auto property = [&] {
      edits.push_back(S::SetNodeAlpha{leaf_node, key, 0.5f});
      edits.push_back(S::SetNodeTransform{leaf_node, key, 1, 2, 0, 1, 1});
      edits.push_back(S::SetTextText{text, key, "text " + key, 300, 90});
      edits.push_back(S::SetAudioVolume{cam, key, 0.8});
      edits.push_back(S::SetShapeColor{shape, key, {0, 1, 0, 1}});
      edits.push_back(S::SetNodeSortOrder{leaf_node, 0x2000000u + i});
    };
    auto under_layout = [&] {
      edits.push_back(S::SetNodeActive{cam + "_n", key, i % 2 == 0});
      edits.push_back(S::SetLayout{layout, key, i % 2 == 0 ? LayoutName::Group : LayoutName::Solo});
    };
    auto structure = [&] {
      Source image{ImageSource{added, key, "Image", "https://example.org/a.png", 64, 64}};
      Node node{added + "_n", key, "Image", true, 5, added, scene, placed(0, 0)};
      edits.push_back(
          S::AddSubgraph{SourceGraph::from_parts(std::move(image), std::move(node)), std::nullopt});
      edits.push_back(S::RemoveNode{added + "_n"});
    };
    switch (mix) {
      case Mix::All:
        property();
        under_layout();
        structure();
        break;
      case Mix::Properties:
        property();
        break;
      case Mix::Layout:
        under_layout();
        break;
      case Mix::Structure:
        structure();
        break;
    }
  }
  edits.resize(kEdits);
  return edits;
}

void apply_edits(benchmark::State& bench, Mix mix) {
  const StudioState document = make_document();
  const std::vector<StateChange> edits = make_edits(document, mix);
  std::size_t failures = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    StudioState state = document;
    std::vector<StateChange> batch = edits;
    bench.ResumeTiming();
    for (auto& edit : batch) {
      if (!state.apply_state_change(std::move(edit), "client")) ++failures;
    }
    benchmark::DoNotOptimize(state);
  }
  if (failures != 0) bench.SkipWithError("an edit failed");
  bench.counters["per_edit"] = benchmark::Counter(
      kEdits, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ApplyMixedEdits(benchmark::State& bench) { apply_edits(bench, Mix::All); }
void BM_ApplyPropertyEdits(benchmark::State& bench) { apply_edits(bench, Mix::Properties); }
void BM_ApplyLayoutEdits(benchmark::State& bench) { apply_edits(bench, Mix::Layout); }
void BM_ApplyStructuralEdits(benchmark::State& bench) { apply_edits(bench, Mix::Structure); }

BENCHMARK(BM_ApplyMixedEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPropertyEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyLayoutEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyStructuralEdits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
