// The texture of each drawable source: a text source's glyph atlas with its glyph quads, an
// image source's decoded picture, a shape's solid colour, and the media layer's video textures;
// plus the single shared slot of the text renderer. Log target "graphics_engine::assets".
// Thread-safety: coroutines on the caller's task; the font-system lock is held only while a
// section is built, never across a GPU call. The records passed in are guarded by the caller.
#pragma once

#include "graphics_engine/assets/context.hpp"
#include "graphics_engine/assets/decode.hpp"
#include "graphics_engine/engine.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/studio/source.hpp"
#include "textbrush/brush.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace graphics_engine::source_textures {

// The one `Brush` of the run: empty until the first user (or the start-up loader) fills it.
// Every user takes it for writing, because every brush operation needs it exclusively.
using FontSystemSlot = platform::runtime::RwLock<std::optional<textbrush::Brush>>;
using SharedFontSystem = std::shared_ptr<FontSystemSlot>;
using FontSystemGuard = platform::runtime::WriteGuard<std::optional<textbrush::Brush>>;

// The slot locked for writing, holding a brush (built here, under the lock, when empty).
boost::asio::awaitable<FontSystemGuard> get_font_system(SharedFontSystem slot);

// What building a source's texture needs besides the source.
struct SourceTextureContext {
  assets::AssetContextPtr assets;   // image sources
  SharedFontSystem font_system;     // text sources
  gpu::Device device;
  gpu::Queue queue;
  gpu::BindGroupLayout texture_layout;
  // Browser, devices, file and screen sources.
  gpu_pipeline::texture::VideoTextureContext video;
};
// The context over the engine's GPU handles.
SourceTextureContext make_context(const GpuResources& gpu, assets::AssetContextPtr assets,
                                  SharedFontSystem font_system,
                                  gpu_pipeline::texture::VideoTextureContext video = {});

// Graphics InvalidType "Image size WxH is not supported by the GPU" for a zero side or one
// beyond the device's largest 2D texture side.
Result<void> check_image_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// Uploads tightly packed RGBA8 pixels as "texture_" + id. When `previous` is a texture of the
// same size that can be written, the pixels go into it and no object is made; otherwise (first
// upload, or the atlas grew) a new texture is created.
gpu::Texture upload_rgba(const std::string& id, std::span<const std::uint8_t> pixels, std::uint32_t width,
                         std::uint32_t height, const gpu::Texture* previous, const gpu::Device& device,
                         const gpu::Queue& queue);

// A built section on the GPU: its atlas as the texture, its glyph quads (four vertices each) as
// the quads, not following the canvas's uv rectangle. Reuses what `previous` holds where the
// sizes still fit.
Result<SourceTexture> glyph_atlas_texture(const std::string& id, const textbrush::SectionOutput& section,
                                          const SourceTexture* previous, const SourceTextureContext& context);

// An RGBA8 picture as one texture with one full quad of its size.
Result<SourceTexture> image_texture(const std::string& id, const assets::LoadedImage& image,
                                    const SourceTexture* previous, const SourceTextureContext& context);

// The record of an image source over a texture already holding its picture: one full quad of
// the texture's size. Reuses the bind group and buffers of `previous` where they still fit.
SourceTexture image_record(const std::string& id, gpu::Texture texture, const SourceTexture* previous,
                           const SourceTextureContext& context);

// The most a message step uploads of one picture: a band of rows that the render thread copies
// in a few milliseconds even on a software rasteriser.
inline constexpr std::uint64_t kUploadBandBytes = 8ull << 20;

// A decoded RGBA8 picture uploaded into a new texture a band of rows at a time, so that a large
// picture reaches the GPU over several frames instead of holding one. The texture is not shown
// by anyone until every row is in.
// Thread-safety: used by one task at a time (the message step).
class BandedUpload {
 public:
  // Checks the size as `check_image_size` does and that the pixels match it, then makes the
  // texture (`label`, rgba8unorm, COPY_DST with `usage`).
  static Result<BandedUpload> start(std::string label, assets::LoadedImage image, gpu::TextureUsage usage,
                                    const gpu::Device& device, const gpu::Queue& queue);
  // Uploads the next rows, at most `max_bytes` of them but at least one row; true once every
  // row is in.
  bool step(std::uint64_t max_bytes);
  bool done() const { return next_row_ >= height_; }
  const gpu::Texture& texture() const { return texture_; }
  // The pixels, for the caller to free where it costs no frame time.
  std::vector<std::uint8_t> take_pixels() { return std::move(pixels_); }

 private:
  BandedUpload() = default;
  gpu::Texture texture_;
  gpu::Queue queue_;
  std::vector<std::uint8_t> pixels_;
  std::uint32_t width_ = 0, height_ = 0, next_row_ = 0;
};

// The texture of any drawable source. Banner, comment, group, layout, placeholder and scene
// sources fail with Graphics InvalidType "<Kind> is not a drawable source". `previous` is the
// texture the canvas holds for the source now (none at first); its GPU objects are reused when
// the new picture has the same size, so re-syncing an unchanged source makes no objects.
boost::asio::awaitable<Result<SourceTexture>> render_text_source(shared_lib::studio::Source source, CanvasKey canvas_key,
                                                                 MediaEventsHandle media_events,
                                                                 SourceTextureContext context,
                                                                 std::optional<SourceTexture> previous = std::nullopt);

// The glyph quads of a section as compositor vertices (z and colour as textbrush made them).
std::vector<gpu_pipeline::QuadVertex> glyph_vertices(const textbrush::SectionOutput& section);

}  // namespace graphics_engine::source_textures
