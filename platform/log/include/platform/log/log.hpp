// The logging facade: spdlog loggers named by module path, filtered per target.
// Thread-safe: loggers may be fetched and used from any thread; `init`/`set_filter` may run at any time.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace platform::log {

// The filter used when QUORVINTA_LOG is unset: quiet GPU and shader chatter, informative text
// layout, and only warnings from the HTTP and TLS clients.
inline constexpr std::string_view kDefaultFilter =
    "info,platform::gpu=error,platform::gpu::shader=error,textbrush=info,"
    "shared_lib::http=warn,shared_lib::ws::tls=warn";

// Sets up output to standard output and to the file quorvinta.log in `log_dir` (empty: the XDG
// state directory's quorvinta/logs), rotated by size, and the filter `filter` (the program picks
// it from QUORVINTA_LOG; until then, loggers filter by that variable as it stands, or "info").
void init(std::string_view filter = kDefaultFilter, std::string log_dir = {});

// The directory that `init` writes the log files to by default.
std::string default_log_dir();

// Replaces the filter: comma-separated `target=level` pairs and at most one bare default level.
// The most specific target (longest module-path prefix) wins. Unknown levels are ignored.
void set_filter(std::string_view filter);
// The filter in force, as it was given.
std::string filter();

// The level the current filter gives `target`.
spdlog::level::level_enum level_for(std::string_view target);

// The logger of a module path such as "shared_lib::studio::graph::iter". The reference stays
// valid for the life of the process. After a thread's first call for a target, no lock is taken.
spdlog::logger& get(std::string_view target);

// Adds or removes a sink that receives every record of every logger (tests use it to capture).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// A URL fit for a log line: user information and the values of credential-like query
// parameters (token, key, secret, password, auth, signature, credential) become "***".
std::string redact_url(std::string_view url);

}  // namespace platform::log
