#include "output_builders.hpp"

#include <variant>

#include "gst_build.hpp"
#include "recorder/recorder_state.hpp"

namespace recorder::detail {

using shared_lib::gst::ElementRef;

namespace {

Result<ElementRef> stream_entry(const std::string& name) {
  auto queue = make_element("queue", name);
  if (!queue) return queue;
  g_object_set(queue->get(), "max-size-time", kStreamBacklog, "max-size-buffers", guint(0),
               "max-size-bytes", guint(0), nullptr);
  set_from_text(queue->get(), "leaky", "downstream");
  return queue;
}

Result<OutputElements> rtmp_output(const std::string& id, const std::string& url) {
  auto queue = make_element("multiqueue", id + "::multi_queue");
  if (!queue) return std::move(queue).error();
  auto muxer = make_element("flvmux", id + "::flvmux");
  if (!muxer) return std::move(muxer).error();
  g_object_set(muxer->get(), "min-upstream-latency", guint64(1000000000), "streamable", TRUE,
               "encoder", "Quorvinta Muxer", "metadatacreator", "Quorvinta", nullptr);
  // rtmp2sink over GIO's TLS: an rtmps:// server must present a certificate that verifies for
  // its host name before the stream key is sent.
  auto sink = make_element("rtmp2sink", id + "::rtmp_sink");
  if (!sink) return std::move(sink).error();
  g_object_set(sink->get(), "location", url.c_str(), nullptr);
  set_from_text(sink->get(), "tls-validation-flags", "validate-all");
  // Connects with its first data, not during its state change: a server that cannot be
  // reached then fails this output's stream only, never the pipeline's state.
  g_object_set(sink->get(), "async-connect", FALSE, nullptr);
  auto video_entry = stream_entry(id + "::video_queue");
  if (!video_entry) return std::move(video_entry).error();
  auto audio_entry = stream_entry(id + "::audio_queue");
  if (!audio_entry) return std::move(audio_entry).error();
  return OutputElements{std::move(*queue), std::move(*muxer), std::move(*sink),
                        std::move(*video_entry), std::move(*audio_entry)};
}

Result<OutputElements> create_file_bin(const std::string& id, const std::string& location) {
  auto muxer = make_element("mp4mux", "file_muxer::" + id);
  if (!muxer) return std::move(muxer).error();
  // Moov first, then 2 s fragments: a file cut off plays up to its last whole fragment.
  g_object_set(muxer->get(), "fragment-duration", guint(2000), "min-upstream-latency",
               guint64(1000000000), nullptr);
  auto queue = make_element("multiqueue", id + "::multi_queue");
  if (!queue) return std::move(queue).error();
  auto sink = make_element("filesink", id + "::file_sink");
  if (!sink) return std::move(sink).error();
  g_object_set(sink->get(), "location", location.c_str(), nullptr);
  // Every buffer the muxer pushes goes to the file at once: with the sink's default buffering
  // the last finished fragments stayed in memory and a killed process cut them off.
  set_from_text(sink->get(), "buffer-mode", "unbuffered");
  return OutputElements{std::move(*queue), std::move(*muxer), std::move(*sink), {}, {}};
}

// The FLV muxer leaves its audio tags unmarked, as if each were a keyframe, and so are the
// metadata tags it writes again during the stream. A viewer served from the latest keyframe
// would start on one of them, mid-group, and decode its first pictures without their
// reference. Marked as delta units, they leave the video keyframes to start on. A tag's first
// byte is its type.
constexpr guint8 kFlvVideoTag = 9;

GstPadProbeReturn mark_other_tags(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER) ||
      GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_OK;
  }
  guint8 type = 0;
  if (gst_buffer_extract(buffer, 0, &type, 1) != 1 || type == kFlvVideoTag) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

// The local debug stream: FLV over TCP on 127.0.0.1:33333, late joiners start on a keyframe.
Result<OutputElements> debug_output(const std::string& id) {
  auto queue = make_element("multiqueue", id + "::multi_queue");
  if (!queue) return std::move(queue).error();
  auto muxer = make_element("flvmux", id + "::flvmux");
  if (!muxer) return std::move(muxer).error();
  // As for RTMP: without it the muxer waits only the latency upstream reports, which the
  // encoder can exceed, and then writes video behind audio.
  g_object_set(muxer->get(), "min-upstream-latency", guint64(1000000000), "streamable", TRUE,
               nullptr);
  auto sink = make_element("tcpserversink", id + "::tcp_sink");
  if (!sink) return std::move(sink).error();
  g_object_set(sink->get(), "host", "127.0.0.1", "port", gint(33333), nullptr);
  set_from_text(sink->get(), "sync-method", "latest-keyframe");
  if (GstPad* pad = gst_element_get_static_pad(sink->get(), "sink")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, mark_other_tags, nullptr, nullptr);
    gst_object_unref(pad);
  }
  return OutputElements{std::move(*queue), std::move(*muxer), std::move(*sink), {}, {}};
}

struct Builder {
  const std::string& id;
  Result<OutputElements> operator()(const output_kind::Rtmp& rtmp) const {
    return rtmp_output(id, rtmp.url);
  }
  Result<OutputElements> operator()(const output_kind::File& file) const {
    return create_file_bin(id, file_location(file));
  }
  Result<OutputElements> operator()(const output_kind::Debug&) const { return debug_output(id); }
};

}  // namespace

Result<OutputElements> build_output(const OutputKind& kind, const std::string& id) {
  auto elements = std::visit(Builder{id}, kind);
  // An output joins a pipeline that is playing live sources, which never preroll: a sink that
  // changed state asynchronously would take the whole pipeline back to paused until its first
  // buffer, and hold every earlier output's sink there meanwhile. When a second output came while
  // the first one waited, the encoders' renegotiation for the new branch queued behind the
  // first one's paused sink, the new branch never got its first buffer, and the recorder stopped
  // for good.
  if (elements) g_object_set(elements->sink.get(), "async", FALSE, nullptr);
  return elements;
}

Result<ElementRef> error_ignore(const std::string& name) {
  auto element = make_element("errorignore", name);
  if (!element) return element;
  // A failing output (a dead RTMP server) must not stop the tee that feeds the others.
  g_object_set(element->get(), "ignore-error", TRUE, "ignore-notlinked", TRUE, nullptr);
  set_from_text(element->get(), "convert-to", "ok");
  return element;
}


}  // namespace recorder::detail
