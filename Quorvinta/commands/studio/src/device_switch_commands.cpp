// The commands that point an existing source at another device or capture target, or change how
// a camera captures: switch a node's microphone or camera, retarget a screen source, replace a
// source's microphone in place, set a camera's resolution.
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/source_command_args.hpp"
#include "command_groups.hpp"
#include "engine_deadline.hpp"
#include "new_sources.hpp"
#include "shared_lib/media_stream/device_pickers.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace ns = new_sources;
namespace ms = shared_lib::media_stream;
namespace rec = Quorvinta::records;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;

constexpr std::uint32_t kMaxCameraSide = 8192;

// Another client opens its own devices: a record that changes them would be refused by its owner.
Result<void> check_owner(const StudioCommandContext& context, const sl::Source& source) {
  const std::string* owner = source.client_id();
  if (owner != nullptr && *owner != context.local_client_id) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Source belongs to another client", source.id());
  }
  return {};
}

// The device is looked up first, within the command's deadline and with no studio hold taken here.
// Only a device that was found reaches switch_node_device, so a failed lookup leaves the node as
// it was.
boost::asio::awaitable<Result<void>> switch_node_microphone(std::shared_ptr<StudioCommandContext> context,
                                                            rec::SwitchNodeDeviceArgs<rec::AddMicSourceArgs> args) {
  const rec::AddMicSourceArgs& device = args.device;
  auto looking = ms::find_audio_device(ns::device_sender(*context), device.device_name, device.audio_constraints,
      detail::deadline_of(*context));
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  // These bindings refer into found, which therefore has to outlive the settings built from them.
  const auto& [record, settings] = *found;
  sl::AudioSourceData audio =
      ns::microphone_settings(record->audio()->name, settings.sample_rate, settings.channels);
  // Only the audio half is filled; the nullopt stands in the video place. node_id is moved out
  // here, while all_scenes is still read from args.
  auto switching =
      utils::switch_node_device(context, std::move(args.node_id), std::move(audio), std::nullopt, args.all_scenes);
  co_return co_await std::move(switching);
}

// Takes the same path as the microphone switch, with the halves swapped: the audio argument is
// nullopt and the video settings carry the name, size and frame rate of the device that was found.
boost::asio::awaitable<Result<void>> switch_node_camera(std::shared_ptr<StudioCommandContext> context,
                                                        rec::SwitchNodeDeviceArgs<rec::AddCameraSourceArgs> args) {
  const rec::AddCameraSourceArgs& device = args.device;
  auto looking = ms::find_video_device(ns::device_sender(*context), device.device_name, device.video_constraints,
      detail::deadline_of(*context));
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  const auto& [record, settings] = *found;
  sl::VideoSourceData video =
      ns::camera_settings(record->video()->name, settings.width, settings.height, settings.framerate);
  auto switching =
      utils::switch_node_device(context, std::move(args.node_id), std::nullopt, std::move(video), args.all_scenes);
  co_return co_await std::move(switching);
}

// Works in two holds: a read hold finds the node's source and copies it, then a write hold puts
// the edited copy back. Between them the fields are changed on the copy alone, so a refused call
// changes nothing in the document.
boost::asio::awaitable<Result<void>> switch_node_screen_capture(const StudioCommandContext& context,
                                                                rec::SwitchNodeScreenCaptureArgs args) {
  const std::string& node_id = args.node_id;
  sl::ScreenSource screen;
  {
    auto find_guard = co_await context.studio->read();
    auto node = find_guard->graph.node_or_err(node_id);
    if (!node) co_return ApplicationError(std::move(node).error());
    auto source = find_guard->graph.source_or_err((*node)->source_id);
    if (!source) co_return ApplicationError(std::move(source).error());
    // A node can show a source of another kind, and get_if then gives null. Such a node is refused
    // before its source is treated as a screen.
    const auto* found = (*source)->get_if<sl::ScreenSource>();
    if (found == nullptr) {
      co_return ApplicationError::generic(ErrorCode::InvalidType, "Expected screen source for node", node_id);
    }
    if (auto owned = check_owner(context, **source); !owned) co_return std::move(owned).error();
    // Copied by value because the pointer leads into the graph and must not be used after the read
    // hold ends.
    screen = *found;
  }
  // The stream and the key are renewed, but the id stays: replace_source and the node lookup below
  // both rely on the source keeping its id.
  screen.stream_id = ns::fresh_id();
  screen.key = ns::fresh_id();
  screen.capture_id = std::move(args.capture_id);
  screen.capture_type = sl::capture_type_from_str(std::move(args.capture_type));
  screen.name = std::move(args.name);
  // Taken before screen is moved into the graph, since the id is still needed for the lookups, the
  // error and the diff.
  const std::string source_id = screen.id;
  // The record carries the source and its nodes as the replacement left them, read under the
  // hold that made it; its place is the change's.
  std::optional<sl::StateChange> record;
  ShareSlot place;
  {
    // The source may have been removed since the read hold ended. replace_source then reports
    // false and the command answers NotFound, with no place taken and no event sent.
    auto replace_guard = co_await context.studio->write();
    if (!replace_guard->graph.replace_source(sl::Source{std::move(screen)})) {
      co_return ApplicationError(GraphError::make(ErrorCode::NotFound, "No source found", source_id));
    }
    utils::keep_local_capture(context, *replace_guard->graph.get_source(source_id));
    // The place is taken while the write hold is still on, so the order of places follows the
    // order of changes even if a later command finishes its push first.
    place = context.share_order->take();
    // Downgrading instead of releasing keeps other writers out, so the record and the event both
    // describe the state this change left.
    auto event_guard = std::move(replace_guard).downgrade();
    const sl::SourceGraph& graph = event_guard->graph;
    // A partial graph: the one source and the nodes that show it. With three nodes on the source,
    // the record carries one source and three nodes.
    sl::SourceGraph updated;
    updated.sources.insert_or_assign(source_id, *graph.get_source(source_id));
    for (const auto& id : graph.node_ids_of_source(source_id)) {
      if (const sl::Node* shown = graph.get_node(id)) updated.nodes.insert_or_assign(id, *shown);
    }
    record.emplace(sl::StateChange{sl::StateChange::SwitchNodeDevice{std::move(updated), std::nullopt}});
    emit_event(context, *event_guard);
  }
  // The change set outlives the push, which reads it after its first suspension.
  const sl::StudioDiff retargeted = sl::StudioDiff::source_updated(source_id);
  auto pushing = utils::push_studio_diff({}, {}, {}, {}, context, retargeted);
  auto pushed = co_await std::move(pushing);
  // The document has changed: the record leaves whatever the engines answered.
  place.share(context.multiplayer, std::move(*record));
  co_return pushed;
}

// Replaces the microphone inside the source itself, so the source id stays the same. The device is
// looked up before the write hold is taken, which keeps a slow lookup from blocking other users of
// the studio.
boost::asio::awaitable<Result<void>> set_audio_device(const StudioCommandContext& context,
                                                      rec::SetAudioDeviceArgs command) {
  const std::string& id = command.id;
  rec::AddMicSourceArgs& args = command.args;
  // Made once and used twice: the graph and the shared record must carry the same key, or the
  // peers' documents would differ from this one.
  const std::string key = ns::fresh_id();
  auto looking = ms::find_audio_device(ns::device_sender(context), args.device_name, args.audio_constraints,
      detail::deadline_of(context));
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  // The rate and channel count come from the lookup's answer, not from the requested constraints,
  // and go unchanged into both the graph and the record.
  const std::uint32_t sample_rate = found->second.sample_rate;
  const std::uint32_t channels = found->second.channels;
  ShareSlot place;
  {
    auto change_guard = co_await context.studio->write();
    sl::SourceGraph& graph = change_guard->graph;
    // Checked before anything changes: no key is renewed on a refused call.
    if (auto audio = graph.audio_data(id); !audio) co_return ApplicationError(std::move(audio).error());
    // Dereferencing get_source depends on the audio lookup just before it, which has already
    // returned an error for an id without audio data.
    if (auto owned = check_owner(context, *graph.get_source(id)); !owned) co_return std::move(owned).error();
    auto changed = graph.set_audio_device(id, key, args.device_name, sample_rate, channels);
    if (!changed) co_return ApplicationError(std::move(changed).error());
    utils::keep_local_capture(context, *graph.get_source(id));
    // Reached only after the change succeeded, so refused calls leave no place behind.
    place = context.share_order->take();
    auto event_guard = std::move(change_guard).downgrade();
    emit_event(context, *event_guard);
  }
  const sl::StudioDiff updated = sl::StudioDiff::source_updated(id);
  // The push runs with the hold released, and its result is kept until the record has been shared.
  auto pushing = utils::push_studio_diff({}, {}, {}, {}, context, updated);
  auto pushed = co_await std::move(pushing);
  // The document has changed: the record leaves whatever the engines answered.
  place.share(context.multiplayer,
              sl::StateChange::SetAudioDevice{id, key, std::move(args.device_name), sample_rate, channels});
  co_return pushed;
}

// Needs no device lookup: the size comes from the caller and is checked against fixed bounds. The
// rest follows set_audio_device: change under a write hold, event under the downgraded hold, then
// push, then record.
boost::asio::awaitable<Result<void>> set_camera_resolution(const StudioCommandContext& context,
                                                           rec::SetCameraResolutionArgs args) {
  const std::string& source_id = args.source_id;
  const std::uint32_t width = args.width;
  const std::uint32_t height = args.height;
  // A zero side would divide the nodes' rescale by zero; capture sizes end well below 8192.
  if (width < 1 || width > kMaxCameraSide || height < 1 || height > kMaxCameraSide) {
    co_return ApplicationError::generic(ErrorCode::InvalidType, "Invalid camera resolution", source_id);
  }
  const std::string key = ns::fresh_id();
  ShareSlot place;
  {
    auto change_guard = co_await context.studio->write();
    sl::SourceGraph& graph = change_guard->graph;
    // Used here only as a test that the source exists and has video; the change itself goes
    // through set_camera_resolution with the new key.
    if (auto video = graph.video_data_mut(source_id); !video) co_return ApplicationError(std::move(video).error());
    if (auto owned = check_owner(context, *graph.get_source(source_id)); !owned) co_return std::move(owned).error();
    auto changed = graph.set_camera_resolution(source_id, key, width, height);
    if (!changed) co_return ApplicationError(std::move(changed).error());
    place = context.share_order->take();
    auto event_guard = std::move(change_guard).downgrade();
    emit_event(context, *event_guard);
  }
  const sl::StudioDiff resized = sl::StudioDiff::source_updated(source_id);
  auto pushing = utils::push_studio_diff({}, {}, {}, {}, context, resized);
  auto pushed = co_await std::move(pushing);
  // The document has changed: the record leaves whatever the engines answered.
  place.share(context.multiplayer, sl::StateChange::SetCameraResolution{source_id, key, width, height});
  co_return pushed;
}

}  // namespace

// Handlers that take the context as a shared_ptr are registered with add_shared, those that take
// it by reference with add. The strings are the names the commands are registered under, so
// renaming one also affects its callers.
void add_device_switch_commands(platform::shell::CommandTable& table) {
  ns::add_shared<rec::SwitchNodeDeviceArgs<rec::AddMicSourceArgs>, &switch_node_microphone>(table, "switch_node_microphone");
  ns::add_shared<rec::SwitchNodeDeviceArgs<rec::AddCameraSourceArgs>, &switch_node_camera>(table, "switch_node_camera");
  ns::add<rec::SwitchNodeScreenCaptureArgs, &switch_node_screen_capture>(table, "switch_node_screen_capture");
  ns::add<rec::SetAudioDeviceArgs, &set_audio_device>(table, "set_audio_device");
  ns::add<rec::SetCameraResolutionArgs, &set_camera_resolution>(table, "set_camera_resolution");
}

}  // namespace Quorvinta::commands::studio
