// The subscriber: the receiving peer connection with the SFU. It answers the SFU's offers one at
// a time and turns each remote pad into a track: a decoding chain built by name for the codec
// the SFU negotiated, ending in "intersink" (video, BGRA) or "interaudiosink" named by the
// track's channel, which the media stream manager's remote source reads.
// Thread-safety: the manager's task only; pad handlers and promise callbacks run on GStreamer's
// threads and only push events through the subscriber's weak sender.
#pragma once

#include <gst/gst.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/peer_connection.hpp"
#include "shared_lib/webrtc/state.hpp"

namespace shared_lib::webrtc {

// A remote track whose decoder gives no media within this time is dropped.
inline constexpr std::uint64_t kRemoteTrackLinkTimeoutMs = 10000;

// The largest remote picture decoded; a guest's larger stream is refused.
inline constexpr int kMaxRemoteVideoWidth = 3840;
inline constexpr int kMaxRemoteVideoHeight = 2160;

// What a remote track's decoding chain reports to, and under which names.
struct RemoteTrackChain {
  std::string track_id;
  std::string stream_id;
  std::string channel;
  WebrtcEventSender sender;
};

// The decoding chain of a remote pad, built by name for the codec its RTP caps name: VP8 video
// "rtpvp8depay ! vp8dec ! queue ! videoconvert ! capsfilter (BGRA, at most 3840x2160) !
// intersink", Opus audio "rtpopusdepay ! opusdec ! queue (leaky) ! interaudiosink", the sink
// named by the channel. It sends RemoteTrackLinked once decoded media first leaves the decoder.
// A picture beyond the bound is refused before it is decoded: logged as an error, reported as
// Error{TrackCreationError{stream_id}}, and nothing more of it passes. InvalidType "Unsupported
// remote codec" (the encoding name as id) for any other codec.
Result<std::vector<gst::ElementRef>> remote_decoding_chain(const GstCaps* rtp_caps, const RemoteTrackChain& track);

// Peer-supplied ids enter channel names only as 1-64 of [A-Za-z0-9_-].
bool valid_channel_component(const std::string& text);

class SubscriberTrack {
 public:
  // The channel of a remote track; the same text the media stream manager's remote source reads.
  static std::string channel_name(WebrtcKind kind, const std::string& client_id, const std::string& stream_id);
  // Hands the chain's removal to GStreamer's call-async thread (counted background work): the
  // pad is unlinked, the chain set to Null and taken off the pipeline; data reaching the pad
  // meanwhile is dropped.
  ~SubscriberTrack();

  std::string id;
  std::string channel;
  std::string publisher_client_id;
  std::string stream_id;
  std::optional<std::string> subscriber_mid;
  std::optional<gst::pipeline::WeakGstreamerPipeline> pipeline;
  std::vector<gst::ElementRef> elements;  // the decoding chain, first to last
  WebrtcKind kind = GST_WEBRTC_KIND_UNKNOWN;
  gst::PadRef src_pad;
  std::uint64_t created_ms = 0;
};
using SubscriberTrackPtr = std::shared_ptr<SubscriberTrack>;

struct SubscriberTrackMap {
  std::unordered_map<std::string, SubscriberTrackPtr> linked;
  std::unordered_map<std::string, SubscriberTrackPtr> under_construction;
  ~SubscriberTrackMap();
  void remove(const std::string& id);
};

class Subscriber {
 public:
  Subscriber(gst::pipeline::GstreamerPipeline pipeline, gst::ElementRef webrtcbin, SharedClient socket,
             SharedStatePtr state, std::string peer_connection_id, std::vector<IceServer> ice_servers,
             bool awaiting_ice_servers, WallClock wall_clock);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void connect_handlers();
  void queue_offer(ws::sfu::JsepMessage message);
  // Applies the offer as the remote description (answer follows through the events).
  void apply_remote_offer(DescriptionPtr description);
  void create_answer();
  void send_and_apply_answer(Session session);
  // The ice-ufrag of the last offer applied; none before the first.
  std::optional<std::string> remote_ufrag;

  // Released in reverse order: the track map first, then the queue and the pipeline.
  gst::pipeline::GstreamerPipeline pipeline;
  gst::ElementRef webrtcbin;
  SharedClient socket;
  SharedStatePtr state;
  PeerConnection peer_connection;
  WebrtcEventChannel events{"webrtc_subscriber"};
  std::deque<ws::sfu::JsepMessage> offers;
  SubscriberTrackMap tracks;

 private:
  WallClock wall_clock_;
};

// The first "a=ice-ufrag:" value of an SDP text.
std::optional<std::string> ice_ufrag(const std::string& sdp);

}  // namespace shared_lib::webrtc
