// The system monitor: once a second "cpu_usage" {"total": share of all processors' time this
// process used since the last reading}; every ten seconds "network_strength" {"quality","rtt"}
// from one timed HTTPS GET of the trace URL (none configured: "disconnected", rtt null).
// Both fire at once at the start; ticks missed while a probe runs follow back to back.
//
// Log targets Quorvinta::system::monitor and Quorvinta::system::network.
// Thread-safety: run is one task of the shared runtime; the readers are plain functions.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/shell/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvinta::system::monitor {

// Processor time so far: this process's (utime + stime) and all processors' ("cpu" line), in
// clock ticks.
struct CpuSample {
  std::uint64_t process = 0;
  std::uint64_t total = 0;
};

struct ProcFiles {
  std::filesystem::path self_stat = "/proc/self/stat";
  std::filesystem::path stat = "/proc/stat";
};

std::optional<CpuSample> read_cpu(const ProcFiles& files);
// 100 · Δprocess / Δtotal; 0 when no time passed.
float cpu_share(const CpuSample& before, const CpuSample& after);

// "excellent" below 80 ms, "good" below 200 ms, "poor" from 200 ms.
std::string_view quality_for(std::uint64_t rtt_ms);

struct Options {
  std::optional<std::string> trace_url;  // none: no probe
  std::optional<std::string> extra_ca_file;
  ProcFiles proc;
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
};

// {"quality":…,"rtt":…} of one probe.
boost::asio::awaitable<std::string> probe(const Options& options);

// Runs until the runtime stops.
boost::asio::awaitable<void> run(platform::shell::Shell& shell, Options options);

}  // namespace Quorvinta::system::monitor
