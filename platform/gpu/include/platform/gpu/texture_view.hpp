#pragma once

// A view of a whole texture (the only kind in use). A shared handle usable from any thread.

#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

struct TextureViewDescriptor {
  std::string label;
};

class TextureView {
 public:
  TextureView() = default;
  explicit TextureView(std::shared_ptr<detail::TextureViewState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;

  const std::shared_ptr<detail::TextureViewState>& state() const { return state_; }
  bool operator==(const TextureView&) const = default;

 private:
  std::shared_ptr<detail::TextureViewState> state_;
};

}  // namespace platform::gpu
