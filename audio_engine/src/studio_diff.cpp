// The engine's answer to studio changes, node activations and the monitored set.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <set>
#include <string>

#include "audio_engine/audio_engine_state.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"

namespace audio_engine {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::studio::DevicesSource;

namespace {

spdlog::logger& logger() { return platform::log::get("audio_engine::studio_diff"); }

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

using Joins = std::vector<std::pair<AudioMixerId, std::uint64_t>>;

// A join's task, outside the engine's state: asks the manager for the source's track key, then
// for a channel per mix to join, and announces each answer to the engine; then, if asked, a
// channel for the publisher. Each wait is the manager's bounded one (kMediaReplyTimeout).
boost::asio::awaitable<void> join(Source source, MediaEvents events, Joins joins, bool publish,
                                  std::function<void(AudioMessageBody)> announce) {
  const std::string source_id = source.id();
  auto asking = get_audio_track_key(source, events);
  auto key = co_await std::move(asking);
  if (!key || !*key) {
    // No audio track yet (a later change set brings it), or no answer: every join ends here.
    for (const auto& [unjoined, its_number] : joins) {
      message::JoinAnswer none = key ? message::JoinAnswer(std::nullopt) : message::JoinAnswer(key.error());
      announce(message::TrackAnswered{unjoined, source_id, its_number, std::move(none)});
    }
    co_return;
  }
  for (const auto& [mix, number] : joins) {
    auto opening = request_audio_track(source, events);
    auto opened = co_await std::move(opening);
    message::JoinAnswer answer = opened ? message::JoinAnswer(std::optional(std::move(*opened)))
                                        : message::JoinAnswer(std::move(opened).error());
    announce(message::TrackAnswered{mix, source_id, number, std::move(answer)});
  }
  const auto stream_id = source.stream_id();
  if (publish && published_locally((*key)->source_type) && stream_id) {
    auto opening_publication = request_audio_track(source, events);
    auto publication = co_await std::move(opening_publication);
    // The publisher is optional to the mixes: a refusal only costs the publication.
    if (publication) announce(message::PublicationAnswered{publication->first, *stream_id, publication->second});
  }
}

// Starts the joins of `source` into `mixes` (and its publication), each recorded as under way.
void start_joins(AudioEngineState& state, const boost::asio::any_io_executor& executor, const Source& source,
                 const std::vector<AudioMixerId>& mixes, bool publish) {
  Joins joins;
  for (AudioMixerId mix : mixes) {
    const auto number = ++state.last_join;
    state.joining[{mix, source.id()}] = number;
    joins.emplace_back(mix, number);
  }
  if ((joins.empty() && !publish) || !state.announce) return;
  boost::asio::co_spawn(executor, join(source, state.media_events, std::move(joins), publish, state.announce),
                        boost::asio::detached);
}

// Whether the source is to join `mix`: it has no input there and no join under way.
bool to_join(const AudioEngineState& state, const AudioMixer& mix, const std::string& source_id) {
  return !mix.sources.contains(source_id) && !state.joining.contains({mix.id, source_id});
}

}  // namespace

Result<void> remove_source_from_mixers(AudioEngineState& state, const std::string& source_id) {
  for (AudioMixerId id : kMixerIds) state.joining.erase({id, source_id});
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
  if (to_join(state, *monitor, source.id())) {
    auto executor = co_await boost::asio::this_coro::executor;
    start_joins(state, executor, source, {AudioMixerId::Monitor}, false);
  }
  co_return Result<void>{};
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
  state.joining.erase({AudioMixerId::Monitor, source_id});
  AudioMixer* monitor = state.mixer(AudioMixerId::Monitor);
  if (!monitor) return {};
  return monitor->remove_source(source_id);
}

boost::asio::awaitable<Result<void>> apply_studio_diff(AudioEngineState& state,
                                                       message::ApplyStudioDiff diff) {
  static const std::vector<Source> none;
  const std::vector<Source>& changed = diff.changed ? *diff.changed : none;
  const std::vector<Source>& removed = diff.removed ? *diff.removed : none;
  auto executor = co_await boost::asio::this_coro::executor;
  for (const Source& source : changed) {
    const auto* audio = audible(source);
    if (!audio) {
      if (auto gone = remove_source_from_mixers(state, source.id()); !gone) co_return gone;
      continue;
    }
    // What the source leaves goes now; what it joins, once the manager has answered.
    std::vector<AudioMixerId> joining;
    for (const auto& [id, mix] : state.mixers) {
      const bool wanted = mix->is_monitor ? diff.monitored && diff.monitored->contains(source.id())
                                          : audio->mixers.contains(id);
      if (wanted) {
        if (to_join(state, *mix, source.id())) joining.push_back(id);
        continue;
      }
      state.joining.erase({id, source.id()});
      if (auto dropped = mix->remove_source(source.id()); !dropped) co_return dropped;
    }
    start_joins(state, executor, source, joining, static_cast<bool>(state.media_events.publish_audio_track));
  }
  for (const Source& removed_source : removed) {
    if (auto gone = remove_source_from_mixers(state, removed_source.id()); !gone) co_return gone;
  }
  auto collecting = collect_node_refs(state);
  co_await std::move(collecting);
  co_return Result<void>{};
}

boost::asio::awaitable<void> track_answered(AudioEngineState& state, message::TrackAnswered answer) {
  auto under_way = state.joining.find({answer.mix, answer.source_id});
  // The source left the mix meanwhile, or was asked for again: this answer is no one's.
  if (under_way == state.joining.end() || under_way->second != answer.join) {
    logger().debug("Dropped an answer for source {}, no longer joining mix {}", answer.source_id,
                   mixer_name(answer.mix));
    co_return;
  }
  state.joining.erase(under_way);
  AudioMixer* mix = state.mixer(answer.mix);
  if (!mix) co_return;
  if (!answer.track) {
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed audio join",
                                  "The audio of source " + platform::log::peer_text(answer.source_id, 64) +
                                      " did not join mix " + std::string(mix->name()),
                                  answer.track.error());
    co_return;
  }
  if (!*answer.track) co_return;  // no audio track yet: a later change set brings it
  auto& [key, channel] = **answer.track;
  auto attaching = mix->attach(answer.source_id, std::move(key), std::move(channel));
  if (auto attached = co_await std::move(attaching); !attached) {
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed audio join",
                                  "The audio of source " + platform::log::peer_text(answer.source_id, 64) +
                                      " did not join mix " + std::string(mix->name()),
                                  attached.error());
    co_return;
  }
  auto collecting = collect_node_refs(state);
  co_await std::move(collecting);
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
