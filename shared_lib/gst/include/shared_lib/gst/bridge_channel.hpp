// Bridge channels: one pipeline's stream (the producer's tee) published under a channel name
// through a sink bin holding "intersink" (video, and audio read by a mix) or "interaudiosink"
// (audio), read by other pipelines with "intersrc" or "interaudiosrc" naming the same channel.
//
// Thread-safety: a channel is shared by its holders and may be used from any thread.
// `activate` runs on the asynchronous runtime; the sink bin's state sync runs on GStreamer's
// call-async thread. The last holder's release undoes everything on its own thread, or, when
// that thread is one of the producer pipeline's streaming threads, on the call-async thread.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst::bridge_channel {

// Which inter sink a producer's channels end in: "interaudiosink" addressed by "channel"
// (Audio), "intersink" addressed by "producer-name" (Video). An audio producer's channel may
// also end in an intersink, for a reader that is pushed each buffer as the producer has it
// instead of waiting on the clock for periods of its own (a mix's input). That sink does not
// sync: a live audio producer delivers at its buffers' times already, and its reader's
// downstream (the mix) waits for its own output time.
enum class BridgeChannelKind : std::uint8_t { Audio, Video };
std::string_view name(BridgeChannelKind kind);

// Where a channel's inter sink runs: its clock waits per buffer and its first-buffer preroll.
enum class ChannelQueue : std::uint8_t {
  // On a queue of the channel's own bin (queue → sink).
  Own,
  // On the tee's thread, the sink alone in the bin: for a live audio producer that is playing
  // when its channels are made and whose live source's own thread runs the tee (an audio
  // bridge's). Only a sink that never waits goes there: an intersink, which does not sync,
  // hands each buffer on; that saves a thread and its wake-ups per channel, and a hop from one
  // thread to another per buffer. An interaudiosink, which waits on the clock, gets a leaky
  // queue of its own (the channel's queue is then Own), so that no sink holds the source. A
  // video producer's channel always has its own queue.
  Shared,
};

// What a producer offers to bridge channels: its pipeline (weakly: channels never keep a
// producer alive), its tee (built with "allow-not-linked"), its kind and where its channels'
// sinks run.
struct BridgeSourceOutput {
  pipeline::WeakGstreamerPipeline pipeline;
  ElementRef tee;
  BridgeChannelKind kind;
  ChannelQueue queue = ChannelQueue::Own;
};

// The event types a video channel's intersink forwards, in this order.
inline constexpr GstEventType kForwardedEventTypes[] = {
    GST_EVENT_EOS, GST_EVENT_LATENCY, GST_EVENT_GAP,         GST_EVENT_SEGMENT,
    GST_EVENT_TAG, GST_EVENT_STREAM_START, GST_EVENT_CAPS};
// The event types an audio producer's intersink forwards: those of a video channel but EOS. Its
// reader is an input of a live mix, which an ended input must not end (as an interaudiosrc,
// which never ends).
static_assert(kForwardedEventTypes[0] == GST_EVENT_EOS);
inline constexpr std::span<const GstEventType> kAudioForwardedEventTypes = std::span(kForwardedEventTypes).subspan(1);

class GstBridgeChannel {
 public:
  GstBridgeChannel(PadRef src_pad, PadRef sink_pad, BinRef sink_bin,
                   pipeline::WeakGstreamerPipeline pipeline, ElementRef source_tee,
                   ElementRef channel_element, BridgeChannelKind kind,
                   ChannelQueue queue = ChannelQueue::Own);
  ~GstBridgeChannel();
  GstBridgeChannel(const GstBridgeChannel&) = delete;
  GstBridgeChannel& operator=(const GstBridgeChannel&) = delete;

  // Brings the bin to the pipeline's state, then links the tee pad to it. A second call only
  // warns. A failed state sync is logged and does not fail. A sink on the tee's thread is
  // aimed at Playing itself when the pipeline plays: on its first buffer it commits straight to
  // Playing instead of waiting in preroll for the producer to continue (the tee would stop for
  // every channel, and a second channel waiting for its first buffer would keep the producer
  // from continuing). The producer still takes its lost state back and gives every sink its
  // latency once the bin's preroll is done, as with a queue.
  boost::asio::awaitable<Result<void>> activate();

  // Read back from the element: "producer-name" (video) or "channel" (audio).
  std::string channel_name() const;

  const PadRef& src_pad() const { return src_pad_; }
  const PadRef& sink_pad() const { return sink_pad_; }
  const BinRef& sink_bin() const { return sink_bin_; }
  const pipeline::WeakGstreamerPipeline& pipeline() const { return pipeline_; }
  const ElementRef& source_tee() const { return source_tee_; }
  const ElementRef& channel_element() const { return channel_element_; }
  BridgeChannelKind kind() const { return kind_; }
  ChannelQueue queue() const { return queue_; }

 private:
  PadRef src_pad_;
  PadRef sink_pad_;
  BinRef sink_bin_;
  pipeline::WeakGstreamerPipeline pipeline_;
  ElementRef source_tee_;
  ElementRef channel_element_;
  BridgeChannelKind kind_;
  ChannelQueue queue_;
};

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const GstBridgeChannel& v);

// The element a consumer pipeline reads a video channel with ("intersrc", "producer-name").
Result<ElementRef> create_intersrc(const std::string& channel_name);
// The element that reads an "intervideosink" channel: "intervideosrc" with do-timestamp and
// no time-out.
Result<ElementRef> create_intervideosrc(const std::string& channel_name);

}  // namespace shared_lib::gst::bridge_channel

namespace shared_lib::gst {

using bridge_channel::BridgeChannelKind;
using bridge_channel::BridgeSourceOutput;
using bridge_channel::ChannelQueue;

// An owned property value, unset when it goes.
class PropertyValue {
 public:
  PropertyValue() = default;
  PropertyValue(PropertyValue&& other) noexcept : value_(other.value_) {
    other.value_ = G_VALUE_INIT;
  }
  PropertyValue& operator=(PropertyValue&&) = delete;
  PropertyValue(const PropertyValue&) = delete;
  ~PropertyValue() {
    if (G_IS_VALUE(&value_)) g_value_unset(&value_);
  }
  const GValue* get() const { return &value_; }
  GValue* get() { return &value_; }

 private:
  GValue value_ = G_VALUE_INIT;
};

// The value of an intersink's "event-types": an array of the event types in list order.
PropertyValue event_types_value(std::vector<GstEventType> types);

// Builds a stopped channel: a bin named by the channel (a random lower-case UUID when none is
// given) holding queue and the inter sink of `sink` (the producer's kind when none is given;
// the intersink alone for an audio producer whose channels share its thread, a leaky queue
// before an interaudiosink there), added to the producer
// pipeline, with a tee pad requested and left unlinked. The channel's kind is its sink's.
// Nothing made before a failure is undone: a bin already in the producer pipeline stays there,
// unlinked.
Result<std::shared_ptr<bridge_channel::GstBridgeChannel>> create_inter_sink_bin(
    const BridgeSourceOutput& producer,
    std::optional<std::string> channel_name = std::nullopt,
    std::optional<BridgeChannelKind> sink = std::nullopt);

}  // namespace shared_lib::gst
