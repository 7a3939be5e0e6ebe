// Zeroed memory for the objects Debian's wpesrc plugin makes, and for nothing else.
//
// The plugin leaves the "ready" flag of its context thread's object unset; on memory that held
// anything, the first page then skips the wait for that thread, its web view is made on this
// process's main loop beside the one on the context thread, and WebKit aborts. This process's
// `operator new` hands out zeroed blocks when it is called from the plugin's code, which keeps
// the wait; every other caller gets plain blocks.
//
// Thread-safety: call once, after loading the plugin and before its first element starts.
#pragma once

#include <string>

namespace quorvinta_helper {

// Zeroes the blocks asked for by the code of the loaded library in the file at `path`; false
// when no such library is loaded.
bool zero_allocations_of(const std::string& path);

}  // namespace quorvinta_helper
