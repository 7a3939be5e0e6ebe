// The media-device commands: the capture sources (displays and other programs' windows, with
// thumbnails) and the full device list. Each answers the JSON text of its reply or an
// application error; the shell reads the arguments (the request record below) and registers
// the commands.
//
// Thread-safety: every command is a task of the shared runtime; nothing is shared between
// calls. Window listing and pictures run on the blocking pool, each with its own X connection;
// the pictures of one kind are started together and collected in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/describe.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/system/capture/thumbnails.hpp"
#include "shared_lib/system/capture/windows.hpp"

namespace Quorvinta::commands::media_stream {

using shared_lib::Result;
namespace capture = shared_lib::system::capture;

// The blocking steps, as the system offers them (tests wrap them to watch the calls).
struct CaptureOperations {
  std::function<std::vector<capture::CapturableWindow>(std::uint32_t own_pid)> list_windows =
      capture::list_windows;
  std::function<std::vector<capture::MonitorEntry>()> list_monitors = capture::list_monitors;
  std::function<capture::ThumbnailAnswer(std::size_t record, std::size_t monitor)> monitor_thumbnail =
      capture::monitor_thumbnail;
  std::function<capture::ThumbnailAnswer(std::size_t record, std::uint32_t xid, const std::string& executable_path,
                                         const std::string& title, std::uint32_t pid)>
      window_thumbnail = capture::window_thumbnail;
};

// What the commands use of the application state.
struct MediaStreamCommandContext {
  boost::asio::thread_pool* blocking = nullptr;  // the runtime's blocking pool
  shared_lib::media_stream::events::device_manager_events::Sender devices;
  CaptureOperations capture{};
  // How long the device manager's answer is awaited.
  shared_lib::errors::events::EngineDeadline deadline{};
};

struct GetScreenCaptureSourcesRequest {
  // None: displays and windows; "display" or "window": only those; any other text: nothing.
  std::optional<std::string> filter_type;
  std::optional<bool> generate_thumbnails;  // none: true
};

constexpr auto json_description(platform::json::type_tag<GetScreenCaptureSourcesRequest>) {
  using namespace platform::json::describe;
  using R = GetScreenCaptureSourcesRequest;
  return record<R>("GetScreenCaptureSourcesRequest", field("filterType", &R::filter_type),
                   field("generateThumbnails", &R::generate_thumbnails));
}

// The displays the device manager knows (not in use), then the capturable windows of other
// programs; a JSON array of capture-source records.
boost::asio::awaitable<Result<std::string>> get_screen_capture_sources(const MediaStreamCommandContext& context,
                                                                      GetScreenCaptureSourcesRequest request);

// Every device the device manager knows, as a JSON array.
boost::asio::awaitable<Result<std::string>> get_all_devices(const MediaStreamCommandContext& context);

}  // namespace Quorvinta::commands::media_stream
