// Peers never start capture on this machine. Whether a capture of this client's runs, and with
// what, is decided by what its user did here: a peer's edit or a whole document may turn a
// camera, microphone or screen of this client's off or quieter, never on (records::as_captured,
// the one decision), may not put a camera, microphone, screen, file or page source claiming
// this client's id into the document, nor move such a source to another device, file or capture
// target; this client's own edits, echoed by the service, are applied as they are. And the local
// record follows the copy: an entry whose source leaves it is forgotten (records::follow_document).
#pragma once

#include <string>
#include <string_view>

#include "Quorvinta/multiplayer/collaboration_copy.hpp"
#include "Quorvinta/multiplayer/state.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::multiplayer {

// After an edit: each source of `before` that `copy` now holds capturing more than it did
// (whatever field the edit set) is put back as it was. True when any was.
bool put_back_turned_on(shared_lib::studio::StudioState& copy, const LocalCaptures& before);

// A whole document about to become the copy: each devices or screen source of this client's in
// it is held to what the copy it replaces had of it and to the user's pick (`record`; none: no
// record), where they allow some of it; one they allow nothing of stays as it is (the media
// layer captures nothing for it). `old_copy`: none at a first document.
void hold_to_picks(shared_lib::studio::StudioState& document, const shared_lib::studio::StudioState* old_copy,
                   const records::LocalSourcesV1* record, std::string_view local_client_id);

// The link's edit of the copy under its write lock: a received edit, the service's echo of this
// client's own edit applied as it is, a peer's held to the rules above (see GuardedEdit); the
// local record follows.
GuardedEdit apply_guarded(MultiplayerState& state, shared_lib::studio::StateChange change,
                          std::string_view local_client_id);

// A whole document becomes the copy, held to the picks; the local record follows.
void adopt_document(MultiplayerState& state, shared_lib::studio::StudioState document,
                    std::string_view local_client_id);

// Remembers this client's own edit until the service echoes it (a bounded list).
void remember_own_edit(MultiplayerState& state, const shared_lib::studio::StateChange& change);

}  // namespace Quorvinta::multiplayer
