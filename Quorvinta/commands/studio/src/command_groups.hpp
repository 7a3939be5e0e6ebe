// One group of studio commands per source file; each adds its entries to the table.
#pragma once

#include "platform/shell/command.hpp"

namespace Quorvinta::commands::studio {

// Property commands.
void add_node_transform_commands(platform::shell::CommandTable& table);
void add_text_commands(platform::shell::CommandTable& table);
void add_shape_commands(platform::shell::CommandTable& table);
void add_audio_processing_commands(platform::shell::CommandTable& table);
void add_node_property_commands(platform::shell::CommandTable& table);
void add_sort_order_commands(platform::shell::CommandTable& table);
void add_scene_commands(platform::shell::CommandTable& table);
void add_file_commands(platform::shell::CommandTable& table);
void add_browser_commands(platform::shell::CommandTable& table);
void add_studio_commands(platform::shell::CommandTable& table);
void add_banner_commands(platform::shell::CommandTable& table);

// Structure commands.
void add_device_source_commands(platform::shell::CommandTable& table);
void add_device_switch_commands(platform::shell::CommandTable& table);
void add_visual_source_commands(platform::shell::CommandTable& table);
void add_file_source_commands(platform::shell::CommandTable& table);
void add_screen_source_commands(platform::shell::CommandTable& table);
void add_node_scene_commands(platform::shell::CommandTable& table);
void add_placeholder_commands(platform::shell::CommandTable& table);
void add_switch_commands(platform::shell::CommandTable& table);
void add_client_commands(platform::shell::CommandTable& table);
void add_overlay_commands(platform::shell::CommandTable& table);
void add_display_commands(platform::shell::CommandTable& table);

}  // namespace Quorvinta::commands::studio
