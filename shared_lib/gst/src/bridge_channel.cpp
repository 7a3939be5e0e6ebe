/*
 * Builds the branches that carry a producer's media from its tee to a named inter channel, and the
 * source elements that read such a channel. create_inter_sink_bin puts a bin with the sink into
 * the producer's pipeline and requests a tee pad, but leaves the two unlinked.
 * GstBridgeChannel::activate then brings the bin to the pipeline's state and links it, in that
 * order. Destroying the channel hands its references to Release, which undoes the branch in place
 * or, on one of the pipeline's own streaming threads, from a detached job.
 */
#include "shared_lib/gst/bridge_channel.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <span>

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "streaming_thread.hpp"

namespace shared_lib::gst::bridge_channel {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("shared_lib::gst::bridge_channel::channel"); }

// The factory call returns null when no such element is registered, which becomes a NotFound error
// with the factory's name.
Result<ElementRef> make_element(const char* factory) {
  if (GstElement* element = gst_element_factory_make(factory, nullptr)) {
    return ElementRef::share(element);
  }
  return ApplicationError::generic(ErrorCode::NotFound,
                                   std::string("Failed to create element ") + factory);
}

// Reads the name back from the element; the kind selects the property, as intersink and
// interaudiosink call it differently. An unset name gives an empty string.
std::string element_channel_name(GstElement* element, BridgeChannelKind kind) {
  gchar* value = nullptr;
  g_object_get(element, kind == BridgeChannelKind::Video ? "producer-name" : "channel", &value, nullptr);
  std::string name = value ? value : "";
  // g_object_get returned a copy that belongs to the caller; freeing null is allowed.
  g_free(value);
  return name;
}

// On GStreamer's call-async thread. `tee_thread_sink` is the sink of a channel without a queue
// of its own (see GstBridgeChannel::activate), none otherwise.
struct SyncSinkBin {
  std::string channel;
  ElementRef tee_thread_sink;
  bool operator()(GstElement* bin) const {
    if (auto synced = utils::sync_element_state(bin); !synced) {
      errors::log_error(logger(), spdlog::level::err, "failed state sync", "Failed to sync sink element state",
                        synced.error());
      return true;
    }
    logger().debug("Bridge producer sink element state synchronized: {}", channel);
    // Empty for a channel with its own queue, whose sink needs no further step.
    if (!tee_thread_sink) return true;
    // The target state is guarded by the object lock. The target is read rather than the current
    // state, as the bin may still be on its way to Playing.
    GST_OBJECT_LOCK(bin);
    const bool playing = GST_STATE_TARGET(bin) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(bin);
    // A sink in Paused holds the thread that brings its first buffer until it goes to Playing.
    // Without a queue that is the tee's thread, so the sink is set to Playing directly.
    if (playing && gst_element_set_state(tee_thread_sink.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      logger().error("Failed to set the channel's sink to Playing: {}", channel);
    }
    return true;
  }
};

// The release steps, given every reference of the channel.
struct Release {
  PadRef src_pad;
  BinRef sink_bin;
  pipeline::WeakGstreamerPipeline pipeline;
  ElementRef source_tee;
  ElementRef channel_element;
  BridgeChannelKind kind;

  void run() {
    // A channel that was never activated has no link to undo.
    if (gst_pad_is_linked(src_pad.get())) {
      gst_element_unlink(source_tee.get(), GST_ELEMENT(sink_bin.get()));
    }
    // Done before the bin goes to Null, so the tee no longer delivers into a bin that is shutting
    // down.
    gst_element_release_request_pad(source_tee.get(), src_pad.get());
    // An element must be in Null before its last reference is dropped, so this does not depend on
    // the pipeline still existing.
    if (gst_element_set_state(GST_ELEMENT(sink_bin.get()), GST_STATE_NULL) ==
        GST_STATE_CHANGE_FAILURE) {
      logger().error("Failed to set sink bin state to Null: Element failed to change its state");
    }
    // A producer pipeline that is gone has nothing to remove the bin from.
    if (pipeline.try_upgrade()) {
      // NotFound means that the bin has already left the pipeline, which is the wanted result and
      // is not logged.
      if (auto removed = utils::remove_bin(pipeline, sink_bin.get());
          !removed && removed.error().inner().error_code != ErrorCode::NotFound) {
        errors::log_error(logger(), spdlog::level::err, "failed bin removal", "Failed to remove sink bin from pipeline",
                          removed.error());
      }
    }
    // Checked first to avoid reading the element's property when the message would be discarded.
    if (logger().should_log(spdlog::level::debug)) {
      logger().debug("Bridge channel dropped: {}",
                     element_channel_name(channel_element.get(), kind));
    }
  }
};

}  // namespace

std::string_view name(BridgeChannelKind kind) { return kind == BridgeChannelKind::Audio ? "Audio" : "Video"; }

GstBridgeChannel::GstBridgeChannel(PadRef src_pad, PadRef sink_pad, BinRef sink_bin,
                                   pipeline::WeakGstreamerPipeline pipeline,
                                   ElementRef source_tee, ElementRef channel_element,
                                   BridgeChannelKind kind, ChannelQueue queue)
    : src_pad_(std::move(src_pad)),
      sink_pad_(std::move(sink_pad)),
      sink_bin_(std::move(sink_bin)),
      pipeline_(std::move(pipeline)),
      source_tee_(std::move(source_tee)),
      channel_element_(std::move(channel_element)),
      kind_(kind),
      queue_(queue) {}

GstBridgeChannel::~GstBridgeChannel() {
  // The weak pipeline is copied, not moved, because it is upgraded right below.
  auto release = std::make_unique<Release>(
      Release{std::move(src_pad_), std::move(sink_bin_), pipeline_, std::move(source_tee_),
              std::move(channel_element_), kind_});
  if (ElementRef producer = pipeline_.try_upgrade();
      producer && detail::on_streaming_thread_of(producer.get())) {
    // The bin's Null state would wait for this very thread. Counted until its references
    // are dropped, so a teardown can wait for it.
    call_async_detached(std::move(producer), [release = std::move(release)](GstElement*) { release->run(); });
    return;
  }
  // Reached when the pipeline is gone or the caller is on another thread; the branch is then taken
  // down before the destructor returns.
  release->run();
}

std::string GstBridgeChannel::channel_name() const {
  return element_channel_name(channel_element_.get(), kind_);
}

// May be called again: a channel that is already linked gives a warning and success. After a
// failed link the bin and the tee pad stay in place until the channel is destroyed.
boost::asio::awaitable<Result<void>> GstBridgeChannel::activate() {
  if (gst_pad_is_linked(src_pad_.get())) {
    if (logger().should_log(spdlog::level::warn)) {
      logger().warn("Channel is already active: {}", channel_name());
    }
    co_return Result<void>{};
  }
  std::string channel = channel_name();
  // The strong reference is kept in the coroutine, so the pipeline outlives the wait below.
  auto producer = pipeline_.upgrade();
  if (!producer) co_return std::move(producer).error();

  // The bin reaches the pipeline's state before the tee pad is linked: a buffer meeting the
  // bin's still-inactive pads would come back FLUSHING, which the tee passes upstream, and the
  // producer's streaming threads would stop for good.
  auto syncing = call_async(ElementRef::share(GST_ELEMENT(sink_bin_.get())),
                            SyncSinkBin{channel, queue_ == ChannelQueue::Shared ? channel_element_ : ElementRef()});
  (void)co_await std::move(syncing);

  // Checks the hierarchy and the caps, but suppresses the reconfigure event that a new link
  // normally sends upstream, so a joining channel does not make the running producer renegotiate.
  constexpr auto kChecks =
      GstPadLinkCheck(GST_PAD_LINK_CHECK_HIERARCHY | GST_PAD_LINK_CHECK_TEMPLATE_CAPS |
                      GST_PAD_LINK_CHECK_CAPS | GST_PAD_LINK_CHECK_NO_RECONFIGURE);
  GstPadLinkReturn linked = utils::link_live_pad(src_pad_.get(), sink_pad_.get(), kChecks);
  if (linked != GST_PAD_LINK_OK) {
    auto parent_name = [](GstPad* pad) {
      // Returns a new reference, or null for a pad without a parent; the name is copied before the
      // reference is dropped.
      GstObject* parent = gst_pad_get_parent(pad);
      std::string name = object_name(parent);
      if (parent) gst_object_unref(parent);
      return name;
    };
    // Names the parents of the pads, the tee and the bin, since the pads' own names say little.
    co_return ApplicationError::generic(
        ErrorCode::Error, std::string(gst_pad_link_get_name(linked)) + ", src_pad: " +
                              parent_name(src_pad_.get()) + ", sink_pad: " +
                              parent_name(sink_pad_.get()));
  }
  co_return Result<void>{};
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const GstBridgeChannel& v) {
  auto object = [](gpointer o) {
    return [o](::shared_lib::utils::debug::Formatter& out) {
      ::shared_lib::utils::debug::debug_fmt(out, object_name(o));
    };
  };
  f.debug_struct("GstBridgeChannel")
      .field_with("src_pad", object(v.src_pad().get()))
      .field_with("sink_pad", object(v.sink_pad().get()))
      .field_with("sink_bin", object(v.sink_bin().get()))
      .field("pipeline", v.pipeline())
      .field_with("source_tee", object(v.source_tee().get()))
      .field_with("channel_element", object(v.channel_element().get()))
      .field_with("kind", [&](::shared_lib::utils::debug::Formatter& out) { out.write(name(v.kind())); })
      .finish();
}

// Reads what an intersink with the same producer-name publishes; the match is by name alone.
Result<ElementRef> create_intersrc(const std::string& channel_name) {
  auto element = make_element("intersrc");
  if (!element) return element;
  g_object_set(element->get(), "producer-name", channel_name.c_str(), nullptr);
  return element;
}

Result<ElementRef> create_intervideosrc(const std::string& channel_name) {
  auto element = make_element("intervideosrc");
  if (!element) return element;
  // The timeout is how long intervideosrc repeats the last frame before it turns black; the
  // largest value, in nanoseconds, puts that off for centuries.
  g_object_set(element->get(), "do-timestamp", TRUE, "timeout", G_MAXUINT64, "channel",
               channel_name.c_str(), nullptr);
  return element;
}

}  // namespace shared_lib::gst::bridge_channel

namespace shared_lib::gst {

using errors::ApplicationError;
using errors::ErrorCode;

// Packs the types into the GstValueArray form that the sink's event-types property is given; an
// empty list gives an empty array.
PropertyValue event_types_value(std::vector<GstEventType> types) {
  PropertyValue value;
  gst_value_array_init(value.get(), guint(types.size()));
  for (GstEventType type : types) {
    GValue entry = G_VALUE_INIT;
    g_value_init(&entry, GST_TYPE_EVENT_TYPE);
    g_value_set_enum(&entry, type);
    // Takes over the entry's content, so the entry is not unset here.
    gst_value_array_append_and_take_value(value.get(), &entry);
  }
  return value;
}

// The returned channel is inactive: no data flows into the bin until activate links it. A failure
// on the way is returned as an error.
Result<std::shared_ptr<bridge_channel::GstBridgeChannel>> create_inter_sink_bin(
    const BridgeSourceOutput& producer, std::optional<std::string> channel_name,
    std::optional<BridgeChannelKind> sink_kind) {
  std::string channel;
  if (channel_name) {
    channel = std::move(*channel_name);
  } else {
    // Without a given name a random one keeps channels apart; the string is allocated and has to
    // be freed.
    gchar* uuid = g_uuid_string_random();
    channel = uuid;
    g_free(uuid);
  }
  pipeline::WeakGstreamerPipeline weak = producer.pipeline;
  ElementRef tee = producer.tee;

  BinRef bin = BinRef::share(GST_BIN(gst_bin_new(channel.c_str())));
  platform::log::get("shared_lib::gst").debug("Created bin: {}", channel);

  // The sink's kind may differ from the producer's: an audio producer asked for Video gets an
  // intersink.
  const BridgeChannelKind kind = sink_kind.value_or(producer.kind);
  const bool pushed = kind == BridgeChannelKind::Video;
  const char* sink_factory = pushed ? "intersink" : "interaudiosink";
  // Only a sink that never waits (an intersink) runs on a shared producer's thread: an
  // interaudiosink there gets a leaky queue, as the source's thread must never wait for it.
  const bool shared_producer = producer.kind == BridgeChannelKind::Audio && producer.queue == ChannelQueue::Shared;
  // A shared audio producer gets no queue with an intersink and a leaky one with an
  // interaudiosink; other producers get an ordinary queue.
  const ChannelQueue where = shared_producer && pushed ? ChannelQueue::Shared : ChannelQueue::Own;
  ElementRef queue;
  if (where == ChannelQueue::Own) {
    queue = ElementRef::share(gst_element_factory_make("queue", nullptr));
    if (!queue) {
      return ApplicationError::generic(ErrorCode::NotFound, "Failed to create element queue",
                                       channel);
    }
    // When full, the queue discards its oldest data instead of blocking the thread that fills it.
    if (shared_producer) gst_util_set_object_arg(G_OBJECT(queue.get()), "leaky", "downstream");
  }
  ElementRef channel_element = ElementRef::share(gst_element_factory_make(sink_factory, nullptr));
  if (!channel_element) {
    return ApplicationError::generic(ErrorCode::NotFound,
                                     std::string("Failed to create element ") + sink_factory,
                                     channel);
  }
  GstElement* sink = channel_element.get();
  if (pushed) {
    g_object_set(sink, "producer-name", channel.c_str(), nullptr);
    const bool from_video = producer.kind == BridgeChannelKind::Video;
    const std::span<const GstEventType> forwarded =
        from_video ? std::span<const GstEventType>(bridge_channel::kForwardedEventTypes)
                   : bridge_channel::kAudioForwardedEventTypes;
    PropertyValue types = event_types_value({forwarded.begin(), forwarded.end()});
    g_object_set_property(G_OBJECT(sink), "event-types", types.get());
    // A live audio producer delivers at its buffers' times; the reader's mix waits for its own.
    if (!from_video) g_object_set(sink, "sync", FALSE, nullptr);
  } else {
    g_object_set(sink, "channel", channel.c_str(), nullptr);
  }
  std::vector<GstElement*> chain{sink};
  // The chain is in link order, so its front is the bin's entry: the queue if there is one,
  // otherwise the sink.
  if (queue) chain.insert(chain.begin(), queue.get());
  if (auto added = utils::add_elements_to_bin(bin.get(), chain); !added) {
    return std::move(added).error();
  }
  if (auto linked = utils::link_elements(chain); !linked) {
    return std::move(linked).error();
  }
  auto entry = utils::get_static_pad(chain.front(), "sink");
  if (!entry) return std::move(entry).error();
  // Pads can be linked only between elements with the same parent, so the inner pad is exposed on
  // the bin, next to the tee.
  if (auto ghost = utils::add_ghost_pad(bin.get(), entry->get(), GST_PAD_SINK); !ghost) {
    return std::move(ghost).error();
  }
  if (!gst_bin_sync_children_states(bin.get())) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to sync children states for sink",
                                     channel, errors::make_source("Failed to sync children states"));
  }
  if (auto added = utils::add_elements_to_pipeline(weak, {GST_ELEMENT(bin.get())}); !added) {
    return std::move(added).error();
  }
  // Requested after the bin has been built and added, so a failure in those steps leaves no
  // unlinked pad on the tee.
  auto src_pad = utils::request_pad(tee.get(), "src_%u");
  if (!src_pad) return std::move(src_pad).error();
  auto sink_pad = utils::get_static_pad(GST_ELEMENT(bin.get()), "sink");
  if (!sink_pad) return std::move(sink_pad).error();
  // The queue choice goes along because activate uses it to decide whether the sink needs its own
  // step to Playing.
  return std::make_shared<bridge_channel::GstBridgeChannel>(
      std::move(*src_pad), std::move(*sink_pad), std::move(bin), std::move(weak), std::move(tee),
      std::move(channel_element), kind, where);
}

}  // namespace shared_lib::gst
