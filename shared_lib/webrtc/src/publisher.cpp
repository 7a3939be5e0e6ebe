#include "shared_lib/webrtc/publisher.hpp"

#include <gst/video/video.h>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/utils/random.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace shared_lib::webrtc {

namespace {
using errors::ApplicationError;
using errors::ErrorCode;
namespace sfu = ws::sfu;

spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::publisher"); }
spdlog::logger& track_log() { return platform::log::get("shared_lib::webrtc::publisher::track"); }
spdlog::logger& map_log() { return platform::log::get("shared_lib::webrtc::publisher::track_map"); }

std::string key_text(const MediaTrackKey& key) { return utils::debug::to_debug(key); }

std::string promise_failure(GstPromiseResult result) {
  switch (result) {
    case GST_PROMISE_RESULT_INTERRUPTED: return "Interrupted";
    case GST_PROMISE_RESULT_EXPIRED: return "Expired";
    default: return "Other(" + std::to_string(static_cast<int>(result)) + ")";
  }
}

Result<gst::ElementRef> make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e)
    return ApplicationError::generic(ErrorCode::Error, std::string("Failed to create element ") + factory);
  return gst::ElementRef::share(e);
}

GstCaps* raw_video_caps(bool screen) {
  GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
  GstStructure* s = gst_caps_get_structure(caps, 0);
  GValue formats = G_VALUE_INIT;
  gst_value_list_init(&formats, 0);
  const GstVideoFormat* all = nullptr;
  guint n = 0;
  all = gst_video_formats_raw(&n);
  for (guint i = 0; i < n; ++i) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, gst_video_format_to_string(all[i]));
    gst_value_list_append_and_take_value(&formats, &v);
  }
  gst_structure_take_value(s, "format", &formats);
  gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, 1279, "height", GST_TYPE_INT_RANGE, 1, 1279, nullptr);
  if (screen) {
    gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
  } else {
    gst_structure_set(s, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  }
  gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  return caps;
}

// Pushes TrackActivated on the first buffer after each publish, then removes itself.
struct ActivationProbe {
  MediaTrackKey key;
  WebrtcEventSender sender;
  std::shared_ptr<std::atomic<bool>> flowed;
};
GstPadProbeReturn on_first_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* probe = static_cast<ActivationProbe*>(data);
  probe->flowed->store(true);
  probe->sender.send(event::TrackActivated{probe->key});
  return GST_PAD_PROBE_REMOVE;
}

Result<void> link_all(const std::vector<gst::ElementRef>& chain) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1].get(), chain[i].get()))
      return ApplicationError::generic(ErrorCode::Error, "Failed to link elements " +
                                                             gst::object_name(chain[i - 1].get()) + " and " +
                                                             gst::object_name(chain[i].get()));
  }
  return {};
}

Result<void> add_to_bin(GstBin* bin, const std::vector<gst::ElementRef>& chain) {
  for (const auto& e : chain)
    if (!gst_bin_add(bin, e.get()))
      return ApplicationError::generic(ErrorCode::Error, "Failed to add elements to bin", gst::object_name(bin));
  return {};
}
}  // namespace

GstCaps* vp8_rtp_caps() {
  static GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "payload",
                                             G_TYPE_INT, 101, "encoding-name", G_TYPE_STRING, "VP8",
                                             "clock-rate", G_TYPE_INT, 90000, nullptr);
  return caps;
}
GstCaps* opus_rtp_caps() {
  static GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                             "encoding-name", G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT,
                                             97, "clock-rate", G_TYPE_INT, 48000, nullptr);
  return caps;
}

std::string render(const PublisherResources& r) {
  std::string video = r.video ? "Some(PublisherVideoResources { pipeline: \"" + r.video->pipeline.name() +
                                    "\", channel: \"" + r.video->channel + "\" })"
                              : std::string("None");
  std::string audio = r.audio ? "Some(" + r.audio->channel_name() + ")" : std::string("None");
  return "PublisherResources { video: " + video + ", audio: " + audio + ", key: " + key_text(r.key) +
         ", stream_id: \"" + r.stream_id + "\" }";
}

// ---- PublisherTrack

void PublisherTrack::unpublish() {
  if (activation_start_ms) {
    activation_start_ms.reset();
    if (activation_probe && src_pad && !flowed->load()) gst_pad_remove_probe(src_pad.get(), activation_probe);
    activation_probe = 0;
  }
  if (transceiver) g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  published = false;
  track_log().info("Unpublished track {}", key_text(key));
}

PublisherTrack::~PublisherTrack() {
  unpublish();
  if (bin) {
    // Until its transceiver is negotiated webrtcbin holds the track's buffers at this pad; the
    // streaming thread waiting there keeps the bin's stream locks, so stopping the bin would wait
    // for ever. A deactivated pad is flushing, which lets that thread go.
    if (sink_pad) gst_pad_set_active(sink_pad.get(), FALSE);
    if (auto r = gst::utils::set_element_state(bin.get(), GST_STATE_NULL); !r)
      errors::log_error(track_log(), spdlog::level::warn, "failed track drop",
                        "Failed to set publisher bin element state to Null on drop for track " +
                            platform::log::peer_text(key_text(key)),
                        r.error());
    if (pipeline) {
      if (auto p = pipeline->try_upgrade()) {
        if (sink_pad) {
          if (GstPad* peer = gst_pad_get_peer(sink_pad.get())) {
            gst_pad_unlink(peer, sink_pad.get());
            gst_object_unref(peer);
          }
        }
        if (!gst_bin_remove(GST_BIN(p.get()), bin.get()))
          track_log().warn("Failed to remove bin from pipeline: Failed to remove element");
        if (sink_pad) {
          // The webrtcbin pad goes with the track: a new publisher pipeline would request its own.
          if (GstElement* owner = gst_pad_get_parent_element(sink_pad.get())) {
            gst_element_release_request_pad(owner, sink_pad.get());
            gst_object_unref(owner);
          }
        }
        if (auto s = gst::utils::sync_children_states(*pipeline); !s)
          errors::log_error(track_log(), spdlog::level::warn, "failed track drop",
                            "Failed to sync pipeline element " + platform::log::peer_text(key_text(key)) +
                                " after dropping publisher track",
                            s.error());
      }
    }
  }
  if (video) {
    if (auto r = video->pipeline.set_state(GST_STATE_NULL); !r)
      errors::log_error(track_log(), spdlog::level::warn, "failed track drop",
                        "Failed to stop video input pipeline for track " + platform::log::peer_text(key_text(key)) +
                            ". Pipeline may have dropped already",
                        r.error());
  }
  track_log().debug("Dropped publisher track {}", key_text(key));
}

// ---- TrackMap

TrackMap::~TrackMap() {
  active.clear();
  activating.clear();
  pending.clear();
  map_log().debug("TrackMap dropped, all tracks cleared");
}

bool TrackMap::contains(const MediaTrackKey& key) const {
  return active.count(key) || pending.count(key) || activating.count(key);
}

std::vector<MediaTrackKey> TrackMap::stream_track_keys(const std::string& stream_id) const {
  std::vector<MediaTrackKey> keys;
  for (const TrackTable* t : {&active, &pending, &activating})
    for (const auto& [key, track] : *t)
      if (track->stream_id == stream_id) keys.push_back(key);
  return keys;
}

std::vector<MediaTrackKey> TrackMap::timed_out_tracks(const WallClock& clock) const {
  std::vector<MediaTrackKey> keys;
  for (const auto& [key, track] : activating) {
    if (!track->activation_start_ms) continue;
    auto now = clock();
    if (!now) {
      auto e = ApplicationError::generic(ErrorCode::Error,
                                         "System time before UNIX epoch, cannot check publishing timeout");
      errors::log_error(map_log(), spdlog::level::err, "failed timeout check", "Error checking if track timed out", e);
      continue;
    }
    const std::uint64_t start = *track->activation_start_ms;
    const std::uint64_t elapsed = *now > start ? *now - start : 0;
    if (elapsed > kActivationTimeoutMs) keys.push_back(key);
  }
  return keys;
}

// ---- Publisher

Publisher::Publisher(GstreamerPipeline pipeline_, gst::ElementRef webrtcbin_, SharedClient socket_,
                     SharedStatePtr state_, std::string peer_connection_id, std::vector<IceServer> ice_servers,
                     bool awaiting_ice_servers, WallClock wall_clock)
    : pipeline(std::move(pipeline_)),
      webrtcbin(std::move(webrtcbin_)),
      socket(socket_),
      state(std::move(state_)),
      peer_connection("webrtc_publisher", std::move(peer_connection_id), std::move(socket_), std::move(ice_servers),
                      awaiting_ice_servers, wall_clock),
      wall_clock_(std::move(wall_clock)) {}

Publisher::~Publisher() = default;

namespace {
void on_new_transceiver(GstElement*, GObject* object, gpointer) {
  if (!GST_IS_WEBRTC_RTP_TRANSCEIVER(object)) return;
  GstWebRTCRTPTransceiverDirection direction;
  g_object_get(object, "direction", &direction, nullptr);
  if (direction != GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY) {
    GEnumClass* cls = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_RTP_TRANSCEIVER_DIRECTION));
    GEnumValue* v = g_enum_get_value(cls, direction);
    log().warn("Got new transceiver with direction: {}, setting to send only", v ? v->value_nick : "unknown");
    g_type_class_unref(cls);
    g_object_set(object, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  }
}
void on_pad_added(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) log().error("Webrtc bin pad is not a sink pad");
}
void on_negotiation_needed(GstElement* element, gpointer data) {
  if (!GST_IS_ELEMENT(element)) {
    log().error("Negotiation message not from element");
    return;
  }
  static_cast<WebrtcEventSender*>(data)->send(event::NegotiationNeeded{});
}
template <class T>
void delete_data(gpointer d, GClosure*) {
  delete static_cast<T*>(d);
}
}  // namespace

void Publisher::connect_handlers() {
  GstElement* w = webrtcbin.get();
  traits::connect_common_handlers(w, "webrtc_publisher", events.sender());
  g_signal_connect_data(w, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed),
                        new WebrtcEventSender(events.sender()), delete_data<WebrtcEventSender>, GConnectFlags(0));
  g_signal_connect(w, "pad-added", G_CALLBACK(on_pad_added), nullptr);
  g_signal_connect(w, "on-new-transceiver", G_CALLBACK(on_new_transceiver), nullptr);
}

bool Publisher::ready() const {
  return !peer_connection.awaiting_ice_servers() && !peer_connection.is_negotiating() &&
         peer_connection.socket_connected();
}

boost::asio::awaitable<Result<void>> Publisher::build_track(PublisherResources resources, std::uint8_t retry_count) {
  MediaTrackKey key = resources.key;
  key.stream_id = resources.stream_id;
  if (resources.video) {
    auto built = co_await build_video(resources, key, retry_count);
    if (!built) co_return built;
  }
  if (resources.audio) {
    auto built_audio = co_await build_audio(resources, key, retry_count);
    if (!built_audio) co_return built_audio;
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Publisher::build_video(const PublisherResources& r, const MediaTrackKey& key,
                                                            std::uint8_t retry_count) {
  log().info("Adding video track to publisher: {}", r.stream_id);
  if (tracks.contains(key)) co_return Result<void>{};
  if (retry_count > kMaxTrackRetries)
    co_return ApplicationError::generic(ErrorCode::Timeout,
                                        "Maximum retry count exceeded for publisher video track creation",
                                        key.to_channel_name());
  if (auto playing = r.video->pipeline.set_state(GST_STATE_PLAYING); !playing) co_return playing;
  const std::string bin_name = key.to_channel_name();
  gst::ElementRef bin = gst::ElementRef::share(gst_bin_new(bin_name.c_str()));
  platform::log::get("shared_lib::gst").debug("Created bin: {}", bin_name);
  const bool screen = key.source_type == media_stream::MediaStreamSourceType::Screen;
  std::vector<const char*> factories{"intersrc"};
  if (!screen) factories.push_back("videorate");
  for (const char* f : {"videoconvertscale", "capsfilter", "vp8enc", "rtpvp8pay", "capsfilter"}) factories.push_back(f);
  std::vector<gst::ElementRef> chain;
  for (const char* f : factories) {
    auto e = make(f);
    if (!e) co_return std::move(e).error();
    chain.push_back(std::move(*e));
  }
  const std::size_t n = chain.size();
  g_object_set(chain[0].get(), "producer-name", r.video->channel.c_str(), nullptr);
  // The rate is only capped: filling a gap with copies of a frame needs the next frame's time,
  // so videorate would hold every frame until the next one came, a whole frame period (33 ms at
  // 30 fps) on each frame's way to the viewer. A live producer's frames already come at its rate.
  if (!screen) g_object_set(chain[1].get(), "drop-only", TRUE, nullptr);
  GstCaps* raw = raw_video_caps(screen);
  g_object_set(chain[n - 4].get(), "caps", raw, nullptr);
  gst_caps_unref(raw);
  GstElement* enc = chain[n - 3].get();
  g_object_set(enc, "deadline", gint64(1), nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "error-resilient", "default");
  g_object_set(enc, "cpu-used", 8, "threads", 1, "lag-in-frames", 0, nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "end-usage", "cbr");
  g_object_set(enc, "min-quantizer", 2, "max-quantizer", 52, "auto-alt-ref", TRUE, nullptr);
  GstElement* pay = chain[n - 2].get();
  gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
  g_object_set(pay, "mtu", guint(1200), nullptr);
  g_object_set(chain[n - 1].get(), "caps", vp8_rtp_caps(), nullptr);
  auto src = gst::utils::get_static_pad(chain[n - 1].get(), "src");
  if (!src) co_return std::move(src).error();
  if (auto added = add_to_bin(GST_BIN(bin.get()), chain); !added) co_return added;
  if (auto added = gst::utils::add_element_to_pipeline(pipeline, bin.get()); !added) co_return added;
  if (auto linked = link_all(chain); !linked) co_return linked;

  auto track = std::make_unique<PublisherTrack>();
  track->id = utils::random_string(24);
  track->stream_id = r.stream_id;
  track->key = key;
  track->pipeline = pipeline.downgrade();
  track->video = r.video;
  track->kind = GST_WEBRTC_KIND_VIDEO;
  track->bin = std::move(bin);
  track->src_pad = std::move(*src);
  track->payloader = chain[n - 2];
  track->retry_count = retry_count;
  track->element_count = n;
  co_return add_publisher_track(std::move(track));
}

boost::asio::awaitable<Result<void>> Publisher::build_audio(const PublisherResources& r, const MediaTrackKey& key,
                                                            std::uint8_t retry_count) {
  log().info("Adding audio track to publisher: {}", r.stream_id);
  if (tracks.contains(key)) co_return Result<void>{};
  log().info("Adding publisher audio track: {}", key_text(key));
  if (retry_count > kMaxTrackRetries)
    co_return ApplicationError::generic(ErrorCode::Timeout,
                                        "Maximum retry count exceeded for publisher audio track creation",
                                        key.to_channel_name());
  // interaudiosrc reads only what an inter audio sink writes.
  if (r.audio->kind() != gst::bridge_channel::BridgeChannelKind::Audio)
    co_return ApplicationError::generic(ErrorCode::Unsupported, "Audio bridge does not end in an inter audio sink",
                                        key.to_channel_name());
  auto activated = co_await r.audio->activate();
  if (!activated) co_return activated;
  const std::string bin_name = key.to_channel_name();
  gst::ElementRef bin = gst::ElementRef::share(gst_bin_new(bin_name.c_str()));
  platform::log::get("shared_lib::gst").debug("Created bin: {}", bin_name);
  const std::string channel = r.audio->channel_name();
  std::vector<gst::ElementRef> chain;
  for (const char* f : {"interaudiosrc", "queue", "audioresample", "audioconvert", "queue", "capsfilter", "opusenc",
                        "rtpopuspay", "capsfilter"}) {
    auto e = make(f);
    if (!e) co_return std::move(e).error();
    chain.push_back(std::move(*e));
  }
  g_object_set(chain[0].get(), "channel", channel.c_str(), nullptr);
  GstCaps* raw = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, 2, "rate", G_TYPE_INT, 48000, "format",
                                     G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved", nullptr);
  g_object_set(chain[5].get(), "caps", raw, nullptr);
  gst_caps_unref(raw);
  g_object_set(chain[6].get(), "inband-fec", TRUE, "hard-resync", TRUE, "dtx", FALSE, nullptr);
  g_object_set(chain[7].get(), "mtu", guint(1200), "dtx", FALSE, nullptr);
  g_object_set(chain[8].get(), "caps", opus_rtp_caps(), nullptr);
  auto src = gst::utils::get_static_pad(chain[8].get(), "src");
  if (!src) co_return std::move(src).error();
  if (auto added = add_to_bin(GST_BIN(bin.get()), chain); !added) co_return added;
  if (auto linked = link_all(chain); !linked) co_return linked;
  for (const auto& e : chain)
    if (auto synced = gst::utils::sync_element_state(e.get()); !synced) co_return synced;
  if (auto added = gst::utils::add_element_to_pipeline(pipeline, bin.get()); !added) co_return added;

  auto track = std::make_unique<PublisherTrack>();
  track->id = utils::random_string(24);
  track->stream_id = r.stream_id;
  track->key = key;
  track->pipeline = pipeline.downgrade();
  track->audio = r.audio;
  track->kind = GST_WEBRTC_KIND_AUDIO;
  track->bin = std::move(bin);
  track->src_pad = std::move(*src);
  track->payloader = chain[7];
  track->retry_count = retry_count;
  track->element_count = chain.size();
  co_return add_publisher_track(std::move(track));
}

Result<void> Publisher::add_publisher_track(TrackPtr track) {
  const MediaTrackKey key = track->key;
  log().debug("New publisher track created: {}", key_text(key));
  if (tracks.pending.count(key)) map_log().warn("Track with stream ID {} is already pending", key_text(key));
  tracks.pending[key] = std::move(track);
  if (!ready()) {
    log().warn("Publisher is not ready, adding track to pending tracks: {}", key_text(key));
    return {};
  }
  auto node = tracks.pending.extract(key);
  if (node.empty()) {
    map_log().warn("No pending track found for key: {}", key_text(key));
    return {};
  }
  if (auto published = publish_track(*node.mapped()); !published) return published;
  tracks.activating[key] = std::move(node.mapped());
  return {};
}

void Publisher::activate_pending() {
  if (peer_connection.awaiting_ice_servers() || peer_connection.is_negotiating()) {
    log().debug("Already negotiating, skipping pending tracks handling");
    return;
  }
  if (!peer_connection.socket_connected() || tracks.pending.empty()) return;
  // A failure keeps the tracks not yet tried pending.
  while (!tracks.pending.empty()) {
    auto node = tracks.pending.extract(tracks.pending.begin());
    if (auto published = publish_track(*node.mapped()); !published) {
      errors::log_error(log(), spdlog::level::err, "failed track activation", "Failed to activate all pending tracks",
                        published.error());
      events.send(event::Error{TrackCreationError{}});
      return;
    }
    tracks.activating[node.key()] = std::move(node.mapped());
  }
}

Result<void> Publisher::publish_track(PublisherTrack& track) {
  track_log().info("Publishing WebRTC track {}", key_text(track.key));
  gst::PadRef sink = track.sink_pad;
  if (!sink) {
    GstPad* requested = gst_element_request_pad_simple(webrtcbin.get(), "sink_%u");
    if (!requested)
      return ApplicationError(errors::ApplicationError::generic(
          ErrorCode::NotFound, "Failed to get pad sink_%u", gst::object_name(webrtcbin.get())));
    sink = gst::PadRef::adopt(requested);
  }
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(sink.get(), "transceiver", &raw, nullptr);
  TransceiverRef transceiver = TransceiverRef::adopt(raw);
  if (transceiver)
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  GstCaps* prefs = track.kind == GST_WEBRTC_KIND_AUDIO   ? opus_rtp_caps()
                   : track.kind == GST_WEBRTC_KIND_VIDEO ? vp8_rtp_caps()
                                                         : nullptr;
  if (!prefs) return ApplicationError::generic(ErrorCode::Error, "Unsupported WebRTC kind");
  if (transceiver) g_object_set(transceiver.get(), "codec-preferences", prefs, nullptr);
  auto now = wall_clock_();
  if (!now)
    return ApplicationError::generic(ErrorCode::Error,
                                     "System time before UNIX epoch, cannot set activation start time");
  if (track.activation_probe && !track.flowed->load()) gst_pad_remove_probe(track.src_pad.get(), track.activation_probe);
  track.activation_start_ms = *now;
  track.flowed = std::make_shared<std::atomic<bool>>(false);
  track.activation_probe = gst_pad_add_probe(
      track.src_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_first_buffer,
      new ActivationProbe{track.key, events.sender(), track.flowed},
      [](gpointer d) { delete static_cast<ActivationProbe*>(d); });
  if (!GST_PAD_IS_LINKED(track.src_pad.get())) {
    if (gst::utils::link_live_pad(track.src_pad.get(), sink.get()) != GST_PAD_LINK_OK)
      return ApplicationError::generic(ErrorCode::Error, "Failed to link pads", track.key.to_channel_name());
  }
  if (track.pipeline)
    if (auto synced = gst::utils::sync_children_states(*track.pipeline); !synced) return synced;
  track.sink_pad = std::move(sink);
  track.transceiver = std::move(transceiver);
  track.published = true;
  return {};
}

std::optional<sfu::OfferTrack> Publisher::offer_track(const PublisherTrack& track) const {
  if (!track.transceiver) {
    track_log().warn("Transceiver not found for track {}", key_text(track.key));
    return std::nullopt;
  }
  gchar* mid = nullptr;
  g_object_get(track.transceiver.get(), "mid", &mid, nullptr);
  if (!mid && peer_connection.session()) {
    // webrtcbin names a transceiver's mid only once the answer is applied; the offer just set
    // as the local description already carries it on the transceiver's m-line.
    guint mline = G_MAXUINT;
    g_object_get(track.transceiver.get(), "mlineindex", &mline, nullptr);
    if (mline == G_MAXUINT) {
      // Before the answer the offer's m-lines follow the transceivers' order.
      GArray* all = nullptr;
      g_signal_emit_by_name(webrtcbin.get(), "get-transceivers", &all);
      for (guint i = 0; all && i < all->len; ++i)
        if (g_array_index(all, GstWebRTCRTPTransceiver*, i) == track.transceiver.get()) mline = i;
      if (all) g_array_unref(all);
    }
    for (const auto& m : peer_connection.session()->medias)
      if (m.m_line_index == mline) mid = g_strdup(m.mid.c_str());
  }
  if (!mid) {
    track_log().warn("Failed to create offer track. Transceiver has no mid {}", key_text(track.key));
    return std::nullopt;
  }
  sfu::OfferTrack t;
  t.enabled = true;
  t.id = track.id;
  t.kind = track.kind == GST_WEBRTC_KIND_AUDIO ? "audio" : track.kind == GST_WEBRTC_KIND_VIDEO ? "video" : "unknown";
  t.publisher_mid = mid;
  g_free(mid);
  t.source_type = static_cast<sfu::MediaStreamSourceType>(track.key.source_type);
  t.stream_id = track.stream_id;
  return t;
}

bool Publisher::activate_track(const MediaTrackKey& key) {
  log().debug("Published WebRTC track: {}", key_text(key));
  if (peer_connection.is_negotiating()) {
    map_log().debug("Track activation skipped due to ongoing negotiation");
    return false;
  }
  auto node = tracks.activating.extract(key);
  if (node.empty()) return false;
  node.mapped()->activation_start_ms.reset();
  node.mapped()->activation_probe = 0;  // the probe removed itself with its first buffer
  node.mapped()->retry_count = 0;
  tracks.active[key] = std::move(node.mapped());
  return true;
}

// ---- Negotiation

namespace {
struct PromiseData {
  WebrtcEventSender sender;
  std::optional<sfu::Jsep> jsep;
};
GstPromise* promise_with(void (*fn)(GstPromise*, gpointer), PromiseData* data) {
  return gst_promise_new_with_change_func(fn, data, [](gpointer d) { delete static_cast<PromiseData*>(d); });
}

void on_offer_created(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    auto e = ApplicationError::generic(ErrorCode::Error, "Failed to create offer: " + promise_failure(result));
    data->sender.send(event::Error{OfferCreationFailed{std::move(e)}});
    return;
  }
  auto session = Session::from_reply(gst_promise_get_reply(promise));
  if (!session) {
    data->sender.send(event::Error{OfferCreationFailed{std::move(session).error()}});
    return;
  }
  data->sender.send(event::OfferCreated{std::move(*session)});
}

void on_local_description_set(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result == GST_PROMISE_RESULT_REPLIED) {
    log().info("Local description completed successfully");
    data->sender.send(event::LocalDescriptionSet{*data->jsep});
    return;
  }
  auto e = ApplicationError::generic(ErrorCode::Error, "Failed to set local description: " + promise_failure(result));
  data->sender.send(event::Error{SetLocalDescriptionError{std::move(e)}});
}

void on_remote_description_set(GstPromise* promise, gpointer d) {
  auto* data = static_cast<PromiseData*>(d);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result == GST_PROMISE_RESULT_REPLIED) {
    log().info("Remote description completed successfully");
  } else {
    auto e = ApplicationError::generic(ErrorCode::Error, "Failed to set remote description: " + promise_failure(result));
    data->sender.send(event::Error{SetRemoteDescriptionError{std::move(e)}});
  }
  data->sender.send(event::RemoteDescriptionSet{});
}

std::shared_ptr<GstPromise> shared_promise(GstPromise* promise) {
  return std::shared_ptr<GstPromise>(promise, [](GstPromise* p) { gst_promise_unref(p); });
}

// Applies the SFU's answer on a call-async thread, to the webrtcbin if it still exists.
struct ApplyAnswer {
  std::shared_ptr<GWeakRef> webrtcbin;
  std::shared_ptr<GstWebRTCSessionDescription> description;
  std::shared_ptr<GstPromise> promise;
  WebrtcEventSender sender;
  void operator()(GstElement*) const {
    auto* w = static_cast<GstElement*>(g_weak_ref_get(webrtcbin.get()));
    if (!w) {
      auto e = ApplicationError::generic(ErrorCode::Error, "WebRTC bin is no longer available");
      sender.send(event::Error{SetRemoteDescriptionError{std::move(e)}});
      return;
    }
    g_signal_emit_by_name(w, "set-remote-description", description.get(), promise.get());
    gst_object_unref(w);
  }
};
}  // namespace

void Publisher::create_offer() {
  auto promise = shared_promise(promise_with(on_offer_created, new PromiseData{events.sender(), std::nullopt}));
  gst::call_async_detached(webrtcbin, [promise](GstElement* w) {
    g_signal_emit_by_name(w, "create-offer", nullptr, promise.get());
  });
}

void Publisher::set_local_description(const Session& session) {
  log().info("Setting local description");
  sfu::Jsep jsep{sfu::JsepType::Offer, session.sdp};
  GstPromise* promise = promise_with(on_local_description_set, new PromiseData{events.sender(), std::move(jsep)});
  g_signal_emit_by_name(webrtcbin.get(), "set-local-description", session.description.get(), promise);
  gst_promise_unref(promise);
}

void Publisher::set_remote_answer(DescriptionPtr description) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, webrtcbin.get());
  std::shared_ptr<GWeakRef> weak(ref, [](GWeakRef* r) {
    g_weak_ref_clear(r);
    delete r;
  });
  ApplyAnswer job{std::move(weak), std::shared_ptr<GstWebRTCSessionDescription>(std::move(description)),
                  shared_promise(promise_with(on_remote_description_set, new PromiseData{events.sender(), std::nullopt})),
                  events.sender()};
  gst::call_async_detached(gst::ElementRef::share(pipeline.pipeline()), std::move(job));
}

void Publisher::send_offer(sfu::Jsep jsep) {
  log().debug("Offer created. Local description set.");
  sfu::OfferMessage offer{std::move(jsep), peer_connection.id(), {}};
  for (const auto& [key, track] : tracks.active)
    if (auto t = offer_track(*track)) offer.tracks.push_back(std::move(*t));
  log().info("Sending offer message with {} tracks", offer.tracks.size());
  sfu::OutgoingSFUMessage m;
  m.value.emplace<sfu::outgoing::kOffer>(std::move(offer));
  peer_connection.send(std::move(m));
}

}  // namespace shared_lib::webrtc
