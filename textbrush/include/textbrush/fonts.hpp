// The font side of the text renderer: the system's fonts, the index of their families, and the
// resolution of a font query against that index.
// Thread-safety: none of its own. Every operation takes the `Brush` by exclusive reference; its
// holder keeps it behind a lock, so one text operation runs at a time.
#pragma once

#include "shared_lib/studio/source.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace textbrush {

struct Brush;

namespace fonts {

using shared_lib::studio::FontQuery;
using shared_lib::studio::FontStretch;
using shared_lib::studio::FontStyle;
using shared_lib::studio::FontWeight;

// One entry of the family index.
struct FontFamily {
  std::string id;
  // Language code ("en", "zh", "unknown") to the family's name in that language; never empty.
  std::unordered_map<std::string, std::string> localized_names;
  // Variant indices of the enums above.
  std::set<std::uint8_t> weights;
  std::set<std::uint8_t> styles;
  std::set<std::uint8_t> stretches;

  static FontFamily make(std::string id, std::unordered_map<std::string, std::string> names);
  // The name under `language`, else under "en", else the first name of the map.
  std::string localized_name(std::string_view language) const;
  bool operator==(const FontFamily&) const = default;
};

// One face as the font database lists it: its family names, each with the language tag the
// font declares for it (empty when it declares none), in the face's order.
struct FaceInfo {
  std::vector<std::pair<std::string, std::string>> family_names;
  int weight = 400;  // OpenType weight
  std::uint8_t style = 0;
  std::uint8_t stretch = 4;
  std::string file;
  int index = 0;
};

// The language code of a font's language tag: "unknown" when the tag names no known language,
// none when the language's English name has no code.
std::optional<std::string> language_code(std::string_view tag);

// The `FontWeight` index of an OpenType weight: the nine standard weights, 400 and every
// other value normal.
std::uint8_t weight_index(int opentype_weight);
// The `FontStretch` index of a fontconfig width (50 … 200, 100 normal).
std::uint8_t stretch_index(double fc_width);

// Builds the family index from the faces in the database's order.
std::unordered_map<std::string, FontFamily> build_index(const std::vector<FaceInfo>& faces);

// The user's locale as a BCP 47 tag from LC_ALL, LC_MESSAGES or LANG, else "en-US".
std::string system_locale();

// Loads every font fontconfig knows of and builds the index. Long-running: reads every font.
Brush create_font_system();

// Copies of every family, sorted stably by their name in `language` (bytewise UTF-8).
std::vector<FontFamily> list_families(Brush& brush, std::string_view language);

// The available family, style, weight and stretch a query stands for; none for no query or a
// family that is not in the index (exact, case-sensitive match on the id).
std::optional<FontQuery> query(Brush& brush, std::optional<FontQuery> query);
std::optional<FontQuery> query(const std::unordered_map<std::string, FontFamily>& families,
                               std::optional<FontQuery> query);

}  // namespace fonts
}  // namespace textbrush
