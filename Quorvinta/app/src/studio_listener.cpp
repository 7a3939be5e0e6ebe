#include "Quorvinta/app/studio_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "Quorvinta/commands/studio/display_names.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace Quorvinta::app::studio_listener {

namespace sl = shared_lib::studio;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace utils = commands::studio::utils;
using commands::studio::StudioCommandContext;
using ContextPtr = std::shared_ptr<StudioCommandContext>;
using detail::context_of;
using detail::log;
using detail::rebuild_avatars;

namespace detail {

spdlog::logger& log() { return platform::log::get(kLogTarget); }

ContextPtr context_of(const StudioListeners& listeners) {
  ContextPtr context = listeners.app != nullptr ? listeners.app->state<StudioCommandContext>() : nullptr;
  if (!context) log().error("No studio context managed; the studio listener skips this step");
  return context;
}

boost::asio::awaitable<utils::AvatarUpdate> rebuild_avatars(ContextPtr context, sl::ChangeSet filter,
                                                            std::string_view failure_prefix) {
  auto updating = utils::update_audio_avatars(*context, &filter);
  auto updated = co_await std::move(updating);
  if (updated) co_return std::move(*updated);
  shared_lib::errors::log_error(log(), spdlog::level::err, "failed avatar update", failure_prefix,
                                updated.error().error);
  co_return std::move(updated.error().done);
}

}  // namespace detail

namespace {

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
                            const StudioCommandContext& context, std::string_view studio_id) {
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

  commands::studio::emit_event(context, updated, studio_id);
  return push;
}

// ---- The task ------------------------------------------------------------------------------

boost::asio::awaitable<void> serve_media(StudioListeners& listeners, AppMediaStreamEvent event) {
  listeners.inputs.counter->waiting.fetch_sub(1);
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
  std::optional<ListenerInputSender> sender;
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

std::pair<ListenerInputSender, ListenerInputQueue> listener_input_channel() {
  auto [tx, rx] = platform::runtime::unbounded_channel<ListenerInput>();
  auto counter = std::make_shared<ListenerInputCounter>();
  ListenerInputSender sender{tx, counter};
  return {std::move(sender), ListenerInputQueue{std::move(rx), counter, std::move(tx)}};
}

namespace {

// The local document becomes the link's copy, and the engines and the page hear what changed.
boost::asio::awaitable<void> take_the_copy(StudioListeners& listeners) {
  ContextPtr context = context_of(listeners);
  if (!context) co_return;
  auto cloned = context->multiplayer.clone_state();
  if (!cloned) {
    // The copy is gone (the link closed while this request waited): the document stays.
    shared_lib::errors::log_error(log(), spdlog::level::warn, "failed state clone", "Failed to clone multiplayer state",
                                  cloned.error());
    co_return;
  }
  auto writing = context->studio->write();
  auto guard = co_await std::move(writing);
  // A change of this client's that the service has not answered yet is not in the copy: taken
  // now, the copy would take the change back until its echo. The sync waits for the answer that
  // settles it (the link owes it then). The first sync of a join takes the copy whatever.
  if (!listeners.first_sync && !context->multiplayer.settled_or_owe_sync(context->share_order->outstanding())) {
    log().debug("Changes of this client not yet answered: the sync waits for them");
    co_return;
  }
  SyncPush push = overwrite_document(std::move(guard), std::move(*cloned), *context, listeners.studio_id);

  auto rebuilding = rebuild_avatars(context, push.avatars, "Failed to recreate avatars");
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
    shared_lib::errors::log_error(log(), spdlog::level::err, "failed display names",
                                  "sync_multiplayer_state: Failed to recreate display names", refreshed.error());
  }
}

}  // namespace

boost::asio::awaitable<void> sync_multiplayer_state(StudioListeners& listeners) {
  // Every batch of a peer's edits asks for a sync: its lines are limited as the peer's own.
  platform::log::limited().log(log(), spdlog::level::debug, "sync", "Syncing multiplayer state");
  auto taking = take_the_copy(listeners);
  co_await std::move(taking);
  // The join that started this listener answers from the local document once it is synced.
  if (auto first = std::exchange(listeners.first_sync, std::nullopt)) first->send(true);
  platform::log::limited().log(log(), spdlog::level::debug, "sync done", "Syncing multiplayer state done");
}

namespace {

// How long the next request of the link waits for the sync before it: past it, it is queued
// all the same, behind that sync.
constexpr std::chrono::seconds kSyncLimit{30};

// The link's requests into the task's queue, each once the sync of the one before is over (or
// has lasted kSyncLimit).
boost::asio::awaitable<void> forward_sync_requests(multiplayer::SyncReceiver requests,
                                                   platform::runtime::MpscSender<ListenerInput> queue) {
  for (;;) {
    auto waiting = requests.next();
    if (!co_await std::move(waiting)) co_return;  // the link's end is closed
    auto [done, synced] = platform::runtime::oneshot<bool>();
    if (queue.send(SyncRequested{std::move(done)})) co_return;  // the task is gone
    // own bound: kSyncLimit, as this only paces the link's requests and holds no engine
    auto syncing = synced.receive_for(kSyncLimit);
    auto served = co_await std::move(syncing);
    if (!served && served.error() != platform::runtime::RecvError::timeout) co_return;  // the task ended
  }
}

boost::asio::awaitable<void> serve_inputs(StudioListeners& listeners) {
  for (;;) {
    auto receiving = listeners.inputs.receiver.receive();
    auto input = co_await std::move(receiving);
    if (!input) {
      log().info("StudioListeners sync task exiting (all channels closed)");
      co_return;
    }
    if (auto* request = std::get_if<SyncRequested>(&*input)) {
      auto syncing = sync_multiplayer_state(listeners);
      co_await std::move(syncing);
      request->done.send(true);
    } else {
      auto serving = serve_media(listeners, std::get<AppMediaStreamEvent>(std::move(*input)));
      co_await std::move(serving);
    }
  }
}

}  // namespace

boost::asio::awaitable<void> sync_task(StudioListeners listeners) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto forwarding =
      forward_sync_requests(std::move(listeners.sync_receiver), std::move(listeners.inputs.sync_requests));
  auto serving = serve_inputs(listeners);
  co_await (std::move(serving) && std::move(forwarding));
}

void spawn_on_strand(platform::runtime::Runtime& runtime, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task), boost::asio::detached);
}

void forward_media_stream_event(const platform::shell::Event& event, ListenerInputSender& sender) {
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
  auto [media_tx, media_rx] = listener_input_channel();
  auto cell = forward_cell(app);
  std::uint64_t started = 0;
  {
    std::lock_guard lock(cell->mutex);
    cell->sender = std::move(media_tx);
    started = ++cell->listener;
  }

  auto [synced_tx, synced_rx] = platform::runtime::oneshot<bool>();
  StudioListeners listeners{&app, std::move(sync_receiver), std::move(media_rx), nullptr, std::move(synced_tx),
                            studio_id};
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
