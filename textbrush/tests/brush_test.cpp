/*
 * Tests text building from single steps up to whole sections. The plain tests give colour packing,
 * glyph placement, vertex output, the packer, the cache and the size search small inputs with
 * exact results. The BrushTest cases run real layouts through one shared Brush, so its glyph cache
 * and named sections carry over from test to test. For that reason each test there that names a
 * section uses ids no other test uses, and repeats an id only to check reuse.
 */
#include "textbrush/brush.hpp"

#include "font_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace textbrush::brush {
namespace {

using fonts::FontQuery;
using fonts::FontStretch;
using fonts::FontStyle;
using fonts::FontWeight;

const FontQuery kMono{"DejaVu Sans Mono", FontWeight::Normal, FontStyle::Normal, FontStretch::Normal};
const Color kWhite{1, 1, 1, 1};
const Color kRed{1, 0, 0, 1};

// The Brush is created once for the suite and deleted after its last test. A test must not assume
// that the caches start empty, only compare sizes before and after its own calls.
class BrushTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test fonts are set up first because create_font_system lists the faces once, at the time
    // it is called.
    testing::use_test_fonts();
    brush_ = new Brush(fonts::create_font_system());
  }
  static void TearDownTestSuite() {
    delete brush_;
    brush_ = nullptr;
  }
  Brush& b() { return *brush_; }
  static Brush* brush_;
};
Brush* BrushTest::brush_ = nullptr;

// In the second case 0.5 becomes 127.5 and rounds to 0x80, and 0.25 becomes 63.75 and rounds to
// 0x40. 2.0 clamps to 0xFF and the negative alpha to 0. NaN counts as 0.
TEST(PackColor, RoundsClampsAndPacksArgb) {
  EXPECT_EQ(pack_color({1, 0, 0, 1}), 0xFFFF0000u);
  EXPECT_EQ(pack_color({0.5f, 0.25f, 2.0f, -1.0f}), 0x008040FFu);
  EXPECT_EQ(pack_color({NAN, 0, 0, 1}), 0xFF000000u);
}

// The glyph's top edge is the baseline minus top, so baseline 20 gives y 10. Clipping moves the
// atlas position along with the edge: with left -3 the width falls from 10 to 7 and the atlas x
// rises from 5 to 8. At -15 the cut stops at the full width, so the atlas x ends at 15, not 20.
TEST(PlaceGlyph, BoundsAndClippingAtTheLeftAndTop) {
  GlyphImage img;
  img.width = 10;
  img.height = 12;
  img.top = 10;
  img.left = 0;
  struct Case {
    std::int32_t pen_x, baseline;
    std::int16_t left;
    bool ok;
    GlyphQuad quad;
  } cases[] = {
      {101, 20, 0, false, {}},                         // starts right of the bounds
      {100, 20, 0, true, {100, 10, 10, 12, 5, 7, 0}},  // at the bound: accepted, not clipped right
      {0, 31, 0, false, {}},                           // starts below (y 21 > 20)
      {0, 30, 0, true, {0, 20, 10, 12, 5, 7, 0}},
      {0, 20, -3, true, {0, 10, 7, 12, 8, 7, 0}},      // negative bearing: clipped at x 0
      {0, 4, 0, true, {0, 0, 10, 6, 5, 13, 0}},        // clipped at the top
      {0, 20, -15, true, {0, 10, 0, 12, 15, 7, 0}},    // wholly left of the area: nothing left
  };
  for (const auto& c : cases) {
    img.left = c.left;
    auto r = place_glyph(c.pen_x, c.baseline, img, {5, 7}, 100, 20, 0);
    // Stops the test on a mismatch, so that neither the quad nor the error is read from the wrong
    // kind of result.
    ASSERT_EQ(bool(r), c.ok) << c.pen_x << "," << c.baseline;
    if (c.ok) EXPECT_EQ(*r, c.quad) << c.pen_x << "," << c.baseline << "," << c.left;
    else EXPECT_EQ(r.error(), PrepareError::GlyphOutOfBounds);
  }
}

// The origin (10, 20) is subtracted, so the quad spans 0 to 4 by 0 to 8. The order is bottom left,
// bottom right, top left, top right, with y growing downwards. Texture coordinates are atlas
// pixels over the side: 64 / 256 = 0.25 at the left and (128 + 8) / 256 = 0.53125 at the bottom.
TEST(SectionVertices, FourPerQuadInTheCompositorsOrder) {
  const std::vector<GlyphQuad> quads{{10, 20, 4, 8, 64, 128, -0.5f}};
  const auto v = section_vertices(quads, 256, 256, 10, 20);
  ASSERT_EQ(v.size(), 4u);
  const float expect[4][5] = {{0, 8, 0.25f, 0.53125f, 0}, {4, 8, 0.265625f, 0.53125f, 0},
                              {0, 0, 0.25f, 0.5f, 0}, {4, 0, 0.265625f, 0.5f, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(v[i].position[0], expect[i][0]);
    EXPECT_FLOAT_EQ(v[i].position[1], expect[i][1]);
    EXPECT_FLOAT_EQ(v[i].position[2], -0.5f);
    EXPECT_FLOAT_EQ(v[i].tex_coords[0], expect[i][2]);
    EXPECT_FLOAT_EQ(v[i].tex_coords[1], expect[i][3]);
    EXPECT_EQ(v[i].color[0], 1.0f);
  }
}

TEST(ShelfPacker, AllocatesGrowsAndClears) {
  ShelfPacker p(256);
  std::set<std::pair<int, int>> seen;
  for (int i = 0; i < 16; ++i) {
    auto r = p.allocate(16, 16);
    ASSERT_TRUE(r);
    // A position handed out twice would fail the insert, so this shows that the sixteen places
    // differ.
    EXPECT_TRUE(seen.insert({(*r)[0], (*r)[1]}).second);
  }
  // Wider than the side of 256, so it can never fit, however empty the packer is.
  EXPECT_FALSE(p.allocate(300, 10));
  // Fills the packer until it refuses; the next check shows that the refusal holds. Growing to 512
  // must then make room without a clear.
  while (p.allocate(200, 100)) {
  }
  EXPECT_FALSE(p.allocate(200, 100));
  p.grow(512);
  auto big = p.allocate(200, 100);
  ASSERT_TRUE(big);
  p.clear();
  auto first = p.allocate(16, 16);
  ASSERT_TRUE(first);
  // After a clear, allocation starts again in the corner.
  EXPECT_EQ((*first), (std::array<std::uint16_t, 2>{0, 0}));
}

// The weight of an entry is its string length. Two entries weigh 8 of 10; the third makes 12, so
// the oldest has to go. The last entry weighs 20, more than the whole capacity: everything else is
// evicted, yet it stays, because the newest is always kept.
TEST(LruCache, EvictsTheOldestBeyondTheCapacityButNeverTheNewest) {
  LruCache<int, std::string> c(10, [](const std::string& s) { return s.size(); });
  c.put(1, "aaaa");
  c.put(2, "bbbb");
  ASSERT_TRUE(c.get(1));  // 2 is now the oldest
  c.put(3, "cccc");
  EXPECT_FALSE(c.contains(2));
  EXPECT_TRUE(c.contains(1));
  c.put(4, std::string(20, 'x'));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.contains(4));
}

// Each case replaces the real build with a function from font size to height. For box 101, size 67
// gives int(100.5) = 100 and fits, while 68 gives 102 and does not. The results 1 and 999 are the
// ends of the range searched.
TEST(AdaptiveSearch, BisectsWithAtMostElevenBuilds) {
  struct Case {
    std::uint32_t box;
    std::function<std::uint32_t(float)> height;  // 0 = out of bounds
    float expect;
  } cases[] = {
      {100, [](float s) { return std::uint32_t(s); }, 100},            // exact height ends at once
      {101, [](float s) { return std::uint32_t(s * 1.5f); }, 67},      // the largest below the box
      {5000, [](float s) { return std::uint32_t(s); }, 999},           // fits at every size
      {0, [](float s) { return std::uint32_t(s); }, 1},                // a box of height 0
      {50, [](float) { return std::uint32_t(0); }, 1},                 // an empty text
      {1000, [](float s) { return s > 40 ? 0u : std::uint32_t(s); }, 40},  // out of bounds above 40
  };
  for (const auto& c : cases) {
    int builds = 0;
    AdaptiveBuild build = [&](float size) -> Result<BuiltSection, PrepareError> {
      ++builds;
      const auto h = c.height(size);
      // Only the last case turns height 0 into an error. The search must read out of bounds as too
      // large and go on with smaller sizes, ending at 40.
      if (h == 0 && size > 40 && c.box == 1000) return PrepareError::GlyphOutOfBounds;
      BuiltSection s;
      s.output.height = h;
      // The id records the size of the build. The check after the search uses it to show that the
      // returned output belongs to the returned size and not merely to the last one tried.
      s.output.id = std::to_string(size);
      return s;
    };
    auto r = adaptive_search(c.box, build);
    ASSERT_TRUE(r) << c.box;
    EXPECT_EQ(r->font_size, c.expect) << c.box;
    EXPECT_LE(builds, 12) << c.box;  // at most 11 search builds, plus one to answer with its own output
    EXPECT_EQ(r->built.output.id, std::to_string(r->font_size));
  }
  // A full atlas is not taken as a sign to try a smaller size; the error reaches the caller.
  AdaptiveBuild full = [](float) -> Result<BuiltSection, PrepareError> { return PrepareError::AtlasFull; };
  auto r = adaptive_search(10, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrepareError::AtlasFull);
}

TEST_F(BrushTest, BuildsAMonospacedTextWithFourVerticesPerGlyph) {
  auto r = build_section(b(), std::string("mono"), "Hello", 32, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(r);
  const auto& out = r->output;
  EXPECT_EQ(out.id, "mono");
  EXPECT_EQ(out.vertices.size(), 5u * 4);
  EXPECT_EQ(out.atlas_width, 256u);
  // Four bytes per pixel for the whole atlas, not only the part in use.
  EXPECT_EQ(out.pixels.size(), 256u * 256 * 4);
  EXPECT_GT(out.width, 70u);  // five cells of about 19 px
  EXPECT_LT(out.width, 100u);
  EXPECT_GT(out.height, 15u);
  EXPECT_LE(out.height, 33u);
  EXPECT_EQ(r->stats, "glyphs=5, atlas_size=256, text_len=5");
  // Depth falls from glyph to glyph.
  EXPECT_GT(out.vertices[0].position[2], out.vertices[4].position[2]);
}

TEST_F(BrushTest, AnUnchangedBuildReusesTheSection) {
  auto first = build_section(b(), std::string("same"), "Again", 24, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(first);
  // The cache may already hold glyphs from other tests, so the count is taken between the two
  // builds rather than compared with a fixed number.
  const auto glyphs_before = b().glyphs.size();
  auto second = build_section(b(), std::string("same"), "Again", 24, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(second);
  EXPECT_EQ(b().glyphs.size(), glyphs_before);
  EXPECT_EQ(first->output.pixels, second->output.pixels);
  EXPECT_EQ(first->output.vertices.size(), second->output.vertices.size());
  EXPECT_EQ(first->output.width, second->output.width);
}

TEST_F(BrushTest, ANewColourOnlyRepaints) {
  auto white = build_section(b(), std::string("colour"), "Paint", 24, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(white);
  auto red = build_section(b(), std::string("colour"), "Paint", 24, kRed, kMono, std::nullopt, 8192);
  ASSERT_TRUE(red);
  EXPECT_EQ(white->output.vertices.size(), red->output.vertices.size());
  EXPECT_EQ(white->output.atlas_width, red->output.atlas_width);
  std::size_t inked = 0;
  for (std::size_t i = 0; i < red->output.pixels.size(); i += 4) {
    // Transparent pixels carry no ink, so their colour is not compared.
    if (red->output.pixels[i + 3] == 0) continue;
    ++inked;
    // The colour is not multiplied by coverage: an edge pixel is still full red and only its alpha
    // is lower. White and red therefore differ in the colour channels and agree in alpha.
    EXPECT_EQ(red->output.pixels[i], 255);
    EXPECT_EQ(red->output.pixels[i + 1], 0);
    EXPECT_EQ(white->output.pixels[i + 1], 255);
    EXPECT_EQ(white->output.pixels[i + 3], red->output.pixels[i + 3]);  // coverage as alpha
  }
  // Without this, an atlas with no ink would pass, since the loop would have compared nothing.
  EXPECT_GT(inked, 50u);
}

// Text without ink is a success with empty output, not an error.
TEST_F(BrushTest, OnlySpacesGiveNothingToDraw) {
  auto r = build_section(b(), std::string("spaces"), "     ", 24, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->output.vertices.empty());
  EXPECT_EQ(r->output.width, 0u);
  EXPECT_EQ(r->output.height, 0u);
}

// The 52 letters at size 64 do not fit an atlas of side 256 but do fit 512. The first build may
// grow, while the others are capped at 256 and must report a full atlas.
TEST_F(BrushTest, TheAtlasGrowsUpToMaxSide) {
  std::string text;
  for (char c = 'A'; c <= 'Z'; ++c) text += c;
  for (char c = 'a'; c <= 'z'; ++c) text += c;
  auto grown = build_section(b(), std::string("grow"), text, 64, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->output.atlas_width, 512u);
  EXPECT_EQ(grown->output.pixels.size(), 512u * 512 * 4);
  auto full = build_section(b(), std::string("full"), text, 64, kWhite, kMono, std::nullopt, 256);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), PrepareError::AtlasFull);
  // Uses a new id so that the failure comes from a fresh section and not from the one that has
  // just failed.
  auto timed = build_section_timed(b(), std::string("full2"), text, 64, kWhite, kMono, std::nullopt, 256);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().inner().message, "build_section error: Prepare error: glyph texture atlas is full");
  // The failed section stays in need of a build.
  ASSERT_TRUE(b().sections.contains("full"));
  EXPECT_TRUE(b().sections.peek("full")->needs_build);
  // A section that still needs a build must not hand out output, which would be incomplete.
  EXPECT_FALSE(section_output(*b().sections.peek("full")));
}

TEST_F(BrushTest, AFontSizeChangeClearsPositionsButKeepsTheSide) {
  std::string text;
  for (char c = 'A'; c <= 'Z'; ++c) text += c;
  for (char c = 'a'; c <= 'z'; ++c) text += c;
  ASSERT_TRUE(build_section(b(), std::string("resize"), text, 64, kWhite, kMono, std::nullopt, 8192));
  // The reference is used again after the second build, which works on this same cached section
  // because the id is unchanged.
  auto& s = *b().sections.get("resize");
  ASSERT_EQ(s.side, 512u);
  // Calls layout without building, to see the state in between. The old positions belong to glyphs
  // of size 64 and would be wrong for size 12, so they have to be gone.
  auto r = layout(s, TextInput{text, kMono, kWhite, 12}, b().font_system);
  ASSERT_TRUE(r);
  EXPECT_TRUE(s.positions.empty());
  EXPECT_EQ(s.side, 512u);
  EXPECT_TRUE(s.needs_build);
  auto small = build_section(b(), std::string("resize"), text, 12, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(small);
  // The atlas does not shrink, although the small letters need far less room.
  EXPECT_EQ(small->output.atlas_width, 512u);
  // One position for each of the 52 distinct letters.
  EXPECT_EQ(s.positions.size(), 52u);
}

TEST_F(BrushTest, AGlyphBeyondTheBoundsFails) {
  // With a bound of -5, a glyph starting near x 0 already lies to the right of the area, the same
  // refusal as the first PlaceGlyph case.
  auto r = build_section_timed(b(), std::string("oob"), "W", 32, kWhite, kMono, Bounds{-5, 100}, 8192);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner().message, "build_section error: Prepare error: glyph is out of bounds");
}

// Covers zero, negative, not-a-number and infinite sizes, and a finite one that is far too large.
// The message is the plain one, without the prefix of build errors, so the size is refused as an
// input.
TEST_F(BrushTest, InvalidFontSizesAreRefused) {
  for (float size : {0.0f, -1.0f, -0.5f, NAN, INFINITY, 1e9f}) {
    auto r = build_section_timed(b(), std::nullopt, "x", size, kWhite, kMono, std::nullopt, 8192);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().inner().message, "Invalid font size");
    EXPECT_EQ(r.error().inner().error_code, shared_lib::errors::ErrorCode::InvalidType);
  }
}

TEST_F(BrushTest, AnEmojiKeepsItsColours) {
  auto r = build_section(b(), std::string("emoji"), "\xF0\x9F\x98\x80", 48, kWhite, std::nullopt, std::nullopt, 8192);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->output.vertices.size(), 4u);
  EXPECT_GT(r->output.width, 30u);
  EXPECT_LT(r->output.width, 70u);
  std::size_t yellow = 0;
  for (std::size_t i = 0; i < r->output.pixels.size(); i += 4) {
    const auto* p = &r->output.pixels[i];
    // Looks for opaque pixels with strong red and green and little blue. The text colour is white,
    // so a glyph drawn as a tinted mask would have full blue everywhere and count none.
    if (p[3] == 255 && p[0] > 200 && p[1] > 150 && p[2] < 100) ++yellow;
  }
  EXPECT_GT(yellow, 100u);
}

TEST_F(BrushTest, NoQueryLaysOutInInterRegular) {
  const FontQuery inter{"Inter", FontWeight::Normal, FontStyle::Normal, FontStretch::Normal};
  auto none = build_section(b(), std::nullopt, "Quorvinta", 40, kWhite, std::nullopt, std::nullopt, 8192);
  auto explicit_inter = build_section(b(), std::nullopt, "Quorvinta", 40, kWhite, inter, std::nullopt, 8192);
  auto mono = build_section(b(), std::nullopt, "Quorvinta", 40, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(none && explicit_inter && mono);
  EXPECT_EQ(none->output.pixels, explicit_inter->output.pixels);
  EXPECT_EQ(none->output.width, explicit_inter->output.width);
  // Shows that the font does affect the result; otherwise the equal outputs above would prove
  // little.
  EXPECT_NE(none->output.width, mono->output.width);
  // An unknown family resolves to none, and so falls back to Inter as well.
  auto unknown = build_section(b(), std::nullopt, "Quorvinta", 40, kWhite, FontQuery{"No Such"}, std::nullopt, 8192);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->output.pixels, none->output.pixels);
}

TEST_F(BrushTest, SectionsWithoutAnIdGetFreshIdsAndAreNotCached) {
  const auto cached = b().sections.size();
  auto one = build_section(b(), std::nullopt, "a", 20, kWhite, kMono, std::nullopt, 8192);
  auto two = build_section(b(), std::nullopt, "a", 20, kWhite, kMono, std::nullopt, 8192);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->output.id.size(), 24u);
  EXPECT_NE(one->output.id, two->output.id);
  // Neither build may leave a section behind, since no caller could ask for it again by name.
  EXPECT_EQ(b().sections.size(), cached);
}

TEST_F(BrushTest, ArabicMixedWithLatinIsShapedRightToLeft) {
  // The trailing space has no vertices, so the Latin part adds three glyphs. That is the 3
  // subtracted below to leave the Arabic ones.
  auto latin = build_section(b(), std::nullopt, "abc ", 32, kWhite, kMono, std::nullopt, 8192);
  auto mixed = build_section(b(), std::nullopt, "abc \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", 32, kWhite, kMono,
                             std::nullopt, 8192);
  ASSERT_TRUE(latin && mixed);
  EXPECT_GT(mixed->output.width, latin->output.width);
  // Joined Arabic letters: fewer or as many glyphs as characters, at least three.
  const auto arabic_glyphs = mixed->output.vertices.size() / 4 - 3;
  EXPECT_GE(arabic_glyphs, 3u);
  EXPECT_LE(arabic_glyphs, 5u);
}

// Both builds share one id and one text, so only the bounds differ. At about 12 px a cell, the 27
// characters need roughly 324 px: one line within 2000, several within 100. A wrap width kept from
// the first build would leave the height unchanged.
TEST_F(BrushTest, TheWrapWidthFollowsEachBuildsBounds) {
  const std::string text = "one two three four five six";
  auto wide = build_section(b(), std::string("wrap"), text, 20, kWhite, kMono, Bounds{2000, 1000}, 8192);
  auto narrow = build_section(b(), std::string("wrap"), text, 20, kWhite, kMono, Bounds{100, 1000}, 8192);
  ASSERT_TRUE(wide && narrow);
  EXPECT_GT(narrow->output.height, wide->output.height * 2);
  EXPECT_LE(narrow->output.width, 100u);
}

TEST_F(BrushTest, UnboundedSizeIsTheNaturalSize) {
  auto r = calculate_unbounded_text_size(b(), std::nullopt, "one two three four five six", 20, kWhite, kMono, 8192);
  ASSERT_TRUE(r);
  EXPECT_GT(r->width, 300u);
  // A height below 25 at size 20 means a single line, so no wrapping took place.
  EXPECT_LT(r->height, 25u);
}

TEST_F(BrushTest, AdaptiveSizeFitsTheBox) {
  auto r = calculate_adaptive_text_size(b(), std::string("adaptive"), "Headline", kWhite, kMono, 400, 60, 8192);
  ASSERT_TRUE(r);
  // The pair holds the chosen font size first and the measured text second. The lower limit rules
  // out an answer that fits only because it is tiny.
  EXPECT_GT(r->first, 20.0f);
  EXPECT_LE(r->second.height, 60u);
  EXPECT_LE(r->second.width, 400u);
  auto empty = calculate_adaptive_text_size(b(), std::nullopt, "", kWhite, kMono, 400, 60, 8192);
  ASSERT_TRUE(empty);
  // Empty text gives the smallest size, as in the search test above.
  EXPECT_EQ(empty->first, 1.0f);
}

TEST_F(BrushTest, RemovedSectionsAreDropped) {
  ASSERT_TRUE(build_section(b(), std::string("gone"), "x", 20, kWhite, kMono, std::nullopt, 8192));
  // Confirms that the section was cached, so that its absence after the removal means something.
  ASSERT_TRUE(b().sections.contains("gone"));
  remove_section(b(), "gone");
  EXPECT_FALSE(b().sections.contains("gone"));
}

// The packer returns positions as uint16_t, which ends at 65535, so a request for 65536 has to be
// lowered to kMaxAtlasSide.
TEST_F(BrushTest, MaxSideIsCappedAtThePackersRange) {
  auto s = set_text(std::nullopt, TextInput{"x", kMono, kWhite, 20}, 65536, b().font_system, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->max_side, kMaxAtlasSide);
}

}  // namespace
}  // namespace textbrush::brush
