// CPU references of the virtual background's refinement and blur passes, computed as the shaders
// do: bilinear samples with clamp-to-edge addressing and weights in 1/256 steps, f32 arithmetic,
// and every pass written to an 8-bit texture (so each intermediate is rounded to 1/255 as the
// GPU's is).
#pragma once

#include "fixture.hpp"

#include <array>
#include <cstdint>

namespace graphics_engine::testing::reference {

// The refined mask, `side` × `side`: the frame-guided bilateral filter of `mask` along u into an
// intermediate of the mask's size, then along v (p, q, r: the network's bilateral constants).
Image bilateral_on_mask(const Image& frame, const Image& mask, std::uint32_t side, float p, float q, float r);

// The frame blurred where `refined` marks background: its premultiplied copy of w × h, that
// blurred along u, then along v and divided by the weight gathered; `downscale` as the pass's
// constant.
Image masked_blur(const Image& frame, const Image& refined, std::uint32_t w, std::uint32_t h, float downscale);

}  // namespace graphics_engine::testing::reference
