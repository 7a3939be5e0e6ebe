/*
 * Adds the node transform, node property, sort order and scene command groups to one shell table,
 * in turn.
 */
#include "Quorvinta/commands/studio/commands.hpp"
#include "command_groups.hpp"

namespace Quorvinta::commands::studio {

void register_studio_property_commands(platform::shell::CommandTable& table) {
  add_node_transform_commands(table);
  add_node_property_commands(table);
  add_sort_order_commands(table);
  add_scene_commands(table);
}

}  // namespace Quorvinta::commands::studio
