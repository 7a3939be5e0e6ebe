// The per-frame walk of the active scene (1000 nodes in 10 nested groups; 100 for comparison),
// the active source nodes of the same scene, and a floor: one source lookup per node.
#include "shared_lib/studio/studio.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

// Counts heap allocations, to show that a walk allocates nothing once warmed up.
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace shared_lib::studio;

GraphicsNodeData placed(float x, float y, float rotation, float scale) {
  GraphicsNodeData g;
  g.x = x;
  g.y = y;
  g.rotation = rotation;
  g.scale_x = scale;
  g.scale_y = scale;
  return g;
}

// A scene holding a chain of `levels` nested groups; each group holds `leaves` leaves (images,
// cameras, texts and shapes) and the next group. The default: 1000 nodes in 10 groups.
StudioState make_studio(int levels = 10, int leaves = 99) {
  StudioState state = StudioState::new_default();
  const std::string scene_id = state.settings.active_scene_id;
  auto& g = state.graph;
  g.nodes.clear();
  std::string parent = scene_id;
  int leaf = 0;
  for (int level = 0; level < levels; ++level) {
    std::string group_id = "group" + std::to_string(level);
    g.sources.emplace(group_id, Source{GroupSource{group_id, "key", "Group", 1920, 1080}});
    Node group_node = Node::for_source(g.sources.at(group_id), parent, 0x10000000);
    group_node.graphics = placed(10, 10, level % 3 == 0 ? 5.0f : 0.0f, 0.95f);
    g.insert_node(std::move(group_node));
    for (int i = 0; i < leaves; ++i, ++leaf) {
      std::string id = "leaf" + std::to_string(leaf);
      Source source;
      switch (leaf % 4) {
        case 0:
          source = Source{ImageSource{id, "key", "Image", "https://example.org/i.png", 320, 180}};
          break;
        case 1: {
          DevicesSource camera;
          camera.id = id;
          camera.key = "key";
          camera.name = "Camera";
          camera.video = VideoSourceData{"cam", 1280, 720, 30, false, std::nullopt};
          source = Source{camera};
          break;
        }
        case 2: {
          TextSource text;
          text.id = id;
          text.width = 400;
          text.height = 60;
          source = Source{text};
          break;
        }
        default:
          source = Source{ShapeSource{id, "key", "Shape", {1, 0, 0, 1}, 100, 100,
                                      ShapeType::Rectangle}};
      }
      Node n = Node::for_source(source, group_id, static_cast<std::uint32_t>(0x20000000 + i * 7));
      n.graphics = placed(static_cast<float>(i), static_cast<float>(i * 2), i % 5 == 0 ? 15.0f : 0,
                          0.25f);
      g.sources.emplace(id, std::move(source));
      g.insert_node(std::move(n));
    }
    parent = group_id;
  }
  return state;
}

void BM_ActiveSceneWalk(benchmark::State& bench) {
  const StudioState studio = make_studio(10, static_cast<int>(bench.range(0)) / 10 - 1);
  std::size_t visited = 0;
  const std::size_t allocations_before = allocations.load();
  for (auto _ : bench) {
    auto walk = studio.active_scene_walk();
    while (auto entry = walk.next()) {
      benchmark::DoNotOptimize(entry->transform.matrix[12]);
      ++visited;
    }
  }
  const auto per_walk = [&](std::size_t total) {
    return benchmark::Counter(static_cast<double>(total) / static_cast<double>(bench.iterations()));
  };
  bench.counters["nodes"] = per_walk(visited);
  bench.counters["allocations"] = per_walk(allocations.load() - allocations_before);
}
BENCHMARK(BM_ActiveSceneWalk)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ActiveSourceNodes(benchmark::State& bench) {
  const StudioState studio = make_studio();
  for (auto _ : bench) {
    auto nodes = studio.active_source_nodes();
    benchmark::DoNotOptimize(nodes.data());
  }
}
BENCHMARK(BM_ActiveSourceNodes)->Unit(benchmark::kMicrosecond);

// The same list without copies of nodes and sources.
void BM_ActiveSourceNodeViews(benchmark::State& bench) {
  const StudioState studio = make_studio();
  for (auto _ : bench) {
    auto views = studio.active_source_node_views();
    benchmark::DoNotOptimize(views.data());
  }
}
BENCHMARK(BM_ActiveSourceNodeViews)->Unit(benchmark::kMicrosecond);

// Floor: one pass over the nodes looking up each node's source, as any walk must.
void BM_NodeSourceLookupFloor(benchmark::State& bench) {
  const StudioState studio = make_studio();
  for (auto _ : bench) {
    for (const auto& [id, node] : studio.graph.nodes) {
      benchmark::DoNotOptimize(studio.graph.get_source(node.source_id));
    }
  }
}
BENCHMARK(BM_NodeSourceLookupFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("studio_walk_bench: the active scene's walk (1000 nodes in 10 nested groups, and 100), its source "
              "nodes copied and as views, and one source lookup per node as the floor\n");
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // The frame's walk against the copied list of source nodes it stands in for: at most half.
    r.print_ratio("active scene walk of 1000 nodes / active source nodes copied", "BM_ActiveSceneWalk/1000",
                  "BM_ActiveSourceNodes", "<= 0.5");
    // A warmed-up walk allocates nothing.
    r.print_counter("active scene walk of 1000 nodes, allocations per walk", "BM_ActiveSceneWalk/1000",
                    "allocations", "< 0.01");
    // The source nodes as views against the same list copied: the views save most of it.
    r.print_ratio("active source node views / active source nodes copied", "BM_ActiveSourceNodeViews",
                  "BM_ActiveSourceNodes", "<= 0.5");
  });
}
