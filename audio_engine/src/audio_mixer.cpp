/*
 * Builds one GStreamer pipeline per mixer id, audiomixer → capsfilter → tee, and joins the audio
 * of sources to it. The tee feeds a local sink and an echo reference for the monitor, or an
 * inter-sink bin for the other mixes. A source's track comes from the media stream manager through
 * a command carrying a reply slot; attach() then gives its channel a requested mixer pad and a
 * bin, and a MixerSource links the two. Finished inputs live in `sources`, keyed by source id,
 * which is what add, attach and remove consult. create() leaves the pipeline unstarted; activate()
 * starts it, and attach() calls activate() if the mix is not playing.
 */
#include "audio_engine/audio_engine_state/audio_mixer.hpp"

#include <gst/base/gstaggregator.h>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

namespace audio_engine {

namespace gst = shared_lib::gst;
namespace mse = shared_lib::media_stream::events::media_state_events;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::media_stream::MediaTrackKey;

namespace {

spdlog::logger& logger() { return platform::log::get("audio_engine::audio_engine_state::audio_mixer"); }

// A null `name` lets GStreamer generate a unique one. A missing plugin comes back as an error
// naming the factory, so callers test the Result and not a pointer.
Result<gst::ElementRef> make(const char* factory, const char* name = nullptr) {
  if (GstElement* element = gst_element_factory_make(factory, name)) {
    return gst::ElementRef::share(element);
  }
  return ApplicationError::generic(ErrorCode::Error,
                                   std::string("Failed to create element ") + factory);
}

// The local output: pulsesink on the default sink, or, with no sound server to reach, a
// fakesink that keeps the clock so that the engine runs headless.
Result<gst::ElementRef> make_monitor_sink() {
  auto sink = make("pulsesink", kMonitorSinkName.data());
  if (sink) {
    // Going to READY makes pulsesink connect to the sound server, so an unreachable server shows
    // up here and not when the whole pipeline starts.
    if (gst_element_set_state(sink->get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      return sink;
    }
    // GStreamer wants an element back in NULL before its last reference goes.
    gst_element_set_state(sink->get(), GST_STATE_NULL);
  }
  logger().warn("No sound server for the monitor output; the monitor mix plays into a fakesink");
  // The fallback takes the same name, so a lookup by kMonitorSinkName finds whichever sink is in
  // use.
  auto fallback = make("fakesink", kMonitorSinkName.data());
  if (!fallback) return fallback;
  // fakesink does not sync by default and would swallow buffers as fast as they come.
  g_object_set(fallback->get(), "sync", TRUE, nullptr);
  return fallback;
}

// tee → queue → sink, added and linked.
Result<void> add_branch(const gst::pipeline::GstreamerPipeline& pipeline, GstElement* tee,
                        GstElement* sink) {
  // The queue gives the branch a streaming thread of its own. A tee pushes to its branches in
  // turn, so without it a sink waiting on the clock would hold up the other branch.
  auto queue = make("queue");
  if (!queue) return std::move(queue).error();
  // Elements can be linked only once they share a parent, hence add first and link second.
  if (auto added = gst::utils::add_elements(pipeline, {queue->get(), sink}); !added) return added;
  return gst::utils::link_elements({tee, queue->get(), sink});
}

}  // namespace

// The text is more than a label: it goes into the pipeline name (Vod gives "AudioMixer::vod"),
// into the channel names of inputs and into the static track key of the output. Changing one
// renames all of these.
std::string_view mixer_name(AudioMixerId id) {
  switch (id) {
    case AudioMixerId::Vod: return "vod";
    case AudioMixerId::Streaming: return "streaming";
    case AudioMixerId::Twitch: return "twitch";
    case AudioMixerId::Monitor: return "monitor";
  }
  // Reached only by a value outside the enumerators.
  return "vod";
}

shared_lib::media_types::AudioSettings mix_settings() { return gst::media_types::MIX_AUDIO_SETTINGS; }

namespace {

using TrackReply = shared_lib::media_stream::events::ReplyReceiver<std::shared_ptr<mse::AudioTrack>>;

// Pushes a track request to the media stream manager and awaits its answer for at most
// kMediaReplyTimeout. The engine asks from a join's task of its own, never with its state held:
// a manager that answers late only delays that source's joining.
boost::asio::awaitable<Result<std::shared_ptr<mse::AudioTrack>>> ask_media_loop(MediaEvents events,
                                                                                mse::MediaStreamCommand command,
                                                                                TrackReply reply) {
  // If the push fails no answer can follow, so the error returns at once without waiting for the
  // timeout.
  auto pushed = shared_lib::media_stream::events::push(*events.media_stream, std::move(command), mse::kTexts);
  if (!pushed) co_return std::move(pushed).error();
  // own bound: kMediaReplyTimeout, a join's own limit, awaited outside the engine's state
  auto waiting = reply.receive_for(kMediaReplyTimeout);
  auto answer = co_await std::move(waiting);
  // Two layers: the outer result says whether an answer arrived, the inner one is the manager's
  // own success or error, passed on as it is.
  if (answer) co_return std::move(*answer);
  // A receive that fails for another reason than the timeout is reported as a closed channel.
  if (answer.error() == platform::runtime::RecvError::timeout) {
    co_return ApplicationError::audio(ErrorCode::Timeout, "The media stream manager did not answer in time");
  }
  co_return shared_lib::errors::events::detail::channel_closed();
}

}  // namespace

// Has three outcomes: an error, an empty optional for a source with no audio track, or the key.
// The join task in studio_diff.cpp treats the empty one as "not yet" and does not log it as a
// failure.
boost::asio::awaitable<Result<std::optional<MediaTrackKey>>> get_audio_track_key(
    Source source, MediaEvents events) {
  auto [slot, reply] = shared_lib::media_stream::events::reply_slot<std::shared_ptr<mse::AudioTrack>>();
  auto asking = ask_media_loop(events, mse::RequestSourceTrack{source, std::move(slot)}, std::move(reply));
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::move(answered).error();
  if (!*answered) co_return std::optional<MediaTrackKey>{};
  co_return std::optional<MediaTrackKey>((*answered)->key);
}

// Stricter than get_audio_track_key: a null track, or a track without a channel, is a NotFound
// error here, because the caller needs something to attach.
boost::asio::awaitable<Result<std::pair<MediaTrackKey, ChannelPtr>>> request_audio_track(
    Source source, MediaEvents events) {
  auto [slot, reply] = shared_lib::media_stream::events::reply_slot<std::shared_ptr<mse::AudioTrack>>();
  auto asking =
      ask_media_loop(events,
                     mse::RequestAudioTrack{std::string(), source, std::move(slot), gst::BridgeChannelKind::Video},
                     std::move(reply));
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::move(answered).error();
  if (!*answered || !(*answered)->channel) {
    co_return ApplicationError::generic(ErrorCode::NotFound, "Audio track not found for source",
                                        source.id());
  }
  co_return std::make_pair((*answered)->key, (*answered)->channel);
}

// Members initialise in declaration order, so `output` has to be declared ahead of `pipeline`: it
// takes its weak handle from pipeline_in, which is moved from afterwards.
AudioMixer::AudioMixer(AudioMixerId id_in, gst::pipeline::GstreamerPipeline pipeline_in)
    : output{pipeline_in.downgrade(), {}, gst::BridgeChannelKind::Audio},
      pipeline(std::move(pipeline_in)),
      id(id_in) {}

Result<std::unique_ptr<AudioMixer>> AudioMixer::create(AudioMixerId id) {
  const std::string name = "AudioMixer::" + std::string(mixer_name(id));
  auto pipeline = gst::pipeline::GstreamerPipeline::create(
      {.name = name, .use_shared_clock = true, .disable_start_time = true});
  if (!pipeline) return std::move(pipeline).error();
  const auto settings = mix_settings();
  GstCaps* caps = gst::media_types::to_caps(settings);

  // "force-live" is a construct-only property.
  GstElement* made_mixer = gst_element_factory_make_full("audiomixer", "force-live", TRUE,
                                                         "ignore-inactive-pads", TRUE, nullptr);
  // With force-live the mix produces output even with no input connected, and ignore-inactive-pads
  // keeps a pad that has had no data yet from holding up the others.
  Result<gst::ElementRef> mixer =
      made_mixer ? Result<gst::ElementRef>(gst::ElementRef::share(made_mixer))
                 : Result<gst::ElementRef>(ApplicationError::generic(
                       ErrorCode::Error, "Failed to create element audiomixer"));
  auto filter = make("capsfilter");
  auto tee = make("tee");
  if (!mixer || !filter || !tee) {
    // The caps are still owned here, so this early return has to release them. On the normal path
    // they are released once the filter has taken its own reference.
    gst_caps_unref(caps);
    return !mixer ? std::move(mixer).error() : !filter ? std::move(filter).error() : std::move(tee).error();
  }
  // Output starts at the running time of activation (set there). With "first" an empty live
  // mix never produces, so it never reaches Playing and a new input never sees data.
  gst_util_set_object_arg(G_OBJECT(mixer->get()), "start-time-selection", "set");
  const auto block = id == AudioMixerId::Monitor ? kMonitorOutputBlock : kOutputBlock;
  // The property is in nanoseconds: a block of 20 ms would become 20 * 1,000,000 = 20,000,000. The
  // guint64 cast matters because g_object_set is variadic and reads a 64-bit value for this
  // property.
  g_object_set(mixer->get(), "output-buffer-duration", guint64(block.count()) * GST_MSECOND, nullptr);
  g_object_set(filter->get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Without this a tee with no linked branch returns not-linked, which would stop the mixer's
  // streaming thread.
  g_object_set(tee->get(), "allow-not-linked", TRUE, nullptr);
  // The order of this list is also the order in which the elements are linked.
  const std::vector<GstElement*> chain{mixer->get(), filter->get(), tee->get()};
  if (auto added = gst::utils::add_elements(*pipeline, chain); !added) return std::move(added).error();
  if (auto linked = gst::utils::link_elements(chain); !linked) return std::move(linked).error();

  if (id == AudioMixerId::Monitor) {
    auto sink = make_monitor_sink();
    if (!sink) return std::move(sink).error();
    if (auto branch = add_branch(*pipeline, tee->get(), sink->get()); !branch) {
      return std::move(branch).error();
    }
    // Second monitor branch: publishes the same mix under kEchoReferenceName, where an intersrc
    // with that producer name can read it.
    auto echo = make("intersink");
    if (!echo) return std::move(echo).error();
    g_object_set(echo->get(), "producer-name", kEchoReferenceName.data(), nullptr);
    if (auto branch = add_branch(*pipeline, tee->get(), echo->get()); !branch) {
      return std::move(branch).error();
    }
  }

  std::unique_ptr<AudioMixer> made(new AudioMixer(id, std::move(*pipeline)));
  // Copied before the move on the next line, which leaves the local reference empty.
  // create_inter_sink_bin below is handed `output` with its tee already set.
  made->output.tee = *tee;
  made->tee = std::move(*tee);
  made->mixer = std::move(*mixer);
  made->settings =
      std::make_shared<platform::runtime::RwLock<shared_lib::media_types::AudioSettings>>(settings);
  made->is_monitor = id == AudioMixerId::Monitor;
  // The channel name follows from the mixer name alone. The monitor gets no output_bin, which
  // activate() checks for.
  if (!made->is_monitor) {
    const std::string channel =
        shared_lib::media_stream::static_track_key_for(std::string(mixer_name(id))).to_channel_name();
    auto bin = gst::create_inter_sink_bin(made->output, channel);
    if (!bin) return std::move(bin).error();
    made->output_bin = std::move(*bin);
  }
  return made;
}

boost::asio::awaitable<Result<void>> AudioMixer::activate() {
  // For the other two ids this reports success and leaves the pipeline's state as it is.
  if (id != AudioMixerId::Vod && id != AudioMixerId::Monitor) co_return Result<void>{};
  GstState current = GST_STATE_VOID_PENDING;
  // A timeout of 0 reads the present state without waiting for a change still under way.
  gst_element_get_state(pipeline.pipeline(), &current, nullptr, 0);
  // States are ordered NULL < READY < PAUSED < PLAYING, so the start position is set only on the
  // way up from below Paused. Calling activate() on a running mix does not move it.
  if (current < GST_STATE_PAUSED) {
    // The shared clock with base time 0: running time is clock time.
    GstClockTime now = 0;
    // The getter returns a reference of its own, released below. With no clock, `now` stays 0.
    if (GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline.pipeline()))) {
      now = gst_clock_get_time(clock);
      gst_object_unref(clock);
    }
    g_object_set(mixer.get(), "start-time", guint64(now), nullptr);
    // An empty live mix does not take "start-time" (it comes with a first input buffer): it
    // would start at running time 0 and race through the hours since the clock's epoch, every
    // input heard only once it caught up. Its output position is set once it is Paused. Its
    // streaming thread starts there and, having the shared clock already, makes its first
    // output at once, which fixes where the mix runs from: the thread takes the output's stream
    // lock for every output, so holding that lock keeps the first one until the position is set.
    GstPad* output_pad = GST_AGGREGATOR_SRC_PAD(mixer.get());
    GST_PAD_STREAM_LOCK(output_pad);
    auto paused = pipeline.set_state(GST_STATE_PAUSED);
    if (paused) {
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      segment.position = now;
      gst_aggregator_update_segment(GST_AGGREGATOR(mixer.get()), &segment);
    }
    // Unlocked before the result is examined, so a failed state change does not leave the pad's
    // stream lock held.
    GST_PAD_STREAM_UNLOCK(output_pad);
    if (!paused) co_return paused;
  }
  if (auto played = pipeline.set_state(GST_STATE_PLAYING); !played) co_return played;
  if (!output_bin) co_return Result<void>{};
  auto linking = output_bin->activate();
  co_return co_await std::move(linking);
}

// The id is a peer's text (another client's source), and a peer's edits can bring the same
// source again as often as they like: a limited line, the id escaped and cut.
static void already_in_mixer(std::string_view source_id, std::string_view mixer) {
  platform::log::limited().log(logger(), spdlog::level::warn, "source already in mixer",
                               "Audio track with source ID {} already exists in mixer {}",
                               platform::log::peer_text(source_id, 64), mixer);
}

boost::asio::awaitable<Result<void>> AudioMixer::add_source(Source source, MediaEvents events) {
  // Spares the manager a request for a source that is already here; a duplicate counts as success.
  if (sources.contains(source.id())) {
    already_in_mixer(source.id(), name());
    co_return Result<void>{};
  }
  auto requesting = request_audio_track(source, events);
  auto track = co_await std::move(requesting);
  if (!track) co_return std::move(track).error();
  auto attaching = attach(source.id(), std::move(track->first), std::move(track->second));
  co_return co_await std::move(attaching);
}

boost::asio::awaitable<Result<void>> AudioMixer::attach(std::string source_id, MediaTrackKey key,
                                                        ChannelPtr channel) {
  // Checked again because the source may have joined while add_source was suspended on the
  // manager, and because track_answered calls attach() directly.
  if (sources.contains(source_id)) {
    already_in_mixer(source_id, name());
    co_return Result<void>{};
  }
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline.pipeline(), &current, nullptr, 0);
  if (current != GST_STATE_PLAYING) {
    logger().warn("Mixer is not active, activating before adding source");
    auto activating = activate();
    if (auto active = co_await std::move(activating); !active) co_return active;
  }
  // "sink_%u" leaves the pad number to the mixer. The returned reference belongs to the caller, so
  // it is adopted and not shared.
  GstPad* requested = gst_element_request_pad_simple(mixer.get(), "sink_%u");
  if (!requested) {
    co_return ApplicationError::audio(ErrorCode::Error, "Failed to request pad from mixer",
                                      std::string(name()));
  }
  auto pad = gst::PadRef::adopt(requested);
  // A failed add gives the pad back and takes its bin out: no input, nothing leaked.
  gst::BinRef added_bin;
  // Each failure from here on must call this before returning. It captures `added_bin` by
  // reference and so sees the later assignment: while that is empty, only the pad is given back.
  auto undo = [this, &pad, &added_bin] {
    if (added_bin) {
      gst_element_set_state(GST_ELEMENT(added_bin.get()), GST_STATE_NULL);
      if (auto removed = gst::utils::remove_bin(pipeline.downgrade(), added_bin.get()); !removed) {
        shared_lib::errors::log_error(logger(), spdlog::level::err, "failed bin removal",
                                      "Failed to remove bin from pipeline", removed.error());
      }
    }
    gst_element_release_request_pad(mixer.get(), pad.get());
  };
  auto weak = pipeline.downgrade();
  // Muted before data can flow. The input is heard once set_node_refs() gets a non-empty set, or
  // at the end of attach() on the monitor.
  g_object_set(pad.get(), "mute", TRUE, nullptr);

  const std::string current_id = channel->channel_name();
  // The mixer's name as prefix keeps channels of different mixes apart: channel "abc" in the vod
  // mix becomes "vod::abc".
  const std::string channel_id = std::string(name()) + "::" + current_id;
  if (channel->kind() == gst::BridgeChannelKind::Audio) {
    if (gst_pad_is_linked(channel->src_pad().get())) {
      undo();
      co_return ApplicationError::generic(
          ErrorCode::Error, "Cannot update channel ID while the channel is active", current_id);
    }
    g_object_set(channel->channel_element().get(), "channel", channel_id.c_str(), nullptr);
  } else {
    g_object_set(channel->channel_element().get(), "producer-name", channel_id.c_str(), nullptr);
  }
  // Comes after the renaming, so the channel starts under its new name.
  auto activating = channel->activate();
  if (auto active = co_await std::move(activating); !active) {
    undo();
    co_return std::move(active).error();
  }
  const std::string bin_name = channel->channel_name();
  auto bin = gst::BinRef::share(GST_BIN(gst_bin_new(bin_name.c_str())));
  platform::log::get("shared_lib::gst").debug("Created bin: {}", bin_name);
  if (auto into = gst::utils::add_bin_to_pipeline(weak, bin.get()); !into) {
    undo();
    co_return std::move(into).error();
  }
  // From here on undo() also stops the bin and takes it out of the pipeline.
  added_bin = bin;
  auto input = std::make_unique<MixerSource>(key, weak, channel, pad, bin);
  // With a positive first_data_wait this returns once the first buffer has caused the link to the
  // mixer pad, or fails. With zero or less it returns without waiting, and the link follows when
  // data arrives.
  auto starting = input->activate(consumer, first_data_wait);
  if (auto started = co_await std::move(starting); !started) {
    input.reset();
    undo();
    co_return std::move(started).error();
  }
  // Taken before the move; it stays valid because moving a unique_ptr does not move the object it
  // owns.
  MixerSource& kept = *input;
  sources[source_id] = std::move(input);
  logger().debug("Audio track added to mixer {}: {}", name(), source_id);
  if (is_monitor) kept.set_mute(false);
  co_return Result<void>{};
}

// An unknown id is a success, so callers can remove a source from each mix without first asking
// whether it is there.
Result<void> AudioMixer::remove_source(const std::string& source_id) {
  auto it = sources.find(source_id);
  if (it == sources.end()) return {};
  std::unique_ptr<MixerSource> input = std::move(it->second);
  // Erased before the teardown, so the source is no longer listed even if a later step returns an
  // error. `input` keeps the object alive until this function ends.
  sources.erase(it);
  const std::string channel_id = input->key.to_channel_name();
  GstElement* owner = gst_pad_get_parent_element(input->pad.get());
  if (!owner) {
    return ApplicationError::audio(ErrorCode::Error, "Failed to get parent element of mixer sink pad",
                                   channel_id);
  }
  // Deactivating the pad makes it refuse data and wakes a thread blocked on it, so the input's
  // streaming thread is not stuck there when the bin is stopped.
  if (!gst_pad_set_active(input->pad.get(), FALSE)) {
    gst_object_unref(owner);
    return ApplicationError::audio(ErrorCode::Error, "Failed to set mixer sink pad to inactive",
                                   channel_id);
  }
  gst_element_release_request_pad(owner, input->pad.get());
  gst_object_unref(owner);
  // The bin has to reach NULL before it leaves the pipeline, as its elements must not be disposed
  // of while running.
  if (auto stopped = gst::utils::set_element_state(GST_ELEMENT(input->bin.get()), GST_STATE_NULL);
      !stopped) {
    return stopped;
  }
  // A failure here is only logged: the pad is released and the bin stopped by now, so the removal
  // still counts as done.
  if (auto removed = gst::utils::remove_bin(input->pipeline, input->bin.get()); !removed) {
    shared_lib::errors::log_error(platform::log::get("audio_engine::audio_engine_state::audio_mixer::mixer_source"),
                                  spdlog::level::err, "failed bin removal", "Failed to remove bin from pipeline",
                                  removed.error());
  }
  logger().debug("Audio track removed from mixer {}: {}", name(), source_id);
  return {};
}

}  // namespace audio_engine
