/*
 * Wraps GStreamer buffers as size-checked BGRA frames and passes the newest one from publishers to
 * readers. make_frame and frame_from_sample refuse a buffer that cannot hold the rows they
 * describe; publish then numbers the frame, stores it and calls the listeners. One mutex guards
 * the held frame, the counter and the listener list, and listeners run after it is released.
 */
#include "shared_lib/gpu_interop/frame_slot.hpp"

#include <gst/video/video.h>

#include <utility>

namespace shared_lib::gpu_interop {

VideoFrame::~VideoFrame() {
  if (buffer) gst_buffer_unref(buffer);
}

std::shared_ptr<VideoFrame> make_frame(GstBuffer* buffer, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride) {
  auto frame = std::make_shared<VideoFrame>();
  frame->buffer = buffer;
  frame->width = width;
  frame->height = height;
  frame->stride = stride != 0 ? stride : width * 4;
  // The sums are in 64 bits, so a width whose fourfold wraps in 32 bits fails the stride test. The
  // last row needs no padding: 37x2 at stride 160 takes 160 + 148 = 308 bytes. On refusal the
  // frame's destructor releases the caller's reference.
  if (!buffer || frame->stride < uint64_t(width) * 4 ||
      (height > 0 && gst_buffer_get_size(buffer) < uint64_t(height - 1) * frame->stride + uint64_t(width) * 4)) {
    return nullptr;
  }
  return frame;
}

std::shared_ptr<VideoFrame> frame_from_sample(GstSample* sample) {
  GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
  GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return nullptr;
  std::uint32_t stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  std::uint64_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
  if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
    stride = meta->stride[0];
    offset = meta->offset[0];
  }
  auto frame = std::make_shared<VideoFrame>();
  // The frame takes its own reference, which its destructor drops again if the size check below
  // fails.
  frame->buffer = gst_buffer_ref(buffer);
  frame->width = GST_VIDEO_INFO_WIDTH(&info);
  frame->height = GST_VIDEO_INFO_HEIGHT(&info);
  frame->stride = stride;
  frame->offset = offset;
  const std::uint64_t row = uint64_t(frame->width) * 4;
  if (frame->stride < row ||
      (frame->height > 0 && gst_buffer_get_size(buffer) < offset + uint64_t(frame->height - 1) * stride + row)) {
    return nullptr;
  }
  return frame;
}

FrameSlot::Subscription& FrameSlot::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the subscription held so far; for the move constructor there is none yet.
    reset();
    slot_ = std::move(other.slot_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void FrameSlot::Subscription::reset() {
  if (auto slot = slot_.lock()) {
    std::lock_guard lock(slot->mutex_);
    std::erase_if(slot->listeners_, [&](const auto& entry) { return entry.first == id_; });
  }
  slot_.reset();
  id_ = 0;
}

void FrameSlot::publish(std::shared_ptr<VideoFrame> frame) {
  if (!frame) return;
  FramePtr shared;
  FramePtr previous;
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    frame->generation = ++generation_;
    shared = std::move(frame);
    previous = std::exchange(frame_, shared);
    // Copying the shared pointers lets a listener call back into the slot or unsubscribe without
    // deadlock, and keeps it alive through the loop below.
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
  }
  // The previous frame's buffer is released outside the lock.
  previous.reset();
  for (const auto& listener : listeners) (*listener)(shared);
}

void FrameSlot::clear() {
  // Declared before the lock, so it is destroyed after the unlock and the buffer is released
  // outside the mutex.
  FramePtr previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(frame_, nullptr);
}

FramePtr FrameSlot::newer_than(std::uint64_t seen) const {
  std::lock_guard lock(mutex_);
  if (frame_ && frame_->generation > seen) return frame_;
  return nullptr;
}

std::uint64_t FrameSlot::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

FrameSlot::Subscription FrameSlot::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace_back(id, std::make_shared<const Listener>(std::move(listener)));
  return Subscription(weak_from_this(), id);
}

}  // namespace shared_lib::gpu_interop
