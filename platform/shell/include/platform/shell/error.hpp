// The shell's result type: its errors are plain texts (the page receives them as JSON strings).
#pragma once

#include "platform/json/error.hpp"

#include <variant>

namespace platform::shell {

using Error = platform::json::Error;
template <class T>
using Result = platform::json::Result<T>;
// The result of an operation that returns nothing.
using Status = platform::json::Result<std::monostate>;

inline Status ok() { return std::monostate{}; }

// The text every main-thread call gets once the event loop is over (or is shutting down).
inline constexpr const char* kLoopEnded = "event loop has ended";

}  // namespace platform::shell
