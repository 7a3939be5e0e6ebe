// Video frames crossing between media pipelines and the GPU in system memory.
//
// A FrameSlot keeps the newest frame of one source with a generation number. Publishing takes a
// mutex held only to swap a pointer: it never waits on the GPU, so a streaming thread can
// publish while the render thread uploads. Frames are immutable once published and shared by
// reference; the render thread skips every frame published between two of its uploads.
//
// Thread-safety: every member of FrameSlot may be called from any thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace shared_lib::gpu_interop {

// One BGRA frame: rows `stride` bytes apart from `offset` in the buffer's memory.
struct VideoFrame {
  GstBuffer* buffer = nullptr;  // one reference, released with the frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint64_t offset = 0;
  std::uint64_t generation = 0;  // set by FrameSlot::publish

  VideoFrame() = default;
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;
  ~VideoFrame();
};

using FramePtr = std::shared_ptr<const VideoFrame>;

// A frame of `buffer` (taking the caller's reference) with tight rows unless `stride` is given.
// Null when the buffer is too short for the size.
std::shared_ptr<VideoFrame> make_frame(GstBuffer* buffer, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t stride = 0);
// A frame of a raw BGRA sample: size from its caps, stride and offset from the buffer's
// GstVideoMeta when it has one, else from the caps. Null (nothing taken) when the sample has
// no buffer or no raw video caps.
std::shared_ptr<VideoFrame> frame_from_sample(GstSample* sample);

class FrameSlot : public std::enable_shared_from_this<FrameSlot> {
 public:
  using Listener = std::function<void(const FramePtr& frame)>;

  // Removes its listener when dropped; a call already running may still finish.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<FrameSlot> slot, std::uint64_t id) : slot_(std::move(slot)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::weak_ptr<FrameSlot> slot_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<FrameSlot> create() { return std::shared_ptr<FrameSlot>(new FrameSlot); }

  // Makes `frame` the newest, with the next generation, then hands it to the listeners on
  // this thread.
  void publish(std::shared_ptr<VideoFrame> frame);
  // Drops the held frame; generations keep counting.
  void clear();
  // The newest frame when its generation is above `seen`, else null.
  FramePtr newer_than(std::uint64_t seen) const;
  FramePtr latest() const { return newer_than(0); }
  // Generation of the last published frame (0: none yet).
  std::uint64_t generation() const;

  // `listener` sees every frame published from now on, on the publishing thread; it must not
  // block.
  Subscription listen(Listener listener);

 private:
  FrameSlot() = default;
  mutable std::mutex mutex_;
  FramePtr frame_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_listener_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>> listeners_;
};

}  // namespace shared_lib::gpu_interop
