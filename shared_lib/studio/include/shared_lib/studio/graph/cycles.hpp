// A document that arrives whole (at a join, a reconnect, a resync) is held to what a live edit
// is: an edit that would close a cycle is refused, so a document's cycles are taken out once,
// when it arrives, instead of being met by every walk of every frame.
#pragma once

#include "shared_lib/studio/graph.hpp"

#include <string>
#include <vector>

namespace shared_lib::studio::graph {

// Removes from `graph.nodes` each node that closes a cycle: one showing a source that contains,
// however deeply, the node's own parent source (itself, for a loop). The search starts at the
// sources no node shows, then at the scenes, then at the rest, each in id order, and follows
// children in node id order, so every copy removes the same nodes, and the node cut is the one
// leading back up. Returns the ids of the nodes removed, in id order; empty for a document
// without cycles.
std::vector<std::string> remove_cycles(SourceGraph& graph);

}  // namespace shared_lib::studio::graph
