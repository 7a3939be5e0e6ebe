// Switching a node's camera or microphone.
#include "Quorvinta/commands/studio/utils.hpp"

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::commands::studio::utils {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Used for source ids and stream ids alike.
std::string new_id() { return shared_lib::utils::random_string(24); }

// Empty when the source has no camera; switch_all_scenes turns that into an error, while
// switch_one_node carries it into its search as a camera that is absent.
std::optional<std::string> video_name(const sl::DevicesSource& s) {
  return s.video ? std::optional<std::string>(s.video->device_name) : std::nullopt;
}
std::optional<std::string> audio_name(const sl::DevicesSource& s) {
  return s.audio ? std::optional<std::string>(s.audio->device_name) : std::nullopt;
}

// The old source's identity with new devices: a fresh stream and no device error.
sl::Source renewed(const sl::DevicesSource& kept, std::string id, const std::string& key,
                   std::optional<sl::AudioSourceData> audio, std::optional<sl::VideoSourceData> video) {
  // The id passed in decides the effect: with the old id the source is replaced in place and its
  // nodes stay attached, with a new id a second source comes into being. The stream id is fresh in
  // both cases.
  return sl::Source{sl::DevicesSource{.id = std::move(id), .key = key, .name = kept.name, .client_id = kept.client_id,
                                      .stream_id = new_id(), .is_extra = kept.is_extra, .audio = std::move(audio),
                                      .video = std::move(video), .virtual_background = kept.virtual_background,
                                      .error = std::nullopt}};
}

// Moves one node to the new device in one of three ways. Say source S has camera A and microphone
// M, and node N1 is switched to camera B. If a source with B and M is found, N1 moves to it. If
// not, and N2 also shows S, a new source with B and M is made for N1 and S stays as it is for N2.
// If N1 alone shows S, S itself is changed to B.
Result<void> switch_one_node(sl::SourceGraph& graph, const std::string& local_client_id, const std::string& node_id,
                             const sl::DevicesSource& old, std::optional<sl::AudioSourceData> audio,
                             std::optional<sl::VideoSourceData> video, const std::string& key, sl::StudioDiff& diff) {
  // Stays true only while no other node shows the old source; one foreign id is enough to make it
  // false. It guards the in-place change below, which would otherwise switch the other nodes too.
  bool private_to_node = true;
  for (const auto& id : graph.node_ids_of_source(old.id)) private_to_node = private_to_node && id == node_id;

  // A mute outlives the switch: a muted camera must not go live because another device was picked.
  // The flag is only ever raised here, so a device that arrives muted stays muted.
  if (video && old.video && old.video->mute) video->mute = true;
  if (audio && old.audio && old.audio->mute) audio->mute = true;
  // The pair of names to look for: the new device for the switched medium, the old one for the
  // other. They are copied out now because audio and video are moved from further down.
  const std::optional<std::string> wanted_video = video ? std::optional<std::string>(video->device_name) : video_name(old);
  const std::optional<std::string> wanted_audio = audio ? std::optional<std::string>(audio->device_name) : audio_name(old);

  // The pointer leads into the graph itself, so it is copied into target before switch_node_source
  // changes the graph.
  const sl::DevicesSource* match = graph.find_source_where([&](const sl::Source& s) -> const sl::DevicesSource* {
    if (!sl::graph::is_same_device_source(local_client_id, old.is_extra, wanted_video, wanted_audio, s)) return nullptr;
    return s.get_if<sl::DevicesSource>();
  });
  // Set only for a camera switch on a source that already had a camera; a microphone switch passes
  // no old size, since the picture is unchanged.
  std::optional<Size> old_size;
  if (video && old.video) old_size = Size{old.video->width, old.video->height};

  // The medium that is not switched keeps the old source's data, its mute included.
  std::optional<sl::AudioSourceData> next_audio = audio ? std::move(audio) : old.audio;
  std::optional<sl::VideoSourceData> next_video = video ? std::move(video) : old.video;
  if (match != nullptr) {
    sl::DevicesSource target = *match;
    auto switched = graph.switch_node_source(node_id, old_size, std::move(target), key);
    if (!switched) return ApplicationError(std::move(switched).error());
  } else if (!private_to_node) {
    // The data goes into a source with its own id, so the nodes still on the old source see no
    // change.
    sl::Source fresh = renewed(old, new_id(), key, std::move(next_audio), std::move(next_video));
    // Copied before fresh is moved into the graph, because the node switch below needs the source
    // as well.
    sl::DevicesSource target = *fresh.get_if<sl::DevicesSource>();
    // plan_switch finds the new source through this id; without it the record would go out with no
    // new source and the node would point at one the peers do not have.
    diff.sources.added.insert(target.id);
    graph.retarget_node(std::move(fresh));
    auto switched = graph.switch_node_source(node_id, old_size, std::move(target), key);
    if (!switched) return ApplicationError(std::move(switched).error());
  } else {
    // Keeps the id, so the node needs no new source and only the source is marked updated.
    graph.retarget_node(renewed(old, old.id, key, std::move(next_audio), std::move(next_video)));
    diff.sources.updated.insert(old.id);
  }
  return {};
}

// Replaces one device in every source the search finds for it, and leaves the other medium of each
// alone. Switching camera A to B turns sources with A and M1 and with A and M2 into B and M1 and B
// and M2. No source is added, and nodes keep their source ids.
Result<void> switch_all_scenes(sl::SourceGraph& graph, const std::string& local_client_id, const sl::DevicesSource& old,
                               const std::optional<sl::AudioSourceData>& audio,
                               const std::optional<sl::VideoSourceData>& video, const std::string& key,
                               sl::StudioDiff& diff) {
  // The device being replaced, read from the node's old source. Without one there is nothing to
  // search for, so a microphone switch on a source without audio ends in the error below.
  const std::optional<std::string> replaced = video ? video_name(old) : audio_name(old);
  if (!replaced) return ApplicationError(GraphError::make(ErrorCode::InvalidType, "Unreachable"));
  // Collected in full before the first change, so the search never runs over a graph that is
  // already being altered.
  std::vector<sl::DevicesSource> affected;
  if (video) {
    sl::graph::DeviceSwitchSources walk(graph, local_client_id, old.is_extra, *replaced);
    while (auto next = walk.next()) affected.push_back(std::move(*next));
  } else {
    affected = sl::graph::collect_device_switch_sources(graph, local_client_id, old.is_extra, *replaced);
  }
  for (const auto& source : affected) {
    // Each source keeps its own record of the medium that is not switched.
    std::optional<sl::VideoSourceData> next_video = video ? video : source.video;
    // Judged source by source: one muted copy of the device stays muted while the others stay
    // live.
    if (video && source.video && source.video->mute) next_video->mute = true;
    std::optional<sl::AudioSourceData> next_audio = audio ? audio : source.audio;
    if (audio && source.audio && source.audio->mute) next_audio->mute = true;
    graph.retarget_node(renewed(source, source.id, key, std::move(next_audio), std::move(next_video)));
    diff.sources.updated.insert(source.id);
    // Here the nodes of each changed source are marked, not just the node the user switched, so
    // they all reach the record and the push.
    for (auto& node_id : graph.node_ids_of_source(source.id)) diff.nodes.updated.insert(std::move(node_id));
  }
  return {};
}

// Checks and changes the document, under its write lock.
Result<void> switch_in_document(sl::StudioState& state, const std::string& local_client_id, const std::string& node_id,
                                std::optional<sl::AudioSourceData> audio, std::optional<sl::VideoSourceData> video,
                                bool all_scenes, const std::string& key, sl::StudioDiff& diff) {
  // Equal means both or neither. The code below relies on exactly one being present, as it takes
  // the absence of video to mean a microphone switch.
  if (audio.has_value() == video.has_value()) {
    return ApplicationError(GraphError::make(ErrorCode::Unsupported, "Provide either audio or video source"));
  }
  const sl::Node* node = state.graph.get_node(node_id);
  if (node == nullptr) return ApplicationError(GraphError::make(ErrorCode::NotFound, "No node found", node_id));
  const sl::Source* source = state.graph.get_source(node->source_id);
  if (source == nullptr) return ApplicationError(GraphError::make(ErrorCode::NotFound, "No source found", node->source_id));
  const auto* devices = source->get_if<sl::DevicesSource>();
  if (devices == nullptr) {
    return ApplicationError(GraphError::make(ErrorCode::InvalidType, "Node source is not a DevicesSource"));
  }
  // A copy, since the switch replaces sources in the graph and devices points into it.
  const sl::DevicesSource old = *devices;
  // Checked before any change: a client may switch only the devices of its own sources, which are
  // captured on its own machine.
  if (old.client_id != local_client_id) {
    return ApplicationError(GraphError::make(
        ErrorCode::InvalidType, all_scenes ? "Cannot switch camera source for a node that does not belong to the current client"
                                           : "Cannot switch device source for a node that does not belong to the current client"));
  }
  // The node only names the device to replace here; which sources change is decided by the search.
  if (all_scenes) return switch_all_scenes(state.graph, local_client_id, old, audio, video, key, diff);
  return switch_one_node(state.graph, local_client_id, node_id, old, std::move(audio), std::move(video), key, diff);
}

// Writes the pick; a failure leaves the change standing (the source is not captured here until
// it is picked again) and is logged.
void write_capture(const StudioCommandContext& context, const sl::Source& source) {
  if (auto kept = Quorvinta::store::set_local_capture(*context.settings_store, source); !kept) {
    shared_lib::errors::log_error(platform::log::get(kCommandsLogTarget), spdlog::level::warn, "failed local record",
                                  "The devices picked for a source were not kept", kept.error());
  }
}

}  // namespace

// Does nothing without a settings store, for a source with no owner, or for one owned by another
// client. Otherwise the source is written whether or not it was kept before.
void keep_local_capture(const StudioCommandContext& context, const sl::Source& source) {
  const std::string* owner = source.client_id();
  if (!context.settings_store || owner == nullptr || *owner != context.local_client_id) return;
  write_capture(context, source);
}

void follow_local_capture(const StudioCommandContext& context, const sl::Source& source) {
  const std::string* owner = source.client_id();
  if (!context.settings_store || owner == nullptr || *owner != context.local_client_id) return;
  // The difference from keep_local_capture: a source with no record here is skipped, so a switch
  // made elsewhere in the document does not create a pick on this machine.
  if (!Quorvinta::store::read_local_sources(*context.settings_store).captures.contains(source.id())) return;
  write_capture(context, source);
}

namespace {

// The switch's record, planned on a scratch copy of the document: the node (or every source an
// all-scenes switch moves along) as the switch leaves it, and the source made for the devices.
// The copy is only looked at; the document changes by the record alone.
Result<Planned> plan_switch(const StudioCommandContext& context, const sl::StudioState& studio, const std::string& node_id,
                            std::optional<sl::AudioSourceData> audio, std::optional<sl::VideoSourceData> video,
                            bool all_scenes, const std::string& key, sl::StudioDiff& diff) {
  // A switch that fails halfway spoils only this copy; the studio passed in stays as it was.
  sl::StudioState scratch = studio;
  auto changed = switch_in_document(scratch, context.local_client_id, node_id, std::move(audio), std::move(video),
                                    all_scenes, key, diff);
  if (!changed) return std::move(changed).error();
  const sl::SourceGraph& graph = scratch.graph;
  std::optional<sl::Source> new_source;
  // At most one source is added, by the branch of switch_one_node that makes one, so the first id
  // is the whole set. In the other cases new_source stays empty.
  if (!diff.sources.added.empty()) {
    const std::string& id = *diff.sources.added.begin();
    const sl::Source* found = graph.get_source(id);
    if (found == nullptr) return ApplicationError(GraphError::make(ErrorCode::NotFound, "No source found", id));
    new_source = *found;
  }
  // Holds just the changed sources and nodes in their final state, so the record carries results
  // and not the steps that led to them.
  sl::SourceGraph updated;
  for (const auto& id : diff.sources.updated) {
    if (const sl::Source* found = graph.get_source(id)) updated.sources.insert_or_assign(id, *found);
  }
  for (const auto& id : diff.nodes.updated) {
    if (const sl::Node* found = graph.get_node(id)) updated.nodes.insert_or_assign(id, *found);
  }
  // The node's source now captures the devices this user picked (a source made for them, one
  // found with them, or its own retargeted): kept as the user's pick before the media layer
  // hears of it. The other sources an all-scenes switch moved along follow where kept here.
  const sl::Node* switched_node = graph.get_node(node_id);
  // Looked up after the switch, so this is the source the node ended on, not the one it started
  // from.
  const sl::Source* picked = switched_node ? graph.get_source(switched_node->source_id) : nullptr;
  if (picked != nullptr) keep_local_capture(context, *picked);
  for (const auto& id : diff.sources.updated) {
    const sl::Source* moved = graph.get_source(id);
    // Comparing addresses is enough, as both pointers come from the same unchanged scratch graph.
    // It keeps the picked source from being written twice.
    if (moved != nullptr && moved != picked) follow_local_capture(context, *moved);
  }
  Planned planned;
  planned.record = sl::StateChange{sl::StateChange::SwitchNodeDevice{std::move(updated), std::move(new_source)}};
  planned.apply = true;
  return planned;
}

// After the switch: the avatars of the switched cameras, then the push of the whole change. The
// first failure is the answer.
boost::asio::awaitable<Result<void>> tell_engines_of_switch(const StudioCommandContext& context, sl::StudioDiff diff,
                                                            bool camera_switch) {
  std::optional<ApplicationError> failure;
  std::vector<sl::Source> removed_sources;
  std::vector<sl::Node> removed_nodes;
  if (camera_switch) {
    // Copied because the update reads it by address across the await, while diff itself is merged
    // into afterwards.
    const sl::ChangeSet filter = diff.sources;
    auto rebuilding = update_audio_avatars(context, &filter);
    auto rebuilt = co_await std::move(rebuilding);
    // A failed update still hands back what it had done. That part is merged and pushed too, so
    // the engines do not miss changes already made to the document.
    AvatarUpdate avatars = rebuilt ? std::move(*rebuilt) : std::move(rebuilt.error().done);
    if (!rebuilt) failure = rebuilt.error().error;
    diff.merge(std::move(avatars.diff));
    removed_sources = std::move(avatars.removed_sources);
    removed_nodes = std::move(avatars.removed_nodes);
  }
  // Runs even after an avatar failure, since the device switch itself already stands in the
  // document.
  auto pushing = push_studio_diff(std::move(removed_sources), std::move(removed_nodes), {}, {}, context, diff);
  auto pushed = co_await std::move(pushing);
  // An avatar failure came first and is kept; the push error is reported only when there is none.
  if (!pushed && !failure) failure = std::move(pushed).error();
  if (failure) co_return std::move(*failure);
  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> switch_node_device(std::shared_ptr<StudioCommandContext> context, std::string node_id,
                                                        std::optional<sl::AudioSourceData> audio,
                                                        std::optional<sl::VideoSourceData> video, bool all_scenes) {
  // Read now, because video is moved into the entry below.
  const bool camera_switch = video.has_value();
  // The record is the change, applied here as on the peers and shared in its place; the engines
  // hear of it after, with no hold kept, and their failure is only the answer.
  static const std::vector<Step> order{Step::Share, Step::Engines, Step::Event};
  // Taken before context is moved into run_change; the entry's function uses this plain pointer
  // and does not own the context.
  const StudioCommandContext* ctx = context.get();
  detail::ErasedEntry entry{
      camera_switch ? "switch_node_camera" : "switch_node_microphone", KeyPolicy::Made, LockPattern::Release, &order,
      [ctx, node_id = std::move(node_id), audio = std::move(audio), video = std::move(video), all_scenes,
       camera_switch](const std::string& key, sl::StudioState& studio) -> Result<Planned> {
        // Starts with the switched node marked updated, so the record includes it even when only
        // its source changes.
        sl::StudioDiff diff = sl::StudioDiff::node_updated(node_id);
        auto planned = plan_switch(*ctx, studio, node_id, audio, video, all_scenes, key, diff);
        if (!planned) return planned;
        // The function owns the finished diff, because it runs after this one has returned. Each
        // call hands the coroutine its own copy, which it may merge into.
        planned->engines = [diff = std::move(diff), camera_switch](const StudioCommandContext& c) {
          return tell_engines_of_switch(c, diff, camera_switch);
        };
        planned->awaited = true;
        return planned;
      }};
  auto changing = detail::run_change(std::move(entry), true, std::move(context));
  auto changed = co_await std::move(changing);
  if (!changed) co_return std::move(changed).error();
  co_return Result<void>{};
}

}  // namespace Quorvinta::commands::studio::utils
