#include "Quorvinta/commands/studio/commands.hpp"
#include "command_groups.hpp"

namespace Quorvinta::commands::studio {

void register_studio_structure_commands([[maybe_unused]] platform::shell::CommandTable& table) {
  add_device_source_commands(table);
  add_device_switch_commands(table);
  add_visual_source_commands(table);
  add_file_source_commands(table);
  add_screen_source_commands(table);
  add_node_scene_commands(table);
  add_placeholder_commands(table);
  add_switch_commands(table);
  add_client_commands(table);
  add_overlay_commands(table);
  add_display_commands(table);
}

}  // namespace Quorvinta::commands::studio
