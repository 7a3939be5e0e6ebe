/*
 * Checks the lookup's results over a list of names, then the debug lines that its misses write.
 */
#include "shared_lib/locale/locale.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

using shared_lib::locale::language_to_locale;

namespace {

TEST(LanguageToLocale, FirstWordDecides) {
  // Leading blanks and brackets are skipped, and the word must equal a key entirely: isiZulu
  // lowers to isizulu, which is not zulu, and K'iche stops at the apostrophe, leaving k.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"English", "en"},
      {"ENGLISH", "en"},
      {"  (English)", "en"},
      {"Norwegian (Bokmal)", "nb"},
      {"Norwegian (Nynorsk)", "nb"},
      {"Serbian (Cyrillic)", "sr"},
      {"Serbian (Latin)", "sr"},
      {"Spanish (Modern Sort)", "es"},
      {"Chinese", "zh"},
      {"Mandarin", "zh"},
      {"Hakka", "hak"},
      {"TURKISH", "tr"},
      {"Sinhala", std::nullopt},
      {"isiZulu", std::nullopt},
      {"Kiswahili", std::nullopt},
      {"K'iche", std::nullopt},
      {"Ελληνικά", std::nullopt},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(language_to_locale(name), code) << name;
}

TEST(LanguageToLocale, MissesAreLoggedAtDebugWithTheWholeName) {
  platform::log::ScopedFilter debug("shared_lib::locale=debug");
  platform::log::ScopedCapture capture;
  // This name yields the word sinhala but no row; the next two hold no word, since a hyphen is not
  // connector punctuation. The expected messages below follow the order of these calls.
  EXPECT_EQ(language_to_locale("Sinhala (Sri Lanka)"), std::nullopt);
  EXPECT_EQ(language_to_locale(""), std::nullopt);
  EXPECT_EQ(language_to_locale(" ()- "), std::nullopt);
  std::vector<std::string> messages;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.target, "shared_lib::locale");
    EXPECT_EQ(r.level, spdlog::level::debug);
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"No locale found for language 'Sinhala (Sri Lanka)'",
                                                "No first word found for language ''",
                                                "No first word found for language ' ()- '"}));
}

}  // namespace
