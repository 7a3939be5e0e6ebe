// The body of an incoming collaboration "msg": the whole studio document, one edit record, a
// private chat message or a remote command, adjacently tagged {"type": ..., "data": ...}.
// Read from buffered content: `platform::json::from_content<IncomingMessage>(body)`.
#pragma once

#include "Quorvinta/records/collaboration.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::records {

using IncomingMessage =
    BasicIncomingMessage<shared_lib::studio::StudioState, shared_lib::studio::StateChange>;

}  // namespace Quorvinta::records
