/*
 * Creates, updates and releases the GPU output windows of a managed window. A surface message
 * enters through handle_gpu_window_event, which holds the table's lock while it builds a window
 * for a new resource id or updates the one it finds. Building makes the shell child, presents one
 * frame through the GPU device, then starts a GStreamer pipeline that draws into the same native
 * window; a failure once the child was requested closes it again. The finished GpuWindow owns both
 * pipeline and window, and stops the first before it closes the second.
 */
#include "shared_lib/windowing/gpu_window.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/utils.hpp"

#include <gst/video/videooverlay.h>

#include <algorithm>
#include <future>

namespace shared_lib::windowing {

namespace {

using errors::ApplicationError;
using errors::ErrorCode;

// Message handling logs under the window target; creation and release log under the GPU window
// target.
spdlog::logger& window_log() { return platform::log::get(window::kLogTarget); }
spdlog::logger& gpu_log() { return platform::log::get(gpu_window::kLogTarget); }

ApplicationError fail(std::string_view message, std::optional<std::string> id,
                      std::optional<std::string> source = std::nullopt) {
  return ApplicationError::generic(ErrorCode::Error, message, std::move(id),
                                   source ? errors::make_source(*source) : nullptr);
}

}  // namespace

// Takes over the pipeline and a reference to its capsfilter. An empty pipeline skips the stop on
// release, and a null capsfilter turns set_size into a no-op.
GpuWindow::GpuWindow(ShellWindow window, std::string resource_id,
                     std::optional<gst::pipeline::GstreamerPipeline> pipeline, gst::ElementRef capsfilter)
    : window_(std::move(window)),
      resource_id_(std::move(resource_id)),
      pipeline_(std::move(pipeline)),
      capsfilter_(std::move(capsfilter)) {}

// A destructor has no way to return an error, so both steps log their failures, and the close is
// attempted even when the pipeline did not stop.
GpuWindow::~GpuWindow() {
  // The sink must let go of the window before the window goes.
  if (pipeline_) {
    if (auto r = pipeline_->set_state(GST_STATE_NULL); !r)
      errors::log_error(gpu_log(), spdlog::level::err, "failed pipeline stop", "Failed to set pipeline state to Null",
                        r.error());
  }
  // The null test comes first, so close is not called through a missing shell; that case is logged
  // like a refused close.
  if (window_.shell == nullptr || !window_.shell->close(window_.label)) {
    auto error = ApplicationError::generic(ErrorCode::Error, "Failed to close gpu window", window_.label,
                                           errors::make_source(platform::shell::kLoopEnded));
    errors::log_error(gpu_log(), spdlog::level::err, "failed window close", "Failed to close GPU window during drop",
                      error);
  } else {
    gpu_log().debug("GPU window closed successfully during drop: {}", window_.label);
  }
}

// Replaces the filter's caps while the pipeline runs. The scaler sits before the filter, so it
// starts producing the new size, and the window and the picture change together.
void GpuWindow::set_size(std::int32_t width, std::int32_t height) {
  if (!capsfilter_) return;
  GstCaps* caps = gst_caps_from_string(gpu_window::sink_caps(width, height).c_str());
  if (caps == nullptr) return;
  // The property takes its own reference to the caps, which is why ours is released on the next
  // line.
  g_object_set(capsfilter_.get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
}

namespace gpu_window {

// Each side is raised on its own: 800 x 200 becomes 800 x 360. Taking the maximum before the cast
// keeps a negative size from turning into a huge unsigned one.
std::pair<std::uint32_t, std::uint32_t> surface_size(std::int32_t width, std::int32_t height) {
  return {static_cast<std::uint32_t>(std::max(width, 640)), static_cast<std::uint32_t>(std::max(height, 360))};
}

// Clamps again for callers that pass raw sizes: sink_caps(640, 0) asks for width 640 and height 1.
std::string sink_caps(std::int32_t width, std::int32_t height) {
  return "video/x-raw,framerate=(fraction)[1/1,30/1],width=(int)" + std::to_string(window::clamp_size(width)) +
         ",height=(int)" + std::to_string(window::clamp_size(height)) + ",pixel-aspect-ratio=(fraction)1/1";
}

std::string window_label(std::string_view resource_id) { return "window-gpu_window-" + std::string(resource_id); }

// The length is counted in bytes. Comparing as unsigned char against ASCII ranges keeps the result
// independent of the locale and rejects each byte of a multi-byte character: "cam:1/main" passes,
// "cam 1" fails on the space.
bool is_valid_resource_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '/' || c == '.' || c == '-';
  });
}

namespace {

// Makes a surface on the window, configures it by the rule, presents one frame and drops it, all
// on the render thread; the caller waits. A window smaller than the configured size has no
// texture to give (the layer reports it outdated): nothing is presented then.
Result<void> present_once(const GpuContext& gpu, std::uint64_t xid, std::int32_t width, std::int32_t height,
                          const std::string& resource_id) {
  // Checked before posting, because the caller goes on to block until the posted work answers.
  if (!gpu.instance || !gpu.device.is_valid())
    return fail("Failed to create child gpu surface", resource_id, std::string("no GPU device"));
  // Shared between the waiting caller and the posted closure. An empty optional means success; a
  // string is the reason for the failure.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  // Captures by value, so the GPU handles stay alive until the closure has run. Each path must set
  // the promise exactly once: a second set_value throws, and a path without one gives the caller
  // no answer. Calling present_once on the render thread itself would make that thread wait for
  // its own work.
  gpu.device.post([done, gpu, xid, width, height] {
    platform::gpu::Surface surface = gpu.instance->create_surface(static_cast<unsigned long>(xid));
    if (!surface) {
      done->set_value(std::string("no surface"));
      return;
    }
    auto caps = surface.get_capabilities(gpu.adapter);
    // The front() calls below are undefined on an empty list, so this test has to come first.
    if (caps.formats.empty() || caps.present_modes.empty() || caps.alpha_modes.empty()) {
      done->set_value(std::string("the surface offers no format, present mode or alpha mode"));
      return;
    }
    auto [w, h] = surface_size(width, height);
    platform::gpu::SurfaceConfiguration config;
    config.usage = platform::gpu::TextureUsage::render_attachment;
    config.format = caps.formats.front();  // no sRGB format is offered: the first
    config.width = w;
    config.height = h;
    config.present_mode = caps.present_modes.front();
    config.alpha_mode = caps.alpha_modes.front();
    surface.configure(gpu.device, config);
    auto current = surface.get_current_texture();
    using S = platform::gpu::SurfaceStatus;
    // Success presents the frame, and outdated counts as success too, so a small window is still
    // created. For example, a 300 x 200 window is configured as 640 x 360 and may end up there.
    // Other states fail the creation.
    if (current.status == S::success) {
      surface.present();
      done->set_value(std::nullopt);
    } else if (current.status == S::outdated) {
      done->set_value(std::nullopt);
    } else {
      done->set_value(std::string(current.status == S::lost ? "Lost" : "Other"));
    }
  });
  auto failure = answer.get();
  if (failure) return fail("Failed to get current gpu window texture", resource_id, *failure);
  return {};
}

// Returns a floating reference, or null. Only the first failure is kept, because status is written
// only while it still holds success; the caller can therefore request all the elements and test
// once.
GstElement* make(const char* factory, const std::string& resource_id, Result<void>& status) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e == nullptr && status)
    status = fail(std::string("Failed to create element ") + factory, resource_id,
                  std::string("no element factory ") + factory);
  return e;
}

}  // namespace

Result<std::unique_ptr<GpuWindow>> create_gpu_window(const ShellWindow& parent, const std::string& resource_id,
                                                     platform::shell::Shell& app, const GpuContext& gpu,
                                                     std::optional<std::pair<std::int32_t, std::int32_t>> position,
                                                     std::optional<std::pair<std::int32_t, std::int32_t>> size) {
  // Both values are tested before a window exists, so these returns have nothing to undo.
  if (!position) return fail("Failed to get gpu window position", resource_id);
  if (!size) return fail("Failed to get gpu window size", resource_id);
  const std::string label = window_label(resource_id);
  (void)app.theme_blocking();  // one theme for the whole application on GTK: nothing to set per window

  if (auto xid = app.xid_blocking(parent.label); !xid)
    return fail("Failed to get parent window handle", label, xid.error().message());
  platform::shell::ChildConfig child;
  child.kind = platform::shell::ChildConfig::Kind::Surface;
  child.label = label;
  child.parent = parent.label;
  child.x = window::clamp_position(position->first);
  child.y = window::clamp_position(position->second);
  child.width = window::clamp_size(size->first);
  child.height = window::clamp_size(size->second);
  // A false result means the shell's loop has ended. A true one only means the request was posted;
  // the handle queries in the style steps below wait for it and report a child that does not
  // exist.
  if (!app.create_child(std::move(child)))
    return fail("Failed to create empty window", label, std::string(platform::shell::kLoopEnded));
  ShellWindow window{&app, label};

  // From here a failure closes the window it made.
  auto undo = [&](ApplicationError error) -> Result<std::unique_ptr<GpuWindow>> {
    (void)app.close(label);
    return error;
  };
  for (auto* step : {&window::set_window_style, &window::remove_window_border, &window::apply_window_style})
    if (auto r = step(window); !r) return undo(std::move(r).error());
  if (auto r = window::apply_window_transforms({WindowPlacement{window, position, size, false}}); !r)
    return undo(std::move(r).error());

  // This handle serves twice: for the one GPU frame and, further down, as the window the video
  // sink draws into.
  auto xid = app.xid_blocking(label);
  if (!xid) return undo(fail("Failed to get window handle", resource_id, xid.error().message()));
  // Waits for the single frame before the pipeline is made, so the sink's video comes after it.
  if (auto r = present_once(gpu, *xid, size->first, size->second, resource_id); !r) return undo(std::move(r).error());

  auto made = gst::pipeline::GstreamerPipeline::create(
      {"gpu_window-::" + resource_id, /*use_shared_clock=*/true, /*disable_start_time=*/true});
  if (!made) return undo(std::move(made).error());
  gst::pipeline::GstreamerPipeline pipeline = std::move(*made);

  Result<void> status;
  GstElement* src = make("intersrc", resource_id, status);
  GstElement* rate = make("videorate", resource_id, status);
  GstElement* convert = make("videoconvert", resource_id, status);
  GstElement* scale = make("videoscale", resource_id, status);
  GstElement* filter = make("capsfilter", resource_id, status);
  GstElement* queue = make("queue", resource_id, status);
  GstElement* sink = make("ximagesink", resource_id, status);
  std::vector<GstElement*> elements{src, rate, convert, scale, filter, queue, sink};
  // The elements that were made are still floating and belong to no pipeline, so each is sunk and
  // then released to free it. Entries that failed are null and skipped.
  if (!status) {
    for (GstElement* e : elements)
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return undo(std::move(status).error());
  }
  // Selects the stream by name: the source plays what a producer publishes under this resource id.
  g_object_set(src, "producer-name", resource_id.c_str(), nullptr);
  // A full queue drops its oldest buffers instead of blocking, so slow drawing does not hold back
  // the elements before it.
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  // Frames are drawn as they arrive instead of waiting for their clock time.
  g_object_set(sink, "sync", FALSE, nullptr);
  GstCaps* caps = gst_caps_from_string(sink_caps(size->first, size->second).c_str());
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Guards the cast below. The pipeline does not own the elements yet, so this path also has to
  // free them by hand.
  if (!GST_IS_VIDEO_OVERLAY(sink)) {
    for (GstElement* e : elements) gst_object_unref(gst_object_ref_sink(e));
    return undo(fail("Failed to get video overlay", resource_id));
  }
  // Must happen before the pipeline starts, or the sink would open a top-level window of its own.
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), static_cast<guintptr>(*xid));
  // An extra reference, so that set_size can still reach the filter after the pipeline has taken
  // over the elements.
  auto filter_ref = gst::ElementRef::adopt(GST_ELEMENT(gst_object_ref(filter)));

  // Elements can be linked only inside a common parent, so adding comes before linking.
  if (auto r = gst::utils::add_elements(pipeline, elements); !r) return undo(std::move(r).error());
  if (!gst_element_link_many(src, rate, convert, scale, filter, queue, sink, nullptr))
    return undo(fail("Failed to link gpu window elements", resource_id));
  // A failed start can leave elements in a state between Null and Playing. They go back to Null
  // before the pipeline is released and before undo closes the window they draw into.
  if (auto r = pipeline.set_state(GST_STATE_PLAYING); !r) {
    (void)pipeline.set_state(GST_STATE_NULL);
    return undo(std::move(r).error());
  }
  gpu_log().debug("GPU window created with resource ID: {}", resource_id);
  return std::make_unique<GpuWindow>(window, resource_id, std::move(pipeline), std::move(filter_ref));
}

}  // namespace gpu_window

namespace window {

// The result is an error only when a new window could not be created; problems with an existing
// window are logged and the call still succeeds.
Result<void> handle_gpu_window_event(const GpuSurfaceEvent& event, const ShellWindow& parent, GpuWindowTable& table,
                                     platform::shell::Shell& app, const GpuContext& gpu) {
  std::lock_guard lock(table.lock);
  // An unusable id ends here with success and a warning. Only its length is logged, since its
  // content can be arbitrary bytes.
  if (!gpu_window::is_valid_resource_id(event.resource_id)) {
    window_log().warn("Dropping gpu event with an unusable resourceId ({} bytes)", event.resource_id.size());
    return {};
  }
  // Truncates first, then clamps: an x of -40000.5 becomes -40000 and then -32767, and a width of
  // 0.4 becomes 0 and then 1.
  std::int32_t x = clamp_position(to_pixel(event.transform.x));
  std::int32_t y = clamp_position(to_pixel(event.transform.y));
  std::int32_t w = clamp_size(to_pixel(event.transform.width));
  std::int32_t h = clamp_size(to_pixel(event.transform.height));
  auto it = table.windows.find(event.resource_id);
  // The lock is held through the creation, so a second message for the same id waits and then
  // finds the window. A failed creation inserts nothing, and the next message for that id tries
  // again.
  if (it == table.windows.end()) {
    auto made = gpu_window::create_gpu_window(parent, event.resource_id, app, gpu, std::pair{x, y}, std::pair{w, h});
    if (!made) return std::move(made).error();
    table.windows.emplace(event.resource_id, std::move(*made));
    return {};
  }
  // Each step runs even if the one before it failed, so a refused move does not keep the window
  // from being shown or hidden.
  GpuWindow& window = *it->second;
  if (auto r = apply_window_transforms({WindowPlacement{window.window(), std::pair{x, y}, std::pair{w, h}, false}}); !r)
    errors::log_error(window_log(), spdlog::level::err, "failed window transform", "Failed to set gpu window transform",
                      r.error());
  window.set_size(w, h);
  bool delivered = event.visible ? app.show(window.label()) : app.hide(window.label());
  if (!delivered) {
    auto error = ApplicationError::generic(ErrorCode::Error,
                                           event.visible ? "Failed to show gpu window" : "Failed to hide gpu window",
                                           event.resource_id, errors::make_source(platform::shell::kLoopEnded));
    errors::log_error(window_log(), spdlog::level::err, "failed window show",
                      event.visible ? "Failed to show gpu window" : "Failed to hide gpu window", error);
  }
  return {};
}

}  // namespace window

}  // namespace shared_lib::windowing
