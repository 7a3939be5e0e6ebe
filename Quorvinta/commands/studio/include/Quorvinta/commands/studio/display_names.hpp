// Each client's display-name and headline boxes: a box in the theme colour holding the name
// and, below it, a white box holding the headline, hung under the client's camera as derived
// entries of the studio graph (never written to JSON nor sent to the other clients).
//
// Thread-safety: tasks of the shared runtime; the studio lock is released before the
// compositor is asked to lay a text out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Quorvinta/commands/studio/context.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::commands::studio::display_names {

namespace sl = shared_lib::studio;
using shared_lib::Result;

inline constexpr std::string_view kLogTarget = "Quorvinta::commands::studio::utils::display_names";

// The boxes of one camera and the slides to play. When the name box exists already nothing is
// built: with `animate` the existing boxes get their show (or hide) slides.
boost::asio::awaitable<Result<std::pair<sl::SourceGraph, std::vector<sl::NodeTransition>>>>
build_display_name_graph(const StudioCommandContext& context, sl::DevicesSource devices_source,
                         sl::Client client, bool animate);

// Leaves the displayNames setting as the document has it. Off without `animate`: removes the boxes of the clients in
// `changes`' removed set (all clients without a change set). Otherwise builds the boxes of the
// added and updated clients (all without a change set), with slides when `animate`. Pushes the
// change to the engines and returns the push's result.
boost::asio::awaitable<Result<void>> update_display_names(const StudioCommandContext& context,
                                                          std::optional<sl::ChangeSet> changes,
                                                          bool enabled, bool animate);

// Replaces the boxes of the clients whose name, headline or theme changed (all clients without
// a change set); nothing while display names are off.
boost::asio::awaitable<Result<void>> refresh_display_names(const StudioCommandContext& context,
                                                           std::optional<sl::ChangeSet> changes);

}  // namespace Quorvinta::commands::studio::display_names
