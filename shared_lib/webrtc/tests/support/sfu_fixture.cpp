/*
 * Plays the SFU's side of every peer connection with real webrtcbin pipelines. A reader thread
 * polls the texts the test service has collected and acts on each message: publisher offers get an
 * answer from an Endpoint that decodes and counts the media, reattach requests make a guest offer
 * again, and answers and candidates go to the endpoint with their connection id. Guest offers and
 * gate changes come from the test's thread, so the state both threads touch sits under one mutex
 * or in atomics. Once a RemoteEndpoint is set, it takes the place of the local endpoints for
 * offers, answers and candidates.
 */
#include "sfu_fixture.hpp"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <map>
#include <set>

#include "platform/json/json.hpp"
#include "shared_lib/utils/random.hpp"
#include "shared_lib/ws/envelope.hpp"

namespace shared_lib::webrtc::testing {

namespace sfu = ws::sfu;

namespace {

// Must run before a description is set, since gathering starts then and would not use an address
// added later. The outer object is webrtcbin's ICE wrapper and the inner one the libnice agent;
// g_object_get returns a reference to each, dropped here.
void add_loopback(GstElement* webrtcbin) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // With TCP candidates off, only UDP ones are gathered.
    g_object_set(agent, "keepalive-conncheck", TRUE, "ice-tcp", FALSE, nullptr);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

// Emits an action signal taking a promise and waits for its reply.
const GstStructure* emit_and_wait(GstElement* w, const char* signal, gpointer arg, GstPromise** out) {
  GstPromise* promise = gst_promise_new();
  if (arg)
    g_signal_emit_by_name(w, signal, arg, promise);
  else
    g_signal_emit_by_name(w, signal, nullptr, promise);
  // Blocks the calling thread until webrtcbin has replied from its own thread.
  gst_promise_wait(promise);
  *out = promise;
  // The returned structure belongs to the promise, so it is valid only until the caller drops
  // `out`; anything needed later has to be copied out first.
  return gst_promise_get_reply(promise);
}

std::string local_sdp_when_gathered(GstElement* w) {
  // The answers and first offers carry their candidates inside the SDP, so the text is taken only
  // after gathering is complete. After ten seconds whatever is there is used, and without a local
  // description the result is an empty string.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    GstWebRTCICEGatheringState state;
    g_object_get(w, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(w, "local-description", &local, nullptr);
  if (!local) return {};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return sdp;
}

std::string ufrag_of(const std::string& sdp) {
  const std::string tag = "a=ice-ufrag:";
  auto pos = sdp.find(tag);
  if (pos == std::string::npos) return {};
  auto end = sdp.find_first_of("\r\n", pos);
  // For "a=ice-ufrag:Ab3d" found at 100, the line ends at 116, and 116 - 100 - 12 leaves the 4
  // characters "Ab3d". With no line break after it, the length becomes huge and substr stops at
  // the end of the text. The first ufrag in the SDP is the one taken.
  return sdp.substr(pos + tag.size(), end - pos - tag.size());
}

GstWebRTCSessionDescription* description(const std::string& sdp, GstWebRTCSDPType type) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg);
  // The new description takes over the parsed message, so callers free the description alone.
  return gst_webrtc_session_description_new(type, msg);
}

GstPadProbeReturn count_video(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* r = static_cast<Received*>(data);
  if (r->on_video_frame) r->on_video_frame(pad, GST_PAD_PROBE_INFO_BUFFER(info));
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    int width = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
    if (width > r->max_width) r->max_width = width;
    gst_caps_unref(caps);
  }
  // Counted last, after the width is stored: a test that has seen the sixtieth frame also finds
  // the width of that frame taken into account.
  ++r->video_frames;
  return GST_PAD_PROBE_OK;
}
GstPadProbeReturn count_audio(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* r = static_cast<Received*>(data);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  // A buffer without a duration adds nothing, so the sum is the length of the decoded sound and
  // not the time that went by.
  if (GST_BUFFER_DURATION_IS_VALID(b)) r->audio_ns += GST_BUFFER_DURATION(b);
  return GST_PAD_PROBE_OK;
}

// partial_left counts only while the gate is Partial. Both are atomic, since the test sets them
// while streaming threads push packets.
struct MediumGate {
  std::atomic<Gate> gate{Gate::Open};
  std::atomic<int> partial_left{0};
};
struct Gates {
  MediumGate video;
  MediumGate audio;
};

// Receivers take a new source's packets only after a few in sequence; without the frame-end
// mark none of them completes a frame.
constexpr int kPartialPackets = 4;

// A copy of a passed packet without its RTP marker bit; none once the partial packets are out.
GstBuffer* partial_packet(MediumGate& g, GstBuffer* buffer) {
  // fetch_sub gives the value before the subtraction: starting from 4, four packets see 4, 3, 2
  // and 1 and pass, and the fifth sees 0 and does not. The count can drop below zero, so the
  // checks use <= 0.
  if (g.partial_left.fetch_sub(1) <= 0) return nullptr;
  // A deep copy has memory of its own; a shallow one could share the header bytes with other
  // holders of the packet.
  GstBuffer* copy = gst_buffer_copy_deep(buffer);
  GstMapInfo map;
  if (gst_buffer_map(copy, &map, GST_MAP_WRITE)) {
    // The second RTP byte holds the marker in its top bit and the payload type in the other seven:
    // 0xe5, which is type 101 with the marker, becomes 0x65, type 101 without it.
    if (map.size > 1) map.data[1] &= 0x7f;
    gst_buffer_unmap(copy, &map);
  }
  return copy;
}

// Payloaders push a fragmented frame as one buffer list.
GstPadProbeReturn gate_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* g = static_cast<MediumGate*>(data);
  // Read once, so that one buffer or list is judged by a single state even if the test changes the
  // gate meanwhile.
  const Gate now = g->gate.load();
  if (now == Gate::Open) return GST_PAD_PROBE_OK;
  if (now == Gate::Closed) return GST_PAD_PROBE_DROP;
  bool passed = false;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* out = partial_packet(*g, GST_PAD_PROBE_INFO_BUFFER(info))) {
      // The probe owns what info->data holds: to swap a packet, it drops the old one and leaves
      // the new one there. When no copy is made, the original stays in place and GStreamer
      // releases it on the drop.
      gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
      info->data = out;
      passed = true;
    }
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    GstBufferList* out = gst_buffer_list_new();
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      if (GstBuffer* b = partial_packet(*g, gst_buffer_list_get(list, i))) gst_buffer_list_add(out, b);
    passed = gst_buffer_list_length(out) > 0;
    // The old list is released only after its buffers have been copied. An empty new list is put
    // in place too, and since the probe then returns a drop, GStreamer frees that one.
    gst_buffer_list_unref(list);
    info->data = out;
  }
  if (g->partial_left.load() <= 0) {
    Gate expected = Gate::Partial;
    // Closes the gate only if it is still Partial. Should the test have opened it since it was
    // read above, a plain store would shut it again and the media would not come back.
    g->gate.compare_exchange_strong(expected, Gate::Closed);
  }
  return passed ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void gate_pad(GstElement* pipeline, const char* element, MediumGate* gate) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
  GstPad* pad = gst_element_get_static_pad(e, "src");
  // Lists as well as single buffers have to be caught, or fragmented frames would slip past the
  // gate. The probe keeps the bare `gate` pointer for as long as the pad lives.
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), gate_packets, gate,
                    nullptr);
  gst_object_unref(pad);
  gst_object_unref(e);
}

// One peer connection on the SFU's side. The destructor stops the pipeline before the members go,
// so no probe still writes to `received`; that object is shared so that tests can read the counts
// after the endpoint is gone. webrtcbin is borrowed from the pipeline.
struct Endpoint {
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  std::string remote_ufrag;
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::vector<std::string> video_encoders;  // a guest endpoint's, by element name
  ~Endpoint() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

void on_decoded_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* ep = static_cast<Endpoint*>(data);
  // Queries the caps instead of reading the current ones, which may not be set when a pad has just
  // appeared. The name, such as "video/x-raw", decides which counter the pad gets.
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  const std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);
  const bool video = name.rfind("video", 0) == 0;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  // The sink joins the pipeline and takes on its state before the link, because an element still
  // in NULL would refuse the first buffer and stop the stream with an error.
  gst_bin_add(GST_BIN(ep->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, video ? count_video : count_audio, ep->received.get(), nullptr);
  if (video) ++ep->received->video_pads;
  gst_object_unref(sinkpad);
}

void on_remote_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* ep = static_cast<Endpoint*>(data);
  // webrtcbin reports its sink pads by the same signal; only source pads carry media from the
  // other side. Each of them gets a decodebin of its own, which finds depayloader and decoder and
  // then calls on_decoded_pad.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(on_decoded_pad), ep);
  gst_bin_add(GST_BIN(ep->pipeline), decodebin);
  gst_element_sync_state_with_parent(decodebin);
  GstPad* sinkpad = gst_element_get_static_pad(decodebin, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

}  // namespace

// The reader thread alone uses next_text, and the flags are atomic; the containers, the counters'
// pointer, the observer and `remote` are guarded by mu. The mutex is not recursive, so a method
// that holds it must not call one that locks it.
struct SfuFixture::Impl {
  ws::testing::TestService& service;
  Gates gates;  // outlives the endpoints whose probes read it
  mutable std::mutex mu;
  std::vector<sfu::OutgoingSFUMessage> received;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints;  // by peer connection id
  std::vector<std::unique_ptr<Endpoint>> vanished;
  std::map<std::string, std::pair<std::string, std::string>> guest_of;  // pc id -> first client, stream
  std::set<std::string> seen_ids;
  std::set<std::string> seen_unanswered;
  std::vector<sfu::JsepMessage> held;
  std::atomic<bool> answer_held_now{false};
  std::atomic<bool> answering{true};
  std::shared_ptr<Received> last_publisher;
  std::shared_ptr<RemoteEndpoint> remote;
  std::function<void(GstPad*, GstBuffer*)> frame_observer;  // under mu
  std::size_t answered = 0;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::size_t next_text = 0;
  int guests = 0;

  explicit Impl(ws::testing::TestService& s) : service(s) {}

  void send(const sfu::IncomingSFUMessage& m) {
    // Each message travels under a fresh id, even if its body repeats an earlier one.
    ws::Outgoing<sfu::IncomingSFUMessage> envelope{ws::Message<sfu::IncomingSFUMessage>{utils::random_string(24), m}};
    service.send_text(ws::serialize(envelope));
  }

  // Applies the offer to the endpoint and returns its answer's SDP once gathered.
  static std::string answer_on(Endpoint& ep, const std::string& offer_sdp) {
    // The steps depend on each other: an answer can be made only once the offer is applied, and
    // setting it as the local description starts the gathering whose candidates the returned SDP
    // carries.
    GstWebRTCSessionDescription* remote = description(offer_sdp, GST_WEBRTC_SDP_TYPE_OFFER);
    GstPromise* p = nullptr;
    emit_and_wait(ep.webrtcbin, "set-remote-description", remote, &p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(remote);
    const GstStructure* reply = emit_and_wait(ep.webrtcbin, "create-answer", nullptr, &p);
    GstWebRTCSessionDescription* answer = nullptr;
    // gst_structure_get copies the description out of the reply, so it survives the promise
    // dropped on the next line and has to be freed separately.
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    emit_and_wait(ep.webrtcbin, "set-local-description", answer, &p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(answer);
    ep.remote_ufrag = ufrag_of(offer_sdp);
    return local_sdp_when_gathered(ep.webrtcbin);
  }

  // Hands out a copy of the pointer, so callers talk to the remote endpoint without holding mu.
  std::shared_ptr<RemoteEndpoint> remote_endpoint() {
    std::lock_guard lk(mu);
    return remote;
  }

  void answer_publisher(const sfu::JsepMessage& offer) {
    if (auto far = remote_endpoint()) {
      std::string answer_sdp = far->answer(offer.peer_connection_id, offer.jsep.sdp);
      // An empty answer means that the remote endpoint gives none: nothing is sent and the offer
      // is not counted.
      if (answer_sdp.empty()) return;
      {
        std::lock_guard lk(mu);
        ++answered;
      }
      sfu::IncomingSFUMessage reply;
      reply.value.emplace<sfu::incoming::kAnswer>(
          sfu::JsepMessage{{sfu::JsepType::Answer, answer_sdp}, offer.peer_connection_id});
      send(reply);
      return;
    }
    Endpoint* same = nullptr;
    {
      std::lock_guard lk(mu);
      auto it = endpoints.find(offer.peer_connection_id);
      // The same connection id with the same ICE ufrag is a renegotiation and goes to the endpoint
      // that is already there. A different ufrag means a new connection, which needs a new
      // endpoint even under an old id.
      if (it != endpoints.end() && it->second->remote_ufrag == ufrag_of(offer.jsep.sdp)) same = it->second.get();
    }
    std::string sdp;
    if (same) {
      sdp = answer_on(*same, offer.jsep.sdp);
      std::lock_guard lk(mu);
      ++answered;
    } else {
      // Built and answered without holding mu, since gathering may take seconds; the lock is taken
      // just to read the observer and to store the result.
      auto ep = std::make_unique<Endpoint>();
      ep->pipeline = gst_pipeline_new(nullptr);
      ep->webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
      g_object_set(ep->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
      add_loopback(ep->webrtcbin);
      gst_bin_add(GST_BIN(ep->pipeline), ep->webrtcbin);
      // Connected before the offer is applied, so no pad for a remote track can appear unnoticed.
      g_signal_connect(ep->webrtcbin, "pad-added", G_CALLBACK(on_remote_pad), ep.get());
      {
        std::lock_guard lk(mu);
        ep->received->on_video_frame = frame_observer;
      }
      gst_element_set_state(ep->pipeline, GST_STATE_PLAYING);
      sdp = answer_on(*ep, offer.jsep.sdp);
      std::lock_guard lk(mu);
      // Changes only with a new endpoint. A renegotiation keeps the same object, so its counts run
      // on, and a test can tell a new publisher by a changed pointer.
      last_publisher = ep->received;
      endpoints[offer.peer_connection_id] = std::move(ep);
      ++answered;
    }
    sfu::IncomingSFUMessage m;
    m.value.emplace<sfu::incoming::kAnswer>(sfu::JsepMessage{{sfu::JsepType::Answer, sdp}, offer.peer_connection_id});
    send(m);
  }

  void apply_subscriber_answer(const sfu::AnswerMessage& answer) {
    if (auto far = remote_endpoint()) {
      far->answered(answer.peer_connection_id, answer.jsep.sdp);
      return;
    }
    std::lock_guard lk(mu);
    auto it = endpoints.find(answer.peer_connection_id);
    // An answer for a connection no longer in the map, for example after vanish, is ignored.
    if (it == endpoints.end()) return;
    GstWebRTCSessionDescription* remote = description(answer.jsep.sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
    GstPromise* p = nullptr;
    emit_and_wait(it->second->webrtcbin, "set-remote-description", remote, &p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(remote);
  }

  void add_candidate(const sfu::IceCandidateMessage& c) {
    if (auto far = remote_endpoint()) {
      // A remote endpoint gets only candidates that have an m-line index and are not empty.
      if (c.sdp_m_line_index && !c.candidate.empty()) far->candidate(c.peer_connection_id, *c.sdp_m_line_index, c.candidate);
      return;
    }
    std::lock_guard lk(mu);
    auto it = endpoints.find(c.peer_connection_id);
    if (it == endpoints.end() || !c.sdp_m_line_index) return;
    g_signal_emit_by_name(it->second->webrtcbin, "add-ice-candidate", *c.sdp_m_line_index, c.candidate.c_str());
  }

  void read_loop() {
    while (!stop) {
      auto texts = service.texts();
      // texts() returns the whole list from the start each time, so next_text marks how far it has
      // been read. Texts that do not parse or are not messages are passed over for good.
      for (; next_text < texts.size(); ++next_text) {
        auto read = platform::json::from_text<ws::Incoming<sfu::OutgoingSFUMessage>>(texts[next_text]);
        if (!read) continue;
        auto* msg = std::get_if<ws::Message<sfu::OutgoingSFUMessage>>(&read->value);
        if (!msg) continue;
        auto& v = msg->body.value;
        // Decided once per message, so that a change of `answering` halfway cannot record an offer
        // as unanswered and answer it as well.
        const bool unanswered = v.index() == sfu::outgoing::kOffer && !answering;
        {
          std::lock_guard lk(mu);
          // A resent message is handled once; an offer left unanswered is taken when resent.
          if (seen_ids.count(msg->id)) continue;
          // Say offer A comes while answering is off: it is recorded in `received` and held, but
          // its id stays out of seen_ids. If A is resent once answering is on, it is handled then,
          // and seen_unanswered prevents a second record of it.
          if (!unanswered) seen_ids.insert(msg->id);
          if (!seen_unanswered.count(msg->id)) received.push_back(msg->body);
          if (unanswered) seen_unanswered.insert(msg->id);
        }
        if (unanswered) {
          std::lock_guard lk(mu);
          auto& o = std::get<sfu::outgoing::kOffer>(v);
          held.push_back({o.jsep, o.peer_connection_id});
          continue;
        }
        if (v.index() == sfu::outgoing::kOffer) {
          auto& o = std::get<sfu::outgoing::kOffer>(v);
          answer_publisher(sfu::JsepMessage{o.jsep, o.peer_connection_id});
        } else if (v.index() == sfu::outgoing::kReattach) {
          reoffer_guest(std::get<sfu::outgoing::kReattach>(v).peer_connection_id);
        } else if (v.index() == sfu::outgoing::kAnswer) {
          apply_subscriber_answer(std::get<sfu::outgoing::kAnswer>(v));
        } else if (v.index() == sfu::outgoing::kIceCandidate) {
          add_candidate(std::get<sfu::outgoing::kIceCandidate>(v));
        }
      }
      // exchange takes the request exactly once. The offers are swapped out under mu and answered
      // after it is released, because answer_publisher locks it again.
      if (answer_held_now.exchange(false)) {
        std::vector<sfu::JsepMessage> offers;
        {
          std::lock_guard lk(mu);
          offers.swap(held);
        }
        for (const auto& o : offers) answer_publisher(o);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Offers the guest's test tracks from a new endpoint under `pc_id`, replacing one there.
  void offer_from(const std::string& pc_id, const std::string& client_id, const std::string& stream_id) {
    auto ep = std::make_unique<Endpoint>();
    GError* error = nullptr;
    ep->pipeline = gst_parse_launch(
        "webrtcbin name=w bundle-policy=max-bundle "
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
        "vp8enc name=venc deadline=1 ! rtpvp8pay name=vpay ! "
        "application/x-rtp,media=video,encoding-name=VP8,payload=101 ! w. "
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay name=apay ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=97 ! w.",
        &error);
    if (error) g_error_free(error);
    ep->webrtcbin = gst_bin_get_by_name(GST_BIN(ep->pipeline), "w");
    gst_object_unref(ep->webrtcbin);  // the pipeline keeps it
    ep->video_encoders = {"venc"};
    add_loopback(ep->webrtcbin);
    // The gates are attached before the pipeline plays, so a closed gate stops even the first
    // packet.
    gate_pad(ep->pipeline, "vpay", &gates.video);
    gate_pad(ep->pipeline, "apay", &gates.audio);
    gst_element_set_state(ep->pipeline, GST_STATE_PLAYING);
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(ep->webrtcbin, "get-transceivers", &transceivers);
    // Makes every track send only, so the offer does not ask the subscriber to send media back.
    for (guint i = 0; transceivers && i < transceivers->len; ++i)
      g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (transceivers) g_array_unref(transceivers);
    GstPromise* p = nullptr;
    const GstStructure* reply = emit_and_wait(ep->webrtcbin, "create-offer", nullptr, &p);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    emit_and_wait(ep->webrtcbin, "set-local-description", offer, &p);
    gst_promise_unref(p);
    // The m-lines in order: video, then audio.
    std::vector<std::pair<std::string, std::string>> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(offer->sdp, i);
      const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
      mids.emplace_back(gst_sdp_media_get_media(media), mid ? mid : "");
    }
    gst_webrtc_session_description_free(offer);
    std::string sdp = local_sdp_when_gathered(ep->webrtcbin);
    // Holds the former endpoint past the locked block: its destructor stops a pipeline and waits
    // for its threads, which should not happen under mu.
    std::unique_ptr<Endpoint> replaced;
    {
      std::lock_guard lk(mu);
      auto& slot = endpoints[pc_id];
      replaced = std::move(slot);
      // Stored before the offer goes out, because the answer arrives on the reader thread and is
      // looked up by this id.
      slot = std::move(ep);
      guest_of[pc_id] = {client_id, stream_id};
    }
    replaced.reset();
    announce_and_offer(pc_id, client_id, stream_id, mids, sdp);
  }

  // Announces the guest's tracks with their subscriber mids, then sends the offer.
  void announce_and_offer(const std::string& pc_id, const std::string& client_id, const std::string& stream_id,
                          const std::vector<std::pair<std::string, std::string>>& mids, const std::string& sdp) {
    // For client "guest" the ids are "guest-video" and "guest-audio". The tracks are announced
    // first so that the mids in the offer can be matched to a client and stream when it arrives.
    for (const auto& [kind, mid] : mids) {
      sfu::TrackState t;
      t.enabled = true;
      t.id = client_id + "-" + kind;
      t.kind = kind;
      t.publisher_mid = mid;
      t.publisher_client_id = client_id;
      t.stream_id = stream_id;
      t.subscriber_mid = mid;
      sfu::IncomingSFUMessage m;
      m.value.emplace<sfu::incoming::kTrackUpdated>(sfu::TrackUpdatedMessage{t});
      send(m);
    }
    sfu::IncomingSFUMessage m;
    m.value.emplace<sfu::incoming::kOffer>(sfu::JsepMessage{{sfu::JsepType::Offer, sdp}, pc_id});
    send(m);
  }

  void reoffer_guest(const std::string& pc_id) {
    std::pair<std::string, std::string> guest;
    {
      std::lock_guard lk(mu);
      auto it = guest_of.find(pc_id);
      if (it == guest_of.end()) return;
      // Copied out under the lock, as offer_from takes mu itself.
      guest = it->second;
    }
    offer_from(pc_id, guest.first, guest.second);
  }

  // Adds a guest's test tracks to a running guest endpoint: new sink pads on its webrtcbin, so
  // new sendonly transceivers, then a re-offer from the same ICE agent (same credentials).
  bool add_guest(const std::string& pc_id, const std::string& client_id, const std::string& stream_id) {
    // Held to the end, including the wait for caps, so the reader thread stands still at its next
    // use of mu. Whatever is called from here on must not lock it; send and announce_and_offer do
    // not.
    std::lock_guard lk(mu);
    auto it = endpoints.find(pc_id);
    // Only guest endpoints have encoder names, so a publisher's connection is refused here.
    if (it == endpoints.end() || it->second->video_encoders.empty()) return false;
    Endpoint& ep = *it->second;
    GstWebRTCSignalingState signaling;
    g_object_get(ep.webrtcbin, "signaling-state", &signaling, nullptr);
    // While the last offer still lacks its answer no new one can be made. Nothing has been changed
    // yet at this point, so the caller can simply try again later.
    if (signaling != GST_WEBRTC_SIGNALING_STATE_STABLE) return false;
    // The first guest has "venc" alone, so the second gets n = 1: names venc1, vpay1 and apay1
    // with payload types 111 and 121. The third gets 112 and 122.
    const int n = static_cast<int>(ep.video_encoders.size());  // payload types and names unique per guest
    const std::string suffix = std::to_string(n);
    const std::string branches[] = {
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
        "vp8enc name=venc" + suffix + " deadline=1 ! rtpvp8pay name=vpay" + suffix +
            " ! capsfilter caps=application/x-rtp,media=video,encoding-name=VP8,payload=" + std::to_string(110 + n),
        "audiotestsrc is-live=true freq=660 ! audioconvert ! audioresample ! opusenc ! rtpopuspay name=apay" + suffix +
            " ! capsfilter caps=application/x-rtp,media=audio,encoding-name=OPUS,payload=" + std::to_string(120 + n)};
    std::vector<GstPad*> sinks;
    for (const auto& description : branches) {
      GError* error = nullptr;
      // TRUE exposes the branch's open end as a pad of the bin named "src", which the link below
      // needs.
      GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
      if (error) {
        g_error_free(error);
        return false;
      }
      gst_bin_add(GST_BIN(ep.pipeline), bin);
      GstPad* src = gst_element_get_static_pad(bin, "src");
      // Requesting a sink pad is what makes webrtcbin add a transceiver, and so one more m-line in
      // the next offer.
      GstPad* sink = gst_element_request_pad_simple(ep.webrtcbin, "sink_%u");
      const bool linked = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
      gst_object_unref(src);
      if (!linked) return false;
      sinks.push_back(sink);
      gst_element_sync_state_with_parent(bin);
    }
    ep.video_encoders.push_back("venc" + suffix);
    gate_pad(ep.pipeline, ("vpay" + suffix).c_str(), &gates.video);
    gate_pad(ep.pipeline, ("apay" + suffix).c_str(), &gates.audio);
    // The offer needs the new pads' caps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto have_caps = [&] {
      for (GstPad* pad : sinks)
        if (!gst_pad_has_current_caps(pad)) return false;
      return true;
    };
    // The caps come with the first data from the encoder, so they take a moment. After ten seconds
    // without them the guest is given up and no offer is sent.
    while (!have_caps() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool caps_known = have_caps();
    for (GstPad* pad : sinks) gst_object_unref(pad);
    if (!caps_known) return false;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(ep.webrtcbin, "get-transceivers", &transceivers);
    for (guint i = 0; transceivers && i < transceivers->len; ++i)
      g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (transceivers) g_array_unref(transceivers);
    GstWebRTCSessionDescription* before = nullptr;
    g_object_get(ep.webrtcbin, "local-description", &before, nullptr);
    // Read before the new offer is set as the local description. With 2 m-lines known and 4 in the
    // new offer, those at index 2 and 3 belong to this guest.
    const guint known = before ? gst_sdp_message_medias_len(before->sdp) : 0;
    if (before) gst_webrtc_session_description_free(before);
    GstPromise* p = nullptr;
    const GstStructure* reply = emit_and_wait(ep.webrtcbin, "create-offer", nullptr, &p);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    if (!offer) return false;
    emit_and_wait(ep.webrtcbin, "set-local-description", offer, &p);
    gst_promise_unref(p);
    // Only the added m-lines are the new guest's.
    std::vector<std::pair<std::string, std::string>> mids;
    for (guint i = known; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(offer->sdp, i);
      const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
      mids.emplace_back(gst_sdp_media_get_media(media), mid ? mid : "");
    }
    // No wait for gathering here: the text is the offer itself, since the ICE agent and its
    // candidates are those of the first offer.
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    if (mids.size() != 2) return false;
    announce_and_offer(pc_id, client_id, stream_id, mids, sdp);
    return true;
  }

  void gate_guests(const std::string& medium, Gate gate) {
    MediumGate& g = medium == "video" ? gates.video : gates.audio;
    // The allowance is set before the gate, so a probe that sees Partial also finds packets to
    // spend. In the other order it could see zero and close the gate at once.
    g.partial_left = gate == Gate::Partial ? kPartialPackets : 0;
    g.gate = gate;
    if (medium != "video" || gate != Gate::Open) return;
    std::lock_guard lk(mu);
    for (auto& [id, ep] : endpoints) {
      for (const auto& name : ep->video_encoders) {  // none on a publisher's endpoint
        GstElement* encoder = gst_bin_get_by_name(GST_BIN(ep->pipeline), name.c_str());
        if (!encoder) continue;
        GstPad* pad = gst_element_get_static_pad(encoder, "src");
        // While the gate was shut, packets were lost and the decoder has no frame to build on. The
        // event goes upstream into each guest's encoder and makes it send a key frame now instead
        // of at its next regular one.
        gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                     gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                       G_TYPE_BOOLEAN, TRUE, nullptr)));
        gst_object_unref(pad);
        gst_object_unref(encoder);
      }
    }
  }

  void vanish() {
    std::lock_guard lk(mu);
    for (auto& [id, ep] : endpoints) {
      // Stopped but kept: the subscriber's answer for it must not reach a new one.
      gst_element_set_state(ep->pipeline, GST_STATE_NULL);
      // After the move the map holds only null pointers, so clearing it destroys no endpoint.
      // guest_of is left alone: a reattach for a vanished guest still finds its client and stream
      // and gets a new offer.
      vanished.push_back(std::move(ep));
    }
    endpoints.clear();
  }
};

SfuFixture::SfuFixture(ws::testing::TestService& service) : impl_(std::make_unique<Impl>(service)) {
  impl_->reader = std::thread([this] { impl_->read_loop(); });
}

SfuFixture::~SfuFixture() {
  // The thread must be joined before its object goes, or the program would terminate. The loop
  // looks at the flag once per round, so this may wait for the round in progress; the endpoints
  // are destroyed afterwards with impl_.
  impl_->stop = true;
  impl_->reader.join();
}

void SfuFixture::send(const sfu::IncomingSFUMessage& message) { impl_->send(message); }

void SfuFixture::joined(std::vector<sfu::TrackState> tracks) {
  sfu::IncomingSFUMessage m;
  m.value.emplace<sfu::incoming::kJoined>(sfu::JoinedMessage{std::move(tracks)});
  send(m);
}

void SfuFixture::ice_servers(std::vector<sfu::IceServer> servers) {
  sfu::IncomingSFUMessage m;
  m.value.emplace<sfu::incoming::kIceServers>(sfu::IceServersMessage{std::move(servers)});
  send(m);
}

// Numbers the connections "sub-1", "sub-2" and so on, and returns once the offer is sent. A later
// reattach keeps the same id.
std::string SfuFixture::offer_guest(const std::string& client_id, const std::string& stream_id) {
  std::string pc_id = "sub-" + std::to_string(++impl_->guests);
  impl_->offer_from(pc_id, client_id, stream_id);
  return pc_id;
}

bool SfuFixture::add_guest(const std::string& pc_id, const std::string& client_id, const std::string& stream_id) {
  return impl_->add_guest(pc_id, client_id, stream_id);
}

void SfuFixture::use_remote(std::shared_ptr<RemoteEndpoint> remote) {
  std::lock_guard lk(impl_->mu);
  impl_->remote = std::move(remote);
}

void SfuFixture::offer_remote(const std::string& pc_id, const std::string& client_id, const std::string& stream_id,
                              const std::string& sdp, const std::vector<std::pair<std::string, std::string>>& mids) {
  // Stores no endpoint under this id, so the answer finds its way only through a RemoteEndpoint
  // set with use_remote.
  impl_->announce_and_offer(pc_id, client_id, stream_id, mids, sdp);
}

void SfuFixture::gate_guests(const std::string& medium, Gate gate) { impl_->gate_guests(medium, gate); }

// Each new publisher endpoint copies the observer when it is made, so set it before the offer
// whose frames are wanted; endpoints already running keep the one they have.
void SfuFixture::observe_publisher_frames(std::function<void(GstPad*, GstBuffer*)> observer) {
  std::lock_guard lk(impl_->mu);
  impl_->frame_observer = std::move(observer);
}

// While this is off, offers are recorded and held. They get their answer through answer_held, or
// when the client resends them after it is on again.
void SfuFixture::set_answering(bool on) { impl_->answering = on; }

void SfuFixture::vanish() { impl_->vanish(); }

// Only leaves a request; the reader thread answers on its next round, so wait for offers_answered
// to rise.
void SfuFixture::answer_held() { impl_->answer_held_now = true; }

std::vector<sfu::OutgoingSFUMessage> SfuFixture::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}
std::size_t SfuFixture::offers_answered() const {
  std::lock_guard lk(impl_->mu);
  return impl_->answered;
}
std::shared_ptr<Received> SfuFixture::last_publisher_media() const {
  std::lock_guard lk(impl_->mu);
  // Null until the first publisher endpoint has been set up here, so callers test the pointer
  // before reading counts.
  return impl_->last_publisher;
}

}  // namespace shared_lib::webrtc::testing
