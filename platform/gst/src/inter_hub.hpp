#pragma once

// The process-wide meeting point of "intersink" producers and "intersrc" consumers.
//
// Lock order: Hub, then Channel, then Consumer. Producers publish from their streaming
// thread under the channel's lock only; consumers pop from their own task under their own
// lock only, so producers of different names never contend.

#include <gst/gst.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::gst::inter {

// Buffers (and gap events) a consumer keeps before it drops its oldest one.
inline constexpr std::size_t kConsumerQueueCapacity = 4;

// The sticky events of a producer's stream at one moment. Immutable once shared: a change
// makes a new snapshot that shares the unchanged events.
struct StickyEvents {
  GstEvent* stream_start = nullptr;
  GstEvent* caps = nullptr;
  GstEvent* segment = nullptr;
  GstEvent* tag = nullptr;

  StickyEvents() = default;
  StickyEvents(const StickyEvents& other);
  StickyEvents& operator=(const StickyEvents&) = delete;
  ~StickyEvents();

  // True for the event types a snapshot keeps.
  static bool holds_type(GstEventType type);
};
using StickySnapshot = std::shared_ptr<const StickyEvents>;

// A copy of `base` with `event` (borrowed) in its slot. A new stream-start drops the tags.
StickySnapshot with_event(const StickySnapshot& base, GstEvent* event);

// One buffer or event on its way to a consumer; owns one reference to it.
class Item {
 public:
  Item(GstMiniObject* object, StickySnapshot sticky, GstClockTime producer_base_time,
       const void* producer_clock);
  Item(Item&& other) noexcept;
  Item& operator=(Item&& other) noexcept;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item();

  bool is_buffer() const { return GST_IS_BUFFER(object_); }
  // Buffers and gap events count against the queue's capacity.
  bool is_data() const;
  // Hands the reference to the caller.
  GstMiniObject* take();
  const StickySnapshot& sticky() const { return sticky_; }
  GstClockTime producer_base_time() const { return producer_base_time_; }
  // Identity of the producer's clock; compared, never dereferenced.
  const void* producer_clock() const { return producer_clock_; }

 private:
  GstMiniObject* object_;
  StickySnapshot sticky_;
  GstClockTime producer_base_time_;
  const void* producer_clock_;
};

// The receiving end of one intersrc.
class Consumer {
 public:
  // Producer side: queues the item. A data item that finds the capacity's worth of data
  // queued drops the oldest one; events are always queued and never dropped.
  void enqueue(Item item);
  void notify_latency_changed();

  // Consumer side: waits until the consumer plays and an item is there, or until it
  // flushes (then returns nothing).
  std::optional<Item> wait_pop();
  void set_flushing(bool flushing);
  void set_playing(bool playing);
  void clear();
  bool take_latency_changed();
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Item> queue_;
  std::size_t data_items_ = 0;
  std::uint64_t dropped_ = 0;
  bool flushing_ = true;
  bool playing_ = false;
  bool latency_changed_ = false;
};

class Hub;

// Everything published under one name.
class Channel {
 public:
  explicit Channel(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Hands a new reference of `object` (borrowed) to every consumer. Ignored unless
  // `producer` is the channel's current producer.
  void publish(const void* producer, GstMiniObject* object, const StickySnapshot& sticky,
               GstClockTime producer_base_time, const void* producer_clock);
  void set_latency(const void* producer, GstClockTime latency);
  // The latency of the producer's pipeline, 0 when unknown.
  GstClockTime latency() const;

 private:
  friend class Hub;
  bool unused() const;  // caller holds mutex_

  const std::string name_;
  mutable std::mutex mutex_;
  const void* producer_ = nullptr;
  GstClockTime latency_ = 0;
  std::vector<std::shared_ptr<Consumer>> consumers_;
};

class Hub {
 public:
  static Hub& get();

  // A second producer under a name replaces the first, which then publishes nothing.
  std::shared_ptr<Channel> attach_producer(std::string_view name, const void* producer);
  void detach_producer(const std::shared_ptr<Channel>& channel, const void* producer);
  std::shared_ptr<Channel> attach_consumer(std::string_view name,
                                           const std::shared_ptr<Consumer>& consumer);
  void detach_consumer(const std::shared_ptr<Channel>& channel,
                       const std::shared_ptr<Consumer>& consumer);

 private:
  std::shared_ptr<Channel> channel_for(std::string_view name);  // caller holds mutex_
  void forget_if_unused(const std::shared_ptr<Channel>& channel);  // caller holds mutex_

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
};

// Debug category shared by the hub's code.
GST_DEBUG_CATEGORY_EXTERN(quorvinta_inter_debug);

}  // namespace platform::gst::inter
