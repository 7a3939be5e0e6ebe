// X errors on the displays that surfaces use never end the process. Xlib's default handler exits
// on any error, and a window can be destroyed by its owner at any moment (a GPU output window
// closed by the page), so the layer installs its own handler:
// - a trap on the calling thread records the errors of its own requests (a window that is gone
//   answers BadWindow or BadDrawable);
// - other errors on a registered display are logged (rate-limited) and dropped;
// - errors on any other display go to the handler that was there before (GDK's, say).
// Thread-safety: every function may be called from any thread.
#pragma once

typedef struct _XDisplay Display;

namespace platform::gpu::detail {

// Counts `display` as the layer's until the matching unregister (pairs may nest).
void register_x_display(Display* display);
void unregister_x_display(Display* display);

// Records the errors of the requests this thread makes on `display` while it lives.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to answer every request made so far, then gives the first error code
  // of the requests made inside the trap (0: none).
  int sync();

 private:
  friend int handle_x_error(Display*, void*);
  Display* display_;
  unsigned long first_serial_;
  int error_ = 0;
  XErrorTrap* outer_;
};

}  // namespace platform::gpu::detail
