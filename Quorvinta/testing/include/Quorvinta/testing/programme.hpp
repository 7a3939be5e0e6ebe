// The programme as the compositor of an in-process run last rendered it, read back from the GPU,
// for tests that look at its pixels.
#pragma once

#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/testing/in_process.hpp"
#include "platform/gpu/testing.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvinta::testing {

// B, G, R, A rows; empty while the programme is not `width` x `height`.
inline std::vector<std::byte> programme(InProcessProgram& program, const Quorvinta::app::AppState& state,
                                        std::uint32_t width, std::uint32_t height) {
  const auto& started = state.graphics->started;
  platform::gpu::Texture texture;
  {
    auto engine_state = program.runtime().block_on(started.state->read());
    auto output = program.runtime().block_on(engine_state->output_buffers->read());
    if (output->width != width || output->height != height) return {};
    texture = output->texture.texture;
  }
  if (!texture) return {};
  return platform::gpu::testing::read_texture(started.engine->device, texture);
}

}  // namespace Quorvinta::testing
