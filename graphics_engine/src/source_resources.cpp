#include "graphics_engine/source_resources.hpp"

#include "graphics_engine/canvas_state.hpp"

namespace graphics_engine::source_resources {

namespace {
namespace studio = shared_lib::studio;

std::map<std::string, gpu::Texture>& textures_of(VirtualBackgroundResources& resources, VbTextureKind kind) {
  switch (kind) {
    case VbTextureKind::Bilateral: return resources.bilateral_textures;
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
    case VbTextureKind::BlurX: return "BlurX";
    case VbTextureKind::BlurY: return "BlurY";
    case VbTextureKind::Background: break;
  }
  return "Background";
}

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
  if (kind == VbTextureKind::Background) usage = usage | gpu::TextureUsage::copy_dst;
  textures.insert_or_assign(
      id, device.create_texture({"VB " + std::string(to_string(kind)) + " texture " + id, {width, height, 1}, 1, 1,
                                 format, usage}));
}

void ensure_vb_textures(VirtualBackgroundResources& resources, const std::string& id, const gpu::Device& device,
                        const gpu::BindGroupLayout& texture_layout, std::uint32_t width, std::uint32_t height) {
  ensure_vb_texture(resources, VbTextureKind::Bilateral, id, device, kBilateralSide, kBilateralSide);
  for (auto kind : {VbTextureKind::BlurX, VbTextureKind::BlurY, VbTextureKind::Background}) {
    ensure_vb_texture(resources, kind, id, device, width, height);
  }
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

void remove_source_resources(CanvasState& canvas, const std::string& id) {
  canvas.resources.erase(id);
  canvas.transitions.sources.erase(id);
  if (canvas.pre_render) canvas.pre_render->scene_textures.erase(id);
  if (canvas.virtual_background) canvas.virtual_background->remove_source(id);
}

boost::asio::awaitable<Result<void>> sync_changed_sources(CanvasState& canvas,
                                                          std::vector<studio::Source> changed_sources,
                                                          source_textures::SourceTextureContext context) {
  for (auto& source : changed_sources) {
    const std::string id = source.id();
    if (!drawable(source)) {
      remove_source_resources(canvas, id);
      continue;
    }
    std::optional<SourceTexture> previous;
    if (auto it = canvas.resources.find(id); it != canvas.resources.end()) previous = it->second;
    const auto size = source.try_size();
    auto render_task = source_textures::render_text_source(source, canvas.key, canvas.media_events, context,
                                                           std::move(previous));
    auto rendered = co_await std::move(render_task);
    if (!rendered) co_return rendered.error();
    if (canvas.virtual_background && size) {
      ensure_vb_textures(*canvas.virtual_background, id, context.device, context.texture_layout, size->first,
                         size->second);
    }
    canvas_state::upsert_canvas_resources(canvas.resources, id, std::move(*rendered));
  }
  co_return Result<void>{};
}

void remove_sources(CanvasState& canvas, const std::vector<studio::Source>& removed_sources) {
  for (const auto& source : removed_sources) remove_source_resources(canvas, source.id());
}

}  // namespace graphics_engine::source_resources
