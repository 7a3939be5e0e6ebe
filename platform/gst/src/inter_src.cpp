// "intersrc": a live source whose task pushes what the producer of its "producer-name"
// publishes. It replays the producer's sticky events before the first buffer and whenever
// they change, and shifts the running time by the difference of the two pipelines' base
// times when both run on the same clock, so a buffer is rendered at the same clock time
// in both pipelines (with equal base times nothing changes).

#include "inter_src.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "inter_hub.hpp"

GST_DEBUG_CATEGORY_STATIC(inter_src_debug);
#define GST_CAT_DEFAULT inter_src_debug

namespace inter = platform::gst::inter;

namespace {

// Held by pointer in the element, because GObject allocates instances as zeroed memory and runs no
// C++ constructors.
struct SrcState {
  std::mutex mutex;  // guards producer_name, attached and channel
  std::string producer_name;
  bool attached = false;
  std::shared_ptr<inter::Channel> channel;
  // One Consumer serves the element for life, so its flushing and playing flags carry over when
  // the producer name changes.
  const std::shared_ptr<inter::Consumer> consumer = std::make_shared<inter::Consumer>();

  // Streaming thread only.
  inter::StickySnapshot pushed;
  // Last offset given to the pad, in nanoseconds. It survives deactivation, as the pad's own
  // offset does.
  GstClockTimeDiff offset = 0;
};

enum { PROP_0, PROP_PRODUCER_NAME };

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

}  // namespace

struct _QuorvintaInterSrc {
  GstElement parent;
  GstPad* srcpad;
  SrcState* state;
};

G_DEFINE_TYPE(QuorvintaInterSrc, quorvinta_inter_src, GST_TYPE_ELEMENT)

namespace {

// Caller holds the state's mutex.
void attach_locked(SrcState& state) {
  // Needs both a name and a started element, whichever comes second; until then the call does
  // nothing.
  if (!state.attached || state.producer_name.empty()) return;
  state.channel = inter::Hub::get().attach_consumer(state.producer_name, state.consumer);
}

void detach_locked(SrcState& state) {
  // Detaching comes first: the producer can add nothing afterwards, so clear() removes the last
  // items of the old name. In the other order one could slip in between. With no channel, only the
  // queue is emptied.
  inter::Hub::get().detach_consumer(state.channel, state.consumer);
  state.channel.reset();
  state.consumer->clear();
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& state = *QUORVINTA_INTER_SRC(object)->state;
  switch (id) {
    case PROP_PRODUCER_NAME: {
      const gchar* name = g_value_get_string(value);
      std::lock_guard lock(state.mutex);
      detach_locked(state);
      state.producer_name = name ? name : "";
      attach_locked(state);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& state = *QUORVINTA_INTER_SRC(object)->state;
  switch (id) {
    case PROP_PRODUCER_NAME: {
      std::lock_guard lock(state.mutex);
      g_value_set_string(value,
                         state.producer_name.empty() ? nullptr : state.producer_name.c_str());
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject* object) {
  auto* self = QUORVINTA_INTER_SRC(object);
  {
    // Held in an inner block because the delete below destroys this mutex, which must be unlocked
    // by then.
    std::lock_guard lock(self->state->mutex);
    detach_locked(*self->state);
  }
  delete self->state;
  G_OBJECT_CLASS(quorvinta_inter_src_parent_class)->finalize(object);
}

// Pushes the sticky events of `sticky` that the pad has not seen yet. False when the
// snapshot cannot carry an item yet (no stream-start or segment, or no caps for a buffer).
bool push_sticky(QuorvintaInterSrc* self, const inter::StickySnapshot& sticky, bool for_buffer) {
  if (!sticky || !sticky->stream_start || !sticky->segment || (for_buffer && !sticky->caps)) {
    return false;
  }
  auto& pushed = self->state->pushed;
  // Snapshots share the events that did not change, so comparing pointers is enough: after a caps
  // change only the caps go out. The old snapshot keeps its events alive, so a new event cannot
  // reuse the address of one it is compared with.
  auto push_if_new = [&](GstEvent* now, GstEvent* before) {
    if (now && now != before) gst_pad_push_event(self->srcpad, gst_event_ref(now));
  };
  // GStreamer requires stream-start, then caps, then segment, all ahead of the data.
  push_if_new(sticky->stream_start, pushed ? pushed->stream_start : nullptr);
  push_if_new(sticky->caps, pushed ? pushed->caps : nullptr);
  push_if_new(sticky->segment, pushed ? pushed->segment : nullptr);
  push_if_new(sticky->tag, pushed ? pushed->tag : nullptr);
  pushed = sticky;
  return true;
}

// Keeps the buffer's timestamps and moves only its running time into this pipeline.
void update_offset(QuorvintaInterSrc* self, const inter::Item& item) {
  GST_OBJECT_LOCK(self);
  const void* clock = GST_ELEMENT_CLOCK(self);
  GstClockTime base_time = GST_ELEMENT_CAST(self)->base_time;
  GST_OBJECT_UNLOCK(self);
  GstClockTimeDiff offset = 0;
  if (clock && clock == item.producer_clock() && GST_CLOCK_TIME_IS_VALID(base_time) &&
      GST_CLOCK_TIME_IS_VALID(item.producer_base_time())) {
    // Clock time is base time plus running time. With a producer base of 10 s and 12 s here, a
    // buffer at running time 5 s is due at 15 s; the offset of 10 - 12 = -2 s makes it 3 s here,
    // and 12 + 3 is 15 again. The casts keep the subtraction signed.
    offset = GstClockTimeDiff(item.producer_base_time()) - GstClockTimeDiff(base_time);
  }
  // Set only on a change, because a new offset makes the pad resend its sticky events.
  if (offset != self->state->offset) {
    GST_DEBUG_OBJECT(self, "running-time offset %" G_GINT64_FORMAT " ns", offset);
    gst_pad_set_offset(self->srcpad, offset);
    self->state->offset = offset;
  }
}

void loop(gpointer data) {
  auto* self = QUORVINTA_INTER_SRC(data);
  auto consumer = self->state->consumer;
  std::optional<inter::Item> item = consumer->wait_pop();
  if (!item) {
    // The consumer is flushing; without the pause the task would spin until it is stopped.
    gst_pad_pause_task(self->srcpad);
    return;
  }
  if (consumer->take_latency_changed()) {
    // Lets the application recalculate the latency, which brings a new latency query to src_query.
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
  }
  if (!push_sticky(self, item->sticky(), item->is_buffer())) {
    GST_LOG_OBJECT(self, "dropping an item that arrived before its stream was described");
    return;
  }
  update_offset(self, *item);

  if (item->is_buffer()) {
    GstFlowReturn ret = gst_pad_push(self->srcpad, GST_BUFFER_CAST(item->take()));
    // Not linked is -1, flushing -2, end of stream -3, not negotiated -4, and errors lie lower. So
    // -1 and everything from -4 down stop the task with an error, while -2 and -3 are only logged
    // and the next item is tried.
    if (ret == GST_FLOW_NOT_LINKED || ret <= GST_FLOW_NOT_NEGOTIATED) {
      GST_ELEMENT_FLOW_ERROR(self, ret);
      gst_pad_pause_task(self->srcpad);
    } else if (ret != GST_FLOW_OK) {
      GST_LOG_OBJECT(self, "downstream answered %s", gst_flow_get_name(ret));
    }
  } else {
    gst_pad_push_event(self->srcpad, GST_EVENT_CAST(item->take()));
  }
}

gboolean activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  auto* self = QUORVINTA_INTER_SRC(parent);
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  auto& consumer = *self->state->consumer;
  if (active) {
    // Cleared before the task starts, or its first wait_pop() would return nothing and pause it.
    consumer.set_flushing(false);
    return gst_pad_start_task(pad, loop, self, nullptr);
  }
  // Wakes a task blocked in wait_pop(); gst_pad_stop_task waits for the loop function to return
  // and would otherwise hang.
  consumer.set_flushing(true);
  gboolean stopped = gst_pad_stop_task(pad);
  consumer.clear();
  // A deactivated pad forgets its sticky events.
  self->state->pushed.reset();
  return stopped;
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  auto* self = QUORVINTA_INTER_SRC(parent);
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    std::shared_ptr<inter::Channel> channel;
    {
      std::lock_guard lock(self->state->mutex);
      channel = self->state->channel;
    }
    // The producer pipeline's latency becomes this source's minimum: with 40 ms there, this
    // reports a live source with at least 40 ms. Without a channel it is 0.
    GstClockTime latency = channel ? channel->latency() : 0;
    gst_query_set_latency(query, TRUE, latency, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

gboolean src_event(GstPad*, GstObject*, GstEvent* event) {
  // The producer's pipeline is not ours to seek or to reconfigure.
  gboolean handled = GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE ||
                     GST_EVENT_TYPE(event) == GST_EVENT_LATENCY ||
                     GST_EVENT_TYPE(event) == GST_EVENT_QOS;
  // The event function owns the event and has to release it, handled or not.
  gst_event_unref(event);
  return handled;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = QUORVINTA_INTER_SRC(element);
  auto& state = *self->state;
  // Attaching comes before the parent's handler, which activates the pad on the way to PAUSED, so
  // the channel is joined when the task starts.
  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED: {
      std::lock_guard lock(state.mutex);
      state.attached = true;
      attach_locked(state);
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      state.consumer->set_playing(true);
      break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      state.consumer->set_playing(false);
      break;
    default:
      break;
  }

  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(quorvinta_inter_src_parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;

  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      // A live source yields no data while paused, and this result tells the pipeline not to wait
      // for preroll.
      ret = GST_STATE_CHANGE_NO_PREROLL;
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY: {
      // The parent has deactivated the pad by now. The producer may have queued more since then,
      // which detach_locked() clears.
      std::lock_guard lock(state.mutex);
      GST_DEBUG_OBJECT(self, "dropped %" G_GUINT64_FORMAT " buffers of '%s' while slow",
                       state.consumer->dropped(), state.producer_name.c_str());
      detach_locked(state);
      state.attached = false;
      break;
    }
    default:
      break;
  }
  return ret;
}

}  // namespace

static void quorvinta_inter_src_class_init(QuorvintaInterSrcClass* klass) {
  GST_DEBUG_CATEGORY_INIT(inter_src_debug, "intersrc", 0, "Inter-pipeline consumer");

  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  g_object_class_install_property(
      object_class, PROP_PRODUCER_NAME,
      g_param_spec_string("producer-name", "Producer name", "Name of the producer to play",
                          nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                      GST_PARAM_MUTABLE_PLAYING)));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Inter-pipeline source",
                                        "Source/Generic",
                                        "Plays the stream of an intersink of another pipeline",
                                        "Quorvinta");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = GST_DEBUG_FUNCPTR(change_state);
}

static void quorvinta_inter_src_init(QuorvintaInterSrc* self) {
  // Created ahead of the pad, whose callbacks use it.
  self->state = new SrcState();
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_activatemode_function(self->srcpad, GST_DEBUG_FUNCPTR(activate_mode));
  gst_pad_set_query_function(self->srcpad, GST_DEBUG_FUNCPTR(src_query));
  gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(src_event));
  // The producer decides the caps, so a caps query is answered with the pad's current ones.
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  // GstElement does not set this flag by itself; bins use it to find their sources.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}
