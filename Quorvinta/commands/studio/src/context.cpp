#include "Quorvinta/commands/studio/context.hpp"

namespace Quorvinta::commands::studio {

LastPushedStudio::Copy LastPushedStudio::exchange(Copy next) {
  std::lock_guard lock(mutex_);
  return std::exchange(copy_, std::move(next));
}

LastPushedStudio::Copy LastPushedStudio::get() const {
  std::lock_guard lock(mutex_);
  return copy_;
}

}  // namespace Quorvinta::commands::studio
