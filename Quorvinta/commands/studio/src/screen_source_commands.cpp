// `add_screen_share_source`: a display or a window of this desktop as a screen source, shown with
// a node fitted into the active scene (or its layout). A second share of a screen source this
// client has under the same name only adds a node for it.
//
// The display lookup and the window search run with no studio hold (see device_source_commands);
// the document is searched again afterwards. The source shown is kept in the local record as
// added here (only such a screen source is captured on this machine); a source of this client's
// name that captures another target than the one picked is shown, not captured.
#include <algorithm>

#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/source_command_args.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "command_groups.hpp"
#include "engine_deadline.hpp"
#include "new_sources.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/media_stream/device_pickers.hpp"
#include "shared_lib/media_stream/stream_key.hpp"
#include "shared_lib/system/capture/windows.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace ns = new_sources;
namespace ms = shared_lib::media_stream;
namespace rec = Quorvinta::records;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

constexpr double kWindowFramerate = 30;

// A fitted node for this client's screen source of that name, alone in a subgraph; none when the
// client has no such source.
Result<std::optional<sl::SourceGraph>> node_for_shared(const sl::StudioState& state, const std::string& client_id,
                                                       const std::string& name,
                                                       const std::pair<std::string, std::uint32_t>& parent) {
  const sl::Source* shared = state.graph.find_source_where([&](const sl::Source& s) -> const sl::Source* {
    const auto* screen = s.get_if<sl::ScreenSource>();
    return screen != nullptr && screen->client_id == client_id && screen->name == name ? &s : nullptr;
  });
  if (shared == nullptr) return std::optional<sl::SourceGraph>();
  auto node = state.graph.fit_node_to_scene(*shared, parent.first, parent.second);
  if (!node) return std::move(node).error();
  return std::optional<sl::SourceGraph>(sl::SourceGraph::from_node(std::move(*node)));
}

// What a new source for the pick would capture.
std::string capture_id_of(const rec::ScreenCaptureInfo& info) {
  if (std::holds_alternative<sl::source::capture_type::Window>(info.type) && info.window_info) {
    return info.window_info->executable_path;
  }
  return info.name;
}

// The shown source is this user's choice here when it captures what the user picked: the
// target, of its kind, with the desktop sound only when asked for.
Result<void> keep_if_picked(const StudioCommandContext& context, const sl::StudioState& state,
                            const sl::SourceGraph& shown, const rec::ScreenCaptureInfo& info, bool enable_audio) {
  const rec::Capture picked{rec::ScreenCapture{capture_id_of(info), info.type,
                                               enable_audio ? std::optional<std::string>(info.name) : std::nullopt}};
  for (const auto& [id, node] : shown.nodes) {
    const sl::Source* source = state.graph.get_source(node.source_id);
    if (source == nullptr || rec::capture_of(*source) != picked) continue;
    if (auto kept = Quorvinta::store::set_local_capture(*context.settings_store, *source); !kept) return kept;
  }
  return {};
}

// The captured picture's settings and the source's name, by capture kind.
boost::asio::awaitable<Result<std::pair<sl::VideoSourceData, std::string>>> capture_video(
    const StudioCommandContext& context, const rec::ScreenCaptureInfo& info) {
  using Captured = std::pair<sl::VideoSourceData, std::string>;
  if (std::holds_alternative<sl::source::capture_type::Display>(info.type)) {
    if (!info.display_info) {
      co_return ApplicationError::generic(ErrorCode::InvalidType, "Display info is required for display capture type.");
    }
    auto looking = ms::find_video_device(ns::device_sender(context), info.display_info->name, std::nullopt,
        detail::deadline_of(context));
    auto display = co_await std::move(looking);
    if (!display) co_return std::move(display).error();
    const auto& settings = display->second;
    sl::VideoSourceData video{info.name, settings.width, settings.height, settings.framerate, false, std::nullopt};
    co_return Captured{std::move(video), display->first->video()->name};
  }
  if (std::holds_alternative<sl::source::capture_type::Window>(info.type)) {
    if (!info.window_info) {
      co_return ApplicationError::generic(ErrorCode::InvalidType, "Window info is required for window capture type.");
    }
    const std::uint32_t pid = info.window_info->pid;
    using Rect = Result<std::pair<std::int32_t, std::int32_t>>;
    auto search = [pid] { return std::optional<Rect>(shared_lib::system::capture::window_rect_for_pid(pid)); };
    auto searching = platform::runtime::run_blocking(ns::blocking_pool(context), std::move(search));
    std::optional<Rect> searched = co_await std::move(searching);
    Rect rect = std::move(*searched);
    if (!rect) co_return std::move(rect).error();
    const auto side = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max<std::int32_t>(v, 0)); };
    sl::VideoSourceData video{info.name, side(rect->first), side(rect->second), kWindowFramerate, false, std::nullopt};
    co_return Captured{std::move(video), info.name};
  }
  co_return ApplicationError::generic(ErrorCode::InvalidType, "Unsupported screen capture type",
                                      ms::capture_type_str(info.type));
}

boost::asio::awaitable<Result<void>> add_screen_share_source_body(const StudioCommandContext& context,
                                                                  rec::ArgsOf<rec::AddScreenSourceArgs> command) {
  rec::AddScreenSourceArgs& args = command.args;
  auto ordering = utils::next_node_sort_order_in_layout(context, true);
  auto parent = co_await std::move(ordering);
  if (!parent) co_return std::move(parent).error();
  {
    auto first_guard = co_await context.studio->read();
    auto early = node_for_shared(*first_guard, context.local_client_id, args.info.name, *parent);
    if (!early) co_return std::move(early).error();
    if (*early) {
      if (auto kept_early = keep_if_picked(context, *first_guard, **early, args.info, args.enable_audio); !kept_early) {
        co_return std::move(kept_early).error();
      }
      first_guard.unlock();
      auto inserting_early = insert_and_announce(context, std::move(**early));
      co_return co_await std::move(inserting_early);
    }
  }

  auto capturing = capture_video(context, args.info);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::move(captured).error();
  sl::ScreenSource screen;
  screen.id = ns::fresh_id();
  screen.key = ns::fresh_id();
  screen.stream_id = ns::fresh_id();
  screen.client_id = context.local_client_id;
  screen.capture_id = capture_id_of(args.info);
  screen.capture_type = args.info.type;
  screen.name = std::move(captured->second);
  screen.show_cursor = args.show_cursor;
  screen.hide_current_app = false;
  if (args.enable_audio) screen.audio = sl::AudioSourceData::make(args.info.name);
  screen.video = std::move(captured->first);
  if (auto kept_new = Quorvinta::store::set_local_capture(*context.settings_store, sl::Source{screen}); !kept_new) {
    co_return std::move(kept_new).error();
  }

  sl::SourceGraph subgraph;
  {
    auto second_guard = co_await context.studio->read();
    auto late = node_for_shared(*second_guard, context.local_client_id, args.info.name, *parent);
    if (!late) co_return std::move(late).error();
    if (*late) {
      if (auto kept_late = keep_if_picked(context, *second_guard, **late, args.info, args.enable_audio); !kept_late) {
        co_return std::move(kept_late).error();
      }
      subgraph = std::move(**late);
    } else {
      auto fitted = second_guard->add_fitted_source_node(sl::Source{std::move(screen)}, parent->first, parent->second);
      if (!fitted) co_return std::move(fitted).error();
      subgraph = std::move(*fitted);
    }
  }
  auto inserting = insert_and_announce(context, std::move(subgraph));
  co_return co_await std::move(inserting);
}

}  // namespace

void add_screen_source_commands(platform::shell::CommandTable& table) {
  ns::add<rec::ArgsOf<rec::AddScreenSourceArgs>, &add_screen_share_source_body>(table, "add_screen_share_source");
}

}  // namespace Quorvinta::commands::studio
