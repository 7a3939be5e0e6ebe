// Diagnostic renderings of the studio records: the document (sources, nodes, graphs, clients,
// settings), the edit record `StateChange` and the small records it carries.
//
// Nearly every record renders generically from its JSON description
// ("shared_lib/utils/debug_described.hpp"): its name, its snake_case fields in declaration
// order, unions as their variant. The overloads below cover what the descriptions cannot say:
// a field that the JSON form leaves out entirely, types with a hand-written JSON form, and the
// URLs that users enter, whose credentials (user information, token-like query values) are
// never written to a log.
//
// Include this header (not only the descriptions) wherever a studio record is rendered, so that
// every rendering of a record is the same:
//
//   lg.info("Multiplayer received state change {}", utils::debug::to_debug(change));
//
// Pure functions of their arguments; any thread.
#pragma once

#include "shared_lib/studio/json/state_change.hpp"
#include "shared_lib/studio/json/studio_state.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/debug.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::studio {

// Cut, Fade or Move.
void debug_fmt(utils::debug::Formatter& f, SceneTransition v);

namespace source {

// With `created_at` (a monotonic instant, not part of the JSON form) between
// `special_event_details` and `width`.
void debug_fmt(utils::debug::Formatter& f, const CommentSource& v);

namespace capture_type {
// The text of the unknown capture kind, so that the kind renders `Unknown("...")`.
void debug_fmt(utils::debug::Formatter& f, const Unknown& v);
}  // namespace capture_type

}  // namespace source
}  // namespace shared_lib::studio
