/*
 * Registers nothing: the function takes the command table and leaves it unchanged.
 */
#include "Quorvinta/commands/studio/commands.hpp"
#include "command_groups.hpp"

namespace Quorvinta::commands::studio {

void register_studio_structure_commands([[maybe_unused]] platform::shell::CommandTable& table) {
}

}  // namespace Quorvinta::commands::studio
