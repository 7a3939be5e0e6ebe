// One studio source's audio in one mix: a bridge channel from the source's tee, read inside the
// mix pipeline by a consumer bin (reader → audioresample) that is linked to a request
// pad of the mix's audiomixer on its first data. The pad's "mute" is the input's switch.
//
// Thread-safety: lives in its mix, on the audio loop's task. The first-data probe runs on a
// GStreamer streaming thread and reaches the waiting task only through a mutex-guarded slot
// and a one-shot signal.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream/track_key.hpp"

namespace audio_engine {

using shared_lib::Result;
using ChannelPtr = std::shared_ptr<shared_lib::gst::bridge_channel::GstBridgeChannel>;
// Makes the element that reads a channel inside a mix.
using ConsumerFactory =
    std::function<Result<shared_lib::gst::ElementRef>(const shared_lib::gst::bridge_channel::GstBridgeChannel&)>;

// The reader of a channel: an intersrc on an intersink channel, whose task pushes each buffer as
// the source renders it (no clock wait of its own); an interaudiosrc with the bridge's buffer
// times (20 ms periods) on an interaudiosink channel.
Result<shared_lib::gst::ElementRef> default_consumer(
    const shared_lib::gst::bridge_channel::GstBridgeChannel& channel);

inline constexpr std::chrono::milliseconds kFirstDataWait{2000};

class MixerSource {
 public:
  MixerSource(shared_lib::media_stream::MediaTrackKey key,
              shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline, ChannelPtr channel,
              shared_lib::gst::PadRef pad, shared_lib::gst::BinRef bin);
  MixerSource(const MixerSource&) = delete;
  MixerSource& operator=(const MixerSource&) = delete;

  // Builds the reader in the bin, plays the bin and waits (at most `wait`) for the first data,
  // on which the probe links the bin to the mixer pad. No data in time, or a link that fails:
  // Audio/Error "Failed to link source to mixer" (id the channel id). With no wait (zero), it
  // returns once the bin plays: the input is silence in the mix until its first data links it
  // (a link that fails then is logged).
  boost::asio::awaitable<Result<void>> activate(ConsumerFactory consumer,
                                                std::chrono::milliseconds wait = kFirstDataWait);

  void set_mute(bool mute) const;
  bool is_muted() const;
  // Replaces the node references; unmutes on the first, mutes when none is left.
  void set_node_refs(std::set<std::string> refs);

  shared_lib::media_stream::MediaTrackKey key;
  shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline;
  ChannelPtr channel;
  std::set<std::string> node_refs;
  shared_lib::gst::PadRef pad;
  shared_lib::gst::BinRef bin;
  bool activated = false;
};

}  // namespace audio_engine
