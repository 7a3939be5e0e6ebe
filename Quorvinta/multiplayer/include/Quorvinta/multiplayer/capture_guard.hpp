// Peers never start capture on this machine: a received edit that would put a camera,
// microphone, screen, file or page source claiming this client's id into the document, or move
// such a source to another device, file or capture target, is refused unless it is the echo of
// this client's own edit. Pure functions.
#pragma once

#include <string_view>

#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::multiplayer {

// True when the edit carries a devices, screen, file or browser source of `local_client_id` that
// `copy` lacks, or holds of another kind or client, or (devices, screens, files) with other
// device names or capture target; or sets the audio device or camera resolution of such a source
// of the copy. A page of this client may take another address: the page host keeps it
// public-only.
bool touches_local_capture(const shared_lib::studio::StateChange& change,
                           const shared_lib::studio::StudioState& copy,
                           std::string_view local_client_id);

// True when the edit carries any devices, screen, file or browser source, or sets a device or
// camera resolution: this client remembers such edits of its own until the service echoes them.
bool is_capture_edit(const shared_lib::studio::StateChange& change);

}  // namespace Quorvinta::multiplayer
