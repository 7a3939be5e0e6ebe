// The 1000-node studio document and the mixed edit records of the edit benchmarks: 12 cameras
// under the default studio's solo layout, 987 texts, shapes and images in the scene; property
// edits, node activation and layout changes, subgraphs added and removed, sort orders.
#pragma once

#include "shared_lib/studio/edits/edits.hpp"

#include <string>
#include <vector>

namespace bench_studio {

using namespace shared_lib::studio;
using S = StateChange;

inline constexpr int kCameras = 12;
// The leaves are numbered 0 to 986; as 987 is 3 * 329, the kinds make_document deals out by `i %
// 3` come to 329 texts, 329 shapes and 329 images.
inline constexpr int kLeaves = 1000 - kCameras - 1;  // with the layout node: 1000 nodes
inline constexpr int kEdits = 10000;

// Sets the position alone; the other graphics fields keep the defaults of GraphicsNodeData.
inline GraphicsNodeData placed(float x, float y) {
  GraphicsNodeData g;
  g.x = x;
  g.y = y;
  return g;
}

// The default studio's solo layout holding 12 cameras; the scene holds 987 texts, shapes and
// images besides.
inline StudioState make_document() {
  StudioState state = StudioState::new_default();
  const std::string scene = state.settings.active_scene_id;
  std::string layout;
  // The layout's id is not known beforehand, so it is found by the source's type; with several
  // layouts the last one visited would win.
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
    // Each camera's order value is 0x100000 below the one before: cam0 has 0xFFEFFFFF, cam1
    // 0xFFDFFFFF, cam11 0xFF3FFFFF. The `_n` ending of the node's id is what make_edits builds its
    // node ids with, here and for the leaves.
    g.insert_node(Node{id + "_n", "key", "Camera", true, 0xFFEFFFFF - 0x100000u * i, id, layout,
                       placed(0, 0)});
  }
  for (int i = 0; i < kLeaves; ++i) {
    std::string id = "leaf" + std::to_string(i);
    Source source;
    // make_edits works out from this same remainder which leaves are texts (0) and which are
    // shapes (1), so a change to the cases has to be made there too.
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

// Builds exactly kEdits records without touching `state`, from which only the layout's and scene's
// ids are read. The camera and leaf ids are rebuilt from the naming in make_document, so the
// records fit only a document made there.
inline std::vector<StateChange> make_edits(const StudioState& state, Mix mix) {
  std::string layout;
  for (const auto& [id, source] : state.graph.sources) {
    if (source.is<LayoutSource>()) layout = id;
  }
  const std::string scene = state.settings.active_scene_id;
  std::vector<StateChange> edits;
  edits.reserve(kEdits);
  for (int i = 0; edits.size() < kEdits; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The remainder keeps the index within the leaves and `/ 3 * 3` rounds it down to a text's
    // index: for i = 400, 1200 % 987 = 213, which stays 213.
    const std::string text = "leaf" + std::to_string((i * 3) % kLeaves / 3 * 3);
    // The same for shapes, one past a multiple of 3: for i = 400, 1201 % 987 = 214, rounded down
    // to 213, plus 1 is leaf214.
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
    // The removal directly follows its addition and names the same node, so these pairs do not
    // pile up nodes however many are applied. The id carries `i`, so no two passes add the same
    // one.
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
  // A pass adds whole groups and can overshoot: six property edits a pass reach 10002 after 1667
  // passes, and the last two are cut here. The other mixes add 10 or 2 a pass and land on 10000,
  // so no addition loses its removal.
  edits.resize(kEdits);
  return edits;
}

}  // namespace bench_studio
