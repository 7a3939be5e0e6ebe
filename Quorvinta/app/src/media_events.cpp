// The page's media events as the studio listener serves them: a device removed or added marks or
// clears its sources' errors, a resized source takes its new size, a file's playback and the
// node activations it asks for follow the player, and an audio level pulses the voice avatars.
#include "Quorvinta/app/studio_listener.hpp"

#include <optional>
#include <string>
#include <vector>

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::app::studio_listener {

namespace sl = shared_lib::studio;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace utils = commands::studio::utils;
using commands::studio::StudioCommandContext;
using ContextPtr = std::shared_ptr<StudioCommandContext>;
namespace mt = shared_lib::media_types;
// The records of the changes made here keep their places among the commands' edits.
using commands::studio::ShareSlot;
using detail::context_of;
using commands::studio::emit_event;
using detail::log;
using detail::rebuild_avatars;

namespace {

// A changed source gets its own key, stored with the change and sent beside its id in the shared
// record.
std::string new_key() { return shared_lib::utils::random_string(24); }

// Without an internal event channel the event is dropped without a log line.
void tell_media_layer(const StudioListeners& listeners, ie::InternalMediaStreamEvent event) {
  if (listeners.internal_events) ie::send(*listeners.internal_events, std::move(event));
}

// For the log: pairs (a, k1) and (b, k2) give "[a: k1, b: k2]", no pairs give "[]". A length above
// 1 means something already follows the opening bracket, so a comma is due.
std::string pairs_text(const std::vector<sl::IdKeyPair>& pairs) {
  std::string text = "[";
  for (const auto& pair : pairs) {
    if (text.size() > 1) text += ", ";
    text += pair.id + ": " + pair.key;
  }
  return text + "]";
}


// After the error mark of these sources changed: their avatars, then the engines.
boost::asio::awaitable<void> resync_sources(ContextPtr context, std::vector<std::string> ids,
                                            std::string_view failure_message) {
  // The marked sources enter the diff as updated, and that same set is the filter for the avatars
  // to rebuild. It is filled first, since an empty set would name none of them.
  sl::StudioDiff resync_diff;
  for (auto& id : ids) resync_diff.sources.updated.insert(std::move(id));
  auto rebuilding = rebuild_avatars(context, resync_diff.sources, "Failed to recreate avatars");
  utils::AvatarUpdate rebuilt = co_await std::move(rebuilding);
  // Merged before the push, so the engines receive the sources and their avatars in one diff.
  resync_diff.merge(std::move(rebuilt.diff));
  auto pushing = utils::apply_studio_diff(std::move(rebuilt.removed_sources), std::move(rebuilt.removed_nodes), {}, {},
                                          *context, std::move(resync_diff));
  auto pushed = co_await std::move(pushing);
  // A failed push is only logged: the document keeps its change and the caller goes on as after a
  // success.
  if (!pushed)
    shared_lib::errors::log_error(log(), spdlog::level::err, "failed resync", failure_message, pushed.error());
}

// Whatever error the media layer reports becomes the one device mark; no error stays empty, which
// the caller uses to clear the mark.
std::optional<sl::SourceError> studio_error(std::optional<ie::SourceError> error) {
  if (!error) return std::nullopt;
  return sl::SourceError::DeviceRemovedError;
}

// Stopped leaves the switch for the final return, which also catches a value outside the three
// named states.
sl::PlaybackState studio_playback(ie::PlaybackState state) {
  switch (state) {
    case ie::PlaybackState::Playing: return sl::PlaybackState::Playing;
    case ie::PlaybackState::Paused: return sl::PlaybackState::Paused;
    case ie::PlaybackState::Stopped: break;
  }
  return sl::PlaybackState::Stopped;
}

// Whether this client owns the source's device mark: a devices source (the one kind that carries
// one) that its user added here. Another client's source that fails here (its stream, say) is
// that client's to mark: the page and the log hear of it, the document does not.
bool owns_error_mark(const StudioCommandContext& context, const sl::Source& source) {
  // Checked from the cheapest to the dearest: the kind of source, then the client id, then the
  // stored settings. Without a settings store nothing counts as owned, so no mark is set or
  // cleared.
  const auto* devices = source.get_if<sl::DevicesSource>();
  if (devices == nullptr || devices->client_id != context.local_client_id) return false;
  return context.settings_store && Quorvinta::store::is_local_capture(*context.settings_store, source);
}

// Sets and clears marks alike, depending on whether the event carries an error. The document
// changes under the write hold, the page hears of it under the read hold, and the record and the
// engines follow once both are gone.
boost::asio::awaitable<void> device_removed(ContextPtr context, ie::DeviceRemovedEvent removed) {
  const std::optional<sl::SourceError> error = studio_error(removed.error);
  std::vector<sl::IdKeyPair> changed;
  ShareSlot place;
  {
    auto writing = context->studio->write();
    auto removed_guard = co_await std::move(writing);
    std::vector<sl::IdKeyPair> pairs;
    for (const auto& id : removed.source_ids) {
      const sl::Source* source = removed_guard->graph.get_source(id);
      // Ownership is judged under the same write hold that makes the change, so the source can't
      // be altered or removed in between. Ids unknown to the graph are passed over.
      if (source != nullptr && owns_error_mark(*context, *source)) pairs.push_back({id, new_key()});
    }
    if (pairs.empty()) {
      log().debug("DeviceRemoved: no source of this client's among {} sources; the document is left as it is",
                  removed.source_ids.size());
      co_return;
    }
    log().debug("DeviceRemoved: {} error for sources {}", error ? "setting" : "removing", pairs_text(pairs));
    changed = removed_guard->set_sources_error(error, pairs);
    // The place is taken while the document is still held, so records keep the order of the edits.
    // Taken after the release, a later edit could get ahead of this one. The sharing itself can
    // then wait until the hold is gone.
    place = context->share_order->take();
    // The whole document is written for the event: under the read hold, beside the compositor.
    auto event_guard = std::move(removed_guard).downgrade();
    emit_event(*context, *event_guard);
  }
  // What the document reports as changed is shared, not the requested pairs. The record goes out
  // even with an empty list; only the resync is skipped then.
  place.share(context->multiplayer, sl::StateChange::SetSourcesError{changed, error});
  if (changed.empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& pair : changed) ids.push_back(pair.id);
  auto resyncing = resync_sources(context, std::move(ids), "Failed to sync resources for DeviceRemoved");
  co_await std::move(resyncing);
}

// Each client owns its devices: a device appearing here clears the marks of the sources this
// client's user added here only.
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
    // Both maps are searched, and matching ids are only collected here; the changes come in a
    // second pass, through a lookup by id.
    for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        const auto* devices = source.get_if<sl::DevicesSource>();
        if (devices == nullptr || !owns_error_mark(*context, source)) continue;
        // The device is matched by name, and only against the setting of its own kind: a sound
        // device "X" matches a source whose audio device is "X", not one whose video device has
        // that name. A source without that setting yields null and is skipped.
        const auto& settings_name = audio ? (devices->audio ? &devices->audio->device_name : nullptr)
                                          : (devices->video ? &devices->video->device_name : nullptr);
        if (settings_name != nullptr && *settings_name == device.name) ids.push_back(id);
      }
    }
    for (const auto& id : ids) {
      auto found = graph.source_or_err(id);
      if (!found) {
        shared_lib::errors::log_error(log(), spdlog::level::err, "failed device re-add", "Failed to re-add device",
                                      found.error());
        cleared.clear();
        break;
      }
      sl::Source& source = **found;
      // When set_error returns false, the source keeps its key and stays out of both the record
      // and the resync.
      if (!source.set_error(std::nullopt)) continue;
      std::string key = new_key();
      source.set_key(key);
      cleared.push_back({id, std::move(key)});
    }
    place = context->share_order->take();
    auto event_guard = std::move(added_guard).downgrade();
    emit_event(*context, *event_guard);
  }
  // No hold taken (not a sound or picture device): the record's place is now.
  if (!place.taken()) place = context->share_order->take();
  // For a device that is neither sound nor picture the list is empty: the record is still shared,
  // and the task ends at the next check.
  place.share(context->multiplayer, sl::StateChange::SetSourcesError{cleared, std::nullopt});
  if (cleared.empty()) co_return;
  std::vector<std::string> cleared_ids;
  for (const auto& pair : cleared) cleared_ids.push_back(pair.id);
  auto resyncing_added = resync_sources(context, std::move(cleared_ids), "Failed to sync resources for DeviceAdded");
  co_await std::move(resyncing_added);
}

boost::asio::awaitable<void> source_resized(const StudioListeners& listeners, ContextPtr context,
                                            ie::SourceTextureUpdate update) {
  ShareSlot place;
  {
    auto writing = context->studio->write();
    auto resized_guard = co_await std::move(writing);
    // The key comes with the update rather than from new_key, and the record below carries the
    // same one. On an error the task ends before taking a place, so neither the media layer nor
    // the other clients hear of the size.
    auto resized = resized_guard->graph.set_video_dimensions(update.id.source_id, update.key, update.width, update.height);
    if (!resized) {
      shared_lib::errors::log_error(log(), spdlog::level::err, "failed source resize", "Failed to resize source",
                                    resized.error());
      co_return;
    }
    place = context->share_order->take();
  }
  // Sent after the write hold has ended: whoever reads the document on this event can find the new
  // size there.
  tell_media_layer(listeners, ie::VideoTextureUpdatedEvent{update.id});
  place.share(context->multiplayer,
              sl::StateChange::SetVideoDimensions{update.id.source_id, update.key, update.width, update.height});
}

boost::asio::awaitable<void> file_playback(const StudioListeners& listeners, ContextPtr context,
                                           ie::FileSourcePlaybackUpdateEvent update) {
  // Comes before the document is locked and the states are compared, so it runs for every update,
  // even one that changes no playback state.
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
      // Repeated updates stop here: a file already Playing that is reported Playing again adds
      // nothing to the list, and with no other change the task ends without a studio event or a
      // record.
      if (file == nullptr || file->playback_state == state) continue;
      if (graph.set_file_playback_state(id, key, state)) sources.push_back({id, std::move(key)});
    }
    if (state == sl::PlaybackState::Stopped) {
      // Only sources that became Stopped in this update are looked at, so a node the user shows
      // again later isn't hidden by a repeated Stopped.
      for (const auto& pair : sources) {
        const sl::Source* source = graph.get_source(pair.id);
        if (source == nullptr) {
          log().warn("Failed to find source {} for playback update", pair.id);
          continue;
        }
        const auto* file = source->get_if<sl::FileSource>();
        if (file == nullptr || !file->hide_when_done) continue;
        for (const auto& node_id : graph.node_ids_of_source(pair.id)) {
          // The nodes take their source's key: file f stopped under key k with nodes n1 and n2
          // gives the hidden pairs (n1, k) and (n2, k). A node that can't be changed is skipped
          // and the others still follow.
          auto hiding = graph.set_node_active(node_id, pair.key, false);
          if (!hiding) continue;
          hidden.push_back({node_id, pair.key});
          // Success and a transition are separate matters: the call may succeed without one, and
          // the node then still counts as hidden but gives the compositor nothing to move.
          if (*hiding) transforms.push_back(std::move(**hiding));
          // Read after the change, so the event is built from the node as it now stands, inactive.
          activations.push_back({*graph.get_node(node_id), *graph.get_source(pair.id)});
        }
      }
    }
    // Hidden nodes come only from listed sources, so an empty source list means both are empty.
    // Leaving here takes no place in the share order.
    if (sources.empty() && hidden.empty()) co_return;
    place = context->share_order->take();
    auto event_guard = std::move(playback_guard).downgrade();
    emit_event(*context, *event_guard);
  }
  // From here the document is free. The media layer and the compositor are served before the
  // record is shared, yet its place, taken above, still holds its order among other edits.
  for (auto& activation : activations) tell_media_layer(listeners, std::move(activation));
  if (context->graphics && !transforms.empty()) (void)context->graphics->update_nodes(std::move(transforms));
  place.share(context->multiplayer,
              sl::StateChange::UpdateFileSourcesPlaybackState{std::move(sources), std::move(hidden), state});
}

// Levels never wait behind a document change: a busy document drops them.
void audio_level(const StudioCommandContext& context, const ie::AudioLevel& level) {
  // The avatar is found by its id alone: levels of source "s1" go to "voice_avatar_s1". If the
  // graph has no such source, the level is dropped quietly.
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
    // Only the first node of the avatar is pulsed, even when several show it.
    const sl::Node* node = graph.get_node(node_ids.front());
    if (node == nullptr || !node->graphics) return;
    // One flat list in a fixed order, rms, then peak, then decay: with two values in each it reads
    // r0, r1, p0, p1, d0, d1. Changing the order here would change what the avatar builder reads
    // at each position.
    std::vector<double> levels = level.rms;
    levels.insert(levels.end(), level.peak.begin(), level.peak.end());
    levels.insert(levels.end(), level.decay.begin(), level.decay.end());
    // Built inside the block because the node and its graphics are pointers into the graph, valid
    // only under the read hold. The transitions go to the compositor alone; the document isn't
    // changed.
    pulse = sl::build_voice_avatar(node->id, *node->graphics, static_cast<float>(size->first),
                                   static_cast<float>(size->second), levels);
  }
  if (context.graphics) (void)context.graphics->update_nodes(std::move(pulse));
}

}  // namespace

boost::asio::awaitable<void> handle_media_stream_event(StudioListeners& listeners, AppMediaStreamEvent event) {
  // This shared pointer keeps the context alive across the waits below, whatever the shell does
  // meanwhile. The listeners are held by reference, so they must outlive the task. Without a
  // context the event is dropped.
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
    // The one handler that is a plain call: it never suspends, since it tries the document's lock
    // instead of waiting for it.
    audio_level(*context, *level);
  }
}

}  // namespace Quorvinta::app::studio_listener
