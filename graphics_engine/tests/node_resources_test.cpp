// Node resources and preview canvases after a change set, through SyncResources on the real
// queue on llvmpipe: node uniforms at every place a node is shown, scene textures of nested
// scenes, effects and blur uniforms, removed nodes, and the rebuilt or dropped preview canvases.
#include "fake_media_manager.hpp"
#include "message_fixture.hpp"

#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/node_resources.hpp"
#include "graphics_engine/source_resources.hpp"
#include "platform/runtime/testing/wait.hpp"

#include <algorithm>
#include <fstream>

namespace graphics_engine::testing {
namespace {

using NodeList = std::vector<studio::Node>;
using SourceList = std::vector<studio::Source>;

class NodeResourcesTest : public AssetMessagesTest {
 protected:
  void SetUp() override {
    AssetMessagesTest::SetUp();
    if (HasFatalFailure()) return;
    main().pre_render.emplace();
    (*state_.output_size->try_write())->current = {kOutW, kOutH};
    add_source(scene_source("scene-1"));
    doc().settings.active_scene_id = "scene-1";
  }

  static studio::Source scene_source(const std::string& id) {
    studio::SceneSource s;
    s.id = id;
    s.width = 1920;
    s.height = 1080;
    return studio::Source{s};
  }
  static studio::Source group_source(const std::string& id) {
    studio::GroupSource s;
    s.id = id;
    s.width = 100;
    s.height = 100;
    return studio::Source{s};
  }
  static studio::Source image_source(const std::string& id, std::uint32_t w, std::uint32_t h) {
    studio::ImageSource s;
    s.id = id;
    s.url = "https://images.invalid/" + id + ".png";
    s.width = w;
    s.height = h;
    return studio::Source{s};
  }
  static studio::Node node(const std::string& id, const std::string& source_id, const std::string& parent) {
    studio::Node n;
    n.id = id;
    n.source_id = source_id;
    n.parent_source_id = parent;
    n.graphics = studio::GraphicsNodeData{};
    return n;
  }

  void add_source(studio::Source s) {
    std::string id = s.id();
    doc().graph.sources.insert_or_assign(std::move(id), std::move(s));
  }
  const studio::Node& add_node(studio::Node n) {
    const std::string id = n.id;
    doc().graph.insert_node(std::move(n));
    return *doc().graph.get_node(id);
  }

  Result<void> sync(NodeList changed_nodes, NodeList removed_nodes = {}, SourceList changed_sources = {},
                    SourceList removed_sources = {}) {
    message::SyncResources m;
    m.changed_nodes = std::make_shared<const NodeList>(std::move(changed_nodes));
    m.removed_nodes = std::make_shared<const NodeList>(std::move(removed_nodes));
    m.changed_sources = std::make_shared<const SourceList>(std::move(changed_sources));
    m.removed_sources = std::make_shared<const SourceList>(std::move(removed_sources));
    return ask<void>(std::move(m));
  }

  // A 1 x 1 farbfeld picture in the cache under the image's URL: the image renders without
  // the network.
  void cache_image(const studio::Source& image) {
    auto path = runtime_.block_on(assets::asset_path(runtime_.blocking_pool(), image.get_if<studio::ImageSource>()->url,
                                                     state_.assets->assets_dir, assets::AssetKind::Image));
    ASSERT_TRUE(path);
    const char bytes[] = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 1, 0, 0, 0, 1,
                          '\xff', '\xff', 0, 0, 0, 0, '\xff', '\xff'};
    std::ofstream(*path, std::ios::binary).write(bytes, sizeof bytes);
  }

  std::set<std::string> paths_of(const std::string& node_id) {
    auto it = main().node_paths.find(node_id);
    return it == main().node_paths.end() ? std::set<std::string>{} : it->second;
  }
  std::set<std::string> uniform_paths() {
    std::set<std::string> paths;
    for (const auto& [path, entry] : main().node_uniforms) paths.insert(path);
    return paths;
  }

  static constexpr std::uint32_t kOutW = 320, kOutH = 180;
};

TEST_F(NodeResourcesTest, EachPlaceANodeIsShownGetsItsUniform) {
  add_source(image_source("img", 40, 20));
  add_source(group_source("group"));
  add_source(scene_source("nested"));
  // Straight in the active scene.
  const auto& direct = add_node(node("direct", "img", "scene-1"));
  // In a group that two nodes of the active scene show.
  add_node(node("g1", "group", "scene-1"));
  add_node(node("g2", "group", "scene-1"));
  const auto& grouped = add_node(node("grouped", "img", "group"));
  // In a scene that a node of the active scene shows: its own scene is a root too.
  add_node(node("x", "nested", "scene-1"));
  const auto& nested = add_node(node("inner", "img", "nested"));

  ASSERT_TRUE(sync({direct, grouped, nested}));
  struct Case {
    std::string node_id;
    std::set<std::string> paths;
  };
  for (const auto& c : {Case{"direct", {"/direct"}}, Case{"grouped", {"/g1/grouped", "/g2/grouped"}},
                        Case{"inner", {"/inner", "/x/inner"}}}) {
    SCOPED_TRACE(c.node_id);
    EXPECT_EQ(paths_of(c.node_id), c.paths);
    for (const auto& path : c.paths) {
      ASSERT_TRUE(main().node_uniforms.contains(path)) << path;
      const UniformEntry& u = main().node_uniforms.at(path);
      EXPECT_EQ(u.block.size, (std::array<float, 2>{40, 20}));
      EXPECT_EQ(u.block.alpha, 1.0f);
      EXPECT_EQ(u.buffer.label(), "uniform_buffer_" + path);
    }
  }
  EXPECT_EQ(uniform_paths(), (std::set<std::string>{"/direct", "/g1/grouped", "/g2/grouped", "/inner", "/x/inner"}))
      << "no node beyond the changed ones and their subtrees";
}

TEST_F(NodeResourcesTest, ANestedSceneGetsItsTextureAndUniformOnce) {
  add_source(scene_source("nested"));
  add_source(image_source("img", 40, 20));
  studio::Node shower = node("x", "nested", "scene-1");
  shower.graphics->corner_radius = studio::CornerRadius{108, 54, 0, 10.8f};
  add_node(shower);
  add_node(node("inner", "img", "nested"));

  ASSERT_TRUE(sync({shower}));
  auto& pre = *main().pre_render;
  ASSERT_TRUE(pre.scene_textures.contains("nested"));
  const TextureRecord& texture = pre.scene_textures.at("nested");
  EXPECT_EQ(texture.label, "scene_texture_nested_x");
  EXPECT_EQ(texture.texture.width(), kOutW);
  EXPECT_EQ(texture.texture.height(), kOutH);
  ASSERT_TRUE(pre.scene_uniforms.contains("x"));
  const UniformEntry& uniform = pre.scene_uniforms.at("x");
  EXPECT_EQ(uniform.buffer.label(), "scene_uniform_nested_x");
  EXPECT_EQ(uniform.block.size, (std::array<float, 2>{kOutW, kOutH}));
  EXPECT_FLOAT_EQ(uniform.block.corner_radius[0], 0.1f);
  EXPECT_FLOAT_EQ(uniform.block.corner_radius[1], 0.05f);
  EXPECT_FLOAT_EQ(uniform.block.corner_radius[3], 0.01f);
  // The walk went down into the scene: its node has its path below the shower.
  EXPECT_EQ(paths_of("inner"), (std::set<std::string>{"/x/inner"}));

  // A second change makes neither again, even at another output size.
  (*state_.output_size->try_write())->current = {64, 64};
  const gpu::Texture first_texture = texture.texture;
  const gpu::Buffer first_uniform = uniform.buffer;
  ASSERT_TRUE(sync({shower}));
  EXPECT_EQ(pre.scene_textures.at("nested").texture, first_texture);
  EXPECT_EQ(pre.scene_uniforms.at("x").buffer, first_uniform);
}

TEST_F(NodeResourcesTest, ANodeWithoutPrefixOrParentGetsNoUniformButItsScenesStillGetTextures) {
  add_source(scene_source("nested"));
  add_source(image_source("img", 8, 8));
  add_source(group_source("lonely"));
  // The parent source is gone: neither it nor anything below it gets a uniform.
  studio::Node orphan = node("orphan", "nested", "no-such-source");
  orphan.graphics->effects = {studio::BlurEffect{5, true}};
  add_node(orphan);
  add_node(node("below", "img", "nested"));
  // In a group that no node shows: no prefix, so nothing at all.
  studio::Node unshown = node("unshown", "img", "lonely");
  unshown.graphics->effects = {studio::BlurEffect{5, true}};
  add_node(unshown);

  ASSERT_TRUE(sync({orphan, unshown}));
  EXPECT_TRUE(main().node_uniforms.empty());
  EXPECT_TRUE(main().node_paths.empty());
  EXPECT_TRUE(main().pre_render->effects_textures.empty());
  EXPECT_TRUE(main().pre_render->blur_uniforms.empty());
  EXPECT_TRUE(main().pre_render->scene_textures.contains("nested")) << "scene resources need no path";
}

TEST_F(NodeResourcesTest, EffectsFollowEveryPathAndTheLastBlurRadiusStays) {
  add_source(image_source("img", 8, 8));
  add_source(group_source("group"));
  add_node(node("g1", "group", "scene-1"));
  add_node(node("g2", "group", "scene-1"));
  studio::Node blurred = node("blurred", "img", "group");
  blurred.graphics->effects = {studio::BlurEffect{4, true}, studio::BlurEffect{8, false}};
  add_node(blurred);
  // Its parent changes with it: each path is still handled once.
  ASSERT_TRUE(sync({*doc().graph.get_node("g1"), blurred}));

  const auto& pre = *main().pre_render;
  for (const std::string path : {"/g1/blurred", "/g2/blurred"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(pre.blur_uniforms.contains(path));
    EXPECT_EQ(pre.blur_uniforms.at(path).radius, 8.0f);
    ASSERT_TRUE(pre.effects_textures.contains(path));
    EXPECT_EQ(pre.effects_textures.at(path).textures[0].texture.width(), kOutW);
  }
  EXPECT_EQ(pre.effects_paths.at("blurred"), (std::set<std::string>{"/g1/blurred", "/g2/blurred"}));
  EXPECT_EQ(paths_of("g1"), (std::set<std::string>{"/g1"}));
}

TEST_F(NodeResourcesTest, ASourceWithoutSizeEndsTheSyncAfterWhatWasDone) {
  add_source(image_source("img", 8, 8));
  studio::DevicesSource mic;  // audio only: no size
  mic.id = "mic";
  add_source(studio::Source{mic});
  const auto& first = add_node(node("first", "img", "scene-1"));
  const auto& sized_not = add_node(node("mic-node", "mic", "scene-1"));
  auto synced = sync({first, sized_not});
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().variant(), shared_lib::errors::ApplicationError::Variant::Graph);
  EXPECT_TRUE(main().node_uniforms.contains("/first")) << "nodes before it keep their new uniforms";
  EXPECT_FALSE(main().node_paths.contains("mic-node"));
}

// A push whose camera the media layer is still building is applied without it: the handler
// answers without waiting for the media layer, and the push's other source, its nodes, its
// removals and its transitions are in at once. The camera has no picture meanwhile, and takes
// its texture with the message step after the media layer answered.
TEST_F(NodeResourcesTest, APushIsAppliedWholeWhileASourcesMediaIsLate) {
  FakeMediaManager media(runtime_, device_);
  main().media_events = media.handle();
  add_source(green_shape("old", 8, 8));
  const studio::Node old_node = add_node(node("old-node", "old", "scene-1"));
  ASSERT_TRUE(sync({old_node}, {}, {green_shape("old", 8, 8)}));
  ASSERT_TRUE(main().node_uniforms.contains("/old-node"));

  studio::DevicesSource camera;
  camera.id = "cam";
  camera.video = studio::VideoSourceData{};
  camera.video->width = 64;
  camera.video->height = 48;
  media.hold("cam");  // still opening
  add_source(studio::Source{camera});
  add_source(green_shape("box", 16, 8));
  const studio::Node cam_node = add_node(node("cam-node", "cam", "scene-1"));
  const studio::Node box_node = add_node(node("box-node", "box", "scene-1"));
  doc().graph.nodes.erase("old-node");
  doc().graph.sources.erase("old");
  studio::Transition slide;
  slide.duration = 300;
  message::SyncResources push;
  push.changed_sources = std::make_shared<const SourceList>(SourceList{studio::Source{camera}, green_shape("box", 16, 8)});
  push.changed_nodes = std::make_shared<const NodeList>(NodeList{cam_node, box_node});
  push.removed_nodes = std::make_shared<const NodeList>(NodeList{old_node});
  push.removed_sources = std::make_shared<const SourceList>(SourceList{green_shape("old", 8, 8)});
  push.node_transitions = {studio::NodeTransition{"box-node", slide}};
  auto synced = ask<void>(std::move(push));
  ASSERT_TRUE(synced) << synced.error().to_string();

  EXPECT_TRUE(main().resources.contains("box"));
  EXPECT_FALSE(main().resources.contains("cam")) << "nothing to draw before the media layer answers";
  EXPECT_FALSE(main().resources.contains("old"));
  EXPECT_EQ(uniform_paths(), (std::set<std::string>{"/box-node", "/cam-node"}));
  EXPECT_EQ(main().node_uniforms.at("/cam-node").block.size, (std::array<float, 2>{64, 48}));
  EXPECT_TRUE(main().transitions.sources.contains("box-node"));

  ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return media.requests() == 1; }, std::chrono::seconds(20)))
      << "the camera's texture was asked for, and nothing else's";
  EXPECT_EQ(media.release("cam"), 1u);
  ASSERT_TRUE(run_prepared_until(runtime_, state_, [&] { return main().resources.contains("cam"); }));
  EXPECT_EQ(main().resources.at("cam").width, 64u);
  EXPECT_EQ(main().resources.at("cam").height, 48u);
  EXPECT_TRUE(main().resources.contains("box")) << "the late texture changes nothing else";
}

TEST_F(NodeResourcesTest, RemovedNodesLoseTheirResourcesAndTheirInspectorPreview) {
  add_source(image_source("img", 8, 8));
  studio::Node a = node("a", "img", "scene-1");
  a.graphics->effects = {studio::BlurEffect{3, true}};
  add_node(a);
  const auto& b = add_node(node("b", "img", "scene-1"));
  ASSERT_TRUE(sync({a, b}));
  ASSERT_TRUE(main().pre_render->blur_uniforms.contains("/a"));

  struct Case {
    std::string removed;
    std::string previewed;
    bool preview_kept;
  };
  for (const auto& c : {Case{"b", "a", true}, Case{"a", "a", false}}) {
    SCOPED_TRACE("remove " + c.removed);
    **main().inspector_preview->try_write() = InspectorPreview{c.previewed, DomRect::unit()};
    const studio::Node gone = *doc().graph.get_node(c.removed);
    ASSERT_TRUE(sync({}, {gone}));
    EXPECT_FALSE(main().node_paths.contains(c.removed));
    EXPECT_FALSE(main().node_uniforms.contains("/" + c.removed));
    EXPECT_FALSE(main().pre_render->effects_paths.contains(c.removed));
    EXPECT_FALSE(main().pre_render->blur_uniforms.contains("/" + c.removed));
    EXPECT_EQ((*main().inspector_preview->try_read())->has_value(), c.preview_kept);
  }
}

TEST_F(NodeResourcesTest, PreviewCanvasesAreRebuiltForChangesAndDroppedForRemovals) {
  add_source(image_source("img-a", 40, 20));
  add_source(image_source("img-b", 30, 10));
  for (const std::string id : {"img-a", "img-b"}) {
    main().resources.insert_or_assign(
        id, canvas_state::create_source_texture_resources(id, device_, layouts_.texture, 8, 8));
  }
  const studio::Node n = add_node(node("n", "img-a", "scene-1"));
  const studio::Node other = add_node(node("other", "img-b", "scene-1"));
  ASSERT_TRUE(sync({n, other}));

  CanvasGeometry placed;
  placed.canvas_box = DomRect{10, 20, 100, 50, 20, 110, 70, 10};
  const CanvasKey node_key{"node-canvas", std::nullopt, "n"};
  const CanvasKey second_node_key{"node-canvas-2", std::nullopt, "n"};
  const CanvasKey source_key{"source-canvas", "img-a", std::nullopt};
  for (const auto& key : {node_key, second_node_key, source_key}) {
    auto upserted = runtime_.block_on(upsert_canvas(state_, key, placed));
    ASSERT_TRUE(upserted) << debug_text(key) << ": " << upserted.error().to_string();
  }
  ASSERT_EQ(state_.canvases.size(), 4u);
  const auto second_placement = state_.canvases.at(second_node_key).placement;

  // A changed node without a canvas leaves every canvas alone.
  const auto source_placement = state_.canvases.at(source_key).placement;
  ASSERT_TRUE(sync({other}));
  EXPECT_EQ(state_.canvases.at(source_key).placement, source_placement);

  // The node now shows img-b: its first canvas is rebuilt under the new source, in place.
  doc().graph.get_node("n")->source_id = "img-b";
  ASSERT_TRUE(sync({*doc().graph.get_node("n")}));
  const CanvasKey rebuilt_key{"node-canvas", "img-b", "n"};
  ASSERT_TRUE(state_.canvases.contains(rebuilt_key));
  EXPECT_FALSE(state_.canvases.contains(node_key));
  const CanvasState& rebuilt = state_.canvases.at(rebuilt_key);
  EXPECT_EQ(rebuilt.geometry.canvas_box, placed.canvas_box);
  EXPECT_TRUE(rebuilt.resources.contains("img-b"));
  EXPECT_EQ(state_.canvases.at(second_node_key).placement, second_placement) << "only the first is rebuilt";

  // A changed source rebuilds its canvases with their own keys.
  cache_image(image_source("img-a", 40, 20));
  ASSERT_TRUE(sync({}, {}, {image_source("img-a", 40, 20)}));
  ASSERT_TRUE(state_.canvases.contains(source_key));
  EXPECT_NE(state_.canvases.at(source_key).placement, source_placement);
  EXPECT_EQ(state_.canvases.at(source_key).geometry.canvas_box, placed.canvas_box);

  // Removals: every canvas of the source, then every canvas of the node.
  ASSERT_TRUE(sync({}, {}, {}, {image_source("img-a", 40, 20)}));
  EXPECT_FALSE(state_.canvases.contains(source_key));
  ASSERT_EQ(state_.canvases.size(), 3u);
  ASSERT_TRUE(sync({}, {*doc().graph.get_node("n")}));
  ASSERT_EQ(state_.canvases.size(), 1u);
  EXPECT_TRUE(state_.canvases.contains(main().key));
}

TEST(PathPrefixes, ClimbEveryShowerAndEndOnCycles) {
  studio::SourceGraph graph;
  auto put_source = [&](studio::Source s) {
    std::string id = s.id();
    graph.sources.insert_or_assign(std::move(id), std::move(s));
  };
  auto put_node = [&](const std::string& id, const std::string& source, const std::string& parent) {
    studio::Node n;
    n.id = id;
    n.source_id = source;
    n.parent_source_id = parent;
    graph.insert_node(std::move(n));
  };
  studio::SceneSource scene;
  scene.id = "S";
  put_source(studio::Source{scene});
  for (const std::string id : {"G1", "G2", "Loop"}) {
    studio::GroupSource g;
    g.id = id;
    put_source(studio::Source{g});
  }
  // S shows G1 (A); G1 shows G2 (B); G2 shows G1 again (C): a cycle above N.
  put_node("A", "G1", "S");
  put_node("B", "G2", "G1");
  put_node("C", "G1", "G2");
  put_node("N", "G2", "G2");  // N shows its own parent
  put_node("M", "G2", "G2");
  put_node("direct", "G1", "S");
  // A group that shows itself and nothing else.
  put_node("self", "Loop", "Loop");
  put_node("in-loop", "G2", "Loop");
  put_node("missing", "G2", "gone");

  struct Case {
    std::string node;
    std::vector<std::string> prefixes;
  };
  // The render walk reaches M only as S/A/B/M and S/direct/B/M: every other way re-enters a group.
  for (const auto& c : {Case{"direct", {""}}, Case{"A", {""}}, Case{"B", {"/A", "/direct"}},
                        Case{"M", {"/A/B", "/direct/B"}}, Case{"in-loop", {}}, Case{"missing", {}}}) {
    SCOPED_TRACE(c.node);
    auto prefixes = node_resources::path_prefixes(graph, *graph.get_node(c.node));
    std::sort(prefixes.begin(), prefixes.end());  // the node maps have no order of their own
    EXPECT_EQ(prefixes, c.prefixes);
  }
}

}  // namespace
}  // namespace graphics_engine::testing
