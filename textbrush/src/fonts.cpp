/*
 * Turns fontconfig's list of installed faces into families and matches font queries against them.
 * create_font_system runs the chain once: it picks a locale, creates the Pango objects, lists the
 * faces and folds them into a map keyed by family name. Each family keeps sets of small weight,
 * style and stretch indices, and query moves a request onto values from those sets. The indices
 * must agree with the numeric values of the query's enums, because settle compares the two after a
 * plain cast.
 */
#include "textbrush/fonts.hpp"

#include "font_system_impl.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/locale/locale.hpp"
#include "textbrush/brush.hpp"

#include <fontconfig/fontconfig.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <sstream>

namespace textbrush::fonts {
namespace {
spdlog::logger& logger() { return platform::log::get("textbrush::fonts"); }

// The text after the last "."; empty when the name ends with ".".
std::string name_part(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}
}  // namespace

FontFamily FontFamily::make(std::string id, std::unordered_map<std::string, std::string> names) {
  FontFamily f;
  f.id = std::move(id);
  f.localized_names = std::move(names);
  return f;
}

// Falls back from the requested language to "en", then to whichever entry the unordered map yields
// first, so that last choice has no fixed order. Without names the result is an empty string.
std::string FontFamily::localized_name(std::string_view language) const {
  if (auto it = localized_names.find(std::string(language)); it != localized_names.end()) return it->second;
  if (auto it = localized_names.find("en"); it != localized_names.end()) return it->second;
  return localized_names.empty() ? std::string() : localized_names.begin()->second;
}

std::optional<std::string> language_code(std::string_view tag) {
  if (tag.empty() || tag.size() > 32) return std::string("unknown");
  const std::string code(tag);
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[128];
  // The length n excludes the terminator, so n >= 128 means the name did not fit with its
  // terminator and is answered as "unknown".
  const int32_t n = uloc_getDisplayLanguage(code.c_str(), "en", buffer, 128, &status);
  // ICU answers an unknown language with the code itself and a warning.
  if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || n <= 0 || n >= 128) return std::string("unknown");
  std::string english;
  for (int32_t i = 0; i < n; ++i) {
    // English names of languages are ASCII apart from a few marks that end no first word.
    english.push_back(buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : ' ');
  }
  return shared_lib::locale::language_to_locale(english);
}

// Only exact hundreds are matched. 400 and any other value, such as 350 or 950, give index 3, so
// callers have to round first.
std::uint8_t weight_index(int w) {
  switch (w) {
    case 100: return 0;
    case 200: return 1;
    case 300: return 2;
    case 500: return 4;
    case 600: return 5;
    case 700: return 6;
    case 800: return 7;
    case 900: return 8;
    default: return 3;
  }
}

// A width on a midpoint goes to the wider class. For 100, the first four bounds are passed and
// 106.25 is not, so the index is 4; from 175 upwards it is 8.
std::uint8_t stretch_index(double width) {
  // Midpoints between fontconfig's nine widths.
  static constexpr double bounds[] = {56.25, 68.75, 81.25, 93.75, 106.25, 118.75, 137.5, 175};
  std::uint8_t i = 0;
  while (i < 8 && width >= bounds[i]) ++i;
  return i;
}

// The first family name of a face is its key. The first face seen for a key supplies the localized
// names; later faces with that key only add their weight, style and stretch to the sets, where
// duplicates vanish.
std::unordered_map<std::string, FontFamily> build_index(const std::vector<FaceInfo>& faces) {
  std::unordered_map<std::string, FontFamily> families;
  for (const auto& face : faces) {
    if (face.family_names.empty()) continue;
    const std::string& key = face.family_names.front().first;
    auto it = families.find(key);
    if (it == families.end()) {
      std::unordered_map<std::string, std::string> names;
      // Fontconfig lists the typographic family before the legacy one under the same language
      // tag; only the first name of each tag is the family's own name.
      std::vector<std::string> seen_tags;
      for (const auto& [name, tag] : face.family_names) {
        if (std::find(seen_tags.begin(), seen_tags.end(), tag) != seen_tags.end()) continue;
        seen_tags.push_back(tag);
        // Different tags can yield the same code, for instance two tags that both end as
        // "unknown"; the later name then replaces the earlier one.
        if (auto code = language_code(tag)) names[*code] = name_part(name);
      }
      if (names.empty()) {
        logger().warn("No localized names found for family {}", key);
        continue;
      }
      it = families.emplace(key, FontFamily::make(key, std::move(names))).first;
    }
    it->second.weights.insert(weight_index(face.weight));
    it->second.styles.insert(face.style);
    it->second.stretches.insert(face.stretch);
  }
  return families;
}

// The first variable that is set and not empty decides. "de_DE.UTF-8" loses its encoding and
// becomes "de-DE". A value of "C" or "POSIX" ends the search at the fallback instead of trying the
// next variable.
std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string v(value);
    v = v.substr(0, v.find_first_of(".@"));
    if (v == "C" || v == "POSIX" || v.empty()) break;
    std::replace(v.begin(), v.end(), '_', '-');
    return v;
  }
  logger().warn("failed to get system locale, falling back to en-US");
  return "en-US";
}

namespace {
std::vector<FaceInfo> list_faces() {
  std::vector<FaceInfo> faces;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_FILE, FC_INDEX, nullptr);
  // The empty pattern matches every font, and the object set limits which properties come back.
  // The list holds its own patterns, so both inputs can be freed before it is read.
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  if (set == nullptr) return faces;
  faces.reserve(static_cast<std::size_t>(set->nfont));
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* p = set->fonts[i];
    FaceInfo face;
    FcChar8* s = nullptr;
    // Name n and language n belong together. The strings are owned by the pattern, so they are
    // copied into the face before FcFontSetDestroy frees the set.
    for (int n = 0; FcPatternGetString(p, FC_FAMILY, n, &s) == FcResultMatch; ++n) {
      FcChar8* lang = nullptr;
      const bool has_lang = FcPatternGetString(p, FC_FAMILYLANG, n, &lang) == FcResultMatch;
      face.family_names.emplace_back(reinterpret_cast<const char*>(s),
                                     has_lang ? reinterpret_cast<const char*>(lang) : "");
    }
    double weight = FC_WEIGHT_REGULAR;
    // If neither getter can read the property as a number, for example because it is a range, the
    // regular default stays.
    if (FcPatternGetDouble(p, FC_WEIGHT, 0, &weight) != FcResultMatch) {
      int w = FC_WEIGHT_REGULAR;
      if (FcPatternGetInteger(p, FC_WEIGHT, 0, &w) == FcResultMatch) weight = w;
    }
    // Converts fontconfig's own scale to OpenType's, where regular is 400 and bold 700. The
    // rounding matters because weight_index accepts only exact hundreds.
    face.weight = static_cast<int>(FcWeightToOpenTypeDouble(weight) + 0.5);
    int slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(p, FC_SLANT, 0, &slant);
    face.style = slant == FC_SLANT_ITALIC ? 1 : slant == FC_SLANT_OBLIQUE ? 2 : 0;
    double width = FC_WIDTH_NORMAL;
    if (FcPatternGetDouble(p, FC_WIDTH, 0, &width) != FcResultMatch) {
      int w = FC_WIDTH_NORMAL;
      if (FcPatternGetInteger(p, FC_WIDTH, 0, &w) == FcResultMatch) width = w;
    }
    face.stretch = stretch_index(width);
    if (FcPatternGetString(p, FC_FILE, 0, &s) == FcResultMatch) face.file = reinterpret_cast<const char*>(s);
    FcPatternGetInteger(p, FC_INDEX, 0, &face.index);
    faces.push_back(std::move(face));
  }
  FcFontSetDestroy(set);
  return faces;
}
}  // namespace

Brush create_font_system() {
  Brush brush;
  brush.font_system.locale = system_locale();
  brush.font_system.impl = std::make_unique<detail::FontSystemImpl>(brush.font_system.locale);
  const auto faces = list_faces();
  // The clock starts after list_faces, so the logged time covers the indexing alone.
  const auto start = std::chrono::steady_clock::now();
  brush.families = build_index(faces);
  brush.font_system.face_count = faces.size();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger().debug("FontSystem: {} face fonts loaded in {}ms", faces.size(), ms.count());
  return brush;
}

// Returns copies, sorted because the map has no useful order. Families with equal display names
// keep the order in which the map gave them.
std::vector<FontFamily> list_families(Brush& brush, std::string_view language) {
  std::vector<FontFamily> out;
  out.reserve(brush.families.size());
  for (const auto& [_, family] : brush.families) out.push_back(family);
  std::stable_sort(out.begin(), out.end(), [&](const FontFamily& a, const FontFamily& b) {
    return a.localized_name(language) < b.localized_name(language);
  });
  return out;
}

namespace {
// Picks the available value closest to the request. An empty set puts no limit on it, so the
// request comes back unchanged.
template <class E>
E settle(E requested, const std::set<std::uint8_t>& available) {
  const auto want = static_cast<std::uint8_t>(requested);
  if (available.empty() || available.contains(want)) return requested;
  if (available.size() == 1) return static_cast<E>(*available.begin());
  // The nearest available value; ties go to the lower one.
  std::uint8_t best = *available.begin();
  // The set iterates upwards and only a strictly smaller distance replaces best. For a request of
  // 3 with {1, 5}, both are 2 away and 1 stays.
  for (auto v : available) {
    if (std::abs(int(v) - int(want)) < std::abs(int(best) - int(want))) best = v;
  }
  return static_cast<E>(best);
}
}  // namespace

// An absent query and an unknown family both give nullopt. Weight, style and stretch are settled
// separately, so the resulting combination need not belong to a single face.
std::optional<FontQuery> query(const std::unordered_map<std::string, FontFamily>& families,
                               std::optional<FontQuery> q) {
  if (!q) return std::nullopt;
  auto it = families.find(q->family_name);
  if (it == families.end()) return std::nullopt;
  const auto& f = it->second;
  FontQuery out;
  out.family_name = q->family_name;
  out.style = settle(q->style, f.styles);
  out.weight = settle(q->weight, f.weights);
  out.stretch = settle(q->stretch, f.stretches);
  return out;
}

std::optional<FontQuery> query(Brush& brush, std::optional<FontQuery> q) { return query(brush.families, std::move(q)); }

}  // namespace textbrush::fonts
