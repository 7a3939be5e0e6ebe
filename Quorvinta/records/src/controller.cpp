#include "Quorvinta/records/controller.hpp"

#include "platform/json/json.hpp"

namespace Quorvinta::records {

std::string serialize(const StateUpdateMessage& message) { return platform::json::to_text(message); }

}  // namespace Quorvinta::records
