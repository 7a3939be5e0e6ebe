#include "shared_lib/webrtc/subscriber.hpp"

#include <algorithm>

#include <gst/sdp/sdp.h>

#include "platform/log/log.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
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

struct DecodeHandler {
  std::string channel;
  std::string id;
  gst::pipeline::WeakGstreamerPipeline pipeline;
  std::string stream_id;
  WebrtcEventSender sender;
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

// Starts an element added to the running subscriber pipeline. While a new decodebin prerolls the
// pipeline reports PAUSED on its way back to PLAYING; syncing the pipeline's children with that
// would pause webrtcbin, whose jitter buffers then hold the very packets the decodebin waits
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
  if (!gst_pad_link_maybe_ghosting_full(from, sink->get(), GST_PAD_LINK_CHECK_DEFAULT))
    return ApplicationError::generic(ErrorCode::Error, "Failed to link pads");
  return {};
}

void on_decodebin_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* h = static_cast<DecodeHandler*>(data);
  track_log().debug("WebrtcRemoteSource: Pad added to decodebin for: {}", h->channel);
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  if (!caps || gst_caps_get_size(caps) == 0) {
    if (caps) gst_caps_unref(caps);
    track_log().warn("WebrtcRemoteSource: Failed to get caps structure");
    return;
  }
  std::string caps_name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);
  const bool video = caps_name.rfind("video", 0) == 0;
  const bool audio = caps_name.rfind("audio", 0) == 0;
  if (!video && !audio) return;
  auto chain = video ? make_chain({"queue", "videoconvert", "capsfilter", "intersink"})
                     : make_chain({"queue", "interaudiosink"});
  Result<void> linked = chain ? Result<void>{} : Result<void>(chain.error());
  if (chain) {
    auto& elements = *chain;
    if (video) {
      GstCaps* bgra = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", GST_TYPE_INT_RANGE,
                                          1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT, "framerate",
                                          GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
      g_object_set(elements[2].get(), "caps", bgra, nullptr);
      gst_caps_unref(bgra);
      g_object_set(elements[3].get(), "producer-name", h->channel.c_str(), nullptr);
      GValue types = G_VALUE_INIT;
      // Our intersrc pushes nothing before it has seen a segment: the bridge channels' list.
      gst_value_array_init(&types, std::size(gst::bridge_channel::kForwardedEventTypes));
      for (GstEventType t : gst::bridge_channel::kForwardedEventTypes) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, GST_TYPE_EVENT_TYPE);
        g_value_set_enum(&v, t);
        gst_value_array_append_and_take_value(&types, &v);
      }
      g_object_set_property(G_OBJECT(elements[3].get()), "event-types", &types);
      g_value_unset(&types);
    } else {
      gst_util_set_object_arg(G_OBJECT(elements[0].get()), "leaky", "downstream");
      g_object_set(elements[1].get(), "channel", h->channel.c_str(), nullptr);
    }
    linked = link_chain(h->pipeline, elements, pad);
  }
  if (!linked) {
    track_log().error("WebrtcRemoteSource: Failed to create {} track: {}", video ? "video" : "audio",
                      linked.error().debug());
    h->sender.send(event::Error{TrackCreationError{h->stream_id}});
    return;
  }
  h->sender.send(event::RemoteTrackLinked{h->id, std::move(*chain)});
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
    log().error("WebrtcRemoteSource: Failed to find track by mid");
    return;
  }
  if (!valid_channel_component(found->publisher_client_id) || !valid_channel_component(found->stream_id)) {
    log().error("WebrtcRemoteSource: Refused track with an invalid client or stream id");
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
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  Result<void> built = decodebin ? Result<void>{}
                                 : Result<void>(ApplicationError::generic(ErrorCode::Error, "Failed to create element decodebin"));
  if (decodebin) {
    track->decodebin = gst::ElementRef::share(decodebin);
    g_signal_connect_data(decodebin, "pad-added", G_CALLBACK(on_decodebin_pad_added),
                          new DecodeHandler{track->channel, track->id, h->pipeline, track->stream_id, h->sender},
                          [](gpointer d, GClosure*) { delete static_cast<DecodeHandler*>(d); }, GConnectFlags(0));
    auto pipeline = h->pipeline.upgrade();
    if (!pipeline) {
      built = std::move(pipeline).error();
    } else if (!gst_bin_add(GST_BIN(pipeline->get()), decodebin)) {
      built = ApplicationError::generic(ErrorCode::Error, "Failed to add element decodebin to pipeline");
    } else if (auto started = start_in_pipeline(pipeline->get(), decodebin); !started) {
      built = started;
    } else if (auto sink = gst::utils::get_static_pad(decodebin, "sink"); !sink) {
      built = std::move(sink).error();
    } else if (!gst_pad_link_maybe_ghosting_full(pad, sink->get(), GST_PAD_LINK_CHECK_DEFAULT)) {
      built = ApplicationError::generic(ErrorCode::Error, "Failed to link pads");
    }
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
  log().error("Failed to set remote description: {}", promise_failure(result));
  // Ends the negotiation, so that later offers are not frozen behind it.
  data->sender.send(event::Error{SetRemoteDescriptionError{}});
}

void on_answer_created(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    log().error("Failed to create answer: {}", promise_failure(result));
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

SubscriberTrack::~SubscriberTrack() {
  track_log().debug("WebrtcRemoteSource: Dropping track with id: {}", id);
  auto blocked = [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_HANDLED; };
  Result<void> done{};
  if (src_pad) {
    gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, blocked, nullptr, nullptr);
    gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, blocked, nullptr, nullptr);
  }
  if (decodebin && pipeline) {
    if (auto sink = gst::utils::get_static_pad(decodebin.get(), "sink"); sink && src_pad) {
      if (!gst_pad_unlink(src_pad.get(), sink->get()))
        done = ApplicationError::generic(ErrorCode::Error, "WebrtcRemoteSource: Failed to unlink src pad from decode bin");
    }
    if (done) done = gst::utils::set_element_state(decodebin.get(), GST_STATE_NULL);
    if (done) done = gst::utils::remove_element(*pipeline, decodebin.get());
    for (auto& e : elements) {
      if (!done) break;
      done = gst::utils::set_element_state(e.get(), GST_STATE_NULL);
      if (done) done = gst::utils::remove_element(*pipeline, e.get());
    }
  }
  if (!done) track_log().error("WebrtcRemoteSource: Failed to deactivate track: {}", done.error().debug());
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
struct CallData {
  GWeakRef webrtcbin;
  DescriptionPtr description;
  GstPromise* promise = nullptr;
  ~CallData() {
    g_weak_ref_clear(&webrtcbin);
    if (promise) gst_promise_unref(promise);
  }
};
}  // namespace

void Subscriber::apply_remote_offer(DescriptionPtr description) {
  auto* call = new CallData{{}, std::move(description),
                            promise_with(on_remote_description_set, new PromiseData{events.sender(), std::nullopt})};
  g_weak_ref_init(&call->webrtcbin, webrtcbin.get());
  gst_element_call_async(
      pipeline.pipeline(),
      [](GstElement*, gpointer d) {
        auto* c = static_cast<CallData*>(d);
        auto* w = static_cast<GstElement*>(g_weak_ref_get(&c->webrtcbin));
        if (!w) {
          log().error("Webrtc bin is None");
          return;
        }
        g_signal_emit_by_name(w, "set-remote-description", c->description.get(), c->promise);
        gst_object_unref(w);
      },
      call, [](gpointer d) { delete static_cast<CallData*>(d); });
}

void Subscriber::create_answer() {
  log().debug("Remote description set, creating answer");
  GstPromise* promise = promise_with(on_answer_created, new PromiseData{events.sender(), std::nullopt});
  gst_element_call_async(
      webrtcbin.get(),
      [](GstElement* w, gpointer p) { g_signal_emit_by_name(w, "create-answer", nullptr, static_cast<GstPromise*>(p)); },
      promise, [](gpointer p) { gst_promise_unref(static_cast<GstPromise*>(p)); });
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
