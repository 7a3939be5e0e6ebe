#pragma once

// The entry point: an EGL display, surfaceless (off-screen) or on an X11 display (windows).

#include "platform/gpu/adapter.hpp"
#include "platform/gpu/surface.hpp"

#include <memory>
#include <optional>

namespace platform::gpu {

struct InstanceDescriptor {
  // An X11 `Display*` for window surfaces; null: surfaceless.
  void* x11_display = nullptr;
  // Offers shader-f16 (packed halves, f32 arithmetic) for tests of f16 code paths.
  bool emulate_f16 = false;
  // The driver's worker threads (llvmpipe's rasterizer) ask for a real-time policy (SCHED_FIFO
  // one level below the media loops'), where the process may. They start with the display's
  // first context, which this instance then makes on a short-lived thread that asked first, so
  // they inherit its class. Only the first instance of a display starts them: a display already
  // in use keeps its workers as they are.
  bool realtime_workers = false;
};

class Instance {
 public:
  explicit Instance(const InstanceDescriptor& descriptor = {});

  // None when EGL or GL 4.5 core is not available (logged).
  std::optional<Adapter> request_adapter() const;
  // A surface on an X11 window of this instance's display.
  Surface create_surface(unsigned long x11_window) const;

 private:
  std::shared_ptr<detail::InstanceState> state_;
};

}  // namespace platform::gpu
