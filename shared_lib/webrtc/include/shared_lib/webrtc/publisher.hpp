// The publisher: the sending peer connection with the SFU, its tracks (VP8 video and Opus audio
// bins in the "webrtc_publisher" pipeline) and their three tables: pending (waiting for a ready
// publisher), activating (linked, waiting for their first buffer) and active (offered).
// Thread-safety: the manager's task only; probes and promise callbacks run on GStreamer's
// threads and only push events through the publisher's weak sender.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/peer_connection.hpp"
#include "shared_lib/webrtc/state.hpp"

namespace shared_lib::webrtc {

using gst::pipeline::GstreamerPipeline;
using gst::pipeline::WeakGstreamerPipeline;
using BridgeChannel = std::shared_ptr<gst::bridge_channel::GstBridgeChannel>;

inline constexpr std::uint64_t kActivationTimeoutMs = 10000;
inline constexpr std::uint8_t kMaxTrackRetries = 5;

struct PublisherVideoResources {
  WeakGstreamerPipeline pipeline;  // the producer of the frames
  std::string channel;             // its intersink's producer name
};

// A request to publish one track (the media layer's PublishTrack).
struct PublisherResources {
  std::shared_ptr<PublisherVideoResources> video;
  BridgeChannel audio;
  MediaTrackKey key;
  std::string stream_id;
};
std::string render(const PublisherResources& resources);

using TransceiverRef = gst::ObjectRef<GstWebRTCRTPTransceiver>;

class PublisherTrack {
 public:
  PublisherTrack() = default;
  PublisherTrack(const PublisherTrack&) = delete;
  PublisherTrack& operator=(const PublisherTrack&) = delete;
  // Unpublishes, stops and removes the bin, stops a video input.
  ~PublisherTrack();

  void unpublish();

  std::string id;
  std::string stream_id;
  MediaTrackKey key;
  std::optional<WeakGstreamerPipeline> pipeline;
  std::shared_ptr<PublisherVideoResources> video;
  WebrtcKind kind = GST_WEBRTC_KIND_UNKNOWN;
  gst::ElementRef bin;
  gst::PadRef src_pad;
  gst::ElementRef payloader;
  TransceiverRef transceiver;
  gst::PadRef sink_pad;
  BridgeChannel audio;
  std::optional<std::uint64_t> activation_start_ms;
  gulong activation_probe = 0;  // the one-shot buffer probe on src_pad
  // Set by that probe when it fires (and removes itself).
  std::shared_ptr<std::atomic<bool>> flowed = std::make_shared<std::atomic<bool>>(false);
  bool published = false;
  std::uint8_t retry_count = 0;
  std::size_t element_count = 0;
};
using TrackPtr = std::unique_ptr<PublisherTrack>;
using TrackTable = std::unordered_map<MediaTrackKey, TrackPtr>;

struct TrackMap {
  TrackTable active;
  TrackTable activating;
  TrackTable pending;
  ~TrackMap();
  bool contains(const MediaTrackKey& key) const;
  std::vector<MediaTrackKey> stream_track_keys(const std::string& stream_id) const;
  // Keys of the activating tracks whose activation started more than 10 s ago.
  std::vector<MediaTrackKey> timed_out_tracks(const WallClock& clock) const;
};

class Publisher {
 public:
  Publisher(GstreamerPipeline pipeline, gst::ElementRef webrtcbin, SharedClient socket,
            SharedStatePtr state, std::string peer_connection_id, std::vector<IceServer> ice_servers,
            bool awaiting_ice_servers, WallClock wall_clock);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Connects the webrtcbin's handlers; called once before the pipeline plays.
  void connect_handlers();

  bool ready() const;
  boost::asio::awaitable<Result<void>> build_track(PublisherResources resources, std::uint8_t retry_count);
  Result<void> add_publisher_track(TrackPtr track);
  void activate_pending();
  Result<void> publish_track(PublisherTrack& track);
  std::optional<ws::sfu::OfferTrack> offer_track(const PublisherTrack& track) const;

  // Negotiation steps (the promises report on the publisher's queue).
  void create_offer();
  void set_local_description(const Session& session);
  void set_remote_answer(DescriptionPtr description);
  void send_offer(ws::sfu::Jsep jsep);
  // TrackActivated handling; true when the track moved to active.
  bool activate_track(const MediaTrackKey& key);

  // Released in reverse order: the tracks first, whose bins leave a running pipeline.
  GstreamerPipeline pipeline;
  gst::ElementRef webrtcbin;
  SharedClient socket;
  SharedStatePtr state;
  PeerConnection peer_connection;
  WebrtcEventChannel events{"webrtc_publisher"};
  bool renegotiate = false;
  // Wall-clock time the running offer was asked for; an unanswered offer ends after 15 s.
  std::optional<std::uint64_t> offer_started_ms;
  TrackMap tracks;

 private:
  boost::asio::awaitable<Result<void>> build_video(const PublisherResources& r, const MediaTrackKey& key,
                                                   std::uint8_t retry_count);
  boost::asio::awaitable<Result<void>> build_audio(const PublisherResources& r, const MediaTrackKey& key,
                                                   std::uint8_t retry_count);
  WallClock wall_clock_;
};

// The codec preferences of the publisher's transceivers.
GstCaps* vp8_rtp_caps();
GstCaps* opus_rtp_caps();

}  // namespace shared_lib::webrtc
