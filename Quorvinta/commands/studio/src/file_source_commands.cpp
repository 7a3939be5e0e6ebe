// `add_file_source`: a media file of the local disk, probed for its streams and duration, shown
// with one node in the active scene (or its layout). Its path stays on this machine.
#include <algorithm>

#include "Quorvinta/records/source_command_args.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "command_groups.hpp"
#include "new_sources.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace ns = new_sources;
namespace gu = shared_lib::gst::utils;
namespace rec = Quorvinta::records;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

// Of several streams of one kind, the one with the lowest stream id.
template <class Map>
const typename Map::mapped_type* first_stream(const Map& streams) {
  auto lowest = std::min_element(streams.begin(), streams.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
  return lowest == streams.end() ? nullptr : &lowest->second;
}

// The file source for what the probe found. The record is shared with every client, so the
// streams' device name is the file's name, never its directory: the path stays in this client's
// settings store under the stream id, and only this client builds the source from it.
sl::FileSource file_source(const StudioCommandContext& context, std::string name, const gu::MediaProbeData& details) {
  const std::string device_name = name;
  sl::FileSource file;
  file.id = ns::fresh_id();
  file.stream_id = ns::fresh_id();
  file.client_id = context.local_client_id;
  file.key = ns::fresh_id();
  file.name = std::move(name);
  file.playback_state = sl::PlaybackState::Stopped;
  file.duration_ms = details.duration;
  if (const auto* audio = first_stream(details.audio_streams)) {
    sl::AudioSourceData data = sl::AudioSourceData::make(device_name);
    data.sample_rate = audio->sample_rate;
    data.channels = audio->channels;
    file.audio = std::move(data);
  }
  if (const auto* video = first_stream(details.video_streams)) {
    file.video = sl::VideoSourceData{device_name, video->width, video->height, video->framerate, false, std::nullopt};
  }
  return file;
}

boost::asio::awaitable<Result<void>> add_file_source(const StudioCommandContext& context,
                                                     rec::AddFileSourceCommandArgs args) {
  const std::string& file_path = args.file_path;
  if (args.is_remote) co_return ApplicationError::generic(ErrorCode::NotImplemented, "Remote URIs are not supported yet");
  if (auto picked = ns::check_picked_file(context, file_path); !picked) co_return std::move(picked).error();
  std::optional<std::string> name = ns::file_name(file_path);
  if (!name) co_return ApplicationError::generic(ErrorCode::Error, "Failed to get file name from URI");
  auto uri = gu::file_uri(file_path);
  if (!uri) co_return std::move(uri).error();

  // The probe runs its own main loop; it blocks a thread of the blocking pool, not a worker.
  auto probe = [uri = *uri] { return std::optional<Result<gu::MediaProbeData>>(gu::get_media_details(uri)); };
  auto probing = platform::runtime::run_blocking(ns::blocking_pool(context), std::move(probe));
  std::optional<Result<gu::MediaProbeData>> probed = co_await std::move(probing);
  Result<gu::MediaProbeData> details = std::move(*probed);
  if (!details) co_return std::move(details).error();
  sl::FileSource file = file_source(context, std::move(*name), *details);
  if (auto kept = Quorvinta::store::set_local_file_path(*context.settings_store, file.stream_id, file_path); !kept) {
    co_return std::move(kept).error();
  }
  sl::Source source{std::move(file)};

  auto ordering = utils::next_node_sort_order_in_layout(context, true);
  auto parent = co_await std::move(ordering);
  if (!parent) co_return std::move(parent).error();
  sl::SourceGraph subgraph;
  {
    auto place_guard = co_await context.studio->read();
    // A file without video is heard, not seen: its node has no graphics and needs no parent size.
    Result<sl::Node> node = source.video() != nullptr
                                ? ns::visible_fit(place_guard->graph, source, parent->first, parent->second)
                                : Result<sl::Node>(sl::Node::for_source(source, parent->first, parent->second));
    if (!node) co_return std::move(node).error();
    subgraph = sl::SourceGraph::from_parts(std::move(source), std::move(*node));
  }
  auto inserting = insert_and_announce(context, std::move(subgraph));
  co_return co_await std::move(inserting);
}

}  // namespace

void add_file_source_commands(platform::shell::CommandTable& table) {
  ns::add<rec::AddFileSourceCommandArgs, &add_file_source>(table, "add_file_source");
}

}  // namespace Quorvinta::commands::studio
