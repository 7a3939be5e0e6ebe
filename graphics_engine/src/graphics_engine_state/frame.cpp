/*
 * Produces one engine frame per tick and keeps the canvases placed in the window. A tick draws the
 * main canvas into the output texture, draws that texture and the other ready canvases into the
 * window target, submits, and hands the window picture to the frame sink through a two-slot
 * readback. If nothing is marked in frame_changes and the targets are the same as last time, the
 * drawing is skipped, so code that alters the picture has to leave a mark. upsert_canvas and
 * update_canvas_quad create and move the canvases that the tick reads, and all of them work on the
 * same GraphicsEngineState.
 */
#include "graphics_engine/graphics_engine_state/frame.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/video_textures.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace graphics_engine {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using studio::SourceKind;

spdlog::logger& logger() { return platform::log::get("graphics_engine::graphics_engine_state"); }

gpu_pipeline::ViewportRect to_viewport(const DomRect& r) { return {r.x, r.y, r.width, r.height}; }

// Needed before clamping: std::max(NaN, 0.0) returns NaN. A viewport width of 0 makes the scale
// infinite, and a box at 0 times infinity is NaN.
double nan_to_zero(double v) { return std::isnan(v) ? 0.0 : v; }

}  // namespace

// The window pass's readback: two map-read buffers used in turn; a frame whose buffer is still
// being read is not copied (the render thread never waits).
struct GraphicsEngine::Readback {
  struct Slot {
    gpu::Buffer buffer;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  };
  // The pictures handed to the frame sink, reused: the last holder of a picture, on whatever
  // thread it lets go, gives it back here (under the lock, so its reads are over before a later
  // frame writes it), and a later frame writes over it instead of a fresh allocation (whose pages
  // the kernel would zero and fault in again).
  struct Pictures {
    // Guards returned, which is reached from the map callback and from whichever thread drops a
    // picture.
    std::mutex mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> returned;
  };
  // A picture of `bytes` bytes: one given back, written over, or a new one with the room
  // reserved (empty).
  static std::shared_ptr<std::vector<std::uint8_t>> take(const std::shared_ptr<Pictures>& pictures, std::size_t bytes);
  std::array<Slot, 2> slots;
  // Held by a shared pointer of its own so that pictures still in use can refer to the pool weakly
  // and outlive the readback.
  std::shared_ptr<Pictures> pictures = std::make_shared<Pictures>();
  // Describe the buffers of both slots; pitch is the length of a row in bytes, padding included.
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::size_t next = 0;
};

// The caller can tell the two cases apart by size(): a reused picture already has the full size, a
// new one has size 0, and present() picks its way of copying from that.
std::shared_ptr<std::vector<std::uint8_t>> GraphicsEngine::Readback::take(const std::shared_ptr<Pictures>& pictures,
                                                                          std::size_t bytes) {
  constexpr std::size_t kKept = 3;  // the sink's consumers hold a frame or two at a time
  std::unique_ptr<std::vector<std::uint8_t>> picture;
  {
    std::lock_guard lock(pictures->mutex);
    if (!pictures->returned.empty()) {
      picture = std::move(pictures->returned.back());
      pictures->returned.pop_back();
    }
  }
  if (picture) {
    // A returned picture may come from a window of another size, so its length is set anew.
    picture->resize(bytes);
  } else {
    picture = std::make_unique<std::vector<std::uint8_t>>();
    picture->reserve(bytes);
  }
  // A weak reference: a picture released after the pool is gone finds nothing to return to and is
  // simply freed.
  std::weak_ptr<Pictures> home = pictures;
  return {picture.release(), [home](std::vector<std::uint8_t>* let_go) {
            // Takes ownership first, so the picture is freed on the early return and when the pool
            // is full. As it is declared before the lock, a surplus picture is freed after the
            // lock has been released.
            std::unique_ptr<std::vector<std::uint8_t>> owned(let_go);
            const auto back = home.lock();
            if (!back) return;
            std::lock_guard lock(back->mutex);
            if (back->returned.size() < kKept) back->returned.push_back(std::move(owned));
          }};
}

// Starts a move from wherever the canvas is now, so a new target in the middle of a move causes no
// jump. A repeated call with the same target does not restart it.
void CanvasPlacement::set_target(const DomRect& rect, bool immediate) {
  if (rect == target) return;
  start = current;
  target = rect;
  // An immediate move leaves one millisecond to go instead of none: advance() returns at once when
  // elapsed has reached duration, and current would then never take the new value. The next step
  // of a millisecond or more lands on the target.
  elapsed = immediate ? duration - std::chrono::milliseconds(1) : std::chrono::nanoseconds(0);
}

void CanvasPlacement::advance(std::chrono::nanoseconds dt) {
  if (elapsed >= duration) return;
  elapsed += dt;
  // Linear from start to target and capped at 1, so a long step does not overshoot: with half of
  // the duration elapsed, x going from 100 to 300 stands at 200.
  const double t = std::min(std::chrono::duration<double>(elapsed).count() / std::chrono::duration<double>(duration).count(), 1.0);
  auto lerp = [t](double a, double b) { return a + (b - a) * t; };
  current = {lerp(start.x, target.x),   lerp(start.y, target.y),         lerp(start.width, target.width),
             lerp(start.height, target.height), lerp(start.top, target.top), lerp(start.right, target.right),
             lerp(start.bottom, target.bottom), lerp(start.left, target.left)};
}

// Returns the first canvas whose key carries kMainCanvas, or null before one is registered. The
// pointer refers into state.canvases.
CanvasState* main_canvas(GraphicsEngineState& state) {
  for (auto& [key, canvas] : state.canvases) {
    if (key.canvas_id == kMainCanvas) return &canvas;
  }
  return nullptr;
}

std::string frame_info_payload(float fps) {
  std::string number = fmt::format("{}", fps);
  // Keeps the number recognisable as a fraction: 60 becomes 60.0, giving {"fps":60.0}. Text with a
  // point or an exponent is left as it is, and the n in the search does the same for nan and inf.
  if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
  return "{\"fps\":" + number + "}";
}

// Adds up time and frames and emits the average once more than a second has gathered: 26 frames
// summing to 1.04 s are reported as 25. The value is capped at 60.
boost::asio::awaitable<void> report_frame(GraphicsEngineState& state, std::chrono::nanoseconds dt) {
  auto stats = co_await state.frame_stats->write();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(dt);
  // Whole seconds and the remainder are converted separately, so the remainder keeps its precision
  // as a float even when dt is long.
  stats->seconds += static_cast<float>(whole.count()) + static_cast<float>((dt - whole).count()) / 1e9f;
  stats->frames += 1;
  if (stats->seconds > 1.0f) {
    const float fps = std::min(static_cast<float>(stats->frames) / stats->seconds, 60.0f);
    if (state.app) {
      auto sent = state.app->emit("frame_info", frame_info_payload(fps));
      if (!sent)
        shared_lib::errors::log_error(logger(), spdlog::level::err, "failed frame info", "Failed to send frame info",
                                      sent.error());
    }
    // Reset even if sending failed, so the next average covers a fresh period.
    stats->seconds = 0;
    stats->frames = 0;
  }
}

boost::asio::awaitable<void> set_canvas_viewport(const CanvasState& canvas, gpu::RenderPassEncoder& pass,
                                                 std::uint32_t surface_width, std::uint32_t surface_height) {
  DomRect current;
  {
    // The lock is held just long enough to copy. This is the animated rectangle; the tick tests
    // the target rectangle to decide whether a canvas is shown.
    auto placement = co_await canvas.placement->read();
    current = placement->current;
  }
  gpu_pipeline::set_clamped_viewport(to_viewport(current), pass, surface_width, surface_height);
}

namespace {

// The inspector's preview of one node, drawn into the window pass at the preview's rectangle.
boost::asio::awaitable<void> draw_inspector_preview(CanvasState& canvas, GraphicsEngine& engine,
                                                    gpu::RenderPassEncoder& pass, std::uint32_t surface_width,
                                                    std::uint32_t surface_height) {
  // The guard stays alive to the end of the function because preview refers into it. The viewport
  // is left on the preview's rectangle, so a canvas drawn afterwards has to set its own.
  auto preview_guard = co_await canvas.inspector_preview->read();
  if (!preview_guard->has_value() || !canvas.studio) co_return;
  const InspectorPreview& preview = **preview_guard;
  auto studio_guard = co_await canvas.studio->read();
  gpu_pipeline::set_clamped_viewport(to_viewport(preview.rect), pass, surface_width, surface_height);
  const studio::Node* node = studio_guard->graph.get_node(preview.node_id);
  if (!node) co_return;
  const studio::Source* source = studio_guard->graph.get_source(node->source_id);
  if (!source) co_return;
  // The same conditions that keep a camera out of the scene keep it out of the preview.
  if (const auto* d = source->get_if<studio::DevicesSource>(); d && (d->error || (d->video && d->video->mute))) co_return;
  // A placeholder is not asked for its size and is treated as filling the 1920 by 1080 stage.
  std::pair<std::uint32_t, std::uint32_t> size{1920, 1080};
  if (source->kind() != SourceKind::Placeholder) {
    auto s = source->try_size();
    if (!s) co_return;
    size = *s;
  }
  const float w = static_cast<float>(size.first), h = static_cast<float>(size.second);
  // Created on first use and then shared by whichever node is previewed, which is why the size is
  // written again below.
  if (!canvas.inspector_uniform) {
    NodeUniforms block;
    block.size = {w, h};
    canvas.inspector_uniform = canvas_state::create_uniform_entry("inspector_uniform", block, engine.device, engine.layouts);
  }
  // Stretches the source to the stage, each axis by itself: 1280 by 720 gives 1.5 and 1.5. Text
  // keeps its proportions, is not enlarged, and is centred: 960 by 100 keeps scale 1 with ox = 480
  // and oy = 490, while a width of 3840 is halved and gets ox = 0.
  float sx = 1920.0f / w, sy = 1080.0f / h, ox = 0, oy = 0;
  if (source->kind() == SourceKind::Text) {
    sx = sy = std::min(1920.0f / w, 1.0f);
    ox = std::max(1920.0f - w * sx, 0.0f) * 0.5f;
    oy = std::max(1080.0f - h * sy, 0.0f) * 0.5f;
    if (std::isnan(ox)) ox = 0;
    if (std::isnan(oy)) oy = 0;
  }
  RenderNodeState state = RenderNodeState::start(
      studio::graph::node_transform(size.first, size.second, ox, oy, 0, sx, sy, studio::crop::Fit{}));
  state.crop = studio::crop::Fit{};
  state.x = ox;
  state.y = oy;
  state.scale_x = sx;
  state.scale_y = sy;
  state.size = {w, h};
  UniformEntry& uniform = *canvas.inspector_uniform;
  uniform.block.size = {w, h};
  fill_uniform(uniform.block, state, DepthCounter::kStart);
  engine.queue.write_buffer(uniform.buffer, 0, gpu::as_bytes_of(uniform.block));
  pass.set_bind_group(1, uniform.bind_group);
  if (source->kind() == SourceKind::Scene) {
    // Depends on the uniform bound just above, as draw_scene_texture binds none itself.
    if (canvas.pre_render) pre_render_resources::draw_scene_texture(*canvas.pre_render, source->id(), pass);
    co_return;
  }
  auto texture = canvas.resources.find(source->id());
  if (texture == canvas.resources.end()) {
    platform::log::get("graphics_engine::graphics_engine_state::canvas_state::resources")
        .error("Texture not found for source: {}", source->id());
    co_return;
  }
  // The texture still has the camera's former resolution; the preview waits until the two agree,
  // as draw_source_texture does.
  if (source->kind() == SourceKind::Devices && (texture->second.width != size.first || texture->second.height != size.second))
    co_return;
  if (canvas_state::bind(texture->second, pass)) {
    pass.draw_indexed(static_cast<std::uint32_t>(texture->second.vertices.size() / 4 * 6));
  }
}

// Whether the frame goes to the window (false: not this frame, its readback slot is busy).
bool present(GraphicsEngine& engine, const TextureRecord& target) {
  // Without a sink there is nothing to read back, and the frame counts as shown so that the tick
  // does not ask for it again.
  if (!engine.frame_sink) return true;
  if (!engine.readback) engine.readback = std::make_shared<GraphicsEngine::Readback>();
  GraphicsEngine::Readback& ring = *engine.readback;
  const std::uint32_t width = target.texture.width(), height = target.texture.height();
  if (ring.width != width || ring.height != height) {
    ring.width = width;
    ring.height = height;
    // Rows of a texture-to-buffer copy must begin at multiples of 256 bytes. A width of 1000 needs
    // 4000 bytes and gets 4096; 1920 needs 7680, which is already a multiple and has no padding.
    ring.pitch = (width * 4 + 255) / 256 * 256;
    for (auto& slot : ring.slots) {
      slot.buffer = engine.device.create_buffer({"window_readback", static_cast<std::uint64_t>(ring.pitch) * height,
                                                 gpu::BufferUsage::copy_dst | gpu::BufferUsage::map_read});
      // A new flag rather than a cleared one: a callback still running for the old buffer holds
      // the old flag and will clear that. If they shared it, the old callback could release the
      // new buffer in the middle of a read.
      slot.busy = std::make_shared<std::atomic<bool>>(false);
    }
  }
  auto& slot = ring.slots[ring.next];
  // The exchange tests and claims the slot in one step. On refusal ring.next stays put, so the
  // slots keep being used in turn.
  if (slot.busy->exchange(true)) return false;  // still being read: this frame is not shown
  ring.next = (ring.next + 1) % ring.slots.size();
  // A separate command buffer, submitted after the frame's own, so it copies the finished picture.
  gpu::CommandEncoder encoder = engine.device.create_command_encoder({"window_readback"});
  encoder.copy_texture_to_buffer({target.texture}, {slot.buffer, {0, ring.pitch, height}}, {width, height, 1});
  engine.queue.submit(encoder.finish());
  // The callback gets its own handles by value, because the ring may have been resized, and its
  // slots replaced, by the time it runs.
  gpu::Buffer buffer = slot.buffer;
  auto busy = slot.busy;
  const std::uint32_t pitch = ring.pitch;
  FrameSink sink = engine.frame_sink;
  std::shared_ptr<GraphicsEngine::Readback::Pictures> pictures = ring.pictures;
  buffer.map_async(gpu::MapMode::read, 0, buffer.size(),
                   [buffer, busy, pitch, width, height, sink, pictures](gpu::MapAsyncStatus status) mutable {
    if (status == gpu::MapAsyncStatus::success) {
      const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
      const auto mapped = buffer.get_mapped_range();
      std::shared_ptr<std::vector<std::uint8_t>> pixels;
      // The last row is required without its padding: 1000 by 2 needs 4096 + 4000 = 8096 bytes. A
      // height of 0 is tested first, as height - 1 would wrap around.
      if (height > 0 && mapped.size() >= static_cast<std::size_t>(height - 1) * pitch + row_bytes) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(mapped.data());
        const std::size_t picture_bytes = row_bytes * height;
        pixels = GraphicsEngine::Readback::take(pictures, picture_bytes);
        // A full-sized vector came from the pool and is overwritten; an empty one is filled by
        // appending, which keeps within the reserved room.
        if (pixels->size() == picture_bytes) {
          // Written over in place; rows without padding between them are one copy.
          if (pitch == row_bytes) {
            std::memcpy(pixels->data(), bytes, picture_bytes);
          } else {
            for (std::uint32_t row = 0; row < height; ++row) {
              std::memcpy(pixels->data() + row * row_bytes, bytes + static_cast<std::size_t>(row) * pitch, row_bytes);
            }
          }
        } else if (pitch == row_bytes) {
          // A new picture: written once, never zeroed first.
          pixels->assign(bytes, bytes + picture_bytes);
        } else {
          for (std::uint32_t row = 0; row < height; ++row) {
            const std::uint8_t* from = bytes + static_cast<std::size_t>(row) * pitch;
            pixels->insert(pixels->end(), from, from + row_bytes);
          }
        }
      }
      // Comes before the slot is released, since a mapped buffer cannot be the target of another
      // copy. The sink receives a copy of the pixels and may keep it.
      buffer.unmap();
      if (pixels) sink(PresentedFrame{width, height, std::move(pixels)});
    }
    // Also reached when mapping failed or the data was too short; otherwise the slot would stay
    // claimed and later frames would be refused.
    busy->store(false);
  });
  return true;
}

// Draws the canvas's studio; a canvas showing a leaving scene marks the next frame, as the frame
// that draws the scene's end drops it.
boost::asio::awaitable<void> draw_canvas(GraphicsEngineState& state, CanvasState& canvas, gpu::RenderPassEncoder& pass,
                                         const gpu::Queue& queue, std::uint32_t width, std::uint32_t height) {
  // Asked before render_node runs, as that call may reset leaving_source_id.
  state.frame_changes.mark_if(canvas.leaving_source_id.has_value());
  co_await render_node(canvas, pass, queue, width, height);
}

}  // namespace

// Draws one frame, holding the engine state for writing from beginning to end. The settings are
// copied out of pipeline_state first, then the tick decides whether to draw at all, and then come
// the output pass, the window pass, the submit and the readback, in that order.
GraphicsEngine::Hook GraphicsEngine::tick(shared_lib::application_loop::Duration dt, EngineStateHandle state_handle) {
  auto guard = co_await state_handle->write();
  GraphicsEngineState& state = *guard;
  const auto started = std::chrono::steady_clock::now();
  const auto now = clock->now();
  // dt counts for the first tick alone; after that the time is measured between ticks on the
  // engine's clock.
  const std::chrono::nanoseconds since_last = last_tick ? std::chrono::nanoseconds(now - *last_tick) : dt;
  last_tick = now;
  // Done before the early returns, so ticks that draw nothing new still count towards the frame
  // rate.
  co_await report_frame(state, since_last);
  if (!state.gpu) {
    co_return ApplicationError::graphics(ErrorCode::Error, "GPU resources not initialized");
  }
  auto output = co_await state.output_buffers->write();
  std::optional<gpu::RenderPipeline> render_pipeline;
  std::shared_ptr<const gpu_pipeline::NodePipelines> node_pipelines;
  gpu::TextureView output_depth, surface_depth;
  std::uint32_t surface_width = 1, surface_height = 1;
  std::array<double, 4> clear{};
  {
    // A write lock, because absent or outdated targets are created here. The handles are copied so
    // that the lock can go before the passes are encoded.
    auto pipeline = co_await pipeline_state->write();
    render_pipeline = pipeline->render_pipeline;
    node_pipelines = pipeline->node_pipelines;
    output_depth = pipeline->output_depth_texture;
    // A window with a width or height of 0 would ask for empty textures, so at least 1 is used.
    surface_width = std::max(pipeline->surface_config.width, 1u);
    surface_height = std::max(pipeline->surface_config.height, 1u);
    // Tested for presence and not for size, so whoever changes surface_config has to reset this
    // texture as well; the attachments of a pass must agree in size.
    if (!pipeline->surface_depth_texture) {
      pipeline->surface_depth_texture = canvas_state::create_depth_texture("surface_depth_texture", device, surface_width, surface_height);
    }
    if (!output_depth) {
      pipeline->output_depth_texture = canvas_state::create_depth_texture("output_depth_texture", device, output->width, output->height);
      output_depth = pipeline->output_depth_texture;
    }
    surface_depth = pipeline->surface_depth_texture;
    // Replaced when the surface size changes. copy_src is there for present(), which copies from
    // this texture.
    if (!pipeline->window_target || pipeline->window_target->texture.width() != surface_width ||
        pipeline->window_target->texture.height() != surface_height) {
      pipeline->window_target = canvas_state::create_texture(
          {"window_surface_texture", {surface_width, surface_height, 1}, gpu::TextureFormat::bgra8unorm,
           gpu::TextureUsage::render_attachment | gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_src},
          device, layouts);
    }
    clear = pipeline->clear_color;
  }
  // Ticks before registration have no pipeline: nothing is drawn.
  if (!render_pipeline) co_return Result<void>{};
  TextureRecord window_target;
  {
    auto targets = co_await pipeline_state->read();
    window_target = *targets->window_target;
  }
  // A document written after this look is drawn by the next frame.
  canvas_state::mark_studio_writes(state);
  // Nothing the frame shows changed since the last frame drawn (see FrameChanges), and it would
  // be drawn with the same pipeline into the same targets: the programme texture and the window
  // keep that frame, and the media pipelines read the programme again, so the recorder and the
  // outputs still get a picture every frame.
  const DrawnWith drawing{*render_pipeline, output->texture.texture, window_target.texture, output_depth, surface_depth,
                          clear};
  // Taken before any drawing: the marks set further down, by draw_canvas and after a refused
  // present, are meant for the next tick.
  const bool changed = state.frame_changes.take();
  // An unmarked frame is still drawn if the pipeline, a target or the clear colour differs, since
  // a newly made texture does not hold the last picture.
  if (!changed && drawn_with == drawing) {
    const auto unchanged = std::chrono::steady_clock::now();
    if (read_back_pending) read_back_pending(device);
    timings->add(FrameStage::readback, std::chrono::steady_clock::now() - unchanged);
    co_return Result<void>{};
  }

  drawn_with = drawing;
  gpu::CommandEncoder encoder = device.create_command_encoder({""});
  CanvasState* main = main_canvas(state);
  // The main canvas goes first because the window pass samples output->texture. Without a main
  // canvas the output is left as it is.
  if (main) {
    main->node_pipelines = node_pipelines;
    gpu::RenderPassEncoder pass = canvas_state::create_texture_render_pass(output->texture, encoder, output_depth);
    pass.set_pipeline(*render_pipeline);
    pass.set_bind_group(2, projection.bind_group);
    pass.set_viewport(0, 0, static_cast<float>(output->width), static_cast<float>(output->height), 0, 1);
    co_await draw_canvas(state, *main, pass, queue, output->width, output->height);
    pass.end();
  }
  {
    // The programme's quad drawn alone needs no depth: nothing is drawn before it to be in front
    // of, so the pass goes without the depth attachment, its clear and its tests.
    bool quad_alone = node_pipelines && &node_pipelines->for_block(output->uniform.block) == &node_pipelines->plain;
    // The pass can do without depth when four things hold: the output block uses the plain
    // pipeline, there is exactly one main canvas, it has no inspector preview, and no other canvas
    // is about to be drawn.
    std::size_t mains = 0;
    for (auto& [seen_key, seen] : state.canvases) {
      if (!quad_alone) break;
      if (seen_key.canvas_id == kMainCanvas) {
        ++mains;
        auto preview = co_await seen.inspector_preview->read();
        quad_alone = !preview->has_value();
        continue;
      }
      DomRect box;
      {
        auto seen_placement = co_await seen.placement->read();
        box = seen_placement->target;
      }
      // Has to agree with the two tests that skip a canvas in the drawing loop below. If a canvas
      // were drawn there but missed here, its pipelines would meet a pass without a depth
      // attachment.
      quad_alone = !(box.width > 0.0 && box.height > 0.0 && seen.display_state == DisplayState::Ready);
    }
    quad_alone = quad_alone && mains == 1;
    gpu::RenderPassEncoder window_pass = encoder.begin_render_pass(
        {"Main render pass descriptor",
         {{window_target.view, gpu::LoadOp::clear, gpu::StoreOp::store,
           {clear[0], clear[1], clear[2], clear[3]}}},
         quad_alone ? std::nullopt : std::optional(gpu::RenderPassDepthStencilAttachment{surface_depth}),
         std::nullopt});
    // The pipeline has to match the attachments of the pass, so both are chosen by the same flag.
    window_pass.set_pipeline(quad_alone ? node_pipelines->plain_without_depth : *render_pipeline);
    window_pass.set_bind_group(2, projection.bind_group);
    for (auto& [key, canvas] : state.canvases) {
      if (key.canvas_id == kMainCanvas) {
        // Bound again because a canvas drawn earlier in this loop may have left fixed_projection
        // in place.
        window_pass.set_bind_group(2, projection.bind_group);
        co_await set_canvas_viewport(canvas, window_pass, surface_width, surface_height);
        window_pass.set_bind_group(0, output->texture.bind_group);
        window_pass.set_bind_group(1, output->uniform.bind_group);
        window_pass.set_vertex_buffer(0, output->vertex_buffer);
        window_pass.set_index_buffer(output->index_buffer, gpu::IndexFormat::uint32);
        // draw_node is avoided here, as it may bind the full pipeline, which expects a depth
        // attachment.
        if (quad_alone) window_pass.draw_indexed(6);
        else canvas_state::draw_node(window_pass, node_pipelines.get(), output->uniform.block, 6);
        co_await draw_inspector_preview(canvas, *this, window_pass, surface_width, surface_height);
        continue;
      }
      DomRect target;
      {
        auto placement = co_await canvas.placement->read();
        target = placement->target;
      }
      // Written as negations so that a NaN size is skipped as well.
      if (!(target.width > 0.0) || !(target.height > 0.0)) continue;
      if (canvas.display_state != DisplayState::Ready) continue;
      window_pass.set_bind_group(2, fixed_projection.bind_group);
      co_await set_canvas_viewport(canvas, window_pass, surface_width, surface_height);
      // Lets draw_source_texture pick its variants from the same set as this frame's main
      // pipeline.
      canvas.node_pipelines = node_pipelines;
      // The canvas is laid out at the output's size; the viewport set above scales it into its
      // rectangle.
      co_await draw_canvas(state, canvas, window_pass, queue, output->width, output->height);
    }
    window_pass.end();
  }
  // Must precede present(), whose copy reads the window target.
  queue.submit(encoder.finish());
  const auto submitted = std::chrono::steady_clock::now();
  timings->add(FrameStage::passes, submitted - started);
  // A frame the window did not get is drawn again.
  if (!present(*this, window_target)) state.frame_changes.mark();
  if (read_back_pending) read_back_pending(device);
  timings->add(FrameStage::readback, std::chrono::steady_clock::now() - submitted);
  co_return Result<void>{};
}

// Places a canvas at the box given by geometry and recuts its quads when the uv rectangle changes.
// A key that is not registered is not an error: there is nothing to move.
boost::asio::awaitable<Result<void>> update_canvas_quad(GraphicsEngineState& state, const CanvasKey& key,
                                                        const CanvasGeometry& geometry, bool immediate) {
  std::pair<std::uint32_t, std::uint32_t> surface;
  {
    auto size = co_await state.surface_size->read();
    surface = size->current;
  }
  if (!state.gpu) co_return ApplicationError::graphics(ErrorCode::Error, "GPU resources not initialized");
  auto it = state.canvases.find(key);
  if (it == state.canvases.end()) co_return Result<void>{};
  CanvasState& canvas = it->second;
  const auto& uv = geometry.uv_rect;
  bool uv_changed = false;
  // The negated equality makes a NaN coordinate count as a change.
  for (std::size_t i = 0; i < 4; ++i) uv_changed = uv_changed || !(uv[i] == canvas.geometry.uv_rect[i]);
  if (uv_changed) {
    for (auto& [id, texture] : canvas.resources) {
      if (!texture.rebuild_quad) continue;
      if (texture.vertices.size() % 4 != 0) {
        co_return ApplicationError::graphics(ErrorCode::Error, "Vertices must be a multiple of 4");
      }
      // The new coordinates go into a copy, because create_quad_buffers compares with
      // texture.vertices. Edited in place, both sides would be equal and the GPU buffers would
      // keep the old coordinates.
      auto vertices = texture.vertices;
      for (std::size_t i = 0; i < vertices.size(); ++i) {
        // Fixes the corner order within each quad. With uv = {0, 0, 1, 1} the four vertices get
        // (0, 1), (1, 1), (0, 0) and (1, 0).
        switch (i % 4) {
          case 0: vertices[i].tex_coords = {uv[0], uv[3]}; break;
          case 1: vertices[i].tex_coords = {uv[2], uv[3]}; break;
          case 2: vertices[i].tex_coords = {uv[0], uv[1]}; break;
          default: vertices[i].tex_coords = {uv[2], uv[1]}; break;
        }
      }
      auto cut = canvas_state::create_quad_buffers(texture, std::move(vertices), state.gpu->device);
      if (!cut) co_return cut;
    }
  }
  const double W = surface.first, H = surface.second;
  // Converts viewport units to surface pixels. With a surface 1600 wide and a viewport 800 wide sx
  // is 2, so a box at x = 100 with width 300 lands at 200 with width 600.
  const double sx = W / geometry.viewport.width, sy = H / geometry.viewport.height;
  const DomRect& b = geometry.canvas_box;
  DomRect r;
  r.x = std::min(std::max(nan_to_zero(b.x * sx), 0.0), W);
  r.y = std::min(std::max(nan_to_zero(b.y * sy), 0.0), H);
  // Limited to the room right of r.x: at W = 1600 a box scaled to x = 1400 and width 600 gets 200.
  // The four edges below are scaled without a limit.
  r.width = std::min(W - r.x, std::max(nan_to_zero(b.width * sx), 0.0));
  r.height = std::min(H - r.y, std::max(nan_to_zero(b.height * sy), 0.0));
  r.top = b.top * sy;
  r.right = b.right * sx;
  r.bottom = b.bottom * sy;
  r.left = b.left * sx;
  {
    auto placement = co_await canvas.placement->write();
    placement->set_target(r, immediate);
  }
  // Stored last. After an early error return the old uv_rect is still here, so the next call sees
  // a change and goes through the quads again.
  canvas.geometry = geometry;
  co_return Result<void>{};
}

// Creates a small preview canvas for a node or a source, or moves it at once if the key exists.
// The preview gets a studio of its own, with one scene and one node, so render_node can draw it
// like any other canvas. The main canvas has to exist first, since the source, the media events
// and perhaps the texture come from it.
boost::asio::awaitable<Result<void>> upsert_canvas(GraphicsEngineState& state, const CanvasKey& key,
                                                   const CanvasGeometry& geometry) {
  if (state.canvases.contains(key)) co_return co_await update_canvas_quad(state, key, geometry, true);
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  CanvasState* main = main_canvas(state);
  if (!main || !main->studio) co_return ApplicationError::graphics(ErrorCode::NotFound, "Main canvas not found");
  if (!key.node_id && !key.source_id) {
    co_return ApplicationError::graphics(ErrorCode::NotFound, "Canvas key must have either node_id or source_id");
  }
  std::optional<studio::Source> source;
  std::optional<std::string> previewed_node;
  {
    auto studio_guard = co_await main->studio->read();
    const studio::SourceGraph& graph = studio_guard->graph;
    std::string source_id;
    // If the key carries both ids, the node decides and source_id is not looked at.
    if (key.node_id) {
      auto node = graph.node_or_err(*key.node_id);
      if (!node) co_return ApplicationError(node.error());
      source_id = (*node)->source_id;
      previewed_node = (*node)->id;
    } else {
      source_id = *key.source_id;
    }
    auto found = graph.source_or_err(source_id);
    if (!found) co_return ApplicationError(found.error());
    // Copied out, so the main studio's lock can be released before the canvas is built.
    source = **found;
  }
  const bool video = source->kind() == SourceKind::Browser || source->kind() == SourceKind::Screen ||
                     (source->kind() == SourceKind::Devices && source->video()) ||
                     (source->kind() == SourceKind::File && source->video());
  // Kinds without a video or image picture, and devices or files without video, get no canvas, and
  // this is reported as success.
  if (!video && source->kind() != SourceKind::Image) co_return Result<void>{};

  auto size = source->size();
  if (!size) co_return ApplicationError(size.error());
  studio::StudioState preview;
  studio::SceneSource scene;
  scene.id = "Preview Scene";
  scene.name = "Preview Scene";
  scene.width = 270;
  scene.height = 200;
  preview.graph.sources.emplace(scene.id, studio::Source{scene});
  preview.settings.active_scene_id = scene.id;
  studio::Node node = studio::Node::for_source(*source, scene.id, 0);
  studio::GraphicsNodeData data;
  // A default transition is a forwards fade: once advanced it would hide the preview for good.
  data.show_transition.direction = studio::AnimationDirection::Backwards;
  // Fills the 270 by 200 scene on each axis separately: a width of 1920 gives a scale of 0.140625.
  data.scale_x = 270.0f / static_cast<float>(size->first);
  data.scale_y = 200.0f / static_cast<float>(size->second);
  node.graphics = data;
  const std::string node_id = node.id;
  preview.graph.insert_node(node);
  preview.graph.sources.emplace(source->id(), *source);

  CanvasState canvas;
  canvas.key = key;
  canvas.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>(std::move(preview));
  canvas.media_events = main->media_events;
  if (const auto* d = source->get_if<studio::DevicesSource>()) {
    // A failing or muted camera still gets a canvas, but without texture or uniform; the tick
    // passes over it because its state is not Ready.
    if (d->error) canvas.display_state = DisplayState::DeviceError;
    else if (d->video && d->video->mute) canvas.display_state = DisplayState::Muted;
  }
  if (canvas.display_state == DisplayState::Ready) {
    // A video texture is asked of the media layer and taken when it answers (see
    // video_textures.hpp): the canvas waits for it meanwhile, undrawn. A picture is the main
    // canvas's, and one the main canvas has not got yet is waited for too.
    Result<void> outcome{};
    NodeUniforms block;
    if (previewed_node) {
      auto any = canvas_state::any_uniform(*main, *previewed_node);
      // The node may not have a uniform in the main canvas yet. That gives NotFound, which is
      // turned into waiting further down.
      if (!any) outcome = std::move(any).error();
      else block = (*any)->block;
    } else {
      block.size = {static_cast<float>(size->first), static_cast<float>(size->second)};
    }
    if (outcome && video) {
      gpu_pipeline::texture::VideoTextureContext context{(*gpu)->device, (*gpu)->queue, 0, (*gpu)->texture_layout};
      const auto executor = co_await boost::asio::this_coro::executor;
      outcome = video_textures::request(state.prepared, executor, {key, *source, source->id()}, main->media_events,
                                        std::move(context));
      if (outcome) canvas.display_state = DisplayState::WaitingForTexture;
    } else if (outcome) {
      auto found = main->resources.find(source->id());
      if (found != main->resources.end()) {
        canvas.resources.insert_or_assign(
            source->id(), canvas_state::create_canvas_resources(found->second, (*gpu)->device, (*gpu)->texture_layout));
      } else {
        outcome = ApplicationError::graphics(ErrorCode::NotFound, "Texture not found", source->id());
      }
    }
    if (outcome) {
      // Uniforms are looked up by the path of the walk's entry, so this has to be the path of a
      // node directly below the root scene.
      const std::string path = "/" + node_id;
      canvas_state::insert_uniform(canvas, node_id, path,
                                   canvas_state::create_uniform_entry("uniform_buffer_" + path, block, (*gpu)->device,
                                                                      (*gpu)->layouts));
      canvas_state::set_kind_transition(canvas, node_id, node.active ? data.show_transition : data.hide_transition);
    } else {
      const ApplicationError& error = outcome.error();
      if (error.variant() == ApplicationError::Variant::Generic && error.kind() &&
          error.inner().error_code == ErrorCode::NotFound) {
        // Something not found yet is no failure: the canvas is stored in the waiting state,
        // without uniform or transition. Other errors are logged and returned, and the canvas is
        // not stored.
        canvas.display_state = DisplayState::WaitingForTexture;
      } else {
        logger().error("Failed to create canvas {}", error.debug());
        co_return outcome;
      }
    }
  }
  // Stored before the call below, which looks the canvas up by its key. The immediate placement
  // spares a new canvas the move from an empty rectangle.
  state.canvases.insert_or_assign(key, std::move(canvas));
  co_return co_await update_canvas_quad(state, key, geometry, true);
}

}  // namespace graphics_engine
