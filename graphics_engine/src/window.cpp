#include "graphics_engine/window.hpp"

#include "platform/log/log.hpp"

#include <gdk/gdk.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace graphics_engine {

namespace {

spdlog::logger& logger() { return platform::log::get("graphics_engine::window"); }

[[noreturn]] void fatal(std::string_view message) {
  logger().error("{}", message);
  logger().flush();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

// max and min that pass over an operand that is not a number.
double max_number(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double min_number(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

struct MonitorInfo {
  double width = 0, height = 0, scale = 1;
};

// The monitor at the screen's origin (GDK's primary when none is there), on the main thread.
std::optional<MonitorInfo> monitor_at_origin() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale,
                     static_cast<double>(scale)};
}

}  // namespace

namespace window {

std::pair<double, double> inner_size(const WindowDescription& description, std::pair<double, double> monitor_size,
                                     double scale) {
  if (description.size) return {description.size->first * scale, description.size->second * scale};
  const auto [w, h] = monitor_size;
  double width = std::round(w * 0.75), height = std::round(h * 0.75);
  width = min_number(max_number(width, description.min_size.first), w);
  height = min_number(max_number(height, description.min_size.second), h);
  return {width / scale, height / scale};
}

std::optional<platform::shell::Theme> theme_from_mode(std::string_view mode) {
  if (mode == "light") return platform::shell::Theme::Light;
  if (mode == "dark") return platform::shell::Theme::Dark;
  return std::nullopt;
}

FrameSink surface_frame_sink(platform::shell::Shell& shell, std::string label) {
  platform::shell::Shell* app = &shell;
  // The picture last handed to the window, which keeps it for its redraws: an unchanged studio
  // reads back the same picture every frame, and painting it again (the window and the page over
  // it, on the main thread and in the X server) would show nothing new.
  struct Shown {
    std::mutex mutex;
    PresentedFrame frame;
  };
  auto shown = std::make_shared<Shown>();
  return [app, label = std::move(label), shown](PresentedFrame frame) {
    if (!frame.pixels) return;
    {
      std::lock_guard lock(shown->mutex);
      const PresentedFrame& last = shown->frame;
      if (last.pixels && last.width == frame.width && last.height == frame.height && *last.pixels == *frame.pixels)
        return;
      shown->frame = frame;
    }
    platform::shell::SurfaceFrame picture{static_cast<int>(frame.width), static_cast<int>(frame.height),
                                          static_cast<int>(frame.width * 4), std::move(frame.pixels)};
    auto shown = app->set_surface_frame(label, std::move(picture));
    if (!shown) logger().debug("Window frame not shown: {}", shown.error().message());
  };
}

void handle_window_event(GraphicsSender& sender, std::string_view label, const platform::shell::WindowEvent& event) {
  if (label != "main" || event.kind != platform::shell::WindowEvent::Kind::Resized) return;
  // Nobody waits for the answer; the size is applied by the next pre-tick.
  { auto dropped = sender.resize(event.width, event.height); }
}

}  // namespace window

std::string GraphicsEngine::create_main_window(platform::shell::Shell& shell,
                                               const std::optional<window::WindowDescription>& given) {
  const window::WindowDescription description = given.value_or(window::WindowDescription{});
  if (description.label == "main") {
    logger().info("Creating main window from config");
    const auto& windows = shell.config().windows;
    auto configured = std::find_if(windows.begin(), windows.end(),
                                   [&](const platform::shell::WindowConfig& w) { return w.label == description.label; });
    if (configured == windows.end()) fatal("Window config not found");
    if (!shell.create_window(*configured)) fatal("Failed to build window from config");
    if (!shell.set_theme(description.theme.value_or(platform::shell::Theme::System))) fatal("Failed to set window theme");
    if (!shell.show(description.label)) fatal("Failed to show window");
  } else {
    auto monitor = shell.main_thread().call_blocking([] { return monitor_at_origin(); });
    if (!monitor || !*monitor) fatal("No primary monitor found");
    const MonitorInfo m = **monitor;
    const auto [width, height] = window::inner_size(description, {m.width, m.height}, m.scale);
    platform::shell::WindowConfig config;
    config.label = description.label;
    config.url = description.page.value_or("index.html");
    config.title = description.title;
    config.width = static_cast<int>(std::lround(width));
    config.height = static_cast<int>(std::lround(height));
    config.min_width = static_cast<int>(std::lround(description.min_size.first));
    config.min_height = static_cast<int>(std::lround(description.min_size.second));
    config.visible = description.switches[3];
    if (!shell.create_window(config)) std::_Exit(1);
    logger().debug("window '{}' created with PhysicalSize {{ width: {}, height: {} }}", description.label,
                   config.width, config.height);
  }
  // Windows are made by the main thread's queue, after this call when it runs there: the check
  // that the window exists is queued behind them.
  platform::shell::Shell* app = &shell;
  const std::string label = description.label;
  shell.main_thread().post([app, label] {
    const auto labels = app->window_labels();
    if (app->has_display() && std::find(labels.begin(), labels.end(), label) == labels.end()) std::_Exit(1);
  });
  return label;
}

}  // namespace graphics_engine
