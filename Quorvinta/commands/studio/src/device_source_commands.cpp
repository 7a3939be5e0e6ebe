// The commands that bring this client's capture devices into the studio: its main source (the
// default camera and microphone), an extra microphone and an extra camera.
//
// No studio hold lasts across a device lookup or a text layout: the compositor read-locks the
// studio between its message passes, so a writer queued behind such a hold would stall it. What
// the new objects need is copied, the hold released, the answer awaited, and the document
// searched again under a fresh hold.
//
// Each source they bring in is kept in the local record as added here (the record's capture
// ids): this machine captures for no other devices source, whatever client id it claims.
#include "Quorvinta/commands/studio/display_names.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/source_command_args.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "command_groups.hpp"
#include "engine_deadline.hpp"
#include "new_sources.hpp"
#include "shared_lib/media_stream/device_pickers.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace ns = new_sources;
namespace ms = shared_lib::media_stream;
namespace dme = shared_lib::media_stream::events::device_manager_events;
namespace mt = shared_lib::media_types;
namespace rec = Quorvinta::records;
using shared_lib::Result;

// The client's main source: its devices source that is not an extra one.
const sl::DevicesSource* main_source(const sl::SourceGraph& graph, const std::string& client_id) {
  return graph.find_source_where([&](const sl::Source& s) -> const sl::DevicesSource* {
    const auto* devices = s.get_if<sl::DevicesSource>();
    if (devices == nullptr || devices->client_id != client_id || devices->is_extra.value_or(false)) return nullptr;
    return devices;
  });
}

// A node for a source already in the document, as a subgraph of that node alone: fitted, or plain
// for a source without video (a host without a camera is heard only).
Result<sl::SourceGraph> node_for_existing(const sl::SourceGraph& graph, const sl::Source& source,
                                          const std::pair<std::string, std::uint32_t>& parent) {
  if (source.video() == nullptr) return sl::SourceGraph::from_node(sl::Node::for_source(source, parent.first, parent.second));
  auto node = graph.fit_node_to_scene(source, parent.first, parent.second);
  if (!node) return std::move(node).error();
  return sl::SourceGraph::from_node(std::move(*node));
}

std::string device_name(const dme::DeviceRecord& record) {
  if (const auto* video = record->video()) return video->name;
  if (const auto* audio = record->audio()) return audio->name;
  return {};
}

// The source is this user's choice here: this machine captures its devices, these and no others.
Result<void> keep_capture(const StudioCommandContext& context, const sl::Source& source) {
  return Quorvinta::store::set_local_capture(*context.settings_store, source);
}

// Whether a main source already in the document captures only the devices this command would
// pick (the defaults): then it is taken as this user's. One naming other devices (a record of
// this client's id that was not added here) is shown, not captured.
bool names_only(const sl::DevicesSource& source, const std::optional<dme::DeviceRecord>& camera,
                const std::optional<dme::DeviceRecord>& mic) {
  const bool video_ok = !source.video || (camera && source.video->device_name == device_name(*camera));
  const bool audio_ok = !source.audio || (mic && source.audio->device_name == device_name(*mic));
  return video_ok && audio_ok;
}

boost::asio::awaitable<Result<void>> add_host_source(const StudioCommandContext& context, rec::NoArgs) {
  auto asking_camera = dme::get_default_device(ns::device_sender(context), mt::DeviceType::VideoSource,
      detail::deadline_of(context));
  auto default_camera = co_await std::move(asking_camera);
  if (!default_camera) co_return std::move(default_camera).error();
  auto asking_mic = dme::get_default_device(ns::device_sender(context), mt::DeviceType::AudioSource,
      detail::deadline_of(context));
  auto default_mic = co_await std::move(asking_mic);
  if (!default_mic) co_return std::move(default_mic).error();
  auto ordering = utils::next_node_sort_order_in_layout(context, true);
  auto parent = co_await std::move(ordering);
  if (!parent) co_return std::move(parent).error();

  std::optional<sl::SourceGraph> subgraph;
  bool names_on = false;
  std::optional<sl::Client> local_client;
  {
    auto search_guard = co_await context.studio->read();
    if (const sl::DevicesSource* existing = main_source(search_guard->graph, context.local_client_id)) {
      auto built_node = node_for_existing(search_guard->graph, sl::Source{*existing}, *parent);
      if (!built_node) co_return std::move(built_node).error();
      if (names_only(*existing, *default_camera, *default_mic)) {
        if (auto kept_existing = keep_capture(context, sl::Source{*existing}); !kept_existing) {
          co_return std::move(kept_existing).error();
        }
      }
      subgraph = std::move(*built_node);
    } else {
      names_on = search_guard->settings.display_names;
      auto client = search_guard->clients.find(context.local_client_id);
      if (client != search_guard->clients.end()) local_client = client->second;
    }
  }

  if (!subgraph) {
    sl::DevicesSource host;
    if (*default_camera) {
      auto looking_camera = ms::find_video_device(ns::device_sender(context), device_name(**default_camera),
                                                  std::nullopt, detail::deadline_of(context));
      auto camera = co_await std::move(looking_camera);
      if (!camera) co_return std::move(camera).error();
      const auto& capture = camera->second;
      host.video = ns::camera_settings(device_name(camera->first), capture.width, capture.height, capture.framerate);
    }
    if (*default_mic) {
      auto looking_mic = ms::find_audio_device(ns::device_sender(context), device_name(**default_mic), std::nullopt,
          detail::deadline_of(context));
      auto mic = co_await std::move(looking_mic);
      if (!mic) co_return std::move(mic).error();
      host.audio = ns::microphone_settings(device_name(mic->first), mic->second.sample_rate, mic->second.channels);
    }
    host.id = ns::fresh_id();
    host.key = ns::fresh_id();
    host.name = "Host";
    host.client_id = context.local_client_id;
    host.stream_id = ns::fresh_id();
    host.is_extra = false;
    if (auto kept_host = keep_capture(context, sl::Source{host}); !kept_host) co_return std::move(kept_host).error();

    // A host without a camera is heard only: a plain node and no name captions.
    sl::SourceGraph captions;
    if (host.video && names_on && local_client) {
      auto building = display_names::build_display_name_graph(context, host, *local_client, false);
      auto built = co_await std::move(building);
      if (!built) co_return std::move(built).error();
      captions = std::move(built->first);
    }

    auto place_guard = co_await context.studio->read();
    if (host.video) {
      auto fitted = place_guard->add_fitted_source_node(sl::Source{host}, parent->first, parent->second);
      if (!fitted) co_return std::move(fitted).error();
      fitted->merge(std::move(captions));
      subgraph = std::move(*fitted);
    } else {
      sl::Source heard{std::move(host)};
      sl::Node node = sl::Node::for_source(heard, parent->first, parent->second);
      subgraph = sl::SourceGraph::from_parts(std::move(heard), std::move(node));
    }
  }
  // The search repeats under the insertion's write lock: another call may have put the main
  // source in while this one waited; then that one is shown.
  auto search_again = [&context, parent = *parent](const sl::StudioState& studio,
                                                   sl::SourceGraph built) -> Result<sl::SourceGraph> {
    const sl::DevicesSource* raced = main_source(studio.graph, context.local_client_id);
    if (raced == nullptr || built.sources.empty()) return built;  // none, or already a node for it
    return node_for_existing(studio.graph, sl::Source{*raced}, parent);
  };
  auto inserting = insert_and_announce(context, std::move(*subgraph), {}, std::move(search_again));
  co_return co_await std::move(inserting);
}

boost::asio::awaitable<Result<void>> add_extra_mic_source(const StudioCommandContext& context,
                                                          rec::ArgsOf<rec::AddMicSourceArgs> command) {
  const rec::AddMicSourceArgs& args = command.args;
  auto looking = ms::find_audio_device(ns::device_sender(context), args.device_name, args.audio_constraints,
      detail::deadline_of(context));
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  const std::string name = device_name(found->first);
  sl::DevicesSource mic;
  mic.id = ns::fresh_id();
  mic.key = ns::fresh_id();
  mic.name = name;
  mic.client_id = context.local_client_id;
  mic.stream_id = ns::fresh_id();
  mic.is_extra = true;
  mic.audio = ns::microphone_settings(name, found->second.sample_rate, found->second.channels);
  if (auto kept_mic = keep_capture(context, sl::Source{mic}); !kept_mic) co_return std::move(kept_mic).error();
  auto ordering = utils::next_node_sort_order_in_layout(context, false);
  auto parent = co_await std::move(ordering);
  if (!parent) co_return std::move(parent).error();
  // A microphone is heard, not seen: a plain node without graphics.
  sl::Source source{std::move(mic)};
  sl::Node node = sl::Node::for_source(source, parent->first, parent->second);
  auto inserting = insert_and_announce(context, sl::SourceGraph::from_parts(std::move(source), std::move(node)));
  co_return co_await std::move(inserting);
}

// The way an extra camera comes in: a node for this client's extra source of that camera, a copy of
// another of its sources using it, or none of these (a device lookup is needed).
Result<std::optional<sl::SourceGraph>> reuse_or_copy_camera(const sl::StudioState& state,
                                                            const StudioCommandContext& context,
                                                            const std::string& camera,
                                                            const std::pair<std::string, std::uint32_t>& parent) {
  const sl::SourceGraph& graph = state.graph;
  const std::optional<std::string> wanted = camera;
  const sl::Source* extra = graph.find_source_where([&](const sl::Source& s) -> const sl::Source* {
    return sl::graph::is_same_device_source(context.local_client_id, true, wanted, std::nullopt, s) ? &s : nullptr;
  });
  if (extra != nullptr) {
    auto reused = node_for_existing(graph, *extra, parent);
    if (!reused) return std::move(reused).error();
    // Of the camera the user picked: the user's choice here.
    if (auto kept = keep_capture(context, *extra); !kept) return std::move(kept).error();
    return std::optional<sl::SourceGraph>(std::move(*reused));
  }
  const sl::DevicesSource* user = graph.find_source_where([&](const sl::Source& s) -> const sl::DevicesSource* {
    const auto* devices = s.get_if<sl::DevicesSource>();
    if (devices == nullptr || devices->client_id != context.local_client_id) return nullptr;
    return devices->video && devices->video->device_name == camera ? devices : nullptr;
  });
  if (user == nullptr) return std::optional<sl::SourceGraph>();
  sl::DevicesSource copy;
  copy.id = ns::fresh_id();
  copy.key = ns::fresh_id();
  copy.name = camera;
  copy.client_id = user->client_id;
  copy.stream_id = ns::fresh_id();
  copy.is_extra = true;
  copy.video = user->video;
  copy.virtual_background = user->virtual_background;
  copy.error = user->error;
  if (auto kept = keep_capture(context, sl::Source{copy}); !kept) return std::move(kept).error();
  auto fitted = state.add_fitted_source_node(sl::Source{std::move(copy)}, parent.first, parent.second);
  if (!fitted) return std::move(fitted).error();
  return std::optional<sl::SourceGraph>(std::move(*fitted));
}

boost::asio::awaitable<Result<void>> add_extra_camera_source(const StudioCommandContext& context,
                                                             rec::ArgsOf<rec::AddCameraSourceArgs> command) {
  const rec::AddCameraSourceArgs& args = command.args;
  auto ordering = utils::next_node_sort_order_in_layout(context, true);
  auto parent = co_await std::move(ordering);
  if (!parent) co_return std::move(parent).error();
  {
    auto first_guard = co_await context.studio->read();
    auto early = reuse_or_copy_camera(*first_guard, context, args.device_name, *parent);
    if (!early) co_return std::move(early).error();
    if (*early) {
      first_guard.unlock();
      auto inserting_early = insert_and_announce(context, std::move(**early));
      co_return co_await std::move(inserting_early);
    }
  }
  auto looking = ms::find_video_device(ns::device_sender(context), args.device_name, args.video_constraints,
      detail::deadline_of(context));
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  sl::DevicesSource camera;
  camera.id = ns::fresh_id();
  camera.key = ns::fresh_id();
  camera.name = device_name(found->first);
  camera.client_id = context.local_client_id;
  camera.stream_id = ns::fresh_id();
  camera.is_extra = true;
  camera.video = ns::camera_settings(args.device_name, found->second.width, found->second.height,
                                     found->second.framerate);
  sl::SourceGraph subgraph;
  {
    auto second_guard = co_await context.studio->read();
    // Searched again: a source of this camera may have come in during the lookup.
    auto late = reuse_or_copy_camera(*second_guard, context, args.device_name, *parent);
    if (!late) co_return std::move(late).error();
    if (*late) {
      subgraph = std::move(**late);
    } else {
      if (auto kept_camera = keep_capture(context, sl::Source{camera}); !kept_camera) {
        co_return std::move(kept_camera).error();
      }
      auto fitted = second_guard->add_fitted_source_node(sl::Source{std::move(camera)}, parent->first, parent->second);
      if (!fitted) co_return std::move(fitted).error();
      subgraph = std::move(*fitted);
    }
  }
  auto inserting = insert_and_announce(context, std::move(subgraph));
  co_return co_await std::move(inserting);
}

}  // namespace

void add_device_source_commands(platform::shell::CommandTable& table) {
  ns::add<rec::NoArgs, &add_host_source>(table, "add_host_source");
  ns::add<rec::ArgsOf<rec::AddMicSourceArgs>, &add_extra_mic_source>(table, "add_extra_mic_source");
  ns::add<rec::ArgsOf<rec::AddCameraSourceArgs>, &add_extra_camera_source>(table, "add_extra_camera_source");
}

}  // namespace Quorvinta::commands::studio
