// The push of one change set to the engines.
#include "Quorvinta/commands/studio/utils.hpp"

#include "compositor.hpp"
#include "engine_deadline.hpp"
#include "platform/log/log.hpp"

namespace Quorvinta::commands::studio::utils {

namespace mse = shared_lib::media_stream::events::media_state_events;
namespace ase = Quorvinta::commands::audio_engine_settings;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

template <class T, class Lookup>
void copy_found(std::vector<T>& out, const sl::IdSet& ids, Lookup&& lookup) {
  for (const auto& id : ids) {
    if (const T* found = lookup(id)) out.push_back(*found);
  }
}

// Whose sound the local monitor output plays: pages and files always, another participant's
// camera, microphone or screen, never this client's own.
bool monitored_by_default(const sl::Source& source, const std::string& local_client_id) {
  switch (source.kind()) {
    case sl::source::SourceKind::Browser:
    case sl::source::SourceKind::File:
      return true;
    case sl::source::SourceKind::Devices:
    case sl::source::SourceKind::Screen:
      return *source.client_id() != local_client_id;
    default:
      return false;
  }
}

// Adds the new sources to the stored monitored set and takes the removed ones out, under the
// store's lock; the record is written on every call.
Result<void> keep_monitored_record(Quorvinta::store::SharedStore& settings, const std::vector<sl::Source>& added,
                                   const std::vector<sl::Source>& removed, const std::string& local_client_id) {
  auto locked = Quorvinta::store::lock_store(settings);
  if (!locked) return std::move(locked).error();
  auto record = Quorvinta::store::read_audio_engine_settings(**locked);
  if (!record) return std::move(record).error();
  for (const auto& source : added) {
    if (monitored_by_default(source, local_client_id)) record->monitored_source_ids.insert(source.id());
  }
  for (const auto& source : removed) record->monitored_source_ids.erase(source.id());
  return Quorvinta::store::write_audio_engine_settings(**locked, *record);
}

}  // namespace

boost::asio::awaitable<Result<void>> apply_studio_diff(
    std::vector<sl::Source> removed_sources, std::vector<sl::Node> removed_nodes,
    std::vector<sl::NodeTransition> node_transitions,
    std::vector<sl::NodeTransition> kind_transitions, const StudioCommandContext& context,
    sl::StudioDiff diff, sl::IdSet deletable_images) {
  // The engines hear of the change from the document as the hold it is read under shows it;
  // WebRTC and the media layer get the copy of their part in the order of the documents.
  std::vector<sl::Source> changed_sources;
  std::vector<sl::Node> changed_nodes;
  std::vector<sl::Client> changed_clients;
  std::size_t added_count = 0;
  boost::asio::awaitable<Result<void>> media_answer;
  {
    auto guard = co_await context.studio->read();
    const sl::StudioState& studio = *guard;
    auto source_of = [&studio](const std::string& id) { return studio.graph.get_source(id); };
    auto node_of = [&studio](const std::string& id) { return studio.graph.get_node(id); };
    auto client_of = [&studio](const std::string& id) -> const sl::Client* {
      auto it = studio.clients.find(id);
      return it == studio.clients.end() ? nullptr : &it->second;
    };
    copy_found(changed_sources, diff.sources.added, source_of);
    added_count = changed_sources.size();
    copy_found(changed_sources, diff.sources.updated, source_of);
    copy_found(changed_nodes, diff.nodes.added, node_of);
    copy_found(changed_nodes, diff.nodes.updated, node_of);
    copy_found(changed_clients, diff.clients.added, client_of);
    copy_found(changed_clients, diff.clients.updated, client_of);
    media_answer = context.last_pushed->push(*context.webrtc_sender, *context.media_stream_sender, studio,
                                             [&guard] { guard.unlock(); }, detail::deadline_of(context));
  }
  // The engines are told side by side: WebRTC and the media layer have their copy queued, the
  // compositor and the audio engine hear of the change now, and only then is the media layer's
  // answer awaited (within the deadline). A page or a file the media layer builds slowly, or one
  // it cannot build, keeps no other engine from the change: its failure is the answer.
  auto shared_changed = std::make_shared<const std::vector<sl::Source>>(std::move(changed_sources));
  auto shared_removed = std::make_shared<const std::vector<sl::Source>>(std::move(removed_sources));

  {
    graphics_engine::message::SyncResources sync;
    sync.changed_sources = shared_changed;
    sync.changed_nodes = std::make_shared<const std::vector<sl::Node>>(std::move(changed_nodes));
    sync.changed_clients = std::make_shared<const std::vector<sl::Client>>(std::move(changed_clients));
    sync.removed_sources = shared_removed;
    sync.removed_nodes = std::make_shared<const std::vector<sl::Node>>(std::move(removed_nodes));
    sync.node_transitions = std::move(node_transitions);
    sync.kind_transitions = std::move(kind_transitions);
    sync.local = !deletable_images.empty();
    // Not awaited: nobody reads the answer.
    detail::tell_compositor(context, graphics_engine::GraphicsMessage{std::move(sync)});
  }

  const std::vector<sl::Source> added(shared_changed->begin(),
                                      shared_changed->begin() + static_cast<std::ptrdiff_t>(added_count));
  auto kept = keep_monitored_record(*context.audio_settings, added, *shared_removed, context.local_client_id);
  auto monitored = ase::get_monitored_source_ids(*context.audio_settings);

  if (context.audio) {
    // A store that could not be read still leaves the audio engine the change (its changed
    // sources then unmonitored).
    auto set = std::make_shared<const std::unordered_set<std::string>>(
        monitored ? std::move(*monitored) : std::unordered_set<std::string>{});
    (void)context.audio(audio_engine::message::ApplyStudioDiff{shared_changed, shared_removed, std::move(set)});
  }
  Result<void> synced = co_await std::move(media_answer);
  logger().debug("Pushed change set: {} changed and {} removed sources", shared_changed->size(),
                 shared_removed->size());
  if (!synced) co_return std::move(synced).error();
  if (!kept) co_return std::move(kept).error();
  if (!monitored) co_return std::move(monitored).error();
  co_return Result<void>{};
}

}  // namespace Quorvinta::commands::studio::utils
