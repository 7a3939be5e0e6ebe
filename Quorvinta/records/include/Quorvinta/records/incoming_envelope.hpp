// The acknowledged envelope of the collaboration link around its incoming body.
#pragma once

#include "Quorvinta/records/incoming_message.hpp"
#include "shared_lib/ws/envelope.hpp"

namespace Quorvinta::records {

using IncomingEnvelope = shared_lib::ws::Incoming<IncomingMessage>;

}  // namespace Quorvinta::records
