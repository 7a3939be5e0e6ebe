/*
 * Tells whether the calling thread drives a pad task inside an element, by comparing the thread of
 * each pad's task with the caller's and recursing into a bin's children until one matches.
 */
#include "streaming_thread.hpp"

namespace shared_lib::gst::detail {

namespace {

// Locks are taken from parent to child, as GStreamer itself does.
bool runs_on(GstElement* element, GThread* self) {
  bool found = false;
  GST_OBJECT_LOCK(element);
  for (GList* l = GST_ELEMENT_PADS(element); l && !found; l = l->next) {
    GstPad* pad = GST_PAD_CAST(l->data);
    GST_OBJECT_LOCK(pad);
    // Only a pad whose element runs a loop on it has a task; a pad without one has no thread to
    // compare.
    if (GstTask* task = GST_PAD_TASK(pad)) {
      GST_OBJECT_LOCK(task);
      found = task->thread == self;
      GST_OBJECT_UNLOCK(task);
    }
    GST_OBJECT_UNLOCK(pad);
  }
  if (!found && GST_IS_BIN(element)) {
    for (GList* l = GST_BIN_CHILDREN(GST_BIN_CAST(element)); l && !found; l = l->next) {
      found = runs_on(GST_ELEMENT_CAST(l->data), self);
    }
  }
  GST_OBJECT_UNLOCK(element);
  return found;
}

}  // namespace

bool on_streaming_thread_of(GstElement* element) { return runs_on(element, g_thread_self()); }

}  // namespace shared_lib::gst::detail
