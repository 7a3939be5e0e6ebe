/*
 * Makes an output that joins a running stream begin at a video keyframe, with its running time
 * counted from there. One probe per pad shares a CleanStart: video is dropped until a keyframe
 * sets the start, audio until it reaches that start. Each stream then gets a segment shifted back
 * by the start, and its later segments are shifted equally.
 */
#include "clean_start.hpp"

#include <mutex>
#include <optional>

#include "offset_bin.hpp"

namespace recorder::detail {

// The mutex guards start and audio_started, as the two probes may run on different streaming
// threads. Once set, start stays fixed, so both streams shift by the same amount.
struct CleanStart {
  explicit CleanStart(GstElement* bin_in) : bin(GST_ELEMENT(gst_object_ref(bin_in))) {}
  CleanStart(const CleanStart&) = delete;
  CleanStart& operator=(const CleanStart&) = delete;
  ~CleanStart() { gst_object_unref(bin); }

  std::mutex mutex;
  GstElement* bin;  // an offset bin
  std::optional<GstClockTimeDiff> start;  // running time of the first keyframe
  bool audio_started = false;
};

namespace {

struct StartProbe {
  std::shared_ptr<CleanStart> shared;
  bool video;
};

std::optional<GstSegment> sticky_segment(GstPad* pad) {
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return std::nullopt;
  const GstSegment* segment = nullptr;
  // The parsed segment points into the event, hence the copy before the unref.
  gst_event_parse_segment(event, &segment);
  GstSegment copy = *segment;
  gst_event_unref(event);
  if (copy.format != GST_FORMAT_TIME) return std::nullopt;
  return copy;
}

GstEvent* offset_segment(GstSegment segment, GstClockTimeDiff start) {
  // With a start of 5 s, a buffer at running time 5.02 s comes out at 0.02 s.
  gst_segment_offset_running_time(&segment, GST_FORMAT_TIME, -start);
  return gst_event_new_segment(&segment);
}

// The running time of `ts`, negative before the segment's start (where a pad offset upstream
// puts the first frames of a stream); none outside the segment.
std::optional<GstClockTimeDiff> signed_running_time(const GstSegment& segment, GstClockTime ts) {
  guint64 running = 0;
  const gint sign = gst_segment_to_running_time_full(&segment, GST_FORMAT_TIME, ts, &running);
  if (sign == 0) return std::nullopt;
  return sign > 0 ? GstClockTimeDiff(running) : -GstClockTimeDiff(running);
}

void send_to_peer(GstPad* pad, GstEvent* event) {
  // Going straight to the peer keeps the event from running this pad's own probe, which would lock
  // the mutex its caller already holds. Sending gives the event away; without a peer it is
  // released here.
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    gst_pad_send_event(peer, event);
    gst_object_unref(peer);
  } else {
    gst_event_unref(event);
  }
}

GstPadProbeReturn clean_start_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<StartProbe*>(data);
  CleanStart& shared = *probe->shared;
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    std::lock_guard lock(shared.mutex);
    const bool started = probe->video ? shared.start.has_value() : shared.audio_started;
    // Until its stream has started, a segment passes unshifted and stays sticky on the pad, where
    // the first accepted buffer looks it up.
    if (!started) return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    GstEvent* replaced = offset_segment(*segment, *shared.start);
    gst_event_unref(event);
    // The probe info owns one event reference, so the old event is released and the new one takes
    // its place.
    info->data = replaced;
    return GST_PAD_PROBE_OK;
  }
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(shared.mutex);
  if (probe->video ? shared.start.has_value() : shared.audio_started) return GST_PAD_PROBE_OK;
  if (probe->video && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_DROP;
  }
  if (!probe->video && !shared.start) return GST_PAD_PROBE_DROP;
  auto segment = sticky_segment(pad);
  GstClockTime ts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  // Nothing has been recorded yet, so a later buffer can still start the stream.
  if (!segment || !GST_CLOCK_TIME_IS_VALID(ts)) return GST_PAD_PROBE_DROP;
  // Signed: the stream's very first keyframe may lie before its segment's start.
  const auto running = signed_running_time(*segment, ts);
  if (!running) return GST_PAD_PROBE_DROP;
  if (probe->video) {
    shared.start = *running;
    set_offset(shared.bin, *running);
  } else {
    // With a start of 5 s, audio at 4.99 s is dropped and audio at 5.01 s opens the stream at 0.01
    // s.
    if (*running < *shared.start) return GST_PAD_PROBE_DROP;
    shared.audio_started = true;
  }
  // Sent from within the buffer's probe, so the shifted segment arrives ahead of that buffer.
  send_to_peer(pad, offset_segment(*segment, *shared.start));
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::shared_ptr<CleanStart> make_clean_start(GstElement* bin) {
  return std::make_shared<CleanStart>(bin);
}

void add_clean_start(GstPad* pad, const std::shared_ptr<CleanStart>& shared, bool video) {
  // GStreamer runs the deleter when the probe goes away, which also drops its share of the
  // CleanStart.
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      clean_start_probe, new StartProbe{shared, video},
      [](gpointer data) { delete static_cast<StartProbe*>(data); });
}

void request_key_unit(GstPad* tee_pad) {
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME,
                                      GST_CLOCK_TIME_NONE, "all-headers", G_TYPE_BOOLEAN, TRUE,
                                      "count", G_TYPE_UINT, 0u, nullptr);
  gst_pad_send_event(tee_pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

}  // namespace recorder::detail
