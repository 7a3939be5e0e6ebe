// One group of studio commands per source file; each adds its entries to the table.
#pragma once

#include "platform/shell/command.hpp"

namespace Quorvinta::commands::studio {

// Property commands.
void add_node_transform_commands(platform::shell::CommandTable& table);
void add_node_property_commands(platform::shell::CommandTable& table);
void add_sort_order_commands(platform::shell::CommandTable& table);
void add_scene_commands(platform::shell::CommandTable& table);

// Structure commands.

}  // namespace Quorvinta::commands::studio
