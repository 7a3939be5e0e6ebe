// Synchronous readback and object counts for tests.

#include "core.hpp"

#include <cstring>
#include <future>

namespace platform::gpu::testing {

using namespace detail;

namespace {

// Runs `work` on the render thread and waits for it; on the render thread, runs it now.
void run_and_wait(const Device& device, std::function<void()> work) {
  DeviceCore& core = *device.core();
  // Waiting here for a queued job would block the very thread that has to run it, so the work runs
  // directly after the drain.
  if (core.on_render_thread()) {
    core.drain();
    work();
    return;
  }
  std::promise<void> done;
  auto done_future = done.get_future();
  core.run([&] {
    work();
    done.set_value();
  });
  if (done_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    logger().error("testing: the render thread did not answer");
  }
}

}  // namespace

std::vector<std::byte> read_texture(const Device& device, const Texture& texture) {
  std::vector<std::byte> bytes;
  if (!device.is_valid() || !texture) return bytes;
  run_and_wait(device, [&] {
    // Validity is checked inside the job, because creation may itself still be queued when the
    // caller asks. An invalid or destroyed texture gives an empty result.
    auto state = texture.state();
    if (!state->valid || state->destroyed) return;
    const TextureDescriptor& d = state->descriptor;
    FormatInfo format = format_info(d.format);
    // Rows are sized without padding: 4 x 2 texels of 4 bytes take 32 bytes. Only mip level 0 is
    // read.
    bytes.resize(size_t(d.size.width) * d.size.height * texel_size(d.format));
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glGetTextureImage(state->name, 0, format.transfer_format, format.transfer_type, static_cast<GLsizei>(bytes.size()),
                      bytes.data());
  });
  return bytes;
}

std::vector<std::byte> read_buffer(const Device& device, const Buffer& buffer) {
  std::vector<std::byte> bytes;
  if (!device.is_valid() || !buffer) return bytes;
  run_and_wait(device, [&] {
    auto state = buffer.state();
    if (!state->valid || state->destroyed) return;
    bytes.resize(state->size);
    // The size is copied from the state inside the job. An empty buffer needs no GL call.
    if (!bytes.empty()) glGetNamedBufferSubData(state->name, 0, bytes.size(), bytes.data());
  });
  return bytes;
}

// Reads the counters without waiting for the render thread, so an object whose release job has not
// run yet still counts.
ObjectCounts object_counts(const Device& device) {
  const Counters& c = device.core()->counters;
  return {c.buffers, c.textures, c.samplers, c.programs, c.vertex_arrays, c.framebuffers, c.queries, c.fences, c.surfaces};
}

}  // namespace platform::gpu::testing
