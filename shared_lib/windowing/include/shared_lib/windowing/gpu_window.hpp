// GPU output windows: a child of a managed window's container over a page element, into which
// a media pipeline draws the video published under the window's resource id
// (intersrc ! videorate ! videoconvert ! videoscale ! capsfilter ! queue ! ximagesink).
//
// The table of one managed window is locked for the whole of each operation (creation
// included); its callers block, on their listener's strand.
#pragma once

#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/windowing/window.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace shared_lib::windowing {

namespace gpu_window {
inline constexpr std::string_view kLogTarget = "shared_lib::windowing::window::gpu_window";
}

// One GPU output window. Releasing it sets its pipeline to Null (never on one of the pipeline's
// streaming threads), then asks the shell to close the window; problems are logged.
class GpuWindow {
 public:
  GpuWindow(ShellWindow window, std::string resource_id, std::optional<gst::pipeline::GstreamerPipeline> pipeline,
            gst::ElementRef capsfilter);
  ~GpuWindow();
  GpuWindow(const GpuWindow&) = delete;
  GpuWindow& operator=(const GpuWindow&) = delete;

  const ShellWindow& window() const { return window_; }
  const std::string& resource_id() const { return resource_id_; }
  const std::string& label() const { return window_.label; }
  const std::optional<gst::pipeline::GstreamerPipeline>& pipeline() const { return pipeline_; }
  // The sink's caps follow the window's size.
  void set_size(std::int32_t width, std::int32_t height);

 private:
  ShellWindow window_;
  std::string resource_id_;
  std::optional<gst::pipeline::GstreamerPipeline> pipeline_;
  gst::ElementRef capsfilter_;
};

class GpuWindowTable {
 public:
  std::mutex lock;  // held for the whole of each operation
  std::map<std::string, std::unique_ptr<GpuWindow>> windows;
};

namespace gpu_window {

// The surface's configured size: at least 640 x 360.
std::pair<std::uint32_t, std::uint32_t> surface_size(std::int32_t width, std::int32_t height);
// The capsfilter's caps text for a window size (frame rates up to 30, square pixels).
std::string sink_caps(std::int32_t width, std::int32_t height);
// "window-gpu_window-<id>".
std::string window_label(std::string_view resource_id);
// 1 to 128 of [A-Za-z0-9_:/.-].
bool is_valid_resource_id(std::string_view resource_id);

Result<std::unique_ptr<GpuWindow>> create_gpu_window(const ShellWindow& parent, const std::string& resource_id,
                                                     platform::shell::Shell& app, const GpuContext& gpu,
                                                     std::optional<std::pair<std::int32_t, std::int32_t>> position,
                                                     std::optional<std::pair<std::int32_t, std::int32_t>> size);

}  // namespace gpu_window

namespace window {
// Creates the window of a new resource id, or moves, sizes, shows or hides an existing one.
Result<void> handle_gpu_window_event(const GpuSurfaceEvent& event, const ShellWindow& parent, GpuWindowTable& table,
                                     platform::shell::Shell& app, const GpuContext& gpu);
}  // namespace window

}  // namespace shared_lib::windowing
