// The collaboration copy of the studio document, and beside it what the copy holds of this
// client's captures. The copy is written only through its own operations, implemented with the
// capture guard (capture_guard.cpp), so what it holds of the captures follows every write: a
// peer's edit is held to them without a walk over the whole document each time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::multiplayer {

// This client's devices and screen sources of a document, by id.
using LocalCaptures = std::map<std::string, shared_lib::studio::Source, std::less<>>;
LocalCaptures local_captures(const shared_lib::studio::StudioState& copy, std::string_view local_client_id);

// An edit of the copy: `refused` when it was refused, wholly or in part; `applied` the apply's
// own failure (an id this copy does not hold, say), for the caller to write.
struct GuardedEdit {
  bool refused = false;
  shared_lib::Result<void> applied{};
};

class CollaborationCopy {
 public:
  explicit operator bool() const noexcept { return document_.has_value(); }
  const shared_lib::studio::StudioState& operator*() const { return *document_; }
  const shared_lib::studio::StudioState* operator->() const { return &*document_; }

  // A whole document becomes the copy.
  void replace(shared_lib::studio::StudioState document);
  void reset();
  // This client's own edit, echoed by the service: applied as it is.
  shared_lib::Result<void> apply_own(shared_lib::studio::StateChange change, std::string_view local_client_id);
  // A peer's edit: refused whole when it would bring in or repoint a capture, file or page of
  // this client's (see capture_guard.hpp); else applied, then each capture of
  // this client's that the copy held before it and now holds capturing more (whatever field the
  // edit set) is put back as it was. `refused` when it was refused or any was put back.
  GuardedEdit apply_peer(shared_lib::studio::StateChange change, std::string_view local_client_id);

 private:
  // This client's captures in the copy; walked for when they are not kept for that client.
  const LocalCaptures& captures_of(std::string_view local_client_id);

  std::optional<shared_lib::studio::StudioState> document_;
  // The client `captures_` was taken for; none when they are not kept: after a whole document,
  // an own edit (applied as it is) or a peer's edit that added sources or carried any.
  std::optional<std::string> captures_client_;
  LocalCaptures captures_;
};

}  // namespace Quorvinta::multiplayer
