// The command dispatcher: the one entry through which the pages reach the program's
// operations. Every command group (the application's, the recorder's, the monitored sources',
// the devices' and the studio's) registers into one command table, built once; each name is a
// task on the shared runtime or runs inline on the main thread. A name that is not in the table
// is left to the shell, which answers it as unknown.
//
// The commands wired here take the application state first, then bind their arguments from the
// body's keys; an argument that cannot be read is answered with the shell's argument error and
// nothing runs.
//
// Thread-safety: invoke_handler runs on the shell's main thread; the table is built once and
// only read afterwards.
#pragma once

#include "platform/shell/command.hpp"

#include <string_view>
#include <vector>

namespace Quorvinta::dispatcher {

enum class CommandKind { Task, Inline };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// Takes the invocation when its name is known (its answer is then owed) and returns true.
bool invoke_handler(platform::shell::Invocation& invocation);

// The table, by name in byte order.
const std::vector<CommandInfo>& commands();

}  // namespace Quorvinta::dispatcher
