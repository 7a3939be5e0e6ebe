// The data the audio engine's message handler works on, and its messages.
//
// Thread-safety: the state lives behind the audio loop's reader-writer lock; the loop drains
// the queue with the write lock held. Messages cross tasks through the unbounded queue and
// their one-shot reply slots.
#pragma once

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
}  // namespace message

using AudioMessageBody = std::variant<message::AddMonitoredSource, message::RemoveMonitoredSource,
                                      message::ApplyStudioDiff, message::SyncNodeRefs>;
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
// Audio/NotFound "Monitor not found" without a monitor mix.
boost::asio::awaitable<Result<void>> add_monitored_source(AudioEngineState& state,
                                                          const Source& source);
Result<void> remove_source_from_mixers(AudioEngineState& state, const std::string& source_id);
// Recomputes every input's node references from the active scene and mutes or unmutes.
boost::asio::awaitable<void> collect_node_refs(AudioEngineState& state);

}  // namespace audio_engine
