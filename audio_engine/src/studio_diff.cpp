// The engine's answer to studio changes, node activations and the monitored set.
#include <map>
#include <set>

#include "audio_engine/audio_engine_state.hpp"
#include "platform/log/log.hpp"

namespace audio_engine {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::studio::DevicesSource;

namespace {

// Audio settings of a source that can be heard: a kind with audio, settings present, and not
// a removed device.
const shared_lib::studio::AudioSourceData* audible(const Source& source) {
  if (const auto* device = source.get_if<DevicesSource>(); device && device->error) return nullptr;
  return source.audio();
}

bool published_locally(MediaStreamSourceType type) {
  return type != MediaStreamSourceType::Browser && type != MediaStreamSourceType::InboundWebrtc &&
         type != MediaStreamSourceType::Internal;
}

}  // namespace

Result<void> remove_source_from_mixers(AudioEngineState& state, const std::string& source_id) {
  for (const auto& [id, mix] : state.mixers) {
    if (mix->is_monitor) continue;
    if (auto removed = mix->remove_source(source_id); !removed) return removed;
  }
  if (AudioMixer* monitor = state.mixer(AudioMixerId::Monitor)) {
    return monitor->remove_source(source_id);
  }
  return {};
}

boost::asio::awaitable<Result<void>> add_monitored_source(AudioEngineState& state,
                                                          const Source& source) {
  AudioMixer* monitor = state.mixer(AudioMixerId::Monitor);
  if (!monitor) co_return ApplicationError::audio(ErrorCode::NotFound, "Monitor not found");
  auto adding = monitor->add_source(source, state.media_events);
  co_return co_await std::move(adding);
}

boost::asio::awaitable<Result<void>> add_monitored_source_message(AudioEngineState& state,
                                                                  std::string source_id) {
  auto document = co_await state.studio->read();
  const Source* found = document->graph.get_source(source_id);
  if (!found) {
    co_return ApplicationError(
        GraphError::make(ErrorCode::NotFound, "No source found", source_id));
  }
  auto adding = add_monitored_source(state, *found);
  co_return co_await std::move(adding);
}

Result<void> remove_monitored_source_message(AudioEngineState& state, const std::string& source_id) {
  AudioMixer* monitor = state.mixer(AudioMixerId::Monitor);
  if (!monitor) return {};
  return monitor->remove_source(source_id);
}

boost::asio::awaitable<Result<void>> apply_studio_diff(AudioEngineState& state,
                                                       message::ApplyStudioDiff diff) {
  static const std::vector<Source> none;
  const std::vector<Source>& changed = diff.changed ? *diff.changed : none;
  const std::vector<Source>& removed = diff.removed ? *diff.removed : none;
  for (const Source& source : changed) {
    const auto* audio = audible(source);
    if (!audio) {
      if (auto gone = remove_source_from_mixers(state, source.id()); !gone) co_return gone;
      continue;
    }
    auto asking = get_audio_track_key(source, state.media_events);
    auto key = co_await std::move(asking);
    if (!key) co_return std::move(key).error();
    // No audio track yet: a later change set brings it.
    if (!*key) continue;
    for (const auto& [id, mix] : state.mixers) {
      if (mix->is_monitor) continue;
      if (audio->mixers.contains(id)) {
        auto adding = mix->add_source(source, state.media_events);
        if (auto added = co_await std::move(adding); !added) co_return added;
      } else if (auto dropped = mix->remove_source(source.id()); !dropped) {
        co_return dropped;
      }
    }
    if (diff.monitored && diff.monitored->contains(source.id())) {
      auto monitoring = add_monitored_source(state, source);
      if (auto monitored = co_await std::move(monitoring); !monitored) co_return monitored;
    } else if (AudioMixer* monitor = state.mixer(AudioMixerId::Monitor)) {
      if (auto unmonitored = monitor->remove_source(source.id()); !unmonitored) co_return unmonitored;
    }
    const auto stream_id = source.stream_id();
    if (state.media_events.publish_audio_track && published_locally((*key)->source_type) &&
        stream_id) {
      auto opening = request_audio_track(source, state.media_events);
      auto opened = co_await std::move(opening);
      // The publisher is optional to the mixes: a refusal only costs the publication.
      if (opened) state.media_events.publish_audio_track(opened->first, *stream_id, opened->second);
    }
  }
  for (const Source& removed_source : removed) {
    if (auto gone = remove_source_from_mixers(state, removed_source.id()); !gone) co_return gone;
  }
  auto collecting = collect_node_refs(state);
  co_await std::move(collecting);
  co_return Result<void>{};
}

boost::asio::awaitable<void> collect_node_refs(AudioEngineState& state) {
  auto document = co_await state.studio->read();
  std::map<std::string, std::set<std::string>> refs;
  auto walk = document->active_scene_walk();
  while (auto entry = walk.next()) {
    if (entry->node->active) refs[entry->node->source_id].insert(entry->node->id);
  }
  for (const auto& [id, mix] : state.mixers) {
    for (const auto& [source_id, input] : mix->sources) {
      auto found = refs.find(source_id);
      input->set_node_refs(found == refs.end() ? std::set<std::string>{} : found->second);
    }
  }
}

}  // namespace audio_engine
