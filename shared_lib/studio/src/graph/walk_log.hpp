// Error lines of the per-frame graph operations. A document's faults (a missing source, a node
// without a size) are met at the frame rate, and the document may be a peer's: each line goes
// through the process's limiter under its kind, the ids in it escaped and cut.
#pragma once

#include "shared_lib/studio/source.hpp"

#include <string_view>

namespace shared_lib::studio::graph::detail {

// Writes the graph error `message` (a fixed text) about `id`, limited under the message.
void log_graph_error(errors::ErrorCode code, std::string_view message, std::string_view id);

// Writes the "No source found" error for `source_id`, limited.
void report_missing_source(std::string_view source_id);
// Writes the size error of `source`, limited.
void report_size_error(const Source& source);

}  // namespace shared_lib::studio::graph::detail
