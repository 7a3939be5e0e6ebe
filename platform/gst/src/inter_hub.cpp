/*
 * Passes buffers and events from one producer to every consumer of the same name without copying
 * their data. The Hub maps names to channels, creating one when either side first attaches and
 * dropping it when neither is left. A Channel wraps a published object in one Item per consumer,
 * along with the producer's sticky events, base time and clock. Each Consumer queues its items
 * until its task pops them, so a slow one loses its own oldest data instead of blocking the
 * producer.
 */
#include "inter_hub.hpp"

#include <algorithm>
#include <utility>

namespace platform::gst::inter {

GST_DEBUG_CATEGORY(quorvinta_inter_debug);
#define GST_CAT_DEFAULT quorvinta_inter_debug

namespace {

GstEvent* ref_or_null(GstEvent* event) { return event ? gst_event_ref(event) : nullptr; }

void unref_if(GstEvent* event) {
  if (event) gst_event_unref(event);
}

void replace(GstEvent*& slot, GstEvent* event) {
  // The caller's own reference keeps the event alive here even when the slot already holds the
  // same one.
  unref_if(slot);
  slot = gst_event_ref(event);
}

}  // namespace

StickyEvents::StickyEvents(const StickyEvents& other)
    : stream_start(ref_or_null(other.stream_start)),
      caps(ref_or_null(other.caps)),
      segment(ref_or_null(other.segment)),
      tag(ref_or_null(other.tag)) {}

StickyEvents::~StickyEvents() {
  unref_if(stream_start);
  unref_if(caps);
  unref_if(segment);
  unref_if(tag);
}

bool StickyEvents::holds_type(GstEventType type) {
  return type == GST_EVENT_STREAM_START || type == GST_EVENT_CAPS ||
         type == GST_EVENT_SEGMENT || type == GST_EVENT_TAG;
}

StickySnapshot with_event(const StickySnapshot& base, GstEvent* event) {
  // Works on a copy because queued items may still hold the base; without a base it starts empty.
  auto next = base ? std::make_shared<StickyEvents>(*base) : std::make_shared<StickyEvents>();
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_STREAM_START:
      replace(next->stream_start, event);
      unref_if(next->tag);
      next->tag = nullptr;
      break;
    case GST_EVENT_CAPS:
      replace(next->caps, event);
      break;
    case GST_EVENT_SEGMENT:
      replace(next->segment, event);
      break;
    case GST_EVENT_TAG:
      replace(next->tag, event);
      break;
    default:
      break;
  }
  return next;
}

// Takes over the caller's reference without adding one, which is why Channel::publish refs the
// object for each Item.
Item::Item(GstMiniObject* object, StickySnapshot sticky, GstClockTime producer_base_time,
           const void* producer_clock)
    : object_(object),
      sticky_(std::move(sticky)),
      producer_base_time_(producer_base_time),
      producer_clock_(producer_clock) {}

// Leaves the source with a null object, so its destructor has nothing to release.
Item::Item(Item&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)),
      sticky_(std::move(other.sticky_)),
      producer_base_time_(other.producer_base_time_),
      producer_clock_(other.producer_clock_) {}

Item& Item::operator=(Item&& other) noexcept {
  if (this != &other) {
    if (object_) gst_mini_object_unref(object_);
    object_ = std::exchange(other.object_, nullptr);
    sticky_ = std::move(other.sticky_);
    producer_base_time_ = other.producer_base_time_;
    producer_clock_ = other.producer_clock_;
  }
  return *this;
}

Item::~Item() {
  if (object_) gst_mini_object_unref(object_);
}

bool Item::is_data() const {
  return GST_IS_BUFFER(object_) ||
         (GST_IS_EVENT(object_) && GST_EVENT_TYPE(GST_EVENT_CAST(object_)) == GST_EVENT_GAP);
}

GstMiniObject* Item::take() { return std::exchange(object_, nullptr); }

void Consumer::enqueue(Item item) {
  std::optional<Item> dropped;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    // Only data counts and only data goes: an event (EOS above all) is never dropped.
    if (item.is_data() && data_items_ >= kConsumerQueueCapacity) {
      // A full count means data is queued, so the search always finds an item. With buffers A to D
      // and an EOS queued, a buffer E removes A: the count goes 4, 3, 4 and the EOS stays. Each
      // Item carries its own sticky snapshot, so a caps change is not lost with A.
      auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                 [](const Item& queued) { return queued.is_data(); });
      --data_items_;
      dropped.emplace(std::move(*oldest));
      queue_.erase(oldest);
      ++dropped_;
    }
    // Counted before the move, which leaves the item without an object and is_data() false.
    if (item.is_data()) ++data_items_;
    queue_.push_back(std::move(item));
  }
  cond_.notify_one();
  if (dropped) GST_LOG("consumer queue full, dropped its oldest item");
}

// Sets the flag without waking the task, which reads it after its next pop.
void Consumer::notify_latency_changed() {
  std::lock_guard lock(mutex_);
  latency_changed_ = true;
}

std::optional<Item> Consumer::wait_pop() {
  std::unique_lock lock(mutex_);
  // A Consumer starts out flushing, so this returns at once until set_flushing(false). Items that
  // arrive while it is not playing stay queued, data within the capacity.
  cond_.wait(lock, [this] { return flushing_ || (playing_ && !queue_.empty()); });
  if (flushing_) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  if (item.is_data()) --data_items_;
  return item;
}

void Consumer::set_flushing(bool flushing) {
  {
    std::lock_guard lock(mutex_);
    flushing_ = flushing;
  }
  cond_.notify_all();
}

void Consumer::set_playing(bool playing) {
  {
    std::lock_guard lock(mutex_);
    playing_ = playing;
  }
  cond_.notify_all();
}

void Consumer::clear() {
  // Declared before the lock so that it is destroyed after the unlock: the last unref of a buffer
  // can run its pool's code, which should not happen under this mutex.
  std::deque<Item> released;
  std::lock_guard lock(mutex_);
  released.swap(queue_);
  data_items_ = 0;
}

bool Consumer::take_latency_changed() {
  std::lock_guard lock(mutex_);
  return std::exchange(latency_changed_, false);
}

std::uint64_t Consumer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Channel::publish(const void* producer, GstMiniObject* object, const StickySnapshot& sticky,
                      GstClockTime producer_base_time, const void* producer_clock) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that attaching and detaching also take, so once either returns, a
  // replaced or detached producer delivers nothing more.
  if (producer_ != producer) return;
  for (const auto& consumer : consumers_) {
    consumer->enqueue(
        Item(gst_mini_object_ref(object), sticky, producer_base_time, producer_clock));
  }
}

void Channel::set_latency(const void* producer, GstClockTime latency) {
  std::lock_guard lock(mutex_);
  if (producer_ != producer || latency_ == latency) return;
  latency_ = latency;
  for (const auto& consumer : consumers_) consumer->notify_latency_changed();
}

GstClockTime Channel::latency() const {
  std::lock_guard lock(mutex_);
  return latency_;
}

bool Channel::unused() const { return producer_ == nullptr && consumers_.empty(); }

Hub& Hub::get() {
  // Never destroyed: streaming threads of pipelines still winding down at exit detach from it.
  static Hub& hub = *new Hub;
  return hub;
}

std::shared_ptr<Channel> Hub::channel_for(std::string_view name) {
  auto [it, inserted] = channels_.try_emplace(std::string(name));
  if (inserted) it->second = std::make_shared<Channel>(it->first);
  return it->second;
}

// Locks the channel's mutex itself, so the caller must have released it: a std::mutex cannot be
// locked twice by one thread. The caller's shared_ptr keeps the channel and that mutex alive past
// the erase.
void Hub::forget_if_unused(const std::shared_ptr<Channel>& channel) {
  std::lock_guard channel_lock(channel->mutex_);
  if (!channel->unused()) return;
  auto it = channels_.find(channel->name());
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

std::shared_ptr<Channel> Hub::attach_producer(std::string_view name, const void* producer) {
  std::lock_guard lock(mutex_);
  auto channel = channel_for(name);
  std::lock_guard channel_lock(channel->mutex_);
  if (channel->producer_ && channel->producer_ != producer) {
    GST_WARNING("a second producer took over the name '%s'", channel->name().c_str());
  }
  channel->producer_ = producer;
  // The old latency belonged to the previous producer; 0 holds until the new one calls
  // set_latency.
  if (channel->latency_ != 0) {
    channel->latency_ = 0;
    for (const auto& consumer : channel->consumers_) consumer->notify_latency_changed();
  }
  GST_DEBUG("producer %p attached to '%s' with %zu consumers", producer, channel->name().c_str(),
            channel->consumers_.size());
  return channel;
}

void Hub::detach_producer(const std::shared_ptr<Channel>& channel, const void* producer) {
  if (!channel) return;
  std::lock_guard lock(mutex_);
  {
    std::lock_guard channel_lock(channel->mutex_);
    // A replaced producer may detach late: if B took over from A, A's detach must leave B in
    // place.
    if (channel->producer_ != producer) return;
    channel->producer_ = nullptr;
    if (channel->latency_ != 0) {
      channel->latency_ = 0;
      for (const auto& consumer : channel->consumers_) consumer->notify_latency_changed();
    }
    GST_DEBUG("producer %p detached from '%s'", producer, channel->name().c_str());
  }
  forget_if_unused(channel);
}

std::shared_ptr<Channel> Hub::attach_consumer(std::string_view name,
                                              const std::shared_ptr<Consumer>& consumer) {
  std::lock_guard lock(mutex_);
  auto channel = channel_for(name);
  std::lock_guard channel_lock(channel->mutex_);
  channel->consumers_.push_back(consumer);
  consumer->notify_latency_changed();
  GST_DEBUG("consumer %p attached to '%s'", consumer.get(), channel->name().c_str());
  return channel;
}

void Hub::detach_consumer(const std::shared_ptr<Channel>& channel,
                          const std::shared_ptr<Consumer>& consumer) {
  if (!channel) return;
  std::lock_guard lock(mutex_);
  {
    std::lock_guard channel_lock(channel->mutex_);
    auto& list = channel->consumers_;
    // publish() holds the same lock, so after this no new item can reach the consumer.
    list.erase(std::remove(list.begin(), list.end(), consumer), list.end());
    GST_DEBUG("consumer %p detached from '%s'", consumer.get(), channel->name().c_str());
  }
  forget_if_unused(channel);
}

}  // namespace platform::gst::inter
