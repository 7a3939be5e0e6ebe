/*
 * Renders an error as one bounded line and writes it through the process's limiter. Unlike
 * to_string(), the line shows the exact code and skips the type, and it leaves out an absent id or
 * source.
 */
#include "shared_lib/errors/report.hpp"

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"

namespace shared_lib::errors {

std::string bounded_text(const ApplicationError& error) {
  const InnerError& inner = error.inner();
  // "Error: ", "Graph Error: " and the others, as to_string() begins.
  std::string out(prefix(error.variant()));
  out += name(inner.error_code);
  out += ' ';
  out += platform::log::peer_text(inner.message, kMaxMessageInLine);
  if (inner.id) out += " (id " + platform::log::peer_text(*inner.id, kMaxIdInLine) + ")";
  if (inner.error) out += ", caused by " + platform::log::peer_text(inner.error->diagnostic, kMaxSourceInLine);
  return out;
}

void log_error(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind,
               std::string_view what, const ApplicationError& error) {
  // The line is built inside the callback, so its text is formatted only when the limiter calls
  // it.
  platform::log::limited().write(logger, level, kind, [&](std::size_t left_out) {
    logger.log(level, "{}: {}{}", what, bounded_text(error), platform::log::left_out_note(left_out));
  });
}

}  // namespace shared_lib::errors
