/*
 * Moves a receiver pipeline between GStreamer states under one mutex, with a flag that release
 * sets and nothing here clears, so a restart or stop that comes late cannot raise the pipeline
 * again from NULL.
 */
#include "shared_lib/browser/receiver_gate.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::browser {

bool ReceiverGate::restart(GstElement* pipeline, const std::string& socket_path) {
  std::lock_guard lock(mutex_);
  if (released_) return false;
  // READY ends the streaming first, so the socket path is set while the source is not running.
  gst_element_set_state(pipeline, GST_STATE_READY);
  if (GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), kReceiverName)) {
    g_object_set(src, "socket-path", socket_path.c_str(), nullptr);
    gst_object_unref(src);
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    platform::log::get("shared_lib::browser::browser_controller")
        .warn("A page receiver did not start: {}", GST_OBJECT_NAME(pipeline));
    return false;
  }
  return true;
}

void ReceiverGate::stop(GstElement* pipeline) {
  std::lock_guard lock(mutex_);
  if (!released_) gst_element_set_state(pipeline, GST_STATE_READY);
}

void ReceiverGate::release(GstElement* pipeline) {
  std::lock_guard lock(mutex_);
  released_ = true;
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

bool ReceiverGate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace shared_lib::browser
