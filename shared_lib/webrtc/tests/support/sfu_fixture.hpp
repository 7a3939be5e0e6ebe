// A stand-in SFU for the WebRTC tests: on the loopback test service it reads what the client
// sends and answers as the SFU would, with webrtcbin elements in the test process as its media
// endpoints: it answers the publisher's offers and decodes what arrives, and offers a guest's
// VP8 and Opus test tracks to the subscriber. Its own candidates travel in its SDP. A re-offer
// with the same ICE credentials renegotiates the endpoint that answered before; new credentials
// get a new endpoint. A "reattach" for a guest's peer connection is answered by offering the
// guest again from a new endpoint. A further guest can also join an existing subscriber peer
// connection: its tracks are added to that endpoint and offered again with the same ICE
// credentials, as an SFU renegotiates a subscriber when a guest joins (a reattach offers only the
// first guest again). Each message id is handled once (resent messages are not).
// Thread-safety: every member may be called from the test thread; one thread of its own reads
// the service.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared_lib/ws/sfu.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace shared_lib::webrtc::testing {

// What the endpoint answering one publisher offer decoded.
struct Received {
  std::atomic<std::uint64_t> video_frames{0};
  std::atomic<int> max_width{0};
  std::atomic<std::uint64_t> audio_ns{0};
  std::atomic<int> video_pads{0};  // decoded video tracks
  // Sees every decoded video frame (pad and buffer, on a streaming thread); set before media flows.
  std::function<void(GstPad*, GstBuffer*)> on_video_frame;
};

// A gate on one medium of the guests' outgoing RTP: Open passes it, Closed drops it, Partial
// passes the next few packets without their frame-end mark (so no frame completes) and closes.
enum class Gate { Open, Closed, Partial };

// A media endpoint outside the test process (a browser, say) in place of the fixture's webrtcbin
// elements. Called on the fixture's reading thread.
class RemoteEndpoint {
 public:
  virtual ~RemoteEndpoint() = default;
  // The answer to a publisher's offer; empty when none came.
  virtual std::string answer(const std::string& pc_id, const std::string& offer_sdp) = 0;
  // The subscriber's answer to an offer made through offer_remote.
  virtual void answered(const std::string& pc_id, const std::string& answer_sdp) = 0;
  virtual void candidate(const std::string& pc_id, std::uint32_t m_line, const std::string& candidate) = 0;
};

class SfuFixture {
 public:
  explicit SfuFixture(ws::testing::TestService& service);
  ~SfuFixture();
  SfuFixture(const SfuFixture&) = delete;
  SfuFixture& operator=(const SfuFixture&) = delete;

  void send(const ws::sfu::IncomingSFUMessage& message);
  void joined(std::vector<ws::sfu::TrackState> tracks);
  void ice_servers(std::vector<ws::sfu::IceServer> servers);
  // Offers a guest's video and audio test tracks under a new subscriber peer connection id,
  // after announcing the two tracks with their subscriber mids.
  // Returns the peer connection id.
  std::string offer_guest(const std::string& client_id, const std::string& stream_id);
  // Adds another guest's video and audio test tracks to the endpoint offering under `pc_id` and
  // offers it again there (same ICE credentials), after announcing only the added tracks.
  // False when there is no such endpoint or the renegotiation could not start.
  bool add_guest(const std::string& pc_id, const std::string& client_id, const std::string& stream_id);

  // From now on publisher offers, subscriber answers and the client's candidates go to `remote`.
  void use_remote(std::shared_ptr<RemoteEndpoint> remote);
  // Offers a guest's tracks made by the remote endpoint under the subscriber peer connection id
  // `pc_id`; `mids` pairs each m-line's kind ("video", "audio") with its mid.
  void offer_remote(const std::string& pc_id, const std::string& client_id, const std::string& stream_id, const std::string& sdp,
                           const std::vector<std::pair<std::string, std::string>>& mids);

  // Gates the guests' "video" or "audio" packets (all Open at first). Opening video asks the
  // guests' encoders for a key frame.
  void gate_guests(const std::string& medium, Gate gate);

  // Passed on to the endpoints answering publisher offers from now on (Received::on_video_frame).
  void observe_publisher_frames(std::function<void(GstPad*, GstBuffer*)> observer);

  // Off: publisher offers are recorded and held, not answered; a resent one is then answered.
  void set_answering(bool on);
  // Answers the held offers now, oldest first.
  void answer_held();
  // The peer disappears: every endpoint stops at once, without a word on the signalling link.
  void vanish();

  // Every message the client sent, in order (a resent one once).
  std::vector<ws::sfu::OutgoingSFUMessage> received() const;
  std::size_t offers_answered() const;
  // The decoding endpoint of the last answered publisher offer.
  std::shared_ptr<Received> last_publisher_media() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shared_lib::webrtc::testing
