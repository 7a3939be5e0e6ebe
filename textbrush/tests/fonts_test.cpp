/*
 * Checks how faces are folded into an index of families, how weights, widths and locales are
 * mapped, and how a query is settled against a family. The first tests build faces by hand, so
 * they depend on no installed font. The SystemFonts tests use a Brush made from the real font
 * system, once use_test_fonts has pointed fontconfig at the test configuration. They share that
 * one Brush, made before the first of them and deleted after the last.
 */
#include "textbrush/brush.hpp"
#include "textbrush/fonts.hpp"

#include "font_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace textbrush::fonts {
namespace {

// The weight is on the 100 to 900 scale and becomes an index in build_index (400 gives 3), while
// style and stretch are already indices and pass through unchanged; stretch 4 is
// FontStretch::Normal.
FaceInfo face(std::vector<std::pair<std::string, std::string>> names, int weight = 400, std::uint8_t style = 0,
              std::uint8_t stretch = 4) {
  FaceInfo f;
  f.family_names = std::move(names);
  f.weight = weight;
  f.style = style;
  f.stretch = stretch;
  return f;
}

// The dot affects only the display name: key and id stay "Acme.Sans", and the English name is what
// follows the last dot, "Sans". After a trailing dot nothing follows, so the name is empty, yet
// the family is still indexed.
TEST(BuildIndex, DottedNameIsIndexedWholeWithTheLastWordLocalized) {
  const auto index = build_index({face({{"Acme.Sans", "en"}})});
  ASSERT_EQ(index.size(), 1u);
  const auto& f = index.at("Acme.Sans");
  EXPECT_EQ(f.id, "Acme.Sans");
  EXPECT_EQ(f.localized_names, (std::unordered_map<std::string, std::string>{{"en", "Sans"}}));
  const auto trailing = build_index({face({{"Acme.", "en"}})});
  EXPECT_EQ(trailing.at("Acme.").localized_names.at("en"), "");
}

TEST(BuildIndex, UnrecognisedOrMissingLanguageIsUnknown) {
  // Neither an unknown tag nor an empty one drops the name; both file it under the key "unknown".
  const auto index = build_index({face({{"Alpha", "qqq"}}), face({{"Beta", ""}})});
  EXPECT_EQ(index.at("Alpha").localized_names.at("unknown"), "Alpha");
  EXPECT_EQ(index.at("Beta").localized_names.at("unknown"), "Beta");
}

TEST(BuildIndex, LanguageWithoutCodeAddsNothingAndAFamilyWithoutNamesIsLeftOut) {
  // Interlingue is a known language whose English name has no entry in the code table.
  ASSERT_FALSE(language_code("ie").has_value());
  // The only name is dropped rather than filed as "unknown", and the weight of 700 does not keep
  // the family.
  const auto index = build_index({face({{"Gamma", "ie"}}, 700)});
  EXPECT_TRUE(index.empty());
}

TEST(BuildIndex, LaterFacesAddOnlyWeightStyleAndStretch) {
  // Weight 700 joins as index 6 beside 3. The second face's extra English and Greek names are
  // ignored, because the names come from the face that created the family.
  const auto index = build_index({face({{"Delta", "en"}}, 400, 0),
                                  face({{"Delta", "en"}, {"Delta Bold Italic", "en"}, {"Δέλτα", "el"}}, 700, 1, 6)});
  ASSERT_EQ(index.size(), 1u);
  const auto& f = index.at("Delta");
  EXPECT_EQ(f.weights, (std::set<std::uint8_t>{3, 6}));
  EXPECT_EQ(f.styles, (std::set<std::uint8_t>{0, 1}));
  EXPECT_EQ(f.stretches, (std::set<std::uint8_t>{4, 6}));
  EXPECT_EQ(f.localized_names, (std::unordered_map<std::string, std::string>{{"en", "Delta"}}));
}

TEST(BuildIndex, TheFirstNameOfEachLanguageTagIsTheFamilyName) {
  // Fontconfig lists the typographic family ("Inter") before the legacy one ("Inter Thin");
  // two tags of one language (zh-tw, zh-cn) are two names, the later one wins.
  const auto index = build_index({face({{"Inter", "en"}, {"Inter Thin", "en"}}, 100),
                                  face({{"WQY", "en"}, {"文泉驛正黑", "zh-tw"}, {"文泉驿正黑", "zh-cn"}})});
  EXPECT_EQ(index.at("Inter").localized_names.at("en"), "Inter");
  EXPECT_EQ(index.at("WQY").localized_names.at("zh"), "文泉驿正黑");
}

TEST(Weights, MapToTheNineIndicesWithEverythingElseNormal) {
  // 350, 950 and 0 show that a weight is matched exactly, not rounded to a neighbour: 950 gives 3,
  // not 8.
  const std::pair<int, int> cases[] = {{100, 0}, {200, 1}, {300, 2}, {350, 3}, {400, 3}, {500, 4},
                                       {600, 5}, {700, 6}, {800, 7}, {900, 8}, {950, 3}, {0, 3}};
  for (auto [w, i] : cases) EXPECT_EQ(weight_index(w), i) << w;
  const std::pair<double, int> widths[] = {{50, 0}, {63, 1}, {75, 2}, {87, 3}, {100, 4}, {113, 5}, {125, 6}, {150, 7}, {200, 8}};
  for (auto [w, i] : widths) EXPECT_EQ(stretch_index(w), i) << w;
}

TEST(LocalizedName, FallsBackToEnglishThenToAnyName) {
  const auto both = FontFamily::make("F", {{"en", "Eng"}, {"zh", "中"}});
  EXPECT_EQ(both.localized_name("zh"), "中");
  EXPECT_EQ(both.localized_name("fr"), "Eng");
  const auto only_zh = FontFamily::make("G", {{"zh", "中"}});
  EXPECT_EQ(only_zh.localized_name("en"), "中");
  EXPECT_EQ(only_zh.localized_name("fr"), "中");
}

TEST(Query, SettlesAgainstTheFamilysSets) {
  // The family has weights 3 and 6, styles 0 and 1 and the single stretch 4, so Thin, Oblique and
  // Condensed must each be replaced. For weight and style the test accepts either member and does
  // not fix which one is chosen.
  const auto index = build_index({face({{"Duo", "en"}}, 400), face({{"Duo", "en"}}, 700, 1)});
  FontQuery thin{"Duo", FontWeight::Thin, FontStyle::Oblique, FontStretch::Condensed};
  const auto r = query(index, thin);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->weight == FontWeight::Normal || r->weight == FontWeight::Bold);
  EXPECT_TRUE(r->style == FontStyle::Normal || r->style == FontStyle::Italic);
  EXPECT_EQ(r->stretch, FontStretch::Normal);  // the only stretch
  EXPECT_EQ(r->family_name, "Duo");
  const auto bold = query(index, FontQuery{"Duo", FontWeight::Bold, FontStyle::Italic, FontStretch::Normal});
  ASSERT_TRUE(bold);
  EXPECT_EQ(bold->weight, FontWeight::Bold);
  EXPECT_EQ(bold->style, FontStyle::Italic);
  EXPECT_FALSE(query(index, FontQuery{"duo"}).has_value());
  EXPECT_FALSE(query(index, std::nullopt).has_value());
}

TEST(Locale, ComesFromTheEnvironmentElseEnUs) {
  const char* saved[3];
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string copies[3];
  // The values are copied because a pointer from getenv may not outlive changes to the
  // environment; later saved[i] only tells whether the variable was set. The checks below are
  // EXPECT, so a failing one still reaches the loop that restores them.
  for (int i = 0; i < 3; ++i) {
    saved[i] = std::getenv(vars[i]);
    if (saved[i]) copies[i] = saved[i];
    ::unsetenv(vars[i]);
  }
  EXPECT_EQ(system_locale(), "en-US");
  ::setenv("LANG", "de_AT.UTF-8", 1);
  EXPECT_EQ(system_locale(), "de-AT");
  ::setenv("LC_ALL", "zh_CN", 1);
  // LANG still holds de_AT here, so LC_ALL outranks it, and "C" below gives en-US instead of
  // falling through to LANG.
  EXPECT_EQ(system_locale(), "zh-CN");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(system_locale(), "en-US");
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) ::setenv(vars[i], copies[i].c_str(), 1); else ::unsetenv(vars[i]);
  }
}

class SystemFonts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before create_font_system: fontconfig reads FONTCONFIG_FILE when it loads its
    // configuration, so setting it later would come too late.
    testing::use_test_fonts();
    brush_ = new Brush(create_font_system());
  }
  static void TearDownTestSuite() {
    delete brush_;
    brush_ = nullptr;
  }
  static Brush* brush_;
};
Brush* SystemFonts::brush_ = nullptr;

TEST_F(SystemFonts, IndexesTheConfiguredFamilies) {
  auto& b = *brush_;
  EXPECT_GT(b.font_system.face_count, 10u);
  ASSERT_TRUE(b.families.contains("Inter"));
  const auto& inter = b.families.at("Inter");
  EXPECT_EQ(inter.localized_name("en"), "Inter");
  EXPECT_EQ(inter.weights, (std::set<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(inter.styles, (std::set<std::uint8_t>{0, 1}));
  ASSERT_TRUE(b.families.contains("DejaVu Sans Mono"));
  ASSERT_TRUE(b.families.contains("Noto Color Emoji"));
  ASSERT_TRUE(b.families.contains("WenQuanYi Zen Hei"));
  EXPECT_EQ(b.families.at("WenQuanYi Zen Hei").localized_name("zh"), "文泉驿正黑");
}

TEST_F(SystemFonts, ListsFamiliesSortedByTheirNameInTheLanguage) {
  for (const char* lang : {"en", "zh"}) {
    const auto list = list_families(*brush_, lang);
    ASSERT_EQ(list.size(), brush_->families.size());
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_LE(list[i - 1].localized_name(lang), list[i].localized_name(lang)) << lang;
    }
  }
  auto wqy_order = [&](const char* lang) {
    std::vector<std::string> ids;
    for (const auto& f : list_families(*brush_, lang)) {
      if (f.id.rfind("WenQuanYi", 0) == 0) ids.push_back(f.id);
    }
    return ids;
  };
  // In English a name that is a prefix of another comes first; in Chinese the names sort by
  // their Chinese UTF-8 bytes: 正 (E6 AD A3) < 点 (E7 82 B9) < 等 (E7 AD 89).
  EXPECT_EQ(wqy_order("en"), (std::vector<std::string>{"WenQuanYi Zen Hei", "WenQuanYi Zen Hei Mono",
                                                      "WenQuanYi Zen Hei Sharp"}));
  EXPECT_EQ(wqy_order("zh"), (std::vector<std::string>{"WenQuanYi Zen Hei", "WenQuanYi Zen Hei Sharp",
                                                      "WenQuanYi Zen Hei Mono"}));
  // The Chinese names start with the byte E6, above every ASCII letter, so families that fall back
  // to an English name in ASCII come earlier.
  EXPECT_EQ(list_families(*brush_, "zh").back().id, "WenQuanYi Zen Hei Mono");
}

TEST_F(SystemFonts, ResolvesAQueryToWhatTheFamilyHas) {
  const auto r = query(*brush_, FontQuery{"DejaVu Sans Mono", FontWeight::Thin, FontStyle::Normal, FontStretch::Normal});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->weight == FontWeight::Normal || r->weight == FontWeight::Bold);
  EXPECT_FALSE(query(*brush_, FontQuery{"No Such Family"}).has_value());
}

}  // namespace
}  // namespace textbrush::fonts
