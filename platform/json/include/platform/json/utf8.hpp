// The UTF-8 check the parser makes of its strings, for texts of other origins (the environment).
// Thread-safe: a pure function.
#pragma once

#include <string_view>

namespace platform::json {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace platform::json
