#include "Quorvinta/commands/studio/context.hpp"

#include "compositor.hpp"

namespace Quorvinta::commands::studio {

LastPushedStudio::Copy LastPushedStudio::exchange(Copy next) {
  std::lock_guard lock(mutex_);
  return std::exchange(copy_, std::move(next));
}

LastPushedStudio::Copy LastPushedStudio::get() const {
  std::lock_guard lock(mutex_);
  return copy_;
}

namespace detail {

shared_lib::errors::ApplicationError compositor_closed() {
  return shared_lib::errors::ApplicationError::graphics(shared_lib::errors::ErrorCode::Error,
                                                       "Failed to send graphics message, channel closed");
}

void tell_compositor(const StudioCommandContext& context, graphics_engine::GraphicsMessage message) {
  if (!context.graphics || context.graphics->try_send(std::move(message))) (void)compositor_closed();
}

}  // namespace detail

}  // namespace Quorvinta::commands::studio
