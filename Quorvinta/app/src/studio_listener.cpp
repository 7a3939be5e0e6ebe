#include "Quorvinta/app/studio_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "Quorvinta/commands/studio/display_names.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::app::studio_listener {

namespace sl = shared_lib::studio;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace mt = shared_lib::media_types;
namespace utils = commands::studio::utils;
using commands::studio::StudioCommandContext;
using ContextPtr = std::shared_ptr<StudioCommandContext>;
// The records of the changes made here keep their places among the commands' edits.
using commands::studio::share;
using commands::studio::ShareSlot;
using MediaReceived = platform::runtime::RecvResult<AppMediaStreamEvent>;

namespace {

spdlog::logger& log() { return platform::log::get(kLogTarget); }

std::string new_key() { return shared_lib::utils::random_string(24); }

ContextPtr context_of(const StudioListeners& listeners) {
  ContextPtr context = listeners.app != nullptr ? listeners.app->state<StudioCommandContext>() : nullptr;
  if (!context) log().error("No studio context managed; the studio listener skips this step");
  return context;
}

void emit_studio(const StudioCommandContext& context, const sl::StudioState& studio) {
  if (context.events) sl::emit_studio_event(*context.events, studio);
}

void tell_media_layer(const StudioListeners& listeners, ie::InternalMediaStreamEvent event) {
  if (listeners.internal_events) ie::send(*listeners.internal_events, std::move(event));
}

std::string pairs_text(const std::vector<sl::IdKeyPair>& pairs) {
  std::string text = "[";
  for (const auto& pair : pairs) {
    if (text.size() > 1) text += ", ";
    text += pair.id + ": " + pair.key;
  }
  return text + "]";
}

bool coin() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

// ---- Sync ----------------------------------------------------------------------------------

// Takes the value out of the static map, or else out of the dynamic one.
template <class T>
std::optional<T> take(sl::IdMap<T>& first, sl::IdMap<T>& second, const std::string& id) {
  for (auto* map : {&first, &second}) {
    auto found = map->find(id);
    if (found == map->end()) continue;
    T value = std::move(found->second);
    map->erase(found);
    return value;
  }
  return std::nullopt;
}

// What one sync hands to the engines after the document has been overwritten.
struct SyncPush {
  sl::StudioDiff diff;
  std::vector<sl::Source> removed_sources;
  std::vector<sl::Node> removed_nodes;
  std::vector<sl::NodeTransition> scene_transitions;
  std::vector<sl::NodeTransition> node_transitions;
  sl::ChangeSet avatars;
};

// The active flags of the nodes reached from the active scene.
sl::IdMap<bool> activity_map(const sl::StudioState& studio) {
  sl::IdMap<bool> activity;
  auto walk = studio.active_scene_walk();
  while (auto entry = walk.next()) activity.insert_or_assign(entry->node->id, entry->node->active);
  return activity;
}

// The document is overwritten by swapping the collaboration copy's parts in, so the write lock
// is held only for the swap and for removing the derived nodes it orphans; the old parts land
// in `copy`, from which everything that looks at the document as it was (the diff, the active
// flags, the layout and scene placements, the removed entries) is taken after the downgrade to
// the read lock. Readers see the old document or the whole new one, never a mix. The old parts
// are freed after the read lock is released, with `copy`.
SyncPush overwrite_document(platform::runtime::WriteGuard<sl::StudioState> guard, sl::StudioState copy,
                            const StudioCommandContext& context) {
  SyncPush push;
  sl::StudioState& studio = *guard;
  sl::SourceGraph& graph = studio.graph;
  std::optional<sl::StudioDiff> diff;

  // The collaboration copy's dynamic maps are its own business; ours stay, and the old document
  // in `copy` keeps a copy of them for the looks back.
  std::swap(studio.settings, copy.settings);
  std::swap(studio.banners, copy.banners);
  std::swap(studio.clients, copy.clients);
  std::swap(graph.nodes, copy.graph.nodes);
  std::swap(graph.sources, copy.graph.sources);
  copy.graph.dynamic_nodes = graph.dynamic_nodes;
  copy.graph.dynamic_sources = graph.dynamic_sources;
  sl::StudioState& old = copy;

  // Derived nodes whose parent source went with the overwrite. Their removal may take static
  // entries too, so the diff is taken before it when there are any.
  std::vector<std::string> orphaned;
  for (const auto& [id, node] : graph.dynamic_nodes) {
    if (graph.get_source(node.parent_source_id) == nullptr) orphaned.push_back(id);
  }
  sl::SourceGraph removed;
  if (!orphaned.empty()) {
    diff = old.diff(studio);
    for (const auto& id : orphaned) removed.absorb(graph.remove_node(id, studio.clients));
  }

  auto reading = std::move(guard).downgrade();
  const sl::StudioState& updated = *reading;
  push.diff = diff ? std::move(*diff) : old.diff(updated);

  const sl::IdMap<bool> activity = activity_map(old);
  const sl::PlacementMap layout_slots = old.layout_snapshot();
  const sl::PlacementMap scene_placements = old.scene_snapshot();

  for (const auto& id : push.diff.sources.removed) {
    if (auto source = take(old.graph.sources, old.graph.dynamic_sources, id)) {
      push.removed_sources.push_back(std::move(*source));
    }
  }
  for (const auto& id : push.diff.nodes.removed) {
    if (auto node = take(old.graph.nodes, old.graph.dynamic_nodes, id)) push.removed_nodes.push_back(std::move(*node));
  }
  for (auto& source : removed.into_sources()) {
    push.diff.sources.removed.insert(source.id());
    push.removed_sources.push_back(std::move(source));
  }
  for (auto& node : removed.into_nodes()) {
    push.diff.nodes.removed.insert(node.id);
    push.removed_nodes.push_back(std::move(node));
  }

  auto walk = updated.active_scene_walk();
  while (auto entry = walk.next()) {
    const sl::Node& node = *entry->node;
    if (!node.graphics) continue;
    auto before = activity.find(node.id);
    if (before != activity.end() && before->second == node.active) continue;
    push.node_transitions.push_back(
        {node.id, node.active ? node.graphics->show_transition : node.graphics->hide_transition});
  }
  for (auto& transition : updated.layout_transitions(layout_slots)) push.node_transitions.push_back(std::move(transition));
  sl::SceneActivation activation = updated.activate_scene(old.settings.active_scene_id, scene_placements);
  for (auto& transition : activation.node_transitions) push.node_transitions.push_back(std::move(transition));
  push.scene_transitions = std::move(activation.scene_transitions);

  push.avatars.added = push.diff.sources.added;
  push.avatars.removed = push.diff.sources.removed;
  push.avatars.updated = push.diff.sources.updated;
  for (const auto* map : {&updated.graph.sources, &updated.graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) sl::ChangeSet::change_of_devices_client(push.diff.clients, source, push.avatars.updated);
  }

  emit_studio(context, updated);
  return push;
}

// ---- Media events --------------------------------------------------------------------------

// The avatars of `filter` rebuilt. A failure is logged after `failure_prefix`; what was
// changed before it is in the document already, so it is returned to go to the engines too.
boost::asio::awaitable<utils::AvatarUpdate> rebuild_avatars(ContextPtr context, sl::ChangeSet filter,
                                                            std::string_view failure_prefix) {
  auto updating = utils::update_audio_avatars(*context, &filter);
  auto updated = co_await std::move(updating);
  if (updated) co_return std::move(*updated);
  log().error("{}{}", failure_prefix, updated.error().error.to_string());
  co_return std::move(updated.error().done);
}

// After the error mark of these sources changed: their avatars, then the engines.
boost::asio::awaitable<void> resync_sources(ContextPtr context, std::vector<std::string> ids,
                                            std::string_view failure_message) {
  sl::StudioDiff resync_diff;
  for (auto& id : ids) resync_diff.sources.updated.insert(std::move(id));
  auto rebuilding = rebuild_avatars(context, resync_diff.sources, "Failed to recreate avatars: ");
  utils::AvatarUpdate rebuilt = co_await std::move(rebuilding);
  resync_diff.merge(std::move(rebuilt.diff));
  auto pushing = utils::apply_studio_diff(std::move(rebuilt.removed_sources), std::move(rebuilt.removed_nodes), {}, {},
                                          *context, std::move(resync_diff));
  auto pushed = co_await std::move(pushing);
  if (!pushed) log().error("{}{}", failure_message, pushed.error().to_string());
}

std::optional<sl::SourceError> studio_error(std::optional<ie::SourceError> error) {
  if (!error) return std::nullopt;
  return sl::SourceError::DeviceRemovedError;
}

sl::PlaybackState studio_playback(ie::PlaybackState state) {
  switch (state) {
    case ie::PlaybackState::Playing: return sl::PlaybackState::Playing;
    case ie::PlaybackState::Paused: return sl::PlaybackState::Paused;
    case ie::PlaybackState::Stopped: break;
  }
  return sl::PlaybackState::Stopped;
}

boost::asio::awaitable<void> device_removed(ContextPtr context, ie::DeviceRemovedEvent removed) {
  std::vector<sl::IdKeyPair> pairs;
  for (const auto& id : removed.source_ids) pairs.push_back({id, new_key()});
  const std::optional<sl::SourceError> error = studio_error(removed.error);
  log().debug("DeviceRemoved: {} error for sources {}", error ? "setting" : "removing", pairs_text(pairs));
  std::vector<sl::IdKeyPair> changed;
  ShareSlot place;
  {
    auto writing = context->studio->write();
    auto removed_guard = co_await std::move(writing);
    changed = removed_guard->set_sources_error(error, pairs);
    place = context->share_order->take();
    // The whole document is written for the event: under the read hold, beside the compositor.
    auto event_guard = std::move(removed_guard).downgrade();
    emit_studio(*context, *event_guard);
  }
  place.share(context->multiplayer, sl::StateChange::SetSourcesError{changed, error});
  if (changed.empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& pair : changed) ids.push_back(pair.id);
  auto resyncing = resync_sources(context, std::move(ids), "Failed to sync resources for DeviceRemoved ");
  co_await std::move(resyncing);
}

// Each client owns its devices: a device appearing here clears the marks of this client's
// sources only.
boost::asio::awaitable<void> device_added(ContextPtr context, mt::SerializableMediaDevice device) {
  const bool audio = device.type == mt::DeviceType::AudioSource;
  const bool video = device.type == mt::DeviceType::VideoSource;
  std::vector<sl::IdKeyPair> cleared;
  ShareSlot place;
  if (audio || video) {
    auto writing = context->studio->write();
    auto added_guard = co_await std::move(writing);
    sl::SourceGraph& graph = added_guard->graph;
    std::vector<std::string> ids;
    for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        const auto* devices = source.get_if<sl::DevicesSource>();
        if (devices == nullptr || devices->client_id != context->local_client_id) continue;
        const auto& settings_name = audio ? (devices->audio ? &devices->audio->device_name : nullptr)
                                          : (devices->video ? &devices->video->device_name : nullptr);
        if (settings_name != nullptr && *settings_name == device.name) ids.push_back(id);
      }
    }
    for (const auto& id : ids) {
      auto found = graph.source_or_err(id);
      if (!found) {
        log().error("Failed to re-add device: {}", shared_lib::errors::ApplicationError(found.error()).to_string());
        cleared.clear();
        break;
      }
      sl::Source& source = **found;
      if (!source.set_error(std::nullopt)) continue;
      std::string key = new_key();
      source.set_key(key);
      cleared.push_back({id, std::move(key)});
    }
    place = context->share_order->take();
    auto event_guard = std::move(added_guard).downgrade();
    emit_studio(*context, *event_guard);
  }
  // No hold taken (not a sound or picture device): the record's place is now.
  if (!place.taken()) place = context->share_order->take();
  place.share(context->multiplayer, sl::StateChange::SetSourcesError{cleared, std::nullopt});
  if (cleared.empty()) co_return;
  std::vector<std::string> cleared_ids;
  for (const auto& pair : cleared) cleared_ids.push_back(pair.id);
  auto resyncing_added = resync_sources(context, std::move(cleared_ids), "Failed to sync resources for DeviceAdded ");
  co_await std::move(resyncing_added);
}

boost::asio::awaitable<void> source_resized(const StudioListeners& listeners, ContextPtr context,
                                            ie::SourceTextureUpdate update) {
  ShareSlot place;
  {
    auto writing = context->studio->write();
    auto resized_guard = co_await std::move(writing);
    auto resized = resized_guard->graph.set_video_dimensions(update.id.source_id, update.key, update.width, update.height);
    if (!resized) {
      log().error("Failed to resize source {}", shared_lib::errors::ApplicationError(resized.error()).to_string());
      co_return;
    }
    place = context->share_order->take();
  }
  tell_media_layer(listeners, ie::VideoTextureUpdatedEvent{update.id});
  place.share(context->multiplayer,
              sl::StateChange::SetVideoDimensions{update.id.source_id, update.key, update.width, update.height});
}

boost::asio::awaitable<void> file_playback(const StudioListeners& listeners, ContextPtr context,
                                           ie::FileSourcePlaybackUpdateEvent update) {
  ie::emit_position_update(update, context->events.get());
  const sl::PlaybackState state = studio_playback(update.state);
  std::vector<sl::IdKeyPair> sources;
  std::vector<sl::IdKeyPair> hidden;
  std::vector<sl::NodeTransition> transforms;
  std::vector<ie::NodeActivationEvent> activations;
  ShareSlot place;
  {
    auto writing = context->studio->write();
    auto playback_guard = co_await std::move(writing);
    sl::SourceGraph& graph = playback_guard->graph;
    for (const auto& id : update.source_ids) {
      std::string key = new_key();
      const sl::Source* source = graph.get_source(id);
      if (source == nullptr) {
        log().warn("Failed to find source {} for playback update", id);
        continue;
      }
      const auto* file = source->get_if<sl::FileSource>();
      if (file == nullptr || file->playback_state == state) continue;
      if (graph.set_file_playback_state(id, key, state)) sources.push_back({id, std::move(key)});
    }
    if (state == sl::PlaybackState::Stopped) {
      for (const auto& pair : sources) {
        const sl::Source* source = graph.get_source(pair.id);
        if (source == nullptr) {
          log().warn("Failed to find source {} for playback update", pair.id);
          continue;
        }
        const auto* file = source->get_if<sl::FileSource>();
        if (file == nullptr || !file->hide_when_done) continue;
        for (const auto& node_id : graph.node_ids_of_source(pair.id)) {
          auto hiding = graph.set_node_active(node_id, pair.key, false);
          if (!hiding) continue;
          hidden.push_back({node_id, pair.key});
          if (*hiding) transforms.push_back(std::move(**hiding));
          activations.push_back({*graph.get_node(node_id), *graph.get_source(pair.id)});
        }
      }
    }
    if (sources.empty() && hidden.empty()) co_return;
    place = context->share_order->take();
    auto event_guard = std::move(playback_guard).downgrade();
    emit_studio(*context, *event_guard);
  }
  for (auto& activation : activations) tell_media_layer(listeners, std::move(activation));
  if (context->graphics && !transforms.empty()) (void)context->graphics->update_nodes(std::move(transforms));
  place.share(context->multiplayer,
              sl::StateChange::UpdateFileSourcesPlaybackState{std::move(sources), std::move(hidden), state});
}

// Levels never wait behind a document change: a busy document drops them.
void audio_level(const StudioCommandContext& context, const ie::AudioLevel& level) {
  const std::string avatar_id = "voice_avatar_" + level.source_id;
  std::vector<sl::NodeTransition> pulse;
  {
    auto reading = context.studio->try_read();
    if (!reading) {
      log().trace("Document busy: audio level dropped");
      return;
    }
    const sl::SourceGraph& graph = (*reading)->graph;
    const sl::Source* avatar = graph.get_source(avatar_id);
    if (avatar == nullptr) return;
    auto size = avatar->try_size();
    auto node_ids = graph.node_ids_of_source(avatar_id);
    if (!size || node_ids.empty()) return;
    const sl::Node* node = graph.get_node(node_ids.front());
    if (node == nullptr || !node->graphics) return;
    std::vector<double> levels = level.rms;
    levels.insert(levels.end(), level.peak.begin(), level.peak.end());
    levels.insert(levels.end(), level.decay.begin(), level.decay.end());
    pulse = sl::build_voice_avatar(node->id, *node->graphics, static_cast<float>(size->first),
                                   static_cast<float>(size->second), levels);
  }
  if (context.graphics) (void)context.graphics->update_nodes(std::move(pulse));
}

// ---- The task ------------------------------------------------------------------------------

// Wrapped in an optional: what co_spawn hands back must be default-constructible.
boost::asio::awaitable<std::optional<MediaReceived>> next_media_event(MediaEventReceiver& media) {
  auto receiving = media.receiver.receive();
  co_return co_await std::move(receiving);
}

boost::asio::awaitable<void> serve_media(StudioListeners& listeners, AppMediaStreamEvent event) {
  listeners.media_event_receiver.counter->waiting.fetch_sub(1);
  auto handling = handle_media_stream_event(listeners, std::move(event));
  co_await std::move(handling);
}

boost::asio::awaitable<void> run_until_stopped(StudioListeners listeners, platform::runtime::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto serving = sync_task(std::move(listeners));
  auto stopping = stop.cancelled();
  co_await (std::move(serving) || std::move(stopping));
}

// The page's media events reach the listener of the moment through one entry on the shell,
// made with the first listener and kept for the shell's life; a stopped listener empties the
// cell unless a newer one has taken it over.
struct ForwardCell {
  std::mutex mutex;
  std::optional<MediaEventSender> sender;
  std::uint64_t listener = 0;  // which start the sender belongs to
};

std::shared_ptr<ForwardCell> forward_cell(platform::shell::Shell& app) {
  if (auto cell = app.state<ForwardCell>()) return cell;
  auto made = std::make_shared<ForwardCell>();
  // Two first starts at once: the one whose cell the shell kept listens.
  if (!app.manage(made)) return app.state<ForwardCell>();
  app.listen(std::string(ie::kAppEventName), [cell = made](const platform::shell::Event& event) {
    std::lock_guard lock(cell->mutex);
    if (cell->sender) forward_media_stream_event(event, *cell->sender);
  });
  return made;
}

}  // namespace

std::pair<MediaEventSender, MediaEventReceiver> media_event_channel() {
  auto [tx, rx] = platform::runtime::unbounded_channel<AppMediaStreamEvent>();
  auto counter = std::make_shared<MediaEventCounter>();
  return {MediaEventSender{std::move(tx), counter}, MediaEventReceiver{std::move(rx), counter}};
}

namespace {

// The local document becomes the link's copy, and the engines and the page hear what changed.
boost::asio::awaitable<void> take_the_copy(StudioListeners& listeners) {
  ContextPtr context = context_of(listeners);
  if (!context) co_return;
  auto cloned = context->multiplayer.clone_state();
  if (!cloned) {
    // The copy is gone (the link closed while this request waited): the document stays.
    log().warn("Failed to clone multiplayer state: {}", cloned.error().to_string());
    co_return;
  }
  auto writing = context->studio->write();
  auto guard = co_await std::move(writing);
  SyncPush push = overwrite_document(std::move(guard), std::move(*cloned), *context);

  auto rebuilding = rebuild_avatars(context, push.avatars, "Failed to recreate avatars ");
  utils::AvatarUpdate avatars = co_await std::move(rebuilding);
  push.diff.merge(std::move(avatars.diff));
  for (auto& source : avatars.removed_sources) push.removed_sources.push_back(std::move(source));
  for (auto& node : avatars.removed_nodes) push.removed_nodes.push_back(std::move(node));

  sl::ChangeSet client_changes = push.diff.clients;
  auto pushing = utils::apply_studio_diff(std::move(push.removed_sources), std::move(push.removed_nodes),
                                          std::move(push.scene_transitions), std::move(push.node_transitions),
                                          *context, std::move(push.diff));
  auto pushed = co_await std::move(pushing);
  (void)pushed;  // the push logs its own failures

  auto refreshing = commands::studio::display_names::refresh_display_names(*context, std::move(client_changes));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    log().error("sync_multiplayer_state: Failed to recreate display names. {}", refreshed.error().to_string());
  }
}

}  // namespace

boost::asio::awaitable<void> sync_multiplayer_state(StudioListeners& listeners) {
  log().debug("Syncing multiplayer state");
  auto taking = take_the_copy(listeners);
  co_await std::move(taking);
  // The join that started this listener answers from the local document once it is synced.
  if (auto first = std::exchange(listeners.first_sync, std::nullopt)) first->send(true);
  log().debug("Syncing multiplayer state done");
}

boost::asio::awaitable<void> handle_media_stream_event(StudioListeners& listeners, AppMediaStreamEvent event) {
  ContextPtr context = context_of(listeners);
  if (!context) co_return;
  if (auto* removed = std::get_if<ie::DeviceRemovedEvent>(&event)) {
    auto removing = device_removed(context, std::move(*removed));
    co_await std::move(removing);
  } else if (auto* device = std::get_if<mt::SerializableMediaDevice>(&event)) {
    auto adding = device_added(context, std::move(*device));
    co_await std::move(adding);
  } else if (auto* resized = std::get_if<ie::SourceTextureUpdate>(&event)) {
    auto resizing = source_resized(listeners, context, std::move(*resized));
    co_await std::move(resizing);
  } else if (auto* playback = std::get_if<ie::FileSourcePlaybackUpdateEvent>(&event)) {
    auto following = file_playback(listeners, context, std::move(*playback));
    co_await std::move(following);
  } else if (auto* level = std::get_if<ie::AudioLevel>(&event)) {
    audio_level(*context, *level);
  }
}

boost::asio::awaitable<void> sync_task(StudioListeners listeners) {
  namespace exp = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  bool sync_open = true;
  bool media_open = true;
  for (;;) {
    // What is ready now, the first channel drawn at random.
    const bool sync_first = coin();
    bool sync_ready = false;
    std::optional<AppMediaStreamEvent> ready_event;
    for (int turn = 0; turn < 2 && !sync_ready && !ready_event; ++turn) {
      if ((turn == 0) == sync_first) {
        sync_ready = sync_open && listeners.sync_receiver.try_next();
      } else if (media_open) {
        auto taken = listeners.media_event_receiver.receiver.try_receive();
        if (taken) {
          ready_event = std::move(*taken);
        } else if (taken.error() == platform::runtime::RecvError::closed) {
          media_open = false;
        }
      }
    }
    if (sync_ready) {
      auto syncing_ready = sync_multiplayer_state(listeners);
      co_await std::move(syncing_ready);
      continue;
    }
    if (ready_event) {
      auto serving_ready = serve_media(listeners, std::move(*ready_event));
      co_await std::move(serving_ready);
      continue;
    }

    // Nothing waits: wait on the open channels.
    bool got_sync = false;
    std::optional<AppMediaStreamEvent> got_event;
    if (sync_open && media_open) {
      auto sync_op = boost::asio::co_spawn(executor, listeners.sync_receiver.next(), boost::asio::deferred);
      auto media_op =
          boost::asio::co_spawn(executor, next_media_event(listeners.media_event_receiver), boost::asio::deferred);
      auto group = exp::make_parallel_group(std::move(sync_op), std::move(media_op));
      auto waiting = group.async_wait(exp::wait_for_one(), boost::asio::use_awaitable);
      auto [order, sync_failure, sync_result, media_failure, media_result] = co_await std::move(waiting);
      // The loser may have completed before it saw the cancellation: its result counts too.
      got_sync = !sync_failure && sync_result;
      if (order[0] == 0 && !sync_failure && !sync_result) sync_open = false;
      if (!media_failure && media_result) {
        if (*media_result) {
          got_event = std::move(**media_result);
        } else if (media_result->error() == platform::runtime::RecvError::closed) {
          media_open = false;
        }
      }
    } else if (sync_open) {
      auto next_sync = listeners.sync_receiver.next();
      got_sync = co_await std::move(next_sync);
      sync_open = got_sync;
    } else if (media_open) {
      auto next_event = listeners.media_event_receiver.receiver.receive();
      auto received = co_await std::move(next_event);
      if (received) {
        got_event = std::move(*received);
      } else {
        media_open = false;
      }
    }
    if (!sync_open && !media_open && !got_sync && !got_event) {
      log().info("StudioListeners sync task exiting (all channels closed)");
      co_return;
    }
    const bool sync_before = coin();
    if (got_sync && sync_before) {
      auto syncing_first = sync_multiplayer_state(listeners);
      co_await std::move(syncing_first);
    }
    if (got_event) {
      auto serving_event = serve_media(listeners, std::move(*got_event));
      co_await std::move(serving_event);
    }
    if (got_sync && !sync_before) {
      auto syncing_last = sync_multiplayer_state(listeners);
      co_await std::move(syncing_last);
    }
  }
}

void spawn_on_strand(platform::runtime::Runtime& runtime, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task), boost::asio::detached);
}

void forward_media_stream_event(const platform::shell::Event& event, MediaEventSender& sender) {
  auto& counter = *sender.counter;
  auto parsed = ie::read_app_event(event.payload ? std::string_view(*event.payload) : std::string_view());
  if (!parsed) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kParseWarningInterval).count();
    auto last = counter.last_parse_warning.load();
    if ((last == std::numeric_limits<std::int64_t>::min() || now - last >= interval) &&
        counter.last_parse_warning.compare_exchange_strong(last, now)) {
      log().warn("Dropped an AppMediaStreamEvent that does not parse: {}", parsed.error().message());
    }
    return;
  }
  if (std::holds_alternative<ie::AudioLevel>(*parsed) && counter.waiting.load() >= kMaxWaitingMediaEvents) return;
  counter.waiting.fetch_add(1);
  if (auto refused = sender.sender.send(std::move(*parsed))) {
    counter.waiting.fetch_sub(1);
    log().error("Failed to send AppMediaStreamEvent: channel closed");
  }
}

multiplayer::StudioListenerHandle start(platform::shell::Shell& app, std::string studio_id,
                                        multiplayer::SyncReceiver sync_receiver) {
  auto [media_tx, media_rx] = media_event_channel();
  auto cell = forward_cell(app);
  std::uint64_t started = 0;
  {
    std::lock_guard lock(cell->mutex);
    cell->sender = std::move(media_tx);
    started = ++cell->listener;
  }

  auto [synced_tx, synced_rx] = platform::runtime::oneshot<bool>();
  StudioListeners listeners{&app, std::move(sync_receiver), std::move(media_rx), nullptr, std::move(synced_tx)};
  if (auto context = app.state<StudioCommandContext>()) listeners.internal_events = context->emitter;
  platform::runtime::CancellationToken stop;
  spawn_on_strand(app.runtime(), run_until_stopped(std::move(listeners), stop));
  return multiplayer::StudioListenerHandle(
      std::move(studio_id),
      [cell, started, stop] {
        stop.cancel();
        std::lock_guard lock(cell->mutex);
        if (cell->listener == started) cell->sender.reset();
      },
      std::move(synced_rx));
}

}  // namespace Quorvinta::app::studio_listener
