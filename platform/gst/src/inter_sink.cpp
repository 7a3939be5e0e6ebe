// "intersink": a sink that hands every rendered buffer, by reference, to each "intersrc"
// consumer of its "producer-name", together with the events listed in "event-types".

#include "inter_sink.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inter_hub.hpp"

GST_DEBUG_CATEGORY_STATIC(inter_sink_debug);
#define GST_CAT_DEFAULT inter_sink_debug

namespace inter = platform::gst::inter;

namespace {

struct SinkState {
  std::mutex mutex;
  std::string producer_name;  // empty: not published
  bool started = false;
  std::shared_ptr<inter::Channel> channel;
  inter::StickySnapshot sticky;
  std::vector<GstEventType> event_types{GST_EVENT_EOS,     GST_EVENT_LATENCY,
                                        GST_EVENT_GAP,     GST_EVENT_SEGMENT,
                                        GST_EVENT_TAG,     GST_EVENT_STREAM_START,
                                        GST_EVENT_CAPS};

  bool forwards(GstEventType type) {
    std::lock_guard lock(mutex);
    return std::find(event_types.begin(), event_types.end(), type) != event_types.end();
  }
};

enum { PROP_0, PROP_PRODUCER_NAME, PROP_EVENT_TYPES };

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

}  // namespace

struct _QuorvintaInterSink {
  GstBaseSink parent;
  SinkState* state;
};

G_DEFINE_TYPE(QuorvintaInterSink, quorvinta_inter_sink, GST_TYPE_BASE_SINK)

namespace {

SinkState& state_of(gpointer object) { return *QUORVINTA_INTER_SINK(object)->state; }

// Caller holds the state's mutex.
void attach_locked(QuorvintaInterSink* self, SinkState& state) {
  if (!state.started || state.producer_name.empty()) return;
  state.channel = inter::Hub::get().attach_producer(state.producer_name, self);
  GST_DEBUG_OBJECT(self, "producing '%s'", state.producer_name.c_str());
}

void detach_locked(QuorvintaInterSink* self, SinkState& state) {
  inter::Hub::get().detach_producer(state.channel, self);
  state.channel.reset();
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = QUORVINTA_INTER_SINK(object);
  auto& state = state_of(object);
  switch (id) {
    case PROP_PRODUCER_NAME: {
      const gchar* name = g_value_get_string(value);
      std::lock_guard lock(state.mutex);
      detach_locked(self, state);
      state.producer_name = name ? name : "";
      attach_locked(self, state);
      break;
    }
    case PROP_EVENT_TYPES: {
      std::vector<GstEventType> types;
      for (guint i = 0; i < gst_value_array_get_size(value); ++i) {
        const GValue* entry = gst_value_array_get_value(value, i);
        if (G_VALUE_HOLDS_ENUM(entry)) types.push_back(GstEventType(g_value_get_enum(entry)));
      }
      std::lock_guard lock(state.mutex);
      state.event_types = std::move(types);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  std::lock_guard lock(state.mutex);
  switch (id) {
    case PROP_PRODUCER_NAME:
      g_value_set_string(value,
                         state.producer_name.empty() ? nullptr : state.producer_name.c_str());
      break;
    case PROP_EVENT_TYPES:
      for (GstEventType type : state.event_types) {
        GValue entry = G_VALUE_INIT;
        g_value_init(&entry, GST_TYPE_EVENT_TYPE);
        g_value_set_enum(&entry, type);
        gst_value_array_append_and_take_value(value, &entry);
      }
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject* object) {
  auto* self = QUORVINTA_INTER_SINK(object);
  {
    std::lock_guard lock(self->state->mutex);
    detach_locked(self, *self->state);
  }
  delete self->state;
  G_OBJECT_CLASS(quorvinta_inter_sink_parent_class)->finalize(object);
}

gboolean start(GstBaseSink* sink) {
  auto* self = QUORVINTA_INTER_SINK(sink);
  std::lock_guard lock(self->state->mutex);
  self->state->started = true;
  self->state->sticky.reset();
  attach_locked(self, *self->state);
  return TRUE;
}

gboolean stop(GstBaseSink* sink) {
  auto* self = QUORVINTA_INTER_SINK(sink);
  std::lock_guard lock(self->state->mutex);
  detach_locked(self, *self->state);
  self->state->started = false;
  self->state->sticky.reset();
  return TRUE;
}

void publish(QuorvintaInterSink* self, GstMiniObject* object) {
  std::shared_ptr<inter::Channel> channel;
  inter::StickySnapshot sticky;
  {
    std::lock_guard lock(self->state->mutex);
    channel = self->state->channel;
    sticky = self->state->sticky;
  }
  if (!channel) return;
  GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(self));
  GST_OBJECT_LOCK(self);
  const void* clock = GST_ELEMENT_CLOCK(self);
  GST_OBJECT_UNLOCK(self);
  channel->publish(self, object, sticky, base_time, clock);
}

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  publish(QUORVINTA_INTER_SINK(sink), GST_MINI_OBJECT_CAST(buffer));
  return GST_FLOW_OK;
}

gboolean event(GstBaseSink* sink, GstEvent* event) {
  auto* self = QUORVINTA_INTER_SINK(sink);
  GstEventType type = GST_EVENT_TYPE(event);
  if (self->state->forwards(type)) {
    if (inter::StickyEvents::holds_type(type)) {
      std::lock_guard lock(self->state->mutex);
      self->state->sticky = inter::with_event(self->state->sticky, event);
    } else if (GST_EVENT_IS_DOWNSTREAM(event)) {
      publish(self, GST_MINI_OBJECT_CAST(event));
    }
  }
  return GST_BASE_SINK_CLASS(quorvinta_inter_sink_parent_class)->event(sink, event);
}

// The pipeline hands its configured latency to its sinks; consumers add it to theirs. The
// sink itself hands each buffer over at its running time, without that latency: a consumer
// that syncs waits for the producer's latency at its own sink, so a wait here too would hold
// every frame that long before any consumer could work on it, and a consumer that does not
// sync would get each frame that much late. The running time still paces a producer that is
// not live (its latency is 0).
gboolean send_event(GstElement* element, GstEvent* event) {
  auto* self = QUORVINTA_INTER_SINK(element);
  if (GST_EVENT_TYPE(event) == GST_EVENT_LATENCY) {
    GstClockTime latency = 0;
    gst_event_parse_latency(event, &latency);
    if (self->state->forwards(GST_EVENT_LATENCY)) {
      std::shared_ptr<inter::Channel> channel;
      {
        std::lock_guard lock(self->state->mutex);
        channel = self->state->channel;
      }
      if (channel) channel->set_latency(self, latency);
    }
    // The base class adds the latency to the running time it waits for; the offset (the
    // sink's own, set nowhere else) takes it off again, and the event still goes upstream as
    // it came, for the elements there that wait for the clock.
    const GstClockTimeDiff offset = GST_CLOCK_TIME_IS_VALID(latency) ? -GstClockTimeDiff(latency) : 0;
    gst_base_sink_set_ts_offset(GST_BASE_SINK(self), offset);
  }
  return GST_ELEMENT_CLASS(quorvinta_inter_sink_parent_class)->send_event(element, event);
}

}  // namespace

static void quorvinta_inter_sink_class_init(QuorvintaInterSinkClass* klass) {
  GST_DEBUG_CATEGORY_INIT(inter_sink_debug, "intersink", 0, "Inter-pipeline producer");

  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  g_object_class_install_property(
      object_class, PROP_PRODUCER_NAME,
      g_param_spec_string("producer-name", "Producer name",
                          "Name under which the stream is published", nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                      GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property(
      object_class, PROP_EVENT_TYPES,
      gst_param_spec_array(
          "event-types", "Event types", "Event types forwarded to the consumers",
          g_param_spec_enum("event-type", "Event type", "A forwarded event type",
                            GST_TYPE_EVENT_TYPE, GST_EVENT_UNKNOWN,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)),
          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Inter-pipeline sink", "Sink/Generic",
                                        "Publishes a stream to intersrc elements of other "
                                        "pipelines",
                                        "Quorvinta");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  element_class->send_event = GST_DEBUG_FUNCPTR(send_event);

  auto* sink_class = GST_BASE_SINK_CLASS(klass);
  sink_class->start = GST_DEBUG_FUNCPTR(start);
  sink_class->stop = GST_DEBUG_FUNCPTR(stop);
  sink_class->render = GST_DEBUG_FUNCPTR(render);
  sink_class->event = GST_DEBUG_FUNCPTR(event);
}

static void quorvinta_inter_sink_init(QuorvintaInterSink* self) {
  self->state = new SinkState();
  // The last sample would pin one more frame of the producer's pool.
  gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(self), FALSE);
  // Rendering only hands a reference to the consumers, so no time is set aside for it: a
  // deadline here would hold every frame that long past its running time, and the consumers,
  // which add the producer's latency to theirs, would wait for it too.
  gst_base_sink_set_processing_deadline(GST_BASE_SINK(self), 0);
}
