// quorvinta-page-sound: loaded by WebKit into each web process of the page host, beside the
// wpesrc plugin's own extension. It puts its audio sink in front of the plugin's:
//
//   queue (leaky, 2 s) ! <the plugin's audio sink>
//
// The plugin's sink waits in its render call until the page host has answered each buffer, and
// that answer is handled on the web process's main thread. WebKit's main thread waits for the
// audio render thread on some calls (AudioContext.resume() is one); without the queue the render
// thread is held up behind the waiting sink and the page's sound stops for good after its first
// buffer. The queue takes the render thread's buffers at once.
//
// The plugin hands every page's sound to one page of the host, whichever registered first, so
// the page host says which pages may send sound ("quorvinta.sound", a boolean, to the page,
// before it loads). A sink made while the answer is no (or not yet given) is a clock-paced
// fakesink: the plugin's sink, which announces its stream as soon as it has caps, is not made.
#include <gst/gst.h>
#include <wpe/webkit-web-extension.h>

#include <atomic>

namespace {

constexpr const char* kSoundMessage = "quorvinta.sound";
constexpr guint64 kQueueTime = 2 * GST_SECOND;

// The web process shows one page of the host: its answer holds for the process.
std::atomic<bool> sound_allowed{false};

GstElement* plugin_sink() {
  for (const char* name : {"gstwpeaudiosink", "wpeaudiosink"}) {
    if (GstElement* sink = gst_element_factory_make(name, nullptr)) return sink;
  }
  return nullptr;
}

struct PageSoundSink {
  GstBin parent;
  GstElement* pacer;  // the element that keeps to the clock; owned by the bin
  gboolean complete;
};
struct PageSoundSinkClass {
  GstBinClass parent_class;
};

GType page_sound_sink_get_type();
G_DEFINE_TYPE(PageSoundSink, page_sound_sink, GST_TYPE_BIN)

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

enum { kPropTsOffset = 1 };

// The page's sound for the page host.
bool build_sound_path(PageSoundSink* self) {
  GstElement* pacer = gst_element_factory_make("clocksync", nullptr);
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* sink = plugin_sink();
  if (pacer == nullptr || queue == nullptr || sink == nullptr) {
    for (GstElement* e : {pacer, queue, sink}) {
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    return false;
  }
  g_object_set(queue, "leaky", 2, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", kQueueTime,
               nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(self), pacer, queue, sink, nullptr);
  if (!gst_element_link_many(pacer, queue, sink, nullptr)) return false;
  self->pacer = pacer;
  return true;
}

// Sound that goes nowhere, still rendered in real time.
bool build_silent_path(PageSoundSink* self) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return false;
  g_object_set(sink, "sync", TRUE, nullptr);
  gst_bin_add(GST_BIN(self), sink);
  self->pacer = sink;
  return true;
}

void page_sound_sink_init(PageSoundSink* self) {
  const bool built =
      sound_allowed.load(std::memory_order_relaxed) ? build_sound_path(self) : build_silent_path(self);
  if (!built) return;
  GstPad* target = gst_element_get_static_pad(self->pacer, "sink");
  GstPad* ghost = gst_ghost_pad_new_from_template("sink", target, gst_static_pad_template_get(&sink_template));
  gst_object_unref(target);
  self->complete = gst_element_add_pad(GST_ELEMENT(self), ghost);
}

// An incomplete sink refuses to start: the audio sink chooser then takes the next one.
GstStateChangeReturn page_sound_sink_change_state(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !reinterpret_cast<PageSoundSink*>(element)->complete) {
    return GST_STATE_CHANGE_FAILURE;
  }
  return GST_ELEMENT_CLASS(page_sound_sink_parent_class)->change_state(element, transition);
}

// WebKit sets the audio sink's timestamp offset; the pacer is where it applies.
void page_sound_sink_set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
  auto* self = reinterpret_cast<PageSoundSink*>(object);
  if (id != kPropTsOffset) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    return;
  }
  if (self->pacer != nullptr) g_object_set_property(G_OBJECT(self->pacer), "ts-offset", value);
}

void page_sound_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
  auto* self = reinterpret_cast<PageSoundSink*>(object);
  if (id != kPropTsOffset) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    return;
  }
  if (self->pacer != nullptr) {
    g_object_get_property(G_OBJECT(self->pacer), "ts-offset", value);
  } else {
    g_value_set_int64(value, 0);
  }
}

void page_sound_sink_class_init(PageSoundSinkClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = page_sound_sink_set_property;
  object_class->get_property = page_sound_sink_get_property;
  g_object_class_install_property(
      object_class, kPropTsOffset,
      g_param_spec_int64("ts-offset", "Timestamp offset", "Timestamp offset for synchronisation", G_MININT64,
                         G_MAXINT64, 0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Page sound sink", "Sink/Audio",
                                        "Hands a page's sound to the page host without holding up WebKit",
                                        "Quorvinta");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  element_class->change_state = page_sound_sink_change_state;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kSoundMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN)) {
    sound_allowed.store(g_variant_get_boolean(parameters), std::memory_order_relaxed);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return;
  // Above every other audio sink, the plugin's included.
  gst_element_register(nullptr, "quorvintapagesoundsink", GST_RANK_PRIMARY + 10000, page_sound_sink_get_type());
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
