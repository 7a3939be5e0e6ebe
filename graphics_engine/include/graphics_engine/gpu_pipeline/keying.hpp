// Green and blue backdrop keying of a camera: the frame's backdrop colour is replaced by the
// source's background texture, the rest is despilled. Pipelines and uniform buffers are cached
// in the ShaderResources by label ("green_backdrop", "blue_backdrop").
// Thread-safety: runs in the pre-tick under the compositor's locks.
#pragma once

#include "graphics_engine/engine.hpp"

#include <optional>

namespace graphics_engine::gpu_pipeline::keying {

struct Settings {
  shared_lib::studio::Backdrop backdrop = shared_lib::studio::Backdrop::GreenScreen;
  std::optional<std::uint32_t> sensitivity;  // percent; 70 when absent
};

// Keys the frame into the texture of the source's `output_textures` record.
Result<void> run_backdrop_keying(const std::string& source_id, const gpu::Texture& frame,
                                 VirtualBackgroundResources& resources, const Settings& settings);

}  // namespace graphics_engine::gpu_pipeline::keying
