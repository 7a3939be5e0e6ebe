// Full-screen passes that turn the person mask into the picture: blend and masked blur. The
// mask's red channel is the background weight (1 background, 0 person).
#pragma once

#include "gpu_inference/kernel.hpp"

namespace gpu_inference {

// Blur radius R of the masked blur; sigma = R × R.
inline constexpr int kBlurRadius = 5;

// target = mix(image, background, mask.r), background where the image is transparent; opaque.
Status blend_2d(ShaderResources& ctx, const platform::gpu::Texture& image, const platform::gpu::Texture& mask,
                const platform::gpu::Texture& background, const platform::gpu::Texture& target,
                const platform::gpu::Sampler& sampler);

// Blurs the image horizontally into `intermediate`, then vertically into `target`, gathering
// only where the mask marks background.
Status masked_blur_2d(ShaderResources& ctx, const platform::gpu::Texture& image, const platform::gpu::Texture& mask,
                      const platform::gpu::Texture& intermediate, const platform::gpu::Texture& target,
                      const platform::gpu::Sampler& sampler);

}  // namespace gpu_inference
