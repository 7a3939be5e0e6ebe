// The command dispatcher: the one entry through which the pages reach the program's
// operations. 109 names, each a task on the shared runtime or run inline on the main thread;
// a name that is not among them is left to the shell, which answers it as unknown.
//
// Thread-safety: invoke_handler runs on the shell's main thread; the table is built once.
#pragma once

#include "platform/shell/command.hpp"

#include <string_view>
#include <vector>

namespace Quorvinta::dispatcher {

enum class CommandKind { Task, Inline };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  bool built;  // false: answered Generic/NotImplemented "<name> is not built yet"
};

// Takes the invocation when its name is known (its answer is then owed) and returns true.
bool invoke_handler(platform::shell::Invocation& invocation);

// The table, in a fixed order.
const std::vector<CommandInfo>& commands();

}  // namespace Quorvinta::dispatcher
