#include "Quorvinta/commands/media_stream.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <chrono>
#include <exception>

#include "Quorvinta/records/capture.hpp"
#include "platform/json/io.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/system/capture/thumbnail.hpp"

namespace Quorvinta::commands::media_stream {

namespace dme = shared_lib::media_stream::events::device_manager_events;
using Quorvinta::records::ScreenCaptureInfo;
using Quorvinta::records::WindowCaptureInfo;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

auto& log() { return platform::log::get("Quorvinta::commands::media_stream"); }
auto& capture_log() { return platform::log::get(capture::kLogTarget); }

// A blocking task's answer, or how it ended abnormally.
template <class T>
using TaskOutcome = shared_lib::Result<T, std::string>;

// Starts `fn` on the pool at once (so tasks of one kind run side by side) and hands back where
// its answer will arrive.
template <class T, class F>
platform::runtime::OneshotReceiver<TaskOutcome<T>> start_task(boost::asio::thread_pool& pool, F fn) {
  auto [tx, rx] = platform::runtime::oneshot<TaskOutcome<T>>();
  boost::asio::post(pool, [fn = std::move(fn), tx = std::move(tx)]() mutable {
    try {
      tx.send(TaskOutcome<T>(fn()));
    } catch (const std::exception& e) {
      tx.send(TaskOutcome<T>(std::string(e.what())));
    } catch (...) {
      tx.send(TaskOutcome<T>(std::string("unknown exception")));
    }
  });
  return std::move(rx);
}

// How long a command waits for one of its blocking tasks (a listing, a thumbnail): past it the
// task is given up and its outcome, when it comes, is dropped.
constexpr std::chrono::seconds kBlockingTaskLimit{10};

template <class T>
boost::asio::awaitable<TaskOutcome<T>> finish_task(platform::runtime::OneshotReceiver<TaskOutcome<T>> rx) {
  // own bound: kBlockingTaskLimit, as the task runs on the blocking pool, not in an engine
  auto received = co_await rx.receive_for(kBlockingTaskLimit);
  if (!received && received.error() == platform::runtime::RecvError::timeout) {
    co_return TaskOutcome<T>(std::string("task timed out"));
  }
  if (!received) co_return TaskOutcome<T>(std::string("task cancelled"));
  co_return std::move(*received);
}

std::string debug_filter(const std::optional<std::string>& filter) {
  if (!filter) return "None";
  std::string out = "Some(\"";
  for (char c : *filter) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

boost::asio::awaitable<Result<void>> monitor_thumbnails(const MediaStreamCommandContext& context,
                                                        std::vector<ScreenCaptureInfo>& displays) {
  auto list_fn = context.capture.list_monitors;
  auto listing = start_task<std::vector<capture::MonitorEntry>>(*context.blocking, std::move(list_fn));
  auto finishing = finish_task(std::move(listing));
  auto monitors = co_await std::move(finishing);
  if (!monitors) {
    std::string text = "Failed to get monitor details: " + monitors.error();
    capture_log().error("{}", text);
    co_return ApplicationError::generic(ErrorCode::Error, text);
  }
  std::vector<std::string> names;
  for (const auto& d : displays) names.push_back(d.name);
  std::vector<platform::runtime::OneshotReceiver<TaskOutcome<capture::ThumbnailAnswer>>> tasks;
  for (auto [record, monitor] : capture::assign_monitors(names, *monitors)) {
    auto make = [op = context.capture.monitor_thumbnail, record = record, monitor = monitor] {
      return op(record, monitor);
    };
    tasks.push_back(start_task<capture::ThumbnailAnswer>(*context.blocking, std::move(make)));
  }
  for (auto& task : tasks) {
    auto collecting = finish_task(std::move(task));
    auto answer = co_await std::move(collecting);
    if (!answer) {
      capture_log().warn("Failed to generate thumbnail: {}", answer.error());
      continue;
    }
    if (answer->first < displays.size() && answer->second) displays[answer->first].thumbnail = std::move(answer->second);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> window_thumbnails(const MediaStreamCommandContext& context,
                                               std::vector<ScreenCaptureInfo>& windows,
                                               const std::vector<std::uint32_t>& xids) {
  std::vector<platform::runtime::OneshotReceiver<TaskOutcome<capture::ThumbnailAnswer>>> tasks;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& info = *windows[i].window_info;
    auto make = [op = context.capture.window_thumbnail, i, xid = xids[i], path = info.executable_path,
                 title = info.title, pid = info.pid] { return op(i, xid, path, title, pid); };
    tasks.push_back(start_task<capture::ThumbnailAnswer>(*context.blocking, std::move(make)));
  }
  for (auto& task : tasks) {
    auto collecting = finish_task(std::move(task));
    auto answer = co_await std::move(collecting);
    if (!answer) {
      capture_log().warn("Failed to generate window thumbnail: {}", answer.error());
      continue;
    }
    if (answer->first < windows.size() && answer->second) windows[answer->first].thumbnail = std::move(answer->second);
  }
}

}  // namespace

boost::asio::awaitable<Result<std::string>> get_screen_capture_sources(const MediaStreamCommandContext& context,
                                                                      GetScreenCaptureSourcesRequest request) {
  log().debug("Fetching Screen Capture for Windows - filter: {}", debug_filter(request.filter_type));
  const bool want_displays = !request.filter_type || *request.filter_type == "display";
  const bool want_windows = !request.filter_type || *request.filter_type == "window";
  const bool thumbnails = request.generate_thumbnails.value_or(true);
  std::vector<ScreenCaptureInfo> result;

  if (want_displays) {
    auto asking = dme::get_devices(context.devices, false, shared_lib::media_types::DeviceType::DisplaySource,
                                   context.deadline);
    auto devices = co_await std::move(asking);
    if (!devices) co_return std::move(devices).error();
    std::vector<ScreenCaptureInfo> displays;
    for (auto& device : *devices) {
      auto converted = ScreenCaptureInfo::try_from(std::move(device));
      if (!converted) co_return std::move(converted).error();
      displays.push_back(std::move(*converted));
    }
    if (thumbnails) {
      auto filling = monitor_thumbnails(context, displays);
      auto filled = co_await std::move(filling);
      if (!filled) co_return std::move(filled).error();
    }
    for (auto& display_record : displays) result.push_back(std::move(display_record));
  }

  if (want_windows) {
    auto list_fn = [op = context.capture.list_windows, own = static_cast<std::uint32_t>(::getpid())] {
      return op(own);
    };
    auto listing = start_task<std::vector<capture::CapturableWindow>>(*context.blocking, std::move(list_fn));
    auto finishing = finish_task(std::move(listing));
    auto listed = co_await std::move(finishing);
    std::vector<ScreenCaptureInfo> windows;
    std::vector<std::uint32_t> xids;
    if (!listed) {
      // A failed enumeration is not reported: no windows.
      capture_log().warn("Failed to enumerate windows: {}", listed.error());
    } else {
      for (auto& w : *listed) {
        xids.push_back(w.xid);
        windows.push_back(ScreenCaptureInfo::from_window(WindowCaptureInfo{w.pid, std::move(w.executable_path),
                                                                           std::move(w.title)}));
      }
    }
    if (thumbnails) {
      auto filling_windows = window_thumbnails(context, windows, xids);
      co_await std::move(filling_windows);
    }
    for (auto& window_record : windows) result.push_back(std::move(window_record));
  }
  co_return platform::json::to_text(result);
}

boost::asio::awaitable<Result<std::string>> get_all_devices(const MediaStreamCommandContext& context) {
  auto asking = dme::get_devices(context.devices, std::nullopt, std::nullopt, context.deadline);
  auto devices = co_await std::move(asking);
  if (!devices) co_return std::move(devices).error();
  co_return platform::json::to_text(*devices);
}

}  // namespace Quorvinta::commands::media_stream
