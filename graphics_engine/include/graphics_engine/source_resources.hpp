// The main canvas's per-source resources after a studio change set: the lower-third overlay, the
// texture of every changed drawable source, its virtual-background work textures, and the removal
// of a source's resources.
// Thread-safety: coroutines on the caller's task; the caller holds the engine state for writing.
#pragma once

#include "graphics_engine/source_textures.hpp"

#include <string_view>
#include <vector>

namespace graphics_engine::source_resources {

enum class VbTextureKind : std::uint8_t { Bilateral, BilateralX, BlurX, BlurY, Background };
std::string_view to_string(VbTextureKind kind);

// The work texture side of the bilateral pass, whatever the source's size: the side of the
// network's mask, at whose resolution the mask is refined.
inline constexpr std::uint32_t kBilateralSide = 256;

// Makes sure `id` has a work texture of that kind and size ("VB <Kind> texture <id>"); one of
// another size is destroyed and replaced, one of the same size is kept.
void ensure_vb_texture(VirtualBackgroundResources& resources, VbTextureKind kind, const std::string& id,
                       const gpu::Device& device, std::uint32_t width, std::uint32_t height);
// The sampler (kept once made), the work textures and the source texture of the virtual
// background for a source of w × h: the bilateral texture (kBilateralSide square), BlurX and
// BlurY at `blur_texture_size`, Background and the source texture at w × h. (The bilateral pass
// makes its own intermediate.)
void ensure_vb_textures(VirtualBackgroundResources& resources, const std::string& id, const gpu::Device& device,
                        const gpu::BindGroupLayout& texture_layout, std::uint32_t width, std::uint32_t height);

// Whether a changed source gets a texture on the main canvas: browser, image, screen, shape and
// text sources; devices sources with video and no error; file sources with video.
bool drawable(const shared_lib::studio::Source& source);

// Drops the source's texture, its transition, its scene texture and its virtual-background
// entries (each skipped when missing).
void remove_source_resources(CanvasState& canvas, const std::string& id);

// Each changed source in order: a drawable one gets its texture (reusing the GPU objects of the
// one it replaces where the size allows) and, when the canvas has virtual-background resources,
// its work textures if it is a devices source (any other drawable source loses them); a source
// that is not drawable loses its resources. The texture of a page, file, camera or screen is
// asked of the media layer and taken when it answers (see video_textures.hpp): the canvas keeps
// the source's previous texture, or none, until then. A source that fails leaves the others to
// go on; the first failure is returned once all were walked.
boost::asio::awaitable<Result<void>> sync_changed_sources(CanvasState& canvas,
                                                          std::vector<shared_lib::studio::Source> changed_sources,
                                                          source_textures::SourceTextureContext context,
                                                          std::shared_ptr<PreparedWork> prepared);

void remove_sources(CanvasState& canvas, const std::vector<shared_lib::studio::Source>& removed_sources);

// The lower-third overlay's keys on the main canvas: its texture under this source id, its
// uniform under this node id with the path "/" + id. No studio source or node has the id.
inline constexpr std::string_view kLowerThirdId = "lower-third";

// The overlay follows the studio's overlay state. Nothing to show (or no studio): its texture,
// uniform and path set go, and a texture still on its way is dropped. Something to show and no
// texture yet: the page's video texture is asked of the media layer, once, and stored when it
// answers with an identity uniform of its size; a texture already there is kept. Only a request
// that cannot be sent fails.
boost::asio::awaitable<Result<void>> sync_lower_third(CanvasState& canvas,
                                                      gpu_pipeline::texture::VideoTextureContext video,
                                                      std::shared_ptr<PreparedWork> prepared);

}  // namespace graphics_engine::source_resources
