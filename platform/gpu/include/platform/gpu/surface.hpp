#pragma once

// A window's presentable surface. Lives on the render thread: call every method there.
// `get_current_texture` gives an ordinary texture; `present` blits it upright into the window
// and swaps. A window resized since `configure` gives `outdated` until configured again.
// Dropping the surface frees its EGL surface, so another owner may take the window.
// A window destroyed by its owner gives `lost` (and presents nothing) from then on: X errors on
// an instance's display are trapped or logged, never fatal.

#include "platform/gpu/adapter.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/texture.hpp"

#include <memory>
#include <vector>

namespace platform::gpu {

enum class PresentMode { fifo, immediate };
enum class CompositeAlphaMode { opaque };

struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<PresentMode> present_modes;
  std::vector<CompositeAlphaMode> alpha_modes;
};

struct SurfaceConfiguration {
  TextureUsage usage = TextureUsage::render_attachment;
  TextureFormat format = TextureFormat::bgra8unorm;
  uint32_t width = 0;
  uint32_t height = 0;
  PresentMode present_mode = PresentMode::fifo;
  CompositeAlphaMode alpha_mode = CompositeAlphaMode::opaque;
};

enum class SurfaceStatus { success, timeout, outdated, lost, out_of_memory, other };

struct SurfaceTexture {
  Texture texture;
  SurfaceStatus status = SurfaceStatus::other;
};

class Surface {
 public:
  Surface() = default;
  explicit Surface(std::shared_ptr<detail::SurfaceState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
  void configure(const Device& device, const SurfaceConfiguration& configuration);
  SurfaceTexture get_current_texture();
  void present();

 private:
  std::shared_ptr<detail::SurfaceState> state_;
};

}  // namespace platform::gpu
