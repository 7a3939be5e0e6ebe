/*
 * Sends the faults met by graph walks to one logger at error level, either as a graph error made
 * from code, message and id or as the error a source's size call returns.
 */
#include "walk_log.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"

namespace shared_lib::studio::graph::detail {
namespace {

spdlog::logger& logger() { return platform::log::get("shared_lib::studio::graph::iter"); }

}  // namespace

void log_graph_error(errors::ErrorCode code, std::string_view message, std::string_view id) {
  errors::log_error(logger(), spdlog::level::err, message, "Graph walk",
                    errors::GraphError::make(code, message, std::string(id)));
}

void report_missing_source(std::string_view source_id) {
  log_graph_error(errors::ErrorCode::NotFound, "No source found", source_id);
}

// Asks for the size again to obtain the error, and writes nothing if that call succeeds.
void report_size_error(const Source& source) {
  auto size = source.size();
  if (!size) errors::log_error(logger(), spdlog::level::err, "unsized source", "Graph walk", size.error());
}

}  // namespace shared_lib::studio::graph::detail
