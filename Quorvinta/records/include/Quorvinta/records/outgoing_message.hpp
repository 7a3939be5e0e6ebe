// The body of an outgoing collaboration "msg": one edit record, a chat message written here or a
// remote command, adjacently tagged {"type": ..., "data": ...} with "type" first.
// Written with `platform::json::to_text(message)`.
#pragma once

#include "Quorvinta/records/collaboration.hpp"
#include "shared_lib/studio/state_change.hpp"

namespace Quorvinta::records {

using OutgoingMessage = BasicOutgoingMessage<shared_lib::studio::StateChange>;

}  // namespace Quorvinta::records
