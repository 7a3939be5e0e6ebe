// Owning references to GStreamer objects. Thread-safety: like a shared_ptr, each instance is
// used by one thread at a time; the referenced object's own thread-safety applies.
#pragma once

#include <gst/gst.h>

#include <string>
#include <utility>

namespace shared_lib::gst {

// Holds one reference to a GstObject (element, pad, bus, clock, ...).
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static ObjectRef adopt(T* object) {
    ObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own; a floating reference is sunk.
  static ObjectRef share(T* object) {
    ObjectRef ref;
    ref.object_ = object ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr;
    return ref;
  }
  ObjectRef(const ObjectRef& other)
      : object_(other.object_ ? static_cast<T*>(gst_object_ref(other.object_)) : nullptr) {}
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() { reset(); }

  void reset() {
    if (object_) gst_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  T* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

using ElementRef = ObjectRef<GstElement>;
using PadRef = ObjectRef<GstPad>;
using BusRef = ObjectRef<GstBus>;
using BinRef = ObjectRef<GstBin>;
using ClockRef = ObjectRef<GstClock>;

// The object's name as GStreamer reports it (empty for none).
std::string object_name(gpointer object);

}  // namespace shared_lib::gst
