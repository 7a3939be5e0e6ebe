// Maps a font library's English language name ("Norwegian (Bokmal)") to a short locale code ("nb").
// Thread-safety: a pure lookup with no state; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shared_lib::locale {

// The code for the first word of `name` (a run of Unicode letters, marks, digits or connector
// punctuation), lower-cased; none when the name has no word or the word is not in the table.
std::optional<std::string> language_to_locale(std::string_view name);

}  // namespace shared_lib::locale
