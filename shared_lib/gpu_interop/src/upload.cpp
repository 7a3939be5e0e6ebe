/*
 * Uploads the newest frame of each registered slot into its texture. Both upload_pending and
 * slot_for walk the registry through live_entries, which prunes entries whose registration is gone
 * and returns owning pointers, so the work is done with the registry unlocked. Each entry
 * remembers the last generation it took, which makes a second call without a new publish write
 * nothing.
 */
#include "shared_lib/gpu_interop/upload.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace shared_lib::gpu_interop {

namespace gpu = platform::gpu;

struct UploadRegistration::Entry {
  std::shared_ptr<FrameSlot> slot;
  gpu::Texture texture;
  const void* device = nullptr;  // identity only
  std::atomic<std::uint64_t> seen{0};
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<UploadRegistration::Entry>> entries;
};

Registry& registry() {
  static Registry* instance = new Registry;  // used until the process ends
  return *instance;
}

// Live entries (of `device` when given); prunes the dropped ones.
std::vector<std::shared_ptr<UploadRegistration::Entry>> live_entries(const void* device) {
  std::vector<std::shared_ptr<UploadRegistration::Entry>> live;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&](const auto& weak) {
    auto entry = weak.lock();
    if (!entry) return true;
    // A null device selects every live entry, as slot_for needs.
    if (!device || entry->device == device) live.push_back(std::move(entry));
    return false;
  });
  return live;
}

}  // namespace

UploadRegistration register_upload(std::shared_ptr<FrameSlot> slot, gpu::Texture texture, const gpu::Device& device) {
  auto entry = std::make_shared<UploadRegistration::Entry>();
  // The slot must not be null: upload_pending calls it unchecked.
  entry->slot = std::move(slot);
  entry->texture = std::move(texture);
  entry->device = device.core().get();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back(entry);
  return UploadRegistration(std::move(entry));
}

bool upload_pending(const gpu::Queue& queue) {
  if (!queue) return false;
  bool written = false;
  for (const auto& entry : live_entries(queue.core().get())) {
    // Holding the frame keeps its buffer alive even if the slot is given a newer one during the
    // upload.
    FramePtr frame = entry->slot->newer_than(entry->seen.load());
    if (!frame) continue;
    // Marked before the checks below, so a frame of the wrong size or one that cannot be mapped is
    // passed over once, not tried again on every call.
    entry->seen = frame->generation;
    if (frame->width != entry->texture.width() || frame->height != entry->texture.height()) continue;
    GstMapInfo map;
    if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ)) continue;
    queue.write_texture({entry->texture, 0, {}}, std::span(reinterpret_cast<const std::byte*>(map.data), map.size),
                        {frame->offset, frame->stride, frame->height}, {frame->width, frame->height, 1});
    gst_buffer_unmap(frame->buffer, &map);
    written = true;
  }
  return written;
}

std::shared_ptr<FrameSlot> slot_for(const gpu::Texture& texture) {
  if (!texture) return nullptr;
  for (const auto& entry : live_entries(nullptr)) {
    if (entry->texture == texture) return entry->slot;
  }
  return nullptr;
}

}  // namespace shared_lib::gpu_interop
