/*
 * Builds the engine's GPU objects and runs its per-tick hooks. The constructor makes what needs
 * only the device, while on_register builds the pipelines and the optional segmentation network
 * once a runtime is there. Each pre_tick then brings textures, sizes and transitions up to date
 * and redraws the main canvas's scenes when something changed. The canvases sit behind the state
 * handle's lock and the pipelines behind pipeline_state, and both are awaited for. ErrorGate is
 * separate from the hooks: it holds back a key for a while after a failure.
 */
#include "graphics_engine/engine.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/pre_tick.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"

namespace graphics_engine {

namespace {
spdlog::logger& logger() { return platform::log::get("graphics_engine::gpu_pipeline"); }
}  // namespace

// A key passes when it has no entry or its rest is over, and the spent entry is erased on the way.
// After a failure at 10.0 s, a call at 10.4 s returns false and one at 11.0 s returns true,
// because the comparison is strict.
bool ErrorGate::open(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = resting_until_.find(key);
  if (it == resting_until_.end()) return true;
  if (clock_->now() < it->second) return false;
  resting_until_.erase(it);
  return true;
}

void ErrorGate::failed(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Assignment replaces an earlier deadline, so a repeated failure starts the full second again.
  resting_until_[key] = clock_->now() + std::chrono::seconds(1);
}

// Several initialisers read members rather than options: layouts needs device, error_gate needs
// clock. Members are initialised in the order the class declares them, so a member must stay
// declared ahead of those built from it.
GraphicsEngine::GraphicsEngine(Options options)
    : name(std::move(options.name)),
      device(std::move(options.device)),
      queue(std::move(options.queue)),
      layouts(gpu_pipeline::create_bind_group_layouts(device)),
      blur_layouts(gpu_pipeline::create_bind_group_layouts(device, true)),
      projection(gpu_pipeline::create_projection_uniform(options.output_width, options.output_height, device, layouts)),
      pipeline_state(std::make_shared<platform::runtime::RwLock<PipelineState>>()),
      receiver(std::make_shared<platform::runtime::RwLock<std::optional<shared_lib::media_stream::events::internal_events::Subscription>>>(
          std::move(options.receiver))),
      runtime_handle(std::make_shared<platform::runtime::RwLock<std::optional<shared_lib::application_loop::RuntimeHandle>>>()),
      inference(std::move(options.inference)),
      upload_pending(std::move(options.upload_pending)),
      video_texture_timeout(options.video_texture_timeout),
      clock(std::move(options.clock)),
      render_into_textures(std::move(options.render_into_textures)),
      error_gate(std::make_shared<ErrorGate>(clock)),
      fixed_projection(gpu_pipeline::create_projection_uniform(270, 200, device, layouts)),
      frame_sink(std::move(options.frame_sink)),
      read_back_pending(std::move(options.read_back_pending)) {
  // Nobody else holds the fresh lock.
  (*pipeline_state->try_write())->surface_config.format = options.surface_format;
}

GraphicsEngine::Hook GraphicsEngine::post_tick(shared_lib::application_loop::Duration, EngineStateHandle) {
  co_return Result<void>{};
}
GraphicsEngine::Hook GraphicsEngine::on_tick_start(EngineStateHandle) { co_return Result<void>{}; }
GraphicsEngine::Hook GraphicsEngine::on_tick_stop(EngineStateHandle) { co_return Result<void>{}; }

GraphicsEngine::Hook GraphicsEngine::on_register(EngineStateHandle state,
                                                 shared_lib::application_loop::RuntimeHandle runtime) {
  // Carried out of the block so that the state lock is released before the slow pipeline building.
  bool has_shader_resources = false;
  {
    auto engine_state = co_await state->write();
    if (!engine_state->shader_resources) engine_state->shader_resources = create_shader_resources(device);
    has_shader_resources = engine_state->shader_resources != nullptr;
  }
  gpu::TextureFormat format;
  {
    auto pipeline = co_await pipeline_state->read();
    format = pipeline->surface_config.format;
  }
  // The pipelines are built into locals with no lock held, for the format just read, and are
  // published together further down.
  auto node_pipelines =
      std::make_shared<const gpu_pipeline::NodePipelines>(gpu_pipeline::create_node_pipelines(device, format, layouts));
  gpu::RenderPipeline horizontal = gpu_pipeline::create_blur_pipeline("fs_horizontal", device, format, blur_layouts);
  gpu::RenderPipeline vertical = gpu_pipeline::create_blur_pipeline("fs_vertical", device, format, blur_layouts);

  // Drawing does not depend on the network: without one, effects are skipped.
  std::shared_ptr<const SegmentationNetwork> network;
  if (!has_shader_resources) {
    logger().info("No inference resources on this device: the segmentation network is not built");
  } else if (!inference.create_segmentation_network) {
    logger().info("No segmentation network stage: virtual backgrounds and keying are off");
  } else {
    // A failed build is logged and leaves network null; registration still succeeds.
    auto built = inference.create_segmentation_network(device, queue);
    if (built)
      network = std::move(*built);
    else
      shared_lib::errors::log_error(logger(), spdlog::level::err, "no segmentation network",
                                    "The segmentation network was not built", built.error());
  }
  if (network) {
    // A removed source's mask goes with its other virtual-background entries.
    auto masks_state = co_await state->write();
    for (auto& [key, canvas] : masks_state->canvases) {
      if (canvas.virtual_background) canvas.virtual_background->source_masks = network->source_masks;
    }
  }

  // One write lock covers all the assignments, so a reader never meets new node pipelines beside
  // old blur pipelines. It is still held while runtime_handle is locked, which fixes the order of
  // these two locks.
  auto pipeline = co_await pipeline_state->write();
  pipeline->render_pipeline = node_pipelines->full;
  pipeline->node_pipelines = std::move(node_pipelines);
  pipeline->blur_pipeline_horizontal = std::move(horizontal);
  pipeline->blur_pipeline_vertical = std::move(vertical);
  pipeline->segmentation_network = std::move(network);
  {
    auto handle = co_await runtime_handle->write();
    *handle = runtime;
  }
  co_return Result<void>{};
}

// Whatever marks frame_changes must run before the scene check at the end of the loop, since that
// check decides whether the main canvas's scenes are redrawn.
GraphicsEngine::Hook GraphicsEngine::pre_tick(shared_lib::application_loop::Duration dt, EngineStateHandle state) {
  FrameTimings::Scope timed(*timings, FrameStage::pre_tick);
  const bool uploaded = upload_pending && upload_pending(queue);

  // Failures of single keys were logged and skipped; this only fails without a GPU.
  auto updated = co_await pre_tick::apply_video_texture_updates(*this, state);
  (void)updated;

  // From here to the end the tick owns the state; the steps above ran without this guard.
  auto guard = co_await state->write();
  // A source's new frame is in its texture: the frame shows it; so does a document written.
  guard->frame_changes.mark_if(uploaded);
  canvas_state::mark_studio_writes(*guard);
  auto resized = co_await pre_tick::resize_output(*this, *guard);
  // A failed output resize ends the tick here, before transitions advance or scenes are drawn.
  if (!resized) co_return resized;
  co_await pre_tick::resize_surface(*this, *guard);
  // Read after both resizes, so the scenes are drawn at the size this tick settled on.
  const auto output_size = co_await pre_tick::read_output_size(*guard);
  for (const CanvasKey& key : canvas_state::canvas_keys(guard->canvases)) {
    // Each key is looked up afresh, and one whose canvas is no longer in the map is skipped.
    auto it = guard->canvases.find(key);
    if (it == guard->canvases.end()) continue;
    CanvasState& canvas = it->second;
    const bool moved = co_await pre_tick::advance_canvas_transitions(canvas, dt);
    guard->frame_changes.mark_if(moved);
    if (key.canvas_id != kMainCanvas) continue;
    co_await pre_tick::apply_source_effects(canvas, *guard, *this);
    // The scenes' textures are drawn for a frame that is drawn (the input handler's marks, made
    // beside this pre-tick, change nothing in them), and after a document written since they
    // were last drawn: a write the tick was first to see is drawn into them now.
    const std::uint64_t writes = canvas.studio ? canvas.studio->writes() : 0;
    // With writes at 7 and 6 stored, the scenes are drawn and 7 is stored; the next tick sees 7
    // twice and draws only if the frame is marked.
    if (guard->frame_changes.changed || writes != canvas.studio_writes_pre_rendered) {
      guard->frame_changes.mark();
      // The count taken before drawing is stored, so a write landing during the drawing leaves the
      // numbers unequal and brings another draw next tick.
      canvas.studio_writes_pre_rendered = writes;
      co_await pre_tick::pre_render_scenes(canvas, *this, output_size);
    }
  }
  co_return Result<void>{};
}

}  // namespace graphics_engine
