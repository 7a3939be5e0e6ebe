#include "Quorvinta/records/collaboration.hpp"

namespace Quorvinta::records {

using shared_lib::utils::debug::Formatter;

// `PrivateChatMessage { id: "...", .. }`; pretty, one line each for the id and the "..".
void debug_fmt(Formatter& f, const PrivateChatMessage& v) {
  f.write(f.pretty() ? "PrivateChatMessage {\n    id: " : "PrivateChatMessage { id: ");
  shared_lib::utils::debug::value(f, v.id);
  f.write(f.pretty() ? ",\n    ..\n}" : ", .. }");
}

void debug_fmt(Formatter& f, const CreatePrivateChatMessagePayload& v) {
  f.write(f.pretty() ? "CreatePrivateChatMessagePayload {\n    id: " : "CreatePrivateChatMessagePayload { id: ");
  shared_lib::utils::debug::value(f, v.id);
  f.write(f.pretty() ? ",\n    ..\n}" : ", .. }");
}

}  // namespace Quorvinta::records
