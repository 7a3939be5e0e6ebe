/*
 * Finds the first run of word characters in a UTF-8 name with an ICU regex, lower-cases it and
 * compares it whole with the keys of a constant table. Text after that word has no influence on
 * the result. A name without a word and a word without a row both give nullopt and differ only in
 * their debug line.
 */
#include "shared_lib/locale/locale.hpp"

#include "platform/log/log.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

namespace shared_lib::locale {

namespace {

// Keys must be single lower-case words, since the lookup compares them exactly with the lowered
// word. Two keys may share a code, as chinese and mandarin do.
constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kTable{{
    {"arabic", "ar"},     {"belarusian", "be"}, {"bengali", "bn"},    {"bihari", "bh"},      {"burmese", "my"},
    {"catalan", "ca"},    {"chinese", "zh"},    {"croatian", "hr"},   {"czech", "cs"},       {"danish", "da"},
    {"dutch", "nl"},      {"english", "en"},    {"finnish", "fi"},    {"french", "fr"},      {"german", "de"},
    {"greek", "el"},      {"gujarati", "gu"},   {"hakka", "hak"},     {"hebrew", "he"},      {"hindi", "hi"},
    {"hungarian", "hu"},  {"indonesian", "id"}, {"italian", "it"},    {"japanese", "ja"},    {"javanese", "jv"},
    {"kannada", "kn"},    {"khmer", "km"},      {"korean", "ko"},     {"kurdish", "ku"},     {"malay", "ms"},
    {"malayalam", "ml"},  {"mandarin", "zh"},   {"marathi", "mr"},    {"nepali", "ne"},      {"norwegian", "nb"},
    {"pashto", "ps"},     {"persian", "fa"},    {"polish", "pl"},     {"portuguese", "pt"},  {"punjabi", "pa"},
    {"romanian", "ro"},   {"russian", "ru"},    {"serbian", "sr"},    {"sinhalese", "si"},   {"slovak", "sk"},
    {"somali", "so"},     {"spanish", "es"},    {"swahili", "sw"},    {"swedish", "sv"},     {"tamil", "ta"},
    {"telugu", "te"},     {"thai", "th"},       {"turkish", "tr"},    {"ukrainian", "uk"},   {"urdu", "ur"},
    {"vietnamese", "vi"}, {"xhosa", "xh"},      {"zulu", "zu"},
}};

spdlog::logger& logger() { return platform::log::get("shared_lib::locale"); }

}  // namespace

std::optional<std::string> language_to_locale(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  // One or more Unicode word characters: letters, marks, digits and connector punctuation.
  auto pattern = std::unique_ptr<icu::RegexPattern>(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("[\\w]+"), 0, status));
  if (U_FAILURE(status)) {
    logger().critical("Language word pattern failed to compile: {}", u_errorName(status));
    std::abort();
  }
  // The matcher refers to the text and the pattern without copying them, so both are declared
  // before it and outlive it.
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  auto matcher = std::unique_ptr<icu::RegexMatcher>(pattern->matcher(text, status));
  // The status is tested before the matcher is used, and again after find, which can itself set
  // it.
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) {
    logger().debug("No first word found for language '{}'", name);
    return std::nullopt;
  }
  auto word = matcher->group(status);
  word.toLower(icu::Locale::getRoot());
  std::string lowered;
  word.toUTF8String(lowered);
  for (const auto& [language, code] : kTable) {
    if (language == lowered) return std::string(code);
  }
  logger().debug("No locale found for language '{}'", name);
  return std::nullopt;
}

}  // namespace shared_lib::locale
