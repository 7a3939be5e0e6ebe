// The controllers' texts of the shell's updates, in the envelope {"type_": ..., "data": ...}.
//
// The program's "studio_event" text (the whole document) is wrapped as it was written: no second
// reading and writing. A page's text, and the UI's state updates, are read and written again: what
// a page sends reaches the controllers as well-formed JSON, and stream keys never leave in the
// UI's updates. A text that does not read sends nothing and logs, limited, why.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connection_log.hpp"
#include "outbound.hpp"

namespace Quorvinta::commands::controller {

Text program_studio_text(std::shared_ptr<const std::string> payload);

enum class PageUpdate {
  Studio,           // "studio_event" from a page: any JSON value
  ControllerState,  // "controller_state_update": a whole message record
  Frontend,         // "frontend_state_update": any JSON value
};

std::optional<Text> page_text(PageUpdate update, const std::string& payload, LimitedLog& log);

}  // namespace Quorvinta::commands::controller
