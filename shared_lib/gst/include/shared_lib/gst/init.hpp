// Media framework start-up: the private plug-in registry, the probed H.264 encoder families,
// and the shared clock and base time that pipelines run on.
// Thread-safety: every function may be called from any thread; the three cells are each
// guarded by their own reader-writer lock and never read one under another's lock.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst {

// An H.264 encoder family, ordered by preference.
enum class EncoderKind : std::uint8_t { Nvidia, AMD, Quicksync, AppleMedia, Software };
std::string_view name(EncoderKind kind);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, EncoderKind kind);

struct SystemEncoders {
  // Never empty once stored: Software is always a member. The first member is preferred.
  std::set<EncoderKind> encoders;
  bool operator==(const SystemEncoders&) const = default;
};

// The directory of the media framework's plug-in registry cache:
// <XDG cache directory>/quorvinta.
std::string media_cache_directory();

// For main(), before any other thread exists (setting the environment is not thread-safe):
// creates the cache directory and points GST_REGISTRY at "registry.bin" inside it. Returns
// that directory, which main later hands to `init_media_framework`.
std::string prepare_registry_environment();

// Starts the media framework once per process: GST_REGISTRY (set only when it does not already
// name "<directory>/registry.bin"), gst_init_check, the warning debug threshold, our own
// elements, the encoder probe and the three cells. Blocks; run it on the blocking pool. A
// later call after a success does nothing. A failure leaves the cells empty.
Result<void> init_media_framework(std::string directory);

// The families whose plug-in ("nvcodec", "amfcodec", "qsv") registered at least one feature
// in `registry`, and Software.
SystemEncoders probe_encoders(GstRegistry* registry);

// The cells. Empty before a successful start-up.
ClockRef system_clock();
std::optional<GstClockTime> base_time();
std::optional<SystemEncoders> system_encoders();

// A duration as a decimal number with a unit suffix ("1.5s", "16.666667ms", "12µs", "80ns").
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace shared_lib::gst
