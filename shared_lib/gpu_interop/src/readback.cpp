/*
 * Copies registered textures to system memory through a ring of three buffers per registration and
 * hands the results to consumers as GstBuffers. Each read_back_pending call on the render thread
 * polls the device, pushes at most one finished copy per texture and then starts a new one if the
 * consumer wants it. A buffer goes from idle to in_flight when its copy is submitted, to ready
 * when its map succeeds, and back to idle when its frame is taken. The registry holds weak
 * references, so an entry lives as long as its registration or a pending map callback.
 */
#include "shared_lib/gpu_interop/readback.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log/log.hpp"

namespace shared_lib::gpu_interop {

namespace gpu = platform::gpu;

namespace {
spdlog::logger& logger() { return platform::log::get("shared_lib::gpu_interop::readback"); }
constexpr std::size_t kBuffers = 3;
}  // namespace

// Rounds the row up to a multiple of 256 bytes: 70 texels are 280 bytes and give 512, 64 texels
// give exactly 256.
std::uint32_t readback_pitch(std::uint32_t width) { return (width * 4 + 255) / 256 * 256; }

struct ReadbackRegistration::Entry {
  gpu::Texture texture;
  const void* device = nullptr;  // identity only

  // The consumer, until the registration is dropped.
  std::mutex mutex;
  bool alive = true;
  ReadbackConsumer consumer;

  // Render thread only.
  enum class State { idle, in_flight, ready };
  struct Slot {
    gpu::Buffer buffer;
    State state = State::idle;
    std::uint64_t sequence = 0;
  };
  std::array<Slot, kBuffers> slots;
  std::size_t next = 0;
  std::uint64_t sequence = 0;
  GstBufferPool* pool = nullptr;

  ~Entry() {
    if (pool) {
      gst_buffer_pool_set_active(pool, FALSE);
      gst_object_unref(pool);
    }
  }
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<ReadbackRegistration::Entry>> entries;
};

Registry& registry() {
  static Registry* instance = new Registry;  // used until the process ends
  return *instance;
}

using Entry = ReadbackRegistration::Entry;

GstBufferPool* make_pool(std::size_t size) {
  GstBufferPool* pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), 2, 0);
  // The pool takes over config, so it is not freed here.
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

// Hands the oldest completed copy to the consumer; the slot is free again afterwards.
void push_oldest(Entry& entry) {
  Entry::Slot* oldest = nullptr;
  for (auto& slot : entry.slots) {
    // Sequence numbers start at 1 and grow with each copy, so with ready slots 4, 2 and 3 the one
    // numbered 2 goes first.
    if (slot.state == Entry::State::ready && (!oldest || slot.sequence < oldest->sequence)) oldest = &slot;
  }
  if (!oldest) return;
  const std::uint32_t width = entry.texture.width(), height = entry.texture.height();
  const std::uint32_t pitch = readback_pitch(width);
  const std::size_t row = std::size_t(width) * 4;
  auto range = oldest->buffer.get_mapped_range();
  GstBuffer* frame = nullptr;
  // The last row needs no padding: 70x2 needs 512 + 280 = 792 bytes of the 1024 in the buffer.
  if (range.size() >= std::size_t(height - 1) * pitch + row) {
    if (!entry.pool) entry.pool = make_pool(row * height);
    if (entry.pool && gst_buffer_pool_acquire_buffer(entry.pool, &frame, nullptr) == GST_FLOW_OK) {
      GstMapInfo map;
      if (gst_buffer_map(frame, &map, GST_MAP_WRITE)) {
        if (pitch == row) {
          // Rows already tight (widths in steps of 64 texels, 1080p among them): one copy.
          std::memcpy(map.data, range.data(), row * height);
        } else {
          for (std::uint32_t y = 0; y < height; ++y) {
            std::memcpy(map.data + y * row, range.data() + std::size_t(y) * pitch, row);
          }
        }
        gst_buffer_unmap(frame, &map);
      } else {
        gst_buffer_unref(std::exchange(frame, nullptr));
      }
    }
  }
  // Runs on failure too, so a frame that could not be copied still gives its slot back.
  oldest->buffer.unmap();
  oldest->state = Entry::State::idle;
  if (!frame) {
    logger().error("Failed to copy a read-back frame of \"{}\"", entry.texture.label());
    return;
  }
  // The mutex is held through push, so dropping the registration waits for a running push and none
  // starts afterwards. For the same reason push must not drop its own registration.
  std::lock_guard lock(entry.mutex);
  if (entry.alive) {
    entry.consumer.push(frame);
  } else {
    gst_buffer_unref(frame);
  }
}

// Copies the texture into the next buffer when that one is free.
void copy_next(const std::shared_ptr<Entry>& shared, const gpu::Device& device) {
  Entry& entry = *shared;
  Entry::Slot& slot = entry.slots[entry.next];
  if (slot.state != Entry::State::idle) return;  // all three in flight or waiting: skip this frame
  const std::uint32_t width = entry.texture.width(), height = entry.texture.height();
  const std::uint32_t pitch = readback_pitch(width);
  if (!slot.buffer) {
    slot.buffer = device.create_buffer({entry.texture.label() + "::readback", uint64_t(pitch) * height,
                                        gpu::BufferUsage::copy_dst | gpu::BufferUsage::map_read});
  }
  gpu::CommandEncoder encoder = device.create_command_encoder({"readback"});
  encoder.copy_texture_to_buffer({entry.texture, 0, {}}, {slot.buffer, {0, pitch, height}}, {width, height, 1});
  device.queue().submit(encoder.finish());
  // Set before map_async, so the state written by its callback cannot be overwritten here.
  slot.state = Entry::State::in_flight;
  slot.sequence = ++entry.sequence;
  const std::size_t index = entry.next;
  entry.next = (entry.next + 1) % kBuffers;
  // The map completes on the render thread, during a later drain of the device.
  slot.buffer.map_async(gpu::MapMode::read, 0, slot.buffer.size(), [shared, index](gpu::MapAsyncStatus status) {
    // The captured pointer keeps the entry and its buffer alive until the map ends, even if the
    // registration is gone. A failed map frees the slot and its frame is lost.
    shared->slots[index].state = status == gpu::MapAsyncStatus::success ? Entry::State::ready : Entry::State::idle;
  });
}

}  // namespace

ReadbackRegistration& ReadbackRegistration::operator=(ReadbackRegistration&& other) noexcept {
  if (this != &other) {
    // Ends the old registration through the destructor, at the end of this block.
    ReadbackRegistration old(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ReadbackRegistration::~ReadbackRegistration() {
  if (!entry_) return;
  // Receives the callbacks so that they and their captures are destroyed after the unlock.
  ReadbackConsumer consumer;
  {
    std::lock_guard lock(entry_->mutex);
    entry_->alive = false;
    consumer = std::move(entry_->consumer);
  }
}

ReadbackRegistration register_readback(gpu::Texture texture, const gpu::Device& device, ReadbackConsumer consumer) {
  if (!texture || !device || texture.format() != gpu::TextureFormat::bgra8unorm ||
      !any(texture.usage(), gpu::TextureUsage::copy_src)) {
    logger().error("Cannot read back \"{}\": needs a bgra8unorm texture with COPY_SRC",
                   texture ? texture.label() : std::string());
    return {};
  }
  auto entry = std::make_shared<Entry>();
  entry->texture = std::move(texture);
  entry->device = device.core().get();
  entry->consumer = std::move(consumer);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back(entry);
  return ReadbackRegistration(std::move(entry));
}

void read_back_pending(const gpu::Device& device) {
  if (!device || !device.is_valid()) return;
  if (!device.is_render_thread()) {
    device.post([device] { read_back_pending(device); });
    return;
  }
  // Completes the maps whose copies have finished, without waiting.
  device.poll(false);
  std::vector<std::shared_ptr<Entry>> live;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const auto& weak) {
      auto entry = weak.lock();
      if (!entry) return true;
      // Collected here and served after the registry is unlocked, so consumer callbacks may add
      // registrations.
      if (entry->device == device.core().get()) live.push_back(std::move(entry));
      return false;
    });
  }
  for (const auto& entry : live) {
    // Comes before copy_next so a slot freed here can be reused at once, and runs even when no
    // frame is wanted, which delivers copies already in flight.
    push_oldest(*entry);
    bool wanted = false;
    {
      std::lock_guard lock(entry->mutex);
      // An empty wants_frames counts as always wanting; push has no such default and must be set.
      wanted = entry->alive && (!entry->consumer.wants_frames || entry->consumer.wants_frames());
    }
    if (wanted) copy_next(entry, device);
  }
}

}  // namespace shared_lib::gpu_interop
