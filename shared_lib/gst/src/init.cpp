#include "shared_lib/gst/init.hpp"

#include <glib/gstdio.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/gst/elements.hpp"
#include "platform/log/log.hpp"

namespace shared_lib::gst {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

constexpr std::string_view kTarget = "shared_lib::gst";
constexpr const char* kRegistryFile = "registry.bin";

std::shared_mutex clock_lock;
ClockRef clock_cell;  // SYSTEM_CLOCK
std::shared_mutex base_time_lock;
std::optional<GstClockTime> base_time_cell;  // BASE_TIME
std::shared_mutex encoders_lock;
std::optional<SystemEncoders> encoders_cell;  // SYSTEM_ENCODERS

std::string registry_path(const std::string& directory) {
  gchar* path = g_build_filename(directory.c_str(), kRegistryFile, nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

bool plugin_usable(GstRegistry* registry, const char* plugin) {
  GList* features = gst_registry_get_feature_list_by_plugin(registry, plugin);
  bool usable = features != nullptr;
  gst_plugin_feature_list_free(features);
  return usable;
}

}  // namespace

std::string_view name(EncoderKind kind) {
  switch (kind) {
    case EncoderKind::Nvidia: return "Nvidia";
    case EncoderKind::AMD: return "AMD";
    case EncoderKind::Quicksync: return "Quicksync";
    case EncoderKind::AppleMedia: return "AppleMedia";
    case EncoderKind::Software: return "Software";
  }
  return "Software";
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, EncoderKind kind) { f.write(name(kind)); }

std::string media_cache_directory() {
  gchar* path = g_build_filename(g_get_user_cache_dir(), "quorvinta", nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

std::string prepare_registry_environment() {
  std::string directory = media_cache_directory();
  g_mkdir_with_parents(directory.c_str(), 0700);
  g_setenv("GST_REGISTRY", registry_path(directory).c_str(), TRUE);
  return directory;
}

SystemEncoders probe_encoders(GstRegistry* registry) {
  SystemEncoders result;
  if (plugin_usable(registry, "nvcodec")) result.encoders.insert(EncoderKind::Nvidia);
  if (plugin_usable(registry, "amfcodec")) result.encoders.insert(EncoderKind::AMD);
  if (plugin_usable(registry, "qsv")) result.encoders.insert(EncoderKind::Quicksync);
  // Asked for like the others, but never used on this platform.
  (void)plugin_usable(registry, "applemedia");
  result.encoders.insert(EncoderKind::Software);
  return result;
}

Result<void> init_media_framework(std::string directory) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock clock_guard(clock_lock);
  std::unique_lock base_time_guard(base_time_lock);
  std::unique_lock encoders_guard(encoders_lock);
  if (clock_cell && base_time_cell) return {};

  // main() normally set it already, before any thread started.
  const std::string path = registry_path(directory);
  const char* current = g_getenv("GST_REGISTRY");
  if (!current || path != current) {
    g_mkdir_with_parents(directory.c_str(), 0700);
    if (!g_setenv("GST_REGISTRY", path.c_str(), TRUE)) {
      return ApplicationError::generic(ErrorCode::Error,
                                       "Failed to set GST_REGISTRY for the media framework");
    }
  }

  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    auto source = errors::make_source(error ? error->message : "gst_init_check failed");
    if (error) g_error_free(error);
    return ApplicationError::generic(ErrorCode::Error, "Failed to initialize the media framework",
                                     std::nullopt, std::move(source));
  }
  gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  if (!platform::gst::register_elements()) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "Failed to register the inter-pipeline elements");
  }

  GstRegistry* registry = gst_registry_get();  // borrowed: the default registry
  SystemEncoders encoders = probe_encoders(registry);

  auto& lg = platform::log::get(kTarget);
  if (lg.should_log(spdlog::level::info)) {
    std::string set;
    for (EncoderKind kind : encoders.encoders) {
      if (!set.empty()) set += ", ";
      set += name(kind);
    }
    lg.info("System encoders: {{{}}}", set);
  }

  encoders_cell = std::move(encoders);
  clock_cell = ClockRef::adopt(gst_system_clock_obtain());
  base_time_cell = 0;

  if (lg.should_log(spdlog::level::debug)) {
    gchar* version = gst_version_string();
    lg.debug("gst {} initialized in {}", version,
             format_duration(std::chrono::steady_clock::now() - started));
    g_free(version);
  }
  return {};
}

ClockRef system_clock() {
  std::shared_lock lock(clock_lock);
  return clock_cell;
}

std::optional<GstClockTime> base_time() {
  std::shared_lock lock(base_time_lock);
  return base_time_cell;
}

std::optional<SystemEncoders> system_encoders() {
  std::shared_lock lock(encoders_lock);
  return encoders_cell;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  struct Unit {
    std::uint64_t size;
    const char* suffix;
    int digits;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  for (const Unit& unit : units) {
    if (ns < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(ns / unit.size);
    std::uint64_t rest = ns % unit.size;
    if (rest != 0) {
      std::string fraction = std::to_string(rest);
      fraction.insert(0, unit.digits - fraction.size(), '0');
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.suffix;
  }
  return "0ns";
}

}  // namespace shared_lib::gst
