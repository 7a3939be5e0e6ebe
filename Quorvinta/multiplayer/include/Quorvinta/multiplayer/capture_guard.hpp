// Peers never start capture on this machine: a received edit that would put a camera,
// microphone, screen or file source of this client into the document, or move such a source to
// another device or capture target, is refused unless it is the echo of this client's own edit.
// Pure functions.
#pragma once

#include <string_view>

#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::multiplayer {

// True when the edit carries a devices, screen or file source of `local_client_id` that `copy`
// lacks or holds with other devices or capture target, or sets the audio device or camera
// resolution of such a devices source of the copy.
bool touches_local_capture(const shared_lib::studio::StateChange& change,
                           const shared_lib::studio::StudioState& copy,
                           std::string_view local_client_id);

// True when the edit carries any devices, screen or file source, or sets a device or camera
// resolution: this client remembers such edits of its own until the service echoes them.
bool is_capture_edit(const shared_lib::studio::StateChange& change);

}  // namespace Quorvinta::multiplayer
