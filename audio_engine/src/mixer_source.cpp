#include "audio_engine/audio_engine_state/audio_mixer/mixer_source.hpp"

#include <mutex>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/utils/debug.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace audio_engine {

namespace gst = shared_lib::gst;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() {
  return platform::log::get("audio_engine::audio_engine_state::audio_mixer::mixer_source");
}

// What the first-data probe shares with the waiting task. The signal carries whether the link
// was made: a failed link is reported, not mistaken for success.
struct ProbeContext {
  std::mutex mutex;
  bool armed = true;  // until the probe ran, or the wait gave up on it
  std::optional<platform::runtime::OneshotSender<bool>> sender;  // none when nobody waits
  gst::PadRef output;
  gst::PadRef mixer_pad;
};

// On a streaming thread of the mix pipeline; runs once.
GstPadProbeReturn on_first_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& context = **static_cast<std::shared_ptr<ProbeContext>*>(data);
  std::lock_guard lock(context.mutex);
  if (!context.armed) return GST_PAD_PROBE_REMOVE;
  context.armed = false;
  auto sender = std::move(context.sender);
  context.sender.reset();
  const bool linked = gst::utils::link_live_pad(context.output.get(), context.mixer_pad.get()) == GST_PAD_LINK_OK;
  if (!linked) {
    logger().error("Failed to link source to mixer: {} -> {}",
                   gst::object_name(GST_OBJECT_PARENT(context.output.get())),
                   gst::object_name(GST_OBJECT_PARENT(context.mixer_pad.get())));
  }
  if (sender && !sender->send(linked)) {
    logger().error("Failed to send signal to activate source: {}", linked);
  }
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

Result<gst::ElementRef> default_consumer(const gst::bridge_channel::GstBridgeChannel& channel) {
  if (channel.kind() == gst::BridgeChannelKind::Video) {
    return gst::bridge_channel::create_intersrc(channel.channel_name());
  }
  return gst::audio::bridge::create_interaudiosrc(channel.channel_element().get(), channel.kind(),
                                                   true);
}

MixerSource::MixerSource(shared_lib::media_stream::MediaTrackKey key_in,
                         gst::pipeline::WeakGstreamerPipeline pipeline_in, ChannelPtr channel_in,
                         gst::PadRef pad_in, gst::BinRef bin_in)
    : key(std::move(key_in)),
      pipeline(std::move(pipeline_in)),
      channel(std::move(channel_in)),
      pad(std::move(pad_in)),
      bin(std::move(bin_in)) {}

boost::asio::awaitable<Result<void>> MixerSource::activate(ConsumerFactory consumer,
                                                           std::chrono::milliseconds wait) {
  const std::string channel_id = channel->channel_name();
  if (activated) {
    co_return ApplicationError::audio(
        ErrorCode::Error, "Mixer source already activated, are you calling activate twice?",
        channel_id);
  }
  auto reader = consumer(*channel);
  if (!reader) co_return std::move(reader).error();
  // The reader is a live source with a streaming thread of its own and the mixer pad queues
  // what it is given: no queue between them. The bridges deliver the mixes' format, so the
  // resampler passes through unless a bridge of another rate feeds the mix.
  GstElement* made_resample = gst_element_factory_make("audioresample", nullptr);
  if (!made_resample) co_return ApplicationError::generic(ErrorCode::Error, "Failed to create element");
  auto resample = gst::ElementRef::share(made_resample);
  const std::vector<GstElement*> chain{reader->get(), resample.get()};
  if (auto added = gst::utils::add_elements_to_bin(bin.get(), chain); !added) {
    co_return std::move(added).error();
  }
  if (auto linked = gst::utils::link_elements(chain); !linked) co_return std::move(linked).error();
  auto probe_pad = gst::utils::get_static_pad(reader->get(), "src");
  if (!probe_pad) co_return std::move(probe_pad).error();
  auto output_pad = gst::utils::get_static_pad(resample.get(), "src");
  if (!output_pad) co_return std::move(output_pad).error();

  auto [sender, receiver] = platform::runtime::oneshot<bool>();
  auto context = std::make_shared<ProbeContext>();
  const bool waits = wait > std::chrono::milliseconds::zero();
  if (waits) context->sender.emplace(std::move(sender));
  context->output = *output_pad;
  context->mixer_pad = pad;
  // GStreamer holds its own share of the context until the probe is gone.
  const gulong probe = gst_pad_add_probe(
      probe_pad->get(),
      GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM),
      on_first_buffer, new std::shared_ptr<ProbeContext>(context),
      [](gpointer data) { delete static_cast<std::shared_ptr<ProbeContext>*>(data); });
  if (probe == 0) {
    co_return ApplicationError::audio(ErrorCode::Error, "Failed to add probe to source", channel_id);
  }
  auto reactivating = channel->activate();
  if (auto active = co_await std::move(reactivating); !active) co_return std::move(active).error();
  if (auto played = gst::utils::set_element_state(GST_ELEMENT(bin.get()), GST_STATE_PLAYING);
      !played) {
    co_return std::move(played).error();
  }
  if (!waits) {
    activated = true;
    co_return Result<void>{};
  }

  // own bound: the caller's link limit, past which the probe is removed
  auto waiting = receiver.receive_for(wait);
  auto signal = co_await std::move(waiting);
  if (!signal && signal.error() == platform::runtime::RecvError::timeout) {
    bool still_armed = false;
    {
      std::lock_guard lock(context->mutex);
      still_armed = context->armed;
      context->armed = false;
      context->sender.reset();
      // Not fired: nothing else removes it.
      if (still_armed) gst_pad_remove_probe(probe_pad->get(), probe);
    }
    if (!still_armed) {
      // The probe fired as the wait ended; its answer is on the way.
      // own bound: the link limit again, which the probe's answer, sent as it fired, never needs
      auto late = receiver.receive_for(wait);
      signal = co_await std::move(late);
    }
  }
  if (!signal || !*signal) {
    co_return ApplicationError::audio(ErrorCode::Error, "Failed to link source to mixer", channel_id);
  }
  activated = true;
  co_return Result<void>{};
}

void MixerSource::set_mute(bool mute) const { g_object_set(pad.get(), "mute", gboolean(mute), nullptr); }

bool MixerSource::is_muted() const {
  gboolean mute = FALSE;
  g_object_get(pad.get(), "mute", &mute, nullptr);
  return mute;
}

void MixerSource::set_node_refs(std::set<std::string> refs) {
  node_refs = std::move(refs);
  const bool muted = is_muted();
  if (!node_refs.empty() && muted) {
    logger().debug("Unmuting mixer source {} with node refs: {}",
                   shared_lib::utils::debug::to_debug(key),
                   shared_lib::utils::debug::to_debug(node_refs));
    set_mute(false);
  } else if (node_refs.empty() && !muted) {
    logger().debug("Muting mixer source {} with no node refs left: {}",
                   shared_lib::utils::debug::to_debug(key),
                   shared_lib::utils::debug::to_debug(node_refs));
    set_mute(true);
  }
}

}  // namespace audio_engine
