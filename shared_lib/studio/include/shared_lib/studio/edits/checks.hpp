// Checks made on an edit record before it is applied: peers may send numbers that are not
// finite and graphs that would let a scene contain itself. Pure functions; no thread affinity.
#pragma once

#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace shared_lib::studio::edits {

// Every float the record carries (placements, transitions, colours, sizes, volumes, frame
// rates, inside its graphs and sources too) is finite.
bool is_finite(const StateChange& change);

// Applying the record to the document would close a cycle: a source that contains, however
// deeply, a node showing itself. Cycles the document already holds do not count.
bool would_make_cyclic(const StudioState& state, const StateChange& change);

}  // namespace shared_lib::studio::edits
