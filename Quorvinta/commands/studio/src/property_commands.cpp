#include "Quorvinta/commands/studio/commands.hpp"
#include "command_groups.hpp"

namespace Quorvinta::commands::studio {

void register_studio_property_commands(platform::shell::CommandTable& table) {
  add_node_transform_commands(table);
  add_text_commands(table);
  add_shape_commands(table);
  add_audio_processing_commands(table);
  add_node_property_commands(table);
  add_sort_order_commands(table);
  add_scene_commands(table);
  add_file_commands(table);
  add_browser_commands(table);
  add_studio_commands(table);
  add_banner_commands(table);
}

}  // namespace Quorvinta::commands::studio
