/*
 * Does the work that comes before a frame is drawn: asks for video textures that changed, applies
 * new output and surface sizes, advances transitions, runs camera background effects and renders
 * nested scenes into their textures. State is shared through guards that each step awaits for
 * itself. A step that changes the picture marks frame_changes, or, for transitions, tells its
 * caller that something moved. A single source or scene that fails is logged and reported to the
 * error gate under its own key, and the others go on.
 */
#include "graphics_engine/pre_tick.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/gpu_pipeline/keying.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "graphics_engine/graphics_engine_state/video_textures.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/errors/report.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace graphics_engine::pre_tick {

namespace {

spdlog::logger& logger() { return platform::log::get("graphics_engine::gpu_pipeline"); }

namespace events = shared_lib::media_stream::events;
namespace studio = shared_lib::studio;

// Lets repeated updates of one texture fall together in a set. A field may be hashed here only if
// the key's equality compares it too, or equal keys could be kept twice.
struct VideoTextureKeyHash {
  std::size_t operator()(const VideoTextureKey& k) const noexcept {
    std::size_t h = std::hash<std::string>()(k.canvas_key.canvas_id);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    // An unset id is hashed as a one-character string, so it is told apart from an empty id.
    mix(std::hash<std::string>()(k.canvas_key.source_id.value_or("\x01")));
    mix(std::hash<std::string>()(k.canvas_key.node_id.value_or("\x01")));
    mix(std::hash<std::string>()(k.source_id));
    mix(k.device_id);
    return h;
  }
};

// The device id is left out, so failures of one source on one canvas share a gate whichever device
// they came from.
std::string gate_key(const VideoTextureKey& key) {
  return "video:" + debug_text(key.canvas_key) + ":" + key.source_id;
}

bool advance_walk(studio::graph::GraphView view, const std::string& source_id, TransitionState& transitions,
                  std::chrono::nanoseconds dt) {
  bool moved = false;
  auto walk = studio::GraphIter::children_of(view, source_id, studio::NodeTransform::identity(), {});
  while (auto entry = walk.next()) {
    // The call stands to the left of || on purpose: with moved first, the first moving node would
    // keep all later ones from advancing. The same holds in advance_canvas_transitions.
    if (entry->node->graphics) moved = canvas_state::advance_node_transitions(transitions, entry->node->id, dt) || moved;
  }
  return moved;
}

}  // namespace

// Turns the waiting update messages into requests for new textures. It only asks: a success here
// means that the requests were made, not that the textures have arrived.
boost::asio::awaitable<Result<void>> apply_video_texture_updates(GraphicsEngine& engine, EngineStateHandle state) {
  auto receiver = co_await engine.receiver->write();
  std::unordered_set<VideoTextureKey, VideoTextureKeyHash> keys;
  if (receiver->has_value()) {
    // The channel is emptied in one go, so ten updates of one texture lead to one request.
    // Messages of other kinds are read and dropped.
    for (;;) {
      auto message = (*receiver)->try_receive();
      if (!message) break;  // empty, closed or lagged (read again next frame)
      if (auto* updated = std::get_if<events::internal_events::VideoTextureUpdatedEvent>(&*message)) {
        keys.insert(updated->key);
      }
    }
  }
  // Without updates the function ends here, and the state's write lock is not taken.
  if (keys.empty()) co_return Result<void>{};

  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await state->write();
  // The new textures are taken by a later message step, which marks its frame; this one is
  // marked too, as a texture of the frame was announced changed.
  guard->frame_changes.mark();
  auto gpu = GpuResources::get(*guard);
  if (!gpu) co_return std::move(gpu).error();
  const GpuResources& resources = **gpu;
  for (const auto& key : keys) {
    // A canvas may have been closed between the message and this frame; its update is dropped
    // without an error.
    auto canvas_it = guard->canvases.find(key.canvas_key);
    if (canvas_it == guard->canvases.end()) continue;
    CanvasState& canvas = canvas_it->second;
    if (!canvas.studio) continue;
    const std::string gate = gate_key(key);
    if (!engine.error_gate->open(gate)) continue;
    auto studio_guard = co_await canvas.studio->read();
    const studio::Source* source = studio_guard->graph.get_source(key.source_id);
    if (!source) {
      // A source removed after its texture changed: the others still apply.
      platform::log::limited().log(logger(), spdlog::level::err, "no source", "No source found: {}",
                                   platform::log::peer_text(key.source_id, 64));
      engine.error_gate->failed(gate);
      continue;
    }
    // With no adapter the device id is given as 0.
    gpu_pipeline::texture::VideoTextureContext context{resources.device,     resources.queue,
                                                       resources.adapter ? resources.adapter.get_info().device : 0,
                                                       resources.texture_layout, engine.video_texture_timeout,
                                                       engine.clock};
    // The answer is taken by a later message step: the frame does not wait for the media layer.
    video_textures::Request request{key.canvas_key, *source, key.source_id};
    request.size_nodes = true;  // every node showing the source gets its uniform's size from the new texture
    // Gate and key travel with the request, because an answer comes after this function has ended;
    // the failed() call below covers only a request that could not be made.
    request.gate = engine.error_gate;
    request.gate_key = gate;
    auto asked = video_textures::request(guard->prepared, executor, std::move(request), canvas.media_events,
                                         std::move(context));
    if (!asked) {
      shared_lib::errors::log_error(logger(), spdlog::level::err, "failed video texture",
                                    "The video texture was not asked for", asked.error());
      engine.error_gate->failed(gate);
    }
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> resize_output(GraphicsEngine& engine, GraphicsEngineState& state) {
  // Taken only once the GPU is up, so a size set before then is applied, not lost.
  if (!state.gpu) co_return Result<void>{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  {
    // Taking the size empties the pending slot, so each change is applied once. The inner block
    // releases this guard before the next ones are awaited.
    auto pending = co_await state.output_size->write();
    size = pending->take();
  }
  if (!size) co_return Result<void>{};
  state.frame_changes.mark();
  const auto [width, height] = *size;
  const GpuResources& gpu = *state.gpu;

  // This guard and the pipeline's are held to the end, so whoever waits for either finds the
  // output texture, its depth texture and the projection already at one size. A pass needs colour
  // and depth attachments of equal size.
  auto output = co_await state.output_buffers->write();
  logger().info("Resizing output to: {}x{}", width, height);
  auto pipeline = co_await engine.pipeline_state->write();
  pipeline->output_depth_texture = canvas_state::create_depth_texture("output_depth_texture", gpu.device, width, height);
  const auto matrix = gpu_pipeline::projection_matrix(static_cast<float>(width), static_cast<float>(height));
  // Written into the existing buffer: bind groups that refer to it keep working and need no
  // rebuild.
  gpu.queue.write_buffer(engine.projection.buffer, 0, gpu::as_bytes_of(matrix));

  // Copied out first, because the assignment below replaces the whole record, the handle included.
  MediaEventsHandle media_events = output->media_events;
  *output = canvas_state::create_output_buffers(gpu.device, width, height, engine.layouts, media_events);
  // The output is now a different texture object, so the stream has to be given the new one or it
  // would keep reading the old.
  if (media_events.internal) {
    events::internal_events::send(
        *media_events.internal,
        events::internal_events::UpdateTextureStream{shared_lib::media_stream::static_track_key(),
                                                     std::make_shared<gpu::Texture>(output->texture.texture),
                                                     std::make_shared<gpu::Device>(gpu.device)});
  }

  // Only the first canvas with the main id is resized here; other canvases are left as they are.
  CanvasState* main = nullptr;
  for (auto& [key, canvas] : state.canvases) {
    if (key.canvas_id == kMainCanvas) {
      main = &canvas;
      break;
    }
  }
  if (main && main->pre_render) {
    PreRenderResources& pre = *main->pre_render;
    const auto vertices = gpu_pipeline::quad_vertices(static_cast<float>(width), static_cast<float>(height));
    // The buffer is made for vertex use only, without copy_dst, so a new size means a new buffer
    // and not a write.
    pre.vertex_buffer = gpu.device.create_buffer_init(
        {"pre_rendered_vertex_buffer", gpu_pipeline::bytes_of(vertices), gpu::BufferUsage::vertex});
    pre.depth_texture = canvas_state::create_depth_texture("pre_render_depth_texture", gpu.device, width, height);
    for (auto& [id, record] : pre.scene_textures) {
      // The record is replaced in place under its scene id, with its old label. The new texture is
      // empty until pre_render_scenes draws the scene again.
      record = canvas_state::create_texture({record.label, {width, height, 1}, pre.format}, gpu.device, engine.layouts);
    }
    // Effects follow the output size; a new pair starts with the content pass's target as pong.
    for (auto& [path, pair] : pre.effects_textures) {
      pair = canvas_state::create_effects_texture(pair.label, width, height, pre.format, gpu.device, engine.layouts);
    }
    // Only the size in each block changes. The whole block is written again into the same buffer,
    // so its radii and other values stay and its bind group remains valid.
    for (auto* uniforms : {&pre.scene_uniforms, &pre.effects_uniforms}) {
      for (auto& [id, entry] : *uniforms) {
        entry.block.size = {static_cast<float>(width), static_cast<float>(height)};
        gpu.queue.write_buffer(entry.buffer, 0, gpu::as_bytes_of(entry.block));
      }
    }
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> resize_surface(GraphicsEngine& engine, GraphicsEngineState& state) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  {
    auto pending = co_await state.surface_size->write();
    size = pending->take();
  }
  if (!size) co_return;
  state.frame_changes.mark();
  // A surface can't be configured with a zero side, and a window may report one, so 0 by 720
  // becomes 1 by 720.
  const std::uint32_t width = std::max(size->first, 1u);
  const std::uint32_t height = std::max(size->second, 1u);
  auto pipeline = co_await engine.pipeline_state->write();
  pipeline->surface_depth_texture = canvas_state::create_depth_texture("surface_depth_texture", engine.device, width, height);
  pipeline->surface_config.width = width;
  pipeline->surface_config.height = height;
  // The configuration and the depth texture are renewed even when there is no surface; only this
  // call needs one.
  if (pipeline->surface) pipeline->surface.configure(engine.device, pipeline->surface_config);
}

boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> read_output_size(const GraphicsEngineState& state) {
  auto size = co_await state.output_size->read();
  co_return size->current;
}

// Returns whether a transition makes the canvas need another drawing. Root source, active scene
// and active comment are each walked with their nodes; a leaving source has only its own
// transition advanced. Without a studio nothing moves.
boost::asio::awaitable<bool> advance_canvas_transitions(CanvasState& canvas, std::chrono::nanoseconds dt) {
  if (!canvas.studio) co_return false;
  auto studio_guard = co_await canvas.studio->read();
  const studio::SourceGraph& graph = studio_guard->graph;
  bool moved = false;
  if (canvas.root_source_id) {
    moved = canvas_state::advance_source_transition(canvas.transitions, *canvas.root_source_id, dt) || moved;
    moved = advance_walk(graph, *canvas.root_source_id, canvas.transitions, dt) || moved;
  }
  if (canvas.leaving_source_id) {
    // A leaving scene is drawn until its transition ends, and dropped by the frame that draws its
    // end: every frame meanwhile is drawn (the tick marks the one after it).
    moved = true;
    // The result can be ignored, as moved is already true.
    canvas_state::advance_source_transition(canvas.transitions, *canvas.leaving_source_id, dt);
  }
  const std::string& scene = studio_guard->settings.active_scene_id;
  moved = canvas_state::advance_source_transition(canvas.transitions, scene, dt) || moved;
  moved = advance_walk(graph, scene, canvas.transitions, dt) || moved;
  if (const studio::CommentSource* comment = studio_guard->active_comment()) {
    moved = advance_walk(graph, comment->id, canvas.transitions, dt) || moved;
  }
  co_return moved;
}

// Renews the background effect of each camera that has one and has video. Frames go in from the
// canvas resources under the camera's id, and results go to the canvas's virtual background
// resources.
boost::asio::awaitable<void> apply_source_effects(CanvasState& canvas, GraphicsEngineState& state,
                                                  GraphicsEngine& engine) {
  auto pipeline = co_await engine.pipeline_state->read();
  // Nothing runs until the segmentation network is set, and that includes keying by colour.
  if (!pipeline->segmentation_network || !canvas.studio) co_return;
  const SegmentationNetwork& network = *pipeline->segmentation_network;
  auto studio_guard = co_await canvas.studio->read();
  const studio::SourceGraph& graph = studio_guard->graph;
  for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      const auto* camera = source.get_if<studio::DevicesSource>();
      if (!camera || !camera->virtual_background || !camera->video) continue;
      if (!canvas.virtual_background) continue;
      // A camera with no picture yet is skipped before the frame is marked, so it doesn't cause
      // drawing by itself.
      auto frame = canvas.resources.find(camera->id);
      if (frame == canvas.resources.end()) continue;
      const std::string gate = "effect:" + camera->id;
      if (!engine.error_gate->open(gate)) continue;
      // A camera's effect renews its output (a mask over several frames, a key of its newest
      // picture): while one runs, frames are drawn.
      state.frame_changes.mark();
      // An image background with a backdrop colour is keyed; any other setting, an image without a
      // backdrop included, goes to the inference function if one is set. When neither applies,
      // done stays a success and nothing is reported.
      const auto* image = std::get_if<studio::source::virtual_background::Image>(&*camera->virtual_background);
      Result<void> done{};
      if (image && image->backdrop) {
        done = gpu_pipeline::keying::run_backdrop_keying(camera->id, frame->second.texture, *canvas.virtual_background,
                                                         gpu_pipeline::keying::Settings{*image->backdrop, image->sensitivity});
      } else if (engine.inference.run_virtual_background) {
        done = engine.inference.run_virtual_background(network, camera->id, frame->second.texture,
                                                       *canvas.virtual_background, *camera->virtual_background);
      }
      // The other sources go on.
      if (!done) {
        shared_lib::errors::log_error(logger(), spdlog::level::err,
                                      "failed virtual background", "Virtual background not drawn", done.error());
        engine.error_gate->failed(gate);
      }
    }
  }
}

// Tells whether a source has a picture of its own to draw. Kinds not listed, such as scenes and
// comments, give false.
bool is_drawable(const studio::Source& source) {
  using studio::SourceKind;
  switch (source.kind()) {
    case SourceKind::Browser:
    case SourceKind::Image:
    case SourceKind::Screen:
    case SourceKind::Shape:
    case SourceKind::Text:
      return true;
    case SourceKind::Devices: {
      const auto& d = *source.get_if<studio::DevicesSource>();
      // The video is tested first, as its mute flag can be read only when there is one. A camera
      // with an error or a muted video is not drawn.
      return d.video && !d.error && !d.video->mute;
    }
    case SourceKind::File:
      return source.get_if<studio::FileSource>()->video.has_value();
    default:
      return false;
  }
}

namespace {

void draw_scene(const std::string& scene_id, const studio::StudioState& studio_state, CanvasState& canvas,
                GraphicsEngine& engine, gpu::RenderPassEncoder& pass, std::pair<std::uint32_t, std::uint32_t> output) {
  // Each scene starts its own depth count, so depths in one texture don't depend on scenes drawn
  // before it.
  DepthCounter counter;
  draw_scene_entries(scene_id, studio_state, canvas, RenderNodeState::for_target(output.first, output.second), counter,
                     pass, engine.queue);
}

}  // namespace

namespace {
// The effects pre-pass of one scene: the injected stage when one is set (tests), else the core's.
void run_prepass(const std::string& scene_id, const studio::StudioState& studio_state, CanvasState& canvas,
                 gpu::CommandEncoder& encoder, GraphicsEngine& engine, const PipelineState& pipeline,
                 std::pair<std::uint32_t, std::uint32_t> output_size) {
  if (engine.render_into_textures) {
    engine.render_into_textures(scene_id, studio_state, canvas, encoder);
    return;
  }
  // The three pipelines are dereferenced unchecked: pre_render_scenes has to make sure that they
  // are set.
  const DrawContext context{engine.device, engine.queue, *pipeline.render_pipeline, engine.projection.bind_group,
                            &*pipeline.blur_pipeline_horizontal, &*pipeline.blur_pipeline_vertical};
  render_into_textures(scene_id, studio_state, canvas, encoder, context, output_size.first, output_size.second);
}
}  // namespace

// Records the effects and the picture of each nested scene, then the effects of the active scene,
// all into one encoder. The active scene's own picture is not drawn here. If one of the three
// pipelines is not set yet, nothing is recorded or submitted.
boost::asio::awaitable<void> pre_render_scenes(CanvasState& canvas, GraphicsEngine& engine,
                                               std::pair<std::uint32_t, std::uint32_t> output_size) {
  auto pipeline = co_await engine.pipeline_state->read();
  if (!pipeline->render_pipeline || !pipeline->blur_pipeline_horizontal || !pipeline->blur_pipeline_vertical) co_return;
  gpu::CommandEncoder encoder = engine.device.create_command_encoder({"Pre-render encoder"});
  if (canvas.pre_render && canvas.studio) {
    auto studio_guard = co_await canvas.studio->read();
    const studio::StudioState& studio_state = *studio_guard;
    const std::string& active = studio_state.settings.active_scene_id;
    std::vector<std::string> scene_ids;
    {
      auto walk = studio::GraphIter::children_of(studio_state.graph, active, studio::NodeTransform::identity(), {});
      while (auto entry = walk.next()) {
        if (entry->source->kind() == studio::SourceKind::Scene) scene_ids.push_back(entry->source->id());
      }
    }
    // The walk meets a scene before the scenes inside it: from the last, the innermost is
    // current when its container is drawn.
    for (auto it = scene_ids.rbegin(); it != scene_ids.rend(); ++it) {
      run_prepass(*it, studio_state, canvas, encoder, engine, *pipeline, output_size);
      auto texture = canvas.pre_render->scene_textures.find(*it);
      // A scene without a texture is left out, while its effects have already been recorded; the
      // remaining scenes are still drawn.
      if (texture == canvas.pre_render->scene_textures.end()) {
        const std::string gate = "scene texture:" + *it;
        if (engine.error_gate->open(gate)) {
          platform::log::limited().log(logger(), spdlog::level::err, "missing scene texture", "Missing scene texture {}",
                                       platform::log::peer_text(*it, 64));
          engine.error_gate->failed(gate);
        }
        continue;
      }
      gpu::RenderPassEncoder pass =
          canvas_state::create_texture_render_pass(texture->second, encoder, canvas.pre_render->depth_texture);
      pass.set_pipeline(*pipeline->render_pipeline);
      pass.set_bind_group(2, engine.projection.bind_group);
      draw_scene(*it, studio_state, canvas, engine, pass, output_size);
      // The pass must end before the encoder can begin the next one.
      pass.end();
    }
    // Comes last, because effects in the active scene may read the nested scenes' textures.
    run_prepass(active, studio_state, canvas, encoder, engine, *pipeline, output_size);
  }
  // One submit keeps the recorded order on the GPU, so inner scenes are complete before the passes
  // that sample them.
  engine.queue.submit(encoder.finish());
}

}  // namespace graphics_engine::pre_tick
