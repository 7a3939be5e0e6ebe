/*
 * Keeps the GPU objects of a canvas in step with its sources, keyed by source id. A changed source
 * with nothing to draw loses its resources; video kinds are requested through video_textures and
 * may land later, while the remaining kinds are rendered and stored before the loop moves on. With
 * a virtual background, sources of kind Devices also get work textures that follow their size. The
 * lower third overlay depends on studio state and takes the video path, with a callback that adds
 * its uniform once the texture lands.
 */
#include "graphics_engine/source_resources.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/video_textures.hpp"
#include "shared_lib/media_stream/stream_key.hpp"
#include "shared_lib/studio/overlay_state.hpp"

#include <boost/asio/this_coro.hpp>

namespace graphics_engine::source_resources {

namespace {
namespace studio = shared_lib::studio;

// Background leaves the switch for the shared return below, so every path returns a map and no
// default case is needed.
std::map<std::string, gpu::Texture>& textures_of(VirtualBackgroundResources& resources, VbTextureKind kind) {
  switch (kind) {
    case VbTextureKind::Bilateral: return resources.bilateral_textures;
    case VbTextureKind::BilateralX: return resources.bilateral_x_textures;
    case VbTextureKind::BlurX: return resources.blur_x_textures;
    case VbTextureKind::BlurY: return resources.blur_y_textures;
    case VbTextureKind::Background: break;
  }
  return resources.background_textures;
}
}  // namespace

std::string_view to_string(VbTextureKind kind) {
  switch (kind) {
    case VbTextureKind::Bilateral: return "Bilateral";
    case VbTextureKind::BilateralX: return "BilateralX";
    case VbTextureKind::BlurX: return "BlurX";
    case VbTextureKind::BlurY: return "BlurY";
    case VbTextureKind::Background: break;
  }
  return "Background";
}

// Keeps a texture whose size already matches, otherwise destroys it and puts a new one under the
// same id. Only the size is compared, so a kept texture retains the format it was created with.
// Views or bind groups made from a destroyed texture must not be used for drawing again.
void ensure_vb_texture(VirtualBackgroundResources& resources, VbTextureKind kind, const std::string& id,
                       const gpu::Device& device, std::uint32_t width, std::uint32_t height) {
  auto& textures = textures_of(resources, kind);
  auto it = textures.find(id);
  if (it != textures.end()) {
    if (it->second.width() == width && it->second.height() == height) return;
    it->second.destroy();
  }
  const auto format = resources.shader_resources ? resources.shader_resources->render_target_format
                                                 : gpu::TextureFormat::bgra8unorm;
  auto usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment;
  // The background is also a copy target; the other kinds are just rendered to and sampled.
  if (kind == VbTextureKind::Background) usage = usage | gpu::TextureUsage::copy_dst;
  textures.insert_or_assign(
      id, device.create_texture({"VB " + std::string(to_string(kind)) + " texture " + id, {width, height, 1}, 1, 1,
                                 format, usage}));
}

void ensure_vb_textures(VirtualBackgroundResources& resources, const std::string& id, const gpu::Device& device,
                        const gpu::BindGroupLayout& texture_layout, std::uint32_t width, std::uint32_t height) {
  // The bilateral texture has a fixed side, so a change of source size never rebuilds it. The
  // sampler below does not depend on size either and is made once per id.
  ensure_vb_texture(resources, VbTextureKind::Bilateral, id, device, kBilateralSide, kBilateralSide);
  if (!resources.samplers.contains(id)) {
    resources.samplers.emplace(id, gpu_pipeline::create_virtual_background_sampler(device));
  }
  const auto blur = blur_texture_size(width, height);
  for (auto kind : {VbTextureKind::BlurX, VbTextureKind::BlurY}) {
    ensure_vb_texture(resources, kind, id, device, blur[0], blur[1]);
  }
  ensure_vb_texture(resources, VbTextureKind::Background, id, device, width, height);
  // A matching output ends the function here, so any step added after this check would be skipped
  // for sources whose size has not changed. On a mismatch the texture and both buffers are
  // destroyed together, because the new entry replaces all three.
  auto it = resources.output_textures.find(id);
  if (it != resources.output_textures.end()) {
    if (it->second.width == width && it->second.height == height) return;
    it->second.texture.destroy();
    it->second.vertex_buffer.destroy();
    it->second.index_buffer.destroy();
  }
  resources.output_textures.insert_or_assign(
      id, canvas_state::create_source_texture_resources("VB source texture " + id, device, texture_layout, width,
                                                        height));
}

// Decides whether a source may have resources at all. Kinds that render_text_source refuses, such
// as Group or Scene, fall to the default, so sync_changed_sources never passes them on. A device
// source needs video and no error, and a file needs a video part. The kind has already settled
// which type is held, so the get_if results are dereferenced without a check.
bool drawable(const studio::Source& source) {
  switch (source.kind()) {
    case studio::SourceKind::Browser:
    case studio::SourceKind::Image:
    case studio::SourceKind::Screen:
    case studio::SourceKind::Shape:
    case studio::SourceKind::Text:
      return true;
    case studio::SourceKind::Devices: {
      const auto& devices = *source.get_if<studio::DevicesSource>();
      return devices.video.has_value() && !devices.error.has_value();
    }
    case studio::SourceKind::File:
      return source.get_if<studio::FileSource>()->video.has_value();
    default:
      return false;
  }
}

// Erasing an unknown id does nothing, so this also works for a source that was never drawn. The
// canvas's nodes are not touched here; sync_lower_third removes its own.
void remove_source_resources(CanvasState& canvas, const std::string& id) {
  canvas.resources.erase(id);
  canvas.missing_textures.erase(id);
  canvas.transitions.sources.erase(id);
  if (canvas.pre_render) canvas.pre_render->scene_textures.erase(id);
  if (canvas.virtual_background) canvas.virtual_background->remove_source(id);
}

// One failing source does not stop the others: the loop goes on and the first error is returned at
// the end. The canvas is held by reference across suspensions, so it must outlive the coroutine,
// whereas the other arguments live in the coroutine's frame.
boost::asio::awaitable<Result<void>> sync_changed_sources(CanvasState& canvas,
                                                          std::vector<studio::Source> changed_sources,
                                                          source_textures::SourceTextureContext context,
                                                          std::shared_ptr<PreparedWork> prepared) {
  const auto executor = co_await boost::asio::this_coro::executor;
  Result<void> outcome{};
  for (auto& source : changed_sources) {
    const std::string id = source.id();
    if (!drawable(source)) {
      remove_source_resources(canvas, id);
      continue;
    }
    // May be empty. A device source without a size then takes the same branch as a non-camera and
    // gives up its work textures.
    const auto size = source.try_size();
    if (canvas.virtual_background) {
      // Only cameras are keyed or blurred; a source that stopped being one gives its work textures back.
      if (source.kind() == studio::SourceKind::Devices && size) {
        ensure_vb_textures(*canvas.virtual_background, id, context.device, context.texture_layout, size->first,
                           size->second);
      } else {
        canvas.virtual_background->remove_source(id);
      }
    }
    if (gpu_pipeline::texture::has_video_texture(source.kind())) {
      // The media layer may still be building the source: its texture comes later, and until
      // then the canvas keeps what it had.
      auto asked = video_textures::request(prepared, executor, {canvas.key, source, id}, canvas.media_events,
                                           context.video);
      if (!asked && outcome) outcome = std::move(asked).error();
      continue;
    }
    // The record is copied out because the map may change while the render is suspended, which
    // could leave an iterator or pointer dangling. The copy lets the renderer reuse the texture
    // and buffers.
    std::optional<SourceTexture> previous;
    if (auto it = canvas.resources.find(id); it != canvas.resources.end()) previous = it->second;
    auto render_task = source_textures::render_text_source(source, canvas.key, canvas.media_events, context,
                                                           std::move(previous));
    auto rendered = co_await std::move(render_task);
    // After a failure the canvas keeps the record it had, since the upsert is not reached.
    if (!rendered) {
      if (outcome) outcome = std::move(rendered).error();
      continue;
    }
    canvas_state::upsert_canvas_resources(canvas.resources, id, std::move(*rendered));
  }
  co_return outcome;
}

void remove_sources(CanvasState& canvas, const std::vector<studio::Source>& removed_sources) {
  for (const auto& source : removed_sources) remove_source_resources(canvas, source.id());
}

boost::asio::awaitable<Result<void>> sync_lower_third(CanvasState& canvas,
                                                      gpu_pipeline::texture::VideoTextureContext video,
                                                      std::shared_ptr<PreparedWork> prepared) {
  const std::string id(kLowerThirdId);
  bool shown = false;
  // Without a studio the overlay counts as hidden. The guard lives just in this block, so the
  // studio is released before the canvas is changed.
  if (canvas.studio) {
    auto reading = canvas.studio->read();
    auto studio_guard = co_await std::move(reading);
    shown = studio::overlay_state(*studio_guard).any();
  }
  if (!shown) {
    prepared->forget(id);  // a texture on its way is not wanted any more
    remove_source_resources(canvas, id);
    canvas_state::remove_node(canvas, id);
    co_return Result<void>{};
  }
  // Once the texture is present or on its way there is nothing to do, so repeated calls do not
  // start a second request.
  if (canvas.resources.contains(id) || prepared->pending(id)) co_return Result<void>{};

  const auto executor = co_await boost::asio::this_coro::executor;
  video_textures::Request request{canvas.key, shared_lib::media_stream::state::lower_third_source(), id};
  // Drawn over the whole programme: identity transform, full opacity, no crop, border or corners.
  request.landed = [id](CanvasState& target, const SourceTexture& record, const GpuResources& gpu) {
    // The size comes from the landed record, as it is not known when the request is made. The
    // lambda holds its own copy of the id because it can run after this coroutine has finished.
    NodeUniforms block;
    block.size = {static_cast<float>(record.width), static_cast<float>(record.height)};
    UniformEntry uniform = canvas_state::create_uniform_entry("uniform_buffer_" + id, block, gpu.device, gpu.layouts);
    canvas_state::insert_uniform(target, id, "/" + id, std::move(uniform));
  };
  co_return video_textures::request(std::move(prepared), executor, std::move(request), canvas.media_events,
                                    std::move(video));
}

}  // namespace graphics_engine::source_resources
