#pragma once

// Helpers for tests: synchronous readback and counts of live GL objects.

#include "platform/gpu/device.hpp"

#include <cstddef>
#include <vector>

namespace platform::gpu::testing {

// The texels of a whole texture, row 0 first, in its CPU byte order (B,G,R,A for bgra8unorm;
// floats for depth32float), tightly packed. Waits for the GPU; from a thread other than the
// render thread it also waits for the render thread (dedicated render thread only).
std::vector<std::byte> read_texture(const Device& device, const Texture& texture);
// A whole buffer, after the work submitted so far.
std::vector<std::byte> read_buffer(const Device& device, const Buffer& buffer);

struct ObjectCounts {
  int64_t buffers = 0;
  int64_t textures = 0;
  int64_t samplers = 0;
  int64_t programs = 0;
  int64_t vertex_arrays = 0;
  int64_t framebuffers = 0;
  int64_t queries = 0;
  int64_t fences = 0;
  int64_t surfaces = 0;
  bool operator==(const ObjectCounts&) const = default;
};

// Live GL objects of the device (after `poll(true)`, frees of dropped handles have run).
ObjectCounts object_counts(const Device& device);

}  // namespace platform::gpu::testing
