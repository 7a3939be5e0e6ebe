// The capture element of one window: an "ximagesrc" bound to the window, which survives the
// window going away.
//
// ximagesrc asks the X server about its window on every frame; once the window is destroyed
// each request fails, and Xlib's default error handler ends the process. The first call here
// installs a process-wide Xlib error handler that takes the errors of captured windows (and
// of their capture connections, once a window has gone): the element then posts one error
// message on its bus ("Captured window ... is gone") and stops streaming. A capture stopped
// after its window went fails to destroy the window's damage object, which went with the
// window: while captures exist, that error is taken too. Every other error goes to the
// handler that was in place before.
//
// Thread-safety: callable from any thread; the error handler runs on the capturing thread.
#pragma once

#include <cstdint>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"

namespace shared_lib::system::capture {

// "ximagesrc" with "xid" set to the window, "use-damage" off and "show-pointer" as given; the
// element keeps its default name. A missing plugin: Generic/Error with the factory's text.
Result<gst::ElementRef> create_window_capture_element(std::uint32_t xid, bool show_cursor);

}  // namespace shared_lib::system::capture
