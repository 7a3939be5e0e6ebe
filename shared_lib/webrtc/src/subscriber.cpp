#include "shared_lib/webrtc/subscriber.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <gst/sdp/sdp.h>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace shared_lib::webrtc {

namespace {
using errors::ApplicationError;
using errors::ErrorCode;
namespace sfu = ws::sfu;

spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::subscriber"); }
spdlog::logger& track_log() { return platform::log::get("shared_lib::webrtc::subscriber::track"); }
spdlog::logger& map_log() { return platform::log::get("shared_lib::webrtc::subscriber::track_map"); }

std::string promise_failure(GstPromiseResult result) {
  switch (result) {
    case GST_PROMISE_RESULT_INTERRUPTED: return "Interrupted";
    case GST_PROMISE_RESULT_EXPIRED: return "Expired";
    default: return "Other(" + std::to_string(static_cast<int>(result)) + ")";
  }
}

struct PadHandler {
  gst::pipeline::WeakGstreamerPipeline pipeline;
  SharedStatePtr state;
  WebrtcEventSender sender;
  WallClock clock;
};

Result<std::vector<gst::ElementRef>> make_chain(std::initializer_list<const char*> factories) {
  std::vector<gst::ElementRef> out;
  for (const char* f : factories) {
    GstElement* e = gst_element_factory_make(f, nullptr);
    if (!e) return ApplicationError::generic(ErrorCode::Error, std::string("Failed to create element ") + f);
    out.push_back(gst::ElementRef::share(e));
  }
  return out;
}

// Starts an element added to the running subscriber pipeline. While a new decoder prerolls the
// pipeline reports PAUSED on its way back to PLAYING; syncing the pipeline's children with that
// would pause webrtcbin, whose jitter buffers then hold the very packets the decoder waits
// for. So only the added element moves, and to where the pipeline is heading.
Result<void> start_in_pipeline(GstElement* pipeline, GstElement* element) {
  GST_OBJECT_LOCK(pipeline);
  const GstState target = GST_STATE_TARGET(pipeline);
  GST_OBJECT_UNLOCK(pipeline);
  if (target <= GST_STATE_NULL) return {};
  return gst::utils::set_element_state(element, target);
}

Result<void> link_chain(const gst::pipeline::WeakGstreamerPipeline& weak, const std::vector<gst::ElementRef>& chain,
                        GstPad* from) {
  auto pipeline = weak.upgrade();
  if (!pipeline) return std::move(pipeline).error();
  for (const auto& e : chain)
    if (!gst_bin_add(GST_BIN(pipeline->get()), e.get()))
      return ApplicationError::generic(ErrorCode::Error, "Failed to add element " + gst::object_name(e.get()) + " to pipeline");
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (!gst_element_link(chain[i - 1].get(), chain[i].get()))
      return ApplicationError::generic(ErrorCode::Error, "Failed to link pads");
  auto sink = gst::utils::get_static_pad(chain.front().get(), "sink");
  if (!sink) return std::move(sink).error();
  // Sink first: no element pushes into one that is not started yet.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (auto started = start_in_pipeline(pipeline->get(), it->get()); !started) return started;
  if (gst::utils::link_live_pad(from, sink->get()) != GST_PAD_LINK_OK)
    return ApplicationError::generic(ErrorCode::Error, "Failed to link pads");
  return {};
}

// The codecs the SFU negotiates, by their RTP encoding name: the depayloader and decoder of each.
struct RemoteCodec {
  const char* encoding_name;
  WebrtcKind kind;
  const char* depayloader;
  const char* decoder;
};
constexpr RemoteCodec kRemoteCodecs[] = {
    {"VP8", GST_WEBRTC_KIND_VIDEO, "rtpvp8depay", "vp8dec"},
    {"OPUS", GST_WEBRTC_KIND_AUDIO, "rtpopusdepay", "opusdec"},
};

// Watches one remote track's media: refuses pictures beyond the bound (on the depayloader's
// output, before anything is decoded, and again on the decoder's), and reports the track
// linked once decoded media first leaves the decoder. Shared by the probes of both pads.
struct TrackGuard {
  std::string id;
  std::string stream_id;
  WebrtcEventSender sender;
  std::mutex mutex;
  bool linked = false;   // guarded by `mutex`
  bool refused = false;  // guarded by `mutex`

  // True when the caps name a picture beyond the bound; the first such caps are reported.
  bool refuse(const GstCaps* caps) {
    if (!caps || gst_caps_get_size(caps) == 0) return false;
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    gst_structure_get_int(st, "width", &width);
    gst_structure_get_int(st, "height", &height);
    if (width <= kMaxRemoteVideoWidth && height <= kMaxRemoteVideoHeight) return false;
    {
      std::lock_guard lock(mutex);
      if (std::exchange(refused, true)) return true;
    }
    track_log().error("WebrtcRemoteSource: Refused remote video of {}x{} for stream {}: larger than {}x{}", width,
                      height, platform::log::peer_text(stream_id, 64), kMaxRemoteVideoWidth, kMaxRemoteVideoHeight);
    sender.send(event::Error{TrackCreationError{stream_id}});
    return true;
  }

  bool is_refused() {
    std::lock_guard lock(mutex);
    return refused;
  }

  // The track holds its chain already; the report names it only.
  void report_linked() {
    {
      std::lock_guard lock(mutex);
      if (refused || std::exchange(linked, true)) return;
    }
    sender.send(event::RemoteTrackLinked{id, {}});
  }
};
using TrackGuardPtr = std::shared_ptr<TrackGuard>;

// Once a picture is refused, nothing more of it passes: every buffer and event is dropped
// (and so released).
GstPadProbeReturn guard_depayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& guard = **static_cast<TrackGuardPtr*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (guard.refuse(caps)) return GST_PAD_PROBE_DROP;
    }
  }
  return guard.is_refused() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn guard_decoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& guard = **static_cast<TrackGuardPtr*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (guard.refuse(caps)) return GST_PAD_PROBE_DROP;
      track_log().debug("WebrtcRemoteSource: Decoded media on {}", gst::object_name(pad));
      guard.report_linked();
    }
  }
  return guard.is_refused() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void add_guard_probe(GstElement* element, GstPadProbeCallback callback, const TrackGuardPtr& guard) {
  GstPad* src = gst_element_get_static_pad(element, "src");
  if (!src) return;
  gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM), callback, new TrackGuardPtr(guard),
                    [](gpointer d) { delete static_cast<TrackGuardPtr*>(d); });
  gst_object_unref(src);
}

void set_event_types(GstElement* intersink) {
  GValue types = G_VALUE_INIT;
  // Our intersrc pushes nothing before it has seen a segment: the bridge channels' list.
  gst_value_array_init(&types, std::size(gst::bridge_channel::kForwardedEventTypes));
  for (GstEventType t : gst::bridge_channel::kForwardedEventTypes) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_EVENT_TYPE);
    g_value_set_enum(&v, t);
    gst_value_array_append_and_take_value(&types, &v);
  }
  g_object_set_property(G_OBJECT(intersink), "event-types", &types);
  g_value_unset(&types);
}

// Bundled receive pads can report another m-line's transceiver: when the pad's RTP caps name a
// different medium, the mid comes from the remote m-line carrying that medium and payload type.
std::optional<std::string> mid_from_caps(GstElement* webrtcbin, GstPad* pad, GstWebRTCKind transceiver_kind) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return std::nullopt;
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  const gchar* media = gst_structure_get_string(st, "media");
  int pt = -1;
  gst_structure_get_int(st, "payload", &pt);
  std::string medium = media ? media : "";
  gst_caps_unref(caps);
  const GstWebRTCKind caps_kind = medium == "audio"   ? GST_WEBRTC_KIND_AUDIO
                                  : medium == "video" ? GST_WEBRTC_KIND_VIDEO
                                                      : GST_WEBRTC_KIND_UNKNOWN;
  if (caps_kind == GST_WEBRTC_KIND_UNKNOWN || caps_kind == transceiver_kind) return std::nullopt;
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtcbin, "remote-description", &remote, nullptr);
  if (!remote) return std::nullopt;
  std::optional<std::string> found;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp) && !found; ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(remote->sdp, i);
    if (!gst_sdp_media_get_media(m) || medium != gst_sdp_media_get_media(m)) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
      if (std::to_string(pt) != gst_sdp_media_get_format(m, f)) continue;
      if (const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid")) found = std::string(mid);
      break;
    }
  }
  gst_webrtc_session_description_free(remote);
  return found;
}

void on_webrtcbin_pad_added(GstElement* webrtcbin, GstPad* pad, gpointer data) {
  auto* h = static_cast<PadHandler*>(data);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
    g_object_get(pad, "transceiver", &transceiver, nullptr);
  gchar* mid_raw = nullptr;
  if (transceiver) g_object_get(transceiver, "mid", &mid_raw, nullptr);
  if (!mid_raw) {
    if (transceiver) gst_object_unref(transceiver);
    log().error("WebrtcRemoteSource: Transceiver has no mid");
    return;
  }
  std::string mid = mid_raw;
  g_free(mid_raw);
  log().debug("WebrtcRemoteSource: Pad added to webrtcbin for mid: {}. Begin constructing new track. {}", mid,
              gst::object_name(pad));
  GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
  GstWebRTCRTPTransceiverDirection direction;
  g_object_get(transceiver, "kind", &kind, "direction", &direction, nullptr);
  if (auto corrected = mid_from_caps(webrtcbin, pad, kind)) {
    mid = *corrected;
    kind = kind == GST_WEBRTC_KIND_AUDIO ? GST_WEBRTC_KIND_VIDEO : GST_WEBRTC_KIND_AUDIO;
  }
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
    gst_object_unref(transceiver);
    log().error("WebrtcRemoteSource: Pad is not a source pad");
    return;
  }
  if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY) {
    gst_object_unref(transceiver);
    log().error("WebrtcRemoteSource: Transceiver is sendonly");
    return;
  }
  // "fec-type" stays as negotiated: set after the answer it leaves the video decoder waiting.
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  gst_object_unref(transceiver);
  auto found = h->state->track_by_subscriber_mid(mid);
  if (!found) {
    platform::log::limited().log(log(), spdlog::level::err, "track of no mid",
                                 "WebrtcRemoteSource: Failed to find track by mid");
    return;
  }
  if (!valid_channel_component(found->publisher_client_id) || !valid_channel_component(found->stream_id)) {
    platform::log::limited().log(log(), spdlog::level::err, "invalid track",
                                 "WebrtcRemoteSource: Refused track with an invalid client or stream id");
    return;
  }
  auto track = std::make_shared<SubscriberTrack>();
  track->id = found->id;
  track->channel = SubscriberTrack::channel_name(kind, found->publisher_client_id, found->stream_id);
  track->publisher_client_id = found->publisher_client_id;
  track->stream_id = found->stream_id;
  track->subscriber_mid = found->subscriber_mid;
  track->pipeline = h->pipeline;
  track->kind = kind;
  track->src_pad = gst::PadRef::share(pad);
  track->created_ms = h->clock().value_or(0);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  auto chain = remote_decoding_chain(caps, RemoteTrackChain{track->id, track->stream_id, track->channel, h->sender});
  if (caps) gst_caps_unref(caps);
  Result<void> built = chain ? Result<void>{} : Result<void>(chain.error());
  if (chain) {
    // The track owns the chain from here: dropped, it takes the chain off the pipeline.
    track->elements = *chain;
    built = link_chain(h->pipeline, *chain, pad);
  }
  if (!built) {
    log().error("Failed to create remote source: {}", built.error().debug());
    return;
  }
  h->sender.send(event::RemoteTrackCreated{std::move(track)});
}

void on_negotiation_needed(GstElement*, gpointer) {
  log().info("Negotiation needed signal received, waiting for an external offer...");
}

struct PromiseData {
  WebrtcEventSender sender;
  std::optional<sfu::Jsep> jsep;
};
GstPromise* promise_with(void (*fn)(GstPromise*, gpointer), PromiseData* data) {
  return gst_promise_new_with_change_func(fn, data, [](gpointer d) { delete static_cast<PromiseData*>(d); });
}

void on_remote_description_set(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result == GST_PROMISE_RESULT_REPLIED) {
    data->sender.send(event::RemoteDescriptionSet{});
    return;
  }
  platform::log::limited().log(log(), spdlog::level::err, "remote description not set",
                               "Failed to set remote description: {}", promise_failure(result));
  // Ends the negotiation, so that later offers are not frozen behind it.
  data->sender.send(event::Error{SetRemoteDescriptionError{}});
}

void on_answer_created(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    platform::log::limited().log(log(), spdlog::level::err, "answer not created", "Failed to create answer: {}",
                                 promise_failure(result));
    data->sender.send(event::Error{OfferCreationFailed{}});
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return;
  auto session = Session::from_reply(reply);
  if (!session) {
    log().error("Failed to create WebRTC session: {}", session.error().debug());
    data->sender.send(event::Error{OfferCreationFailed{}});
    return;
  }
  if (session->sdp_type != GST_WEBRTC_SDP_TYPE_ANSWER) {
    auto e = ApplicationError::generic(ErrorCode::Error, "Session type is not answer");
    log().error("Failed to assert offer: {}", e.debug());
    data->sender.send(event::Error{OfferCreationFailed{}});
    return;
  }
  data->sender.send(event::AnswerCreated{std::move(*session)});
}

void on_local_description_set(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    log().info("Local description completed successfully");
    data->sender.send(event::LocalDescriptionSet{*data->jsep});
    return;
  }
  data->sender.send(event::Error{SetLocalDescriptionError{}});
}
}  // namespace

bool valid_channel_component(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

Result<std::vector<gst::ElementRef>> remote_decoding_chain(const GstCaps* rtp_caps, const RemoteTrackChain& track) {
  const GstStructure* st = rtp_caps && gst_caps_get_size(rtp_caps) > 0 ? gst_caps_get_structure(rtp_caps, 0) : nullptr;
  const gchar* encoding = st ? gst_structure_get_string(st, "encoding-name") : nullptr;
  const RemoteCodec* codec = nullptr;
  for (const RemoteCodec& known : kRemoteCodecs) {
    if (encoding && g_ascii_strcasecmp(encoding, known.encoding_name) == 0) codec = &known;
  }
  if (!codec) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Unsupported remote codec",
                                     encoding ? std::string(encoding) : std::string("none"));
  }
  const bool video = codec->kind == GST_WEBRTC_KIND_VIDEO;
  auto chain = video ? make_chain({codec->depayloader, codec->decoder, "queue", "videoconvert", "capsfilter", "intersink"})
                     : make_chain({codec->depayloader, codec->decoder, "queue", "interaudiosink"});
  if (!chain) return chain;
  auto& elements = *chain;
  if (video) {
    GstCaps* bgra = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", GST_TYPE_INT_RANGE, 1,
                                        kMaxRemoteVideoWidth, "height", GST_TYPE_INT_RANGE, 1, kMaxRemoteVideoHeight,
                                        "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
    g_object_set(elements[4].get(), "caps", bgra, nullptr);
    gst_caps_unref(bgra);
    g_object_set(elements[5].get(), "producer-name", track.channel.c_str(), nullptr);
    set_event_types(elements[5].get());
  } else {
    gst_util_set_object_arg(G_OBJECT(elements[2].get()), "leaky", "downstream");
    g_object_set(elements[3].get(), "channel", track.channel.c_str(), nullptr);
  }
  auto guard = std::make_shared<TrackGuard>();
  guard->id = track.track_id;
  guard->stream_id = track.stream_id;
  guard->sender = track.sender;
  add_guard_probe(elements[0].get(), guard_depayloaded, guard);
  add_guard_probe(elements[1].get(), guard_decoded, guard);
  return chain;
}

std::optional<std::string> ice_ufrag(const std::string& sdp) {
  const std::string tag = "a=ice-ufrag:";
  auto pos = sdp.find(tag);
  if (pos == std::string::npos) return std::nullopt;
  auto end = sdp.find_first_of("\r\n", pos);
  return sdp.substr(pos + tag.size(), end == std::string::npos ? std::string::npos : end - pos - tag.size());
}

std::string SubscriberTrack::channel_name(WebrtcKind kind, const std::string& client_id, const std::string& stream_id) {
  media_stream::MediaTrackKey key;
  key.client_id = client_id;
  key.stream_id = stream_id;
  key.source_type = media_stream::MediaStreamSourceType::InboundWebrtc;
  key.kind = kind == GST_WEBRTC_KIND_AUDIO   ? media_stream::MediaTrackKind::Audio
             : kind == GST_WEBRTC_KIND_VIDEO ? media_stream::MediaTrackKind::Video
                                             : media_stream::MediaTrackKind::None;
  return key.to_channel_name();
}

namespace {

GstPadProbeReturn drop_data(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// Takes a removed track's chain off the pipeline. While the pad is unlinked, what arrives on it
// is dropped (and so released); the probes go once the pad is free. Runs on GStreamer's
// call-async thread: the chain's Null state waits for its streaming threads, which must hold
// neither a runtime worker nor the WebRTC state lock under which tracks are dropped.
struct TrackTeardown {
  std::string id;
  gst::PadRef src_pad;
  std::optional<gst::pipeline::WeakGstreamerPipeline> pipeline;
  std::vector<gst::ElementRef> elements;

  void operator()(GstElement*) const {
    std::vector<gulong> probes;
    if (src_pad) {
      probes.push_back(gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, drop_data, nullptr, nullptr));
      probes.push_back(gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, drop_data, nullptr, nullptr));
    }
    Result<void> done{};
    if (src_pad && !elements.empty()) {
      if (auto sink = gst::utils::get_static_pad(elements.front().get(), "sink");
          sink && gst_pad_is_linked(sink->get()) && !gst_pad_unlink(src_pad.get(), sink->get())) {
        done = ApplicationError::generic(ErrorCode::Error, "WebrtcRemoteSource: Failed to unlink src pad from decoder");
      }
    }
    for (const auto& e : elements) {
      if (!done || !pipeline) break;
      done = gst::utils::set_element_state(e.get(), GST_STATE_NULL);
      if (done && GST_OBJECT_PARENT(e.get())) done = gst::utils::remove_element(*pipeline, e.get());
    }
    for (gulong probe : probes) gst_pad_remove_probe(src_pad.get(), probe);
    if (!done) track_log().error("WebrtcRemoteSource: Failed to deactivate track: {}", done.error().debug());
  }
};

}  // namespace

SubscriberTrack::~SubscriberTrack() {
  track_log().debug("WebrtcRemoteSource: Dropping track with id: {}", id);
  if (!src_pad && elements.empty()) return;
  gst::ElementRef anchor = !elements.empty() ? elements.front()
                                             : gst::ElementRef::adopt(gst_pad_get_parent_element(src_pad.get()));
  TrackTeardown teardown{id, std::move(src_pad), std::move(pipeline), std::move(elements)};
  if (!anchor) {
    teardown(nullptr);
    return;
  }
  gst::call_async_detached(std::move(anchor), std::move(teardown));
}

SubscriberTrackMap::~SubscriberTrackMap() {
  linked.clear();
  under_construction.clear();
  map_log().debug("TrackMap dropped, all tracks cleared");
}

void SubscriberTrackMap::remove(const std::string& id) {
  linked.erase(id);
  under_construction.erase(id);
}

Subscriber::Subscriber(gst::pipeline::GstreamerPipeline pipeline_, gst::ElementRef webrtcbin_, SharedClient socket_,
                       SharedStatePtr state_, std::string peer_connection_id, std::vector<IceServer> ice_servers,
                       bool awaiting_ice_servers, WallClock wall_clock)
    : pipeline(std::move(pipeline_)),
      webrtcbin(std::move(webrtcbin_)),
      socket(socket_),
      state(std::move(state_)),
      peer_connection("webrtc_subscriber", std::move(peer_connection_id), std::move(socket_), std::move(ice_servers),
                      awaiting_ice_servers, wall_clock),
      wall_clock_(std::move(wall_clock)) {}

Subscriber::~Subscriber() = default;

void Subscriber::connect_handlers() {
  GstElement* w = webrtcbin.get();
  traits::connect_common_handlers(w, "webrtc_subscriber", events.sender());
  g_signal_connect(w, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), nullptr);
  g_signal_connect_data(w, "pad-added", G_CALLBACK(on_webrtcbin_pad_added),
                        new PadHandler{pipeline.downgrade(), state, events.sender(), wall_clock_},
                        [](gpointer d, GClosure*) { delete static_cast<PadHandler*>(d); }, GConnectFlags(0));
}

void Subscriber::queue_offer(sfu::JsepMessage message) {
  offers.push_back(std::move(message));
  events.send(event::NegotiationNeeded{});
}

namespace {
// Applies the remote description on a call-async thread, to the webrtcbin if it still exists.
struct ApplyRemote {
  std::shared_ptr<GWeakRef> webrtcbin;
  std::shared_ptr<GstWebRTCSessionDescription> description;
  std::shared_ptr<GstPromise> promise;
  void operator()(GstElement*) const {
    auto* w = static_cast<GstElement*>(g_weak_ref_get(webrtcbin.get()));
    if (!w) {
      log().error("Webrtc bin is None");
      return;
    }
    g_signal_emit_by_name(w, "set-remote-description", description.get(), promise.get());
    gst_object_unref(w);
  }
};

std::shared_ptr<GWeakRef> weak_ref(GstElement* element) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, element);
  return std::shared_ptr<GWeakRef>(ref, [](GWeakRef* r) {
    g_weak_ref_clear(r);
    delete r;
  });
}

std::shared_ptr<GstPromise> shared_promise(GstPromise* promise) {
  return std::shared_ptr<GstPromise>(promise, [](GstPromise* p) { gst_promise_unref(p); });
}
}  // namespace

void Subscriber::apply_remote_offer(DescriptionPtr description) {
  ApplyRemote job{weak_ref(webrtcbin.get()),
                  std::shared_ptr<GstWebRTCSessionDescription>(std::move(description)),
                  shared_promise(promise_with(on_remote_description_set, new PromiseData{events.sender(), std::nullopt}))};
  gst::call_async_detached(gst::ElementRef::share(pipeline.pipeline()), std::move(job));
}

void Subscriber::create_answer() {
  log().debug("Remote description set, creating answer");
  auto promise = shared_promise(promise_with(on_answer_created, new PromiseData{events.sender(), std::nullopt}));
  gst::call_async_detached(webrtcbin, [promise](GstElement* w) {
    g_signal_emit_by_name(w, "create-answer", nullptr, promise.get());
  });
}

void Subscriber::send_and_apply_answer(Session session) {
  log().debug("Answer created, sending to SFU");
  peer_connection.session() = std::move(session);
  const Session& s = *peer_connection.session();
  sfu::Jsep jsep{s.sdp_type == GST_WEBRTC_SDP_TYPE_OFFER ? sfu::JsepType::Offer : sfu::JsepType::Answer, s.sdp};
  sfu::OutgoingSFUMessage m;
  m.value.emplace<sfu::outgoing::kAnswer>(sfu::AnswerMessage{jsep, peer_connection.id()});
  peer_connection.send(std::move(m));
  GstPromise* promise = promise_with(on_local_description_set, new PromiseData{events.sender(), std::move(jsep)});
  g_signal_emit_by_name(webrtcbin.get(), "set-local-description", s.description.get(), promise);
  gst_promise_unref(promise);
}

}  // namespace shared_lib::webrtc
