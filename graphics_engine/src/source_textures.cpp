/*
 * Turns sources into a texture with the bind group and buffers needed to draw it.
 * render_text_source picks the path by kind: video kinds go to the video pipeline, shapes to a
 * quad builder, images are loaded first, and text is laid out into a glyph atlas under the font
 * lock. Images and text then share the same steps: check the size, upload the pixels, and assemble
 * a record that takes over what still fits from the previous one. BandedUpload is a separate route
 * that spreads the upload of one image over several calls.
 */
#include "graphics_engine/source_textures.hpp"

#include "graphics_engine/assets/download.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "platform/log/log.hpp"
#include "textbrush/fonts.hpp"

#include <algorithm>
#include <cstring>

namespace graphics_engine::source_textures {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
namespace studio = shared_lib::studio;

spdlog::logger& logger() { return platform::log::get("graphics_engine::assets"); }

// Tells whether new pixels can be written into an existing texture in place. The handle is tested
// first, before its properties are read; the format must match because the uploads are four bytes
// per pixel.
bool writable_as(const gpu::Texture& texture, std::uint32_t width, std::uint32_t height) {
  return texture && texture.width() == width && texture.height() == height &&
         texture.format() == gpu::TextureFormat::rgba8unorm &&
         gpu::any(texture.usage(), gpu::TextureUsage::copy_dst);
}

// Text without glyphs has no vertices; a zero-length buffer still gives its record a vertex buffer
// handle.
gpu::Buffer empty_vertex_buffer(const std::string& id, const gpu::Device& device) {
  return device.create_buffer({"vertex_buffer_" + id, 0, gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst});
}

// Texture, bind group and buffers of `vertices` over `texture`, taking from `previous` whatever
// still fits: the bind group when the texture is the same one, the vertex buffer (rewritten) and
// the index buffer when the vertex count is unchanged.
SourceTexture assemble(const std::string& id, gpu::Texture texture, std::vector<gpu_pipeline::QuadVertex> vertices,
                       const SourceTexture* previous, const SourceTextureContext& context) {
  SourceTexture record;
  record.id = id;
  record.width = texture.width();
  record.height = texture.height();
  // A bind group refers to one particular texture, so it carries over only when upload_rgba has
  // returned the previous texture itself.
  const bool same_texture = previous && previous->texture == texture && previous->bind_group;
  record.bind_group = same_texture ? previous->bind_group
                                   : canvas_state::create_texture_bind_group(
                                         id, texture.create_view(), gpu_pipeline::create_source_sampler(context.device),
                                         context.device, context.texture_layout);
  // Moved only now, because the size, the comparison and the view above all read the texture.
  record.texture = std::move(texture);
  // The index buffer is built from the vertex count alone, so an equal count lets both buffers
  // stay. With 12 vertices before and 12 now, just the vertex data may need rewriting; with 18
  // now, both buffers are created anew.
  const bool same_count = previous && previous->vertex_buffer && previous->index_buffer &&
                          previous->vertices.size() == vertices.size();
  if (same_count) {
    record.vertex_buffer = previous->vertex_buffer;
    record.index_buffer = previous->index_buffer;
    // Identical vertices are already in the buffer, so the write is skipped.
    if (previous->vertices != vertices && !vertices.empty()) {
      context.queue.write_buffer(record.vertex_buffer, 0, gpu_pipeline::bytes_of(vertices));
    }
  } else {
    record.vertex_buffer = vertices.empty() ? empty_vertex_buffer(id, context.device)
                                            : canvas_state::create_vertex_buffer(id, context.device, vertices);
    record.index_buffer = canvas_state::create_index_buffer(id, context.device, vertices.size());
  }
  // Must be computed before the vertices are moved into the record.
  record.depth_step = gpu_pipeline::depth_step_of(vertices);
  record.vertices = std::move(vertices);
  return record;
}

// Formats a size for the log: 640 and 360 give "(640, 360)".
std::string pair_text(std::uint32_t w, std::uint32_t h) {
  return "(" + std::to_string(w) + ", " + std::to_string(h) + ")";
}

// Covers just the kinds that render_text_source rejects, for use in its error.
std::string_view kind_name(studio::SourceKind kind) {
  switch (kind) {
    case studio::SourceKind::Banner: return "Banner";
    case studio::SourceKind::Comment: return "Comment";
    case studio::SourceKind::Group: return "Group";
    case studio::SourceKind::Layout: return "Layout";
    case studio::SourceKind::Placeholder: return "Placeholder";
    case studio::SourceKind::Scene: return "Scene";
    default: return "";
  }
}

}  // namespace

// Creates the font system on first use. The test and the creation happen under the write lock, so
// two callers cannot both create it. The returned guard still holds that lock, so callers should
// drop it as soon as the layout is done.
boost::asio::awaitable<FontSystemGuard> get_font_system(SharedFontSystem slot) {
  FontSystemGuard guard = co_await slot->write();
  if (!guard->has_value()) guard->emplace(textbrush::fonts::create_font_system());
  co_return guard;
}

// The device, queue and layout in the video context are overwritten with those of gpu, so the
// video path and the still path work on the same device whatever the caller had set.
SourceTextureContext make_context(const GpuResources& gpu, assets::AssetContextPtr assets,
                                  SharedFontSystem font_system, gpu_pipeline::texture::VideoTextureContext video) {
  video.device = gpu.device;
  video.queue = gpu.queue;
  video.texture_layout = gpu.texture_layout;
  return SourceTextureContext{std::move(assets), std::move(font_system), gpu.device, gpu.queue, gpu.texture_layout,
                              std::move(video)};
}

// Both sides must lie between 1 and max_side inclusive. With a limit of 8192, 8192x1 passes while
// 8193x1 and 0x10 are refused.
Result<void> check_image_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    return ApplicationError::graphics(ErrorCode::InvalidType, "Image size " + std::to_string(width) + "x" +
                                                                  std::to_string(height) +
                                                                  " is not supported by the GPU");
  }
  return {};
}

// Returning the previous texture after an in-place write is what lets assemble keep its bind
// group. The pixel count is not checked here: it must be width * height * 4, which
// glyph_atlas_texture and image_texture verify before they call.
gpu::Texture upload_rgba(const std::string& id, std::span<const std::uint8_t> pixels, std::uint32_t width,
                         std::uint32_t height, const gpu::Texture* previous, const gpu::Device& device,
                         const gpu::Queue& queue) {
  const auto bytes = std::as_bytes(pixels);
  if (previous && writable_as(*previous, width, height)) {
    if (!bytes.empty()) queue.write_texture({*previous, 0, {}}, bytes, {0, 4 * width, height}, {width, height, 1});
    return *previous;
  }
  return gpu_pipeline::write_texture(id, bytes, width, height, device, queue);
}

// An empty section gives an empty list, which assemble handles with a zero-length buffer.
std::vector<gpu_pipeline::QuadVertex> glyph_vertices(const textbrush::SectionOutput& section) {
  std::vector<gpu_pipeline::QuadVertex> out;
  out.reserve(section.vertices.size());
  for (const auto& v : section.vertices) {
    out.push_back({{v.position[0], v.position[1], v.position[2]},
                   {v.tex_coords[0], v.tex_coords[1]},
                   {v.color[0], v.color[1], v.color[2]}});
  }
  return out;
}

Result<SourceTexture> glyph_atlas_texture(const std::string& id, const textbrush::SectionOutput& section,
                                          const SourceTexture* previous, const SourceTextureContext& context) {
  const std::uint32_t w = section.atlas_width;
  const std::uint32_t h = section.atlas_height;
  if (auto ok = check_image_size(w, h, context.device.limits().max_texture_dimension_2d); !ok) return ok.error();
  // The cast widens the product before it is multiplied: 32768 * 32768 * 4 is 2^32, which would
  // wrap to 0 in 32-bit arithmetic and make the comparison meaningless.
  if (section.pixels.size() != static_cast<std::size_t>(w) * h * 4) {
    return ApplicationError::graphics(ErrorCode::Error, "Text atlas of " + id + " does not match its size");
  }
  gpu::Texture texture = upload_rgba(id, section.pixels, w, h, previous ? &previous->texture : nullptr,
                                     context.device, context.queue);
  SourceTexture record = assemble(id, std::move(texture), glyph_vertices(section), previous, context);
  // Glyph quads place the text themselves; cutting them to the canvas's uv rectangle would not.
  record.rebuild_quad = false;
  return record;
}

namespace {

// The uploads derive their row length and row count from width and height, so a buffer of another
// length must be refused before any texture is written.
Result<void> check_image(const std::string& id, const assets::LoadedImage& image, std::uint32_t max_side) {
  if (auto ok = check_image_size(image.width, image.height, max_side); !ok) return ok.error();
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return ApplicationError::graphics(ErrorCode::Error, "Image of " + id + " does not match its size");
  }
  return {};
}

}  // namespace

SourceTexture image_record(const std::string& id, gpu::Texture texture, const SourceTexture* previous,
                           const SourceTextureContext& context) {
  // Read before the texture is moved: the order in which the arguments of the next call are
  // evaluated is unspecified, so reading the size there could hit a moved-from texture.
  const auto width = static_cast<float>(texture.width()), height = static_cast<float>(texture.height());
  SourceTexture record = assemble(id, std::move(texture), gpu_pipeline::quad_vertices(width, height), previous, context);
  // Unlike glyph quads, this single quad covers the whole picture and can be rebuilt for a uv
  // rectangle.
  record.rebuild_quad = true;
  return record;
}

Result<SourceTexture> image_texture(const std::string& id, const assets::LoadedImage& image,
                                    const SourceTexture* previous, const SourceTextureContext& context) {
  if (auto ok = check_image(id, image, context.device.limits().max_texture_dimension_2d); !ok) return ok.error();
  gpu::Texture texture = upload_rgba(id, image.pixels, image.width, image.height,
                                     previous ? &previous->texture : nullptr, context.device, context.queue);
  return image_record(id, std::move(texture), previous, context);
}

// Checks the image, creates the texture and takes over the pixels, but writes no rows; the texture
// has its full content only after step has returned true. The caller's usage is extended with
// copy_dst, which the band writes need. The check also guarantees a width and height of at least
// 1, on which the arithmetic in step relies.
Result<BandedUpload> BandedUpload::start(std::string label, assets::LoadedImage image, gpu::TextureUsage usage,
                                         const gpu::Device& device, const gpu::Queue& queue) {
  if (auto ok = check_image(label, image, device.limits().max_texture_dimension_2d); !ok) return ok.error();
  BandedUpload upload;
  upload.texture_ = device.create_texture({std::move(label), {image.width, image.height, 1}, 1, 1,
                                           gpu::TextureFormat::rgba8unorm, usage | gpu::TextureUsage::copy_dst});
  upload.queue_ = queue;
  upload.pixels_ = std::move(image.pixels);
  upload.width_ = image.width;
  upload.height_ = image.height;
  return upload;
}

// Writes the next band of whole rows and returns true once the image is complete; further calls
// then do nothing.
bool BandedUpload::step(std::uint64_t max_bytes) {
  if (done()) return true;
  const std::uint64_t row = std::uint64_t(width_) * 4;
  // At least one row is written even when max_bytes is smaller than a row, so each call makes
  // progress. For a width of 1000 a row is 4000 bytes, and 10000 bytes allow 2 rows; an image of
  // height 5 then goes up as 2, 2 and 1. The early return above keeps the upper bound at 1 or
  // more, as std::clamp requires.
  const auto rows = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(max_bytes / row, 1, height_ - next_row_));
  const auto band = std::as_bytes(std::span(pixels_)).subspan(next_row_ * row, rows * row);
  queue_.write_texture({texture_, 0, {0, next_row_, 0}}, band, {0, static_cast<std::uint32_t>(row), rows},
                       {width_, rows, 1});
  next_row_ += rows;
  return done();
}

// The source and the previous record are taken by value, so they live in the coroutine's frame and
// the references and pointers into them stay valid across each co_await.
boost::asio::awaitable<Result<SourceTexture>> render_text_source(studio::Source source, CanvasKey canvas_key,
                                                                 MediaEventsHandle media_events,
                                                                 SourceTextureContext context,
                                                                 std::optional<SourceTexture> previous) {
  const SourceTexture* prior = previous ? &*previous : nullptr;
  switch (source.kind()) {
    case studio::SourceKind::Banner:
    case studio::SourceKind::Comment:
    case studio::SourceKind::Group:
    case studio::SourceKind::Layout:
    case studio::SourceKind::Placeholder:
    case studio::SourceKind::Scene:
      co_return canvas_state::not_drawable_error(kind_name(source.kind()));
    case studio::SourceKind::Browser:
    case studio::SourceKind::Devices:
    case studio::SourceKind::File:
    case studio::SourceKind::Screen: {
      // The source is moved away here, which is possible because this branch returns without
      // reading it again.
      auto video_task = gpu_pipeline::texture::create_video_texture(std::move(source), std::move(canvas_key),
                                                                    std::move(media_events), context.video);
      co_return co_await std::move(video_task);
    }
    case studio::SourceKind::Shape: {
      const auto& shape = *source.get_if<studio::ShapeSource>();
      // The previous record is not used for shapes; the quad is built anew on each call.
      co_return gpu_pipeline::create_image_quad(shape.id, context.device, context.queue, context.texture_layout,
                                                shape.width, shape.height,
                                                {shape.color[0], shape.color[1], shape.color[2]});
    }
    case studio::SourceKind::Image: {
      const auto& image_source = *source.get_if<studio::ImageSource>();
      auto load_task = assets::create_audio_avatar(context.assets, image_source.url);
      auto loaded = co_await std::move(load_task);
      // A failed load returns before the previous texture is written to.
      if (!loaded) co_return loaded.error();
      co_return image_texture(image_source.id, *loaded, prior, context);
    }
    case studio::SourceKind::Text: {
      const auto& text = *source.get_if<studio::TextSource>();
      const std::uint32_t max_side = context.device.limits().max_texture_dimension_2d;
      // The result is declared outside the block so that it outlives the lock; the initial error
      // is a placeholder that the build overwrites.
      Result<textbrush::SectionOutput> built = ApplicationError::graphics(ErrorCode::Error, "Text not built");
      {
        auto guard_task = get_font_system(context.font_system);
        FontSystemGuard brush = co_await std::move(guard_task);
        // The double dereference goes through the guard and then the optional, which
        // get_font_system has filled. The device's texture limit is passed in as max_side, and
        // glyph_atlas_texture checks the atlas against the same limit again.
        built = textbrush::brush::build_section_timed(
            **brush, text.id, text.text, text.font_size, text.font_color, text.font_query,
            textbrush::brush::Bounds{static_cast<std::int32_t>(text.width), static_cast<std::int32_t>(text.height)},
            max_side);
      }  // no GPU call while the brush is locked
      if (!built) co_return built.error();
      // A mismatch is logged but does not fail the source: the text is still drawn with the size
      // it came out at. This compares the laid-out size, not that of the atlas.
      if (built->width != text.width || built->height != text.height) {
        logger().error("Incorrect text source size: expected {}, actual {}, font {}", pair_text(text.width, text.height),
                       pair_text(built->width, built->height), text.font_query.family_name);
      }
      co_return glyph_atlas_texture(text.id, *built, prior, context);
    }
  }
  // Reached for a kind value that no case above handles.
  co_return ApplicationError::graphics(ErrorCode::InvalidType, "Unknown source kind");
}

}  // namespace graphics_engine::source_textures
