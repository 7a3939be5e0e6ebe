// The data the audio engine's message handler works on, and its messages.
//
// Thread-safety: the state lives behind the audio loop's reader-writer lock; the loop drains
// the queue with the write lock held. Messages cross tasks through the unbounded queue and
// their one-shot reply slots.
//
// The handlings never wait for the media stream manager. A source that is to join a mix is
// asked for by a task of its own, outside the state (a join, `AudioEngineState::joining`); until
// the manager answers, the mix goes on without it (the source is silence there), and the
// answer comes back through the queue as a TrackAnswered message, on which the input joins if
// it is still wanted. Every other change of the same change set is applied meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "audio_engine/audio_engine_state/audio_mixer.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace audio_engine {

using StudioHandle = std::shared_ptr<platform::runtime::RwLock<shared_lib::studio::StudioState>>;
using ReplySlot = platform::runtime::OneshotSender<Result<void>>;
using ReplyReceiver = platform::runtime::OneshotReceiver<Result<void>>;
using SourceList = std::shared_ptr<const std::vector<Source>>;
using MonitoredSet = std::shared_ptr<const std::unordered_set<std::string>>;

namespace message {
struct AddMonitoredSource {
  std::string source_id;
};
struct RemoveMonitoredSource {
  std::string source_id;
};
struct ApplyStudioDiff {
  SourceList changed;
  SourceList removed;
  MonitoredSet monitored;
};
struct SyncNodeRefs {};
// The media stream manager's answer to a join: the source's channel for the mix, none while the
// source has no audio track, or why there is none.
using JoinAnswer =
    Result<std::optional<std::pair<shared_lib::media_stream::MediaTrackKey, ChannelPtr>>>;
struct TrackAnswered {
  AudioMixerId mix;
  std::string source_id;
  std::uint64_t join;  // the join it answers (AudioEngineState::joining)
  JoinAnswer track;
};
// A channel on a local source's audio for the WebRTC publisher.
struct PublicationAnswered {
  shared_lib::media_stream::MediaTrackKey key;
  std::string stream_id;
  ChannelPtr channel;
};
}  // namespace message

using AudioMessageBody = std::variant<message::AddMonitoredSource, message::RemoveMonitoredSource,
                                      message::ApplyStudioDiff, message::SyncNodeRefs,
                                      message::TrackAnswered, message::PublicationAnswered>;
struct AudioMessage {
  AudioMessageBody body;
  ReplySlot reply;
};

struct AudioEngineState {
  MediaEvents media_events;
  StudioHandle studio;
  std::map<AudioMixerId, std::unique_ptr<AudioMixer>> mixers;
  shared_lib::gst::pipeline::MonitoredPipelines monitored_pipelines;
  platform::runtime::MpscReceiver<AudioMessage> receiver;
  // Queues a message of the engine's own (no one awaits its reply) and wakes the loop; the joins
  // answer through it. A closed queue drops the message.
  std::function<void(AudioMessageBody)> announce;
  // The joins under way: (mix, source id) → the join's number. A join whose entry is gone or
  // newer when its answer comes (the source left the mix, or was asked for again) is dropped.
  std::map<std::pair<AudioMixerId, std::string>, std::uint64_t> joining;
  std::uint64_t last_join = 0;

  AudioMixer* mixer(AudioMixerId id) const {
    auto it = mixers.find(id);
    return it == mixers.end() ? nullptr : it->second.get();
  }
};

// The handlings, on the audio loop's task with the state locked for writing.
boost::asio::awaitable<Result<void>> apply_studio_diff(AudioEngineState& state,
                                                       message::ApplyStudioDiff diff);
boost::asio::awaitable<Result<void>> add_monitored_source_message(AudioEngineState& state,
                                                                  std::string source_id);
Result<void> remove_monitored_source_message(AudioEngineState& state, const std::string& source_id);
// Audio/NotFound "Monitor not found" without a monitor mix. The source joins the monitor once
// the media stream manager answers (see above).
boost::asio::awaitable<Result<void>> add_monitored_source(AudioEngineState& state,
                                                          const Source& source);
// The input joins the mix if the join is still the one under way for it; a failure is logged.
boost::asio::awaitable<void> track_answered(AudioEngineState& state, message::TrackAnswered answer);
// Takes the source out of every mix, and calls off its joins.
Result<void> remove_source_from_mixers(AudioEngineState& state, const std::string& source_id);
// Recomputes every input's node references from the active scene and mutes or unmutes.
boost::asio::awaitable<void> collect_node_refs(AudioEngineState& state);

}  // namespace audio_engine
