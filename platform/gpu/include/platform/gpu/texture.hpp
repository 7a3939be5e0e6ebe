#pragma once

// A 2-D texture with one mip level and one sample. A shared handle usable from any thread.

#include "platform/gpu/texture_view.hpp"
#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

struct TextureDescriptor {
  std::string label;
  Extent3d size;
  uint32_t mip_level_count = 1;
  uint32_t sample_count = 1;
  TextureFormat format = TextureFormat::rgba8unorm;
  TextureUsage usage = TextureUsage::none;
};

class Texture {
 public:
  Texture() = default;
  explicit Texture(std::shared_ptr<detail::TextureState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;
  uint32_t width() const;
  uint32_t height() const;
  Extent3d size() const { return {width(), height(), 1}; }
  TextureFormat format() const;
  TextureUsage usage() const;

  // The default view: the whole texture in its own format.
  TextureView create_view(const TextureViewDescriptor& descriptor = {}) const;
  void destroy();

  const std::shared_ptr<detail::TextureState>& state() const { return state_; }
  bool operator==(const Texture&) const = default;

 private:
  std::shared_ptr<detail::TextureState> state_;
};

}  // namespace platform::gpu
