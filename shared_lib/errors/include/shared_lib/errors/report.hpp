// The handler's side of an error: an error never writes itself, so the one that handles it (gives
// up on it, answers a page with it, drops it) writes it here, once, in one bounded line.
//
// Every line written here goes through the process's limiter (platform/log/outside.hpp) under a
// fixed kind the handler names: an error that outside input can cause as often as it likes costs
// a line per interval and a count, and one that comes rarely is written at once, as before. The
// error's texts (message, id, source) may carry outside text: each is escaped and cut.
//
// Thread-safe: any thread.
#pragma once

#include "shared_lib/errors/application.hpp"

#include <spdlog/common.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace shared_lib::errors {

// Bounds of the error's texts in its line, in bytes before escaping: ids are meant to be short.
inline constexpr std::size_t kMaxMessageInLine = 256;
inline constexpr std::size_t kMaxIdInLine = 64;
inline constexpr std::size_t kMaxSourceInLine = 256;

// `Graph Error: NotFound "No node found" (id "n-1")`, each text escaped and cut; a source error
// follows as `, caused by "..."`.
std::string bounded_text(const ApplicationError& error);

// Writes "<what>: <bounded_text(error)>" through `logger` at `level`, limited under `kind` (a
// fixed word, never outside text). `what` is the handler's own words; outside text in it goes
// through platform::log::peer_text.
void log_error(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind,
               std::string_view what, const ApplicationError& error);

}  // namespace shared_lib::errors
