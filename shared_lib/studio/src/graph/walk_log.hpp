// Error lines of the per-frame graph operations, limited to one per id per second so that a
// document with a missing source does not fill the log at the frame rate.
#pragma once

#include "shared_lib/studio/source.hpp"

#include <string_view>

namespace shared_lib::studio::graph::detail {

// Builds a graph error only for the line it logs: the caller carries on without it.
void log_graph_error(errors::ErrorCode code, std::string_view message, std::string_view id);

// True at most once per second for one id (thread-safe).
bool error_line_allowed(std::string_view id);

// Builds (and so logs) the "No source found" error for `source_id`, rate-limited.
void report_missing_source(std::string_view source_id);
// Builds (and so logs) the size error of `source`, rate-limited.
void report_size_error(const Source& source);

}  // namespace shared_lib::studio::graph::detail
