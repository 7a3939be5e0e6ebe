// The studio's commands as entries of the shell's command table: the property commands (one
// property of the document at a time, scene selection, the studio state, chat, clients) and
// the structure commands (sources, nodes, scenes, placeholders, devices, banners, comments).
// Each finds its `StudioCommandContext` among the shell's managed states when it runs.
#pragma once

#include "platform/shell/command.hpp"

namespace Quorvinta::commands::studio {

void register_studio_property_commands(platform::shell::CommandTable& table);
void register_studio_structure_commands(platform::shell::CommandTable& table);

}  // namespace Quorvinta::commands::studio
