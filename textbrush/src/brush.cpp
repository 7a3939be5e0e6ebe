/*
 * Turns a string into placed glyph quads and a square RGBA atlas with their pixels.
 * `build_section` finds or creates a section, updates its Pango layout, lets `prepare` give the
 * glyphs atlas places and quads, has `paint_atlas` fill the pixels, and ends with
 * `section_output`, which makes the vertices. The order matters: painting reads the positions and
 * side that `prepare` settled, and output is refused while `needs_build` is set. Sections and
 * rasterised glyphs sit in two caches of the `Brush`, so later builds can reuse them. The
 * measuring functions go through `build_section` too, the adaptive one by bisecting over font
 * sizes.
 */
#include "textbrush/brush.hpp"

#include "font_system_impl.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/utils/random.hpp"

#include <pango/pangofc-font.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

namespace textbrush {

// The special members are defined here because `unique_ptr` needs the complete `FontSystemImpl` to
// destroy it, and the header only declares that type.
FontSystem::FontSystem() = default;
FontSystem::FontSystem(FontSystem&&) noexcept = default;
FontSystem& FontSystem::operator=(FontSystem&&) noexcept = default;
FontSystem::~FontSystem() = default;

// The buffer owns one reference to its layout. Nulling the source's pointer keeps the two
// destructors from releasing the same reference twice.
LayoutBuffer::LayoutBuffer(LayoutBuffer&& o) noexcept
    : layout(std::exchange(o.layout, nullptr)),
      font_size(o.font_size),
      line_height(o.line_height),
      width(o.width),
      height(o.height) {}
LayoutBuffer& LayoutBuffer::operator=(LayoutBuffer&& o) noexcept {
  // On a self-move the unref below could destroy the layout that is about to be kept.
  if (this != &o) {
    if (layout != nullptr) g_object_unref(layout);
    layout = std::exchange(o.layout, nullptr);
    font_size = o.font_size;
    line_height = o.line_height;
    width = o.width;
    height = o.height;
  }
  return *this;
}
LayoutBuffer::~LayoutBuffer() {
  if (layout != nullptr) g_object_unref(layout);
}

// Picks the lowest shelf that fits and opens a new one below the last when none does. A glyph 13
// high has bucket 16, so it accepts shelves 13 to 24 high; the upper limit keeps small glyphs from
// wasting tall shelves. Returns none for an empty size or when there is no room, which `prepare`
// answers by growing the side.
std::optional<std::array<std::uint16_t, 2>> ShelfPacker::allocate(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > side_ || height > side_) return std::nullopt;
  // Shelf heights come in buckets of 8 pixels, so glyphs of similar height share a shelf.
  const std::uint32_t bucket = (height + 7) / 8 * 8;
  Shelf* best = nullptr;
  for (auto& s : shelves_) {
    // `s.x` never passes `side_`, because a shelf only advances by widths that fitted and the side
    // only grows, so the unsigned subtraction cannot wrap.
    if (s.height >= height && s.height <= bucket + 8 && side_ - s.x >= width && (best == nullptr || s.height < best->height)) {
      best = &s;
    }
  }
  if (best == nullptr) {
    const std::uint32_t y = shelves_.empty() ? 0 : shelves_.back().y + shelves_.back().height;
    // The last shelf is trimmed to the space left: at y 242 of 256 a glyph 13 high gets a shelf of
    // 14, not 16. The check on the next line rejects it if even the bare height does not fit.
    const std::uint32_t h = std::max(height, std::min(bucket, side_ - y));
    if (y + height > side_) return std::nullopt;
    shelves_.push_back(Shelf{y, h, 0});
    best = &shelves_.back();
  }
  const std::array<std::uint16_t, 2> at{static_cast<std::uint16_t>(best->x), static_cast<std::uint16_t>(best->y)};
  best->x += width;
  return at;
}

// Bounds are not part of the input, so `build_section` compares the wrap width by itself. The
// query compared here is the resolved one that was stored, not the one the caller asked for.
bool TextSection::same_input(const TextInput& in) const {
  return text == in.text && font_size == in.font_size && color == in.color && font_query == in.font_query;
}

std::string_view to_string(PrepareError e) {
  switch (e) {
    case PrepareError::AtlasFull: return "Prepare error: glyph texture atlas is full";
    case PrepareError::GlyphOutOfBounds: return "Prepare error: glyph is out of bounds";
    case PrepareError::SectionNotBuilt: return "Prepare error: section not built";
    case PrepareError::InvalidFontSize: return "Invalid font size";
  }
  return "";
}

namespace brush {
namespace {
spdlog::logger& logger() { return platform::log::get("textbrush::brush"); }

// A size whose line height is at least one pixel and whose em fits the largest atlas.
bool valid_font_size(float size) {
  return std::isfinite(size) && size > 0 && size <= float(kMaxAtlasSide);
}

int to_pango(float px) {
  // Clamping happens in double, before the conversion: a bound of 2147483647 pixels times
  // `PANGO_SCALE` would not fit an int.
  const double v = std::clamp(double(px) * PANGO_SCALE, 0.0, double(std::numeric_limits<int>::max()));
  return int(v);
}

// Must run before `apply_text`, which reads `font_size` from the buffer. The line height is the
// size rounded up to whole pixels, so 16.2 gives 17, and it is absolute, so a fallback font with
// taller metrics does not spread the lines. The layout holds its own reference to the list, hence
// the unref.
void apply_metrics(LayoutBuffer& buffer, float font_size) {
  buffer.font_size = font_size;
  buffer.line_height = std::ceil(font_size);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(to_pango(buffer.line_height)));
  pango_layout_set_attributes(buffer.layout, attrs);
  pango_attr_list_unref(attrs);
}

void apply_text(LayoutBuffer& buffer, const std::string& text, const std::optional<FontQuery>& query) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, query ? query->family_name.c_str() : "Inter");
  // The enum index counts from 0 for weight 100, so index 3 becomes (3 + 1) * 100 = 400, the same
  // as the default without a query.
  pango_font_description_set_weight(desc, PangoWeight(query ? (int(query->weight) + 1) * 100 : 400));
  static constexpr PangoStyle styles[] = {PANGO_STYLE_NORMAL, PANGO_STYLE_ITALIC, PANGO_STYLE_OBLIQUE};
  pango_font_description_set_style(desc, styles[query ? std::min<int>(int(query->style), 2) : 0]);
  pango_font_description_set_stretch(desc, PangoStretch(query ? std::min<int>(int(query->stretch), 8) : 4));
  // An absolute size is in device units, here pixels; the plain size setter would take points and
  // scale them by the resolution.
  pango_font_description_set_absolute_size(desc, double(buffer.font_size) * PANGO_SCALE);
  pango_layout_set_font_description(buffer.layout, desc);
  pango_font_description_free(desc);
  // Text comes from peers: never hand Pango invalid UTF-8.
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  pango_layout_set_text(buffer.layout, valid, -1);
  g_free(valid);
}

void apply_width(LayoutBuffer& buffer, std::optional<float> width) {
  buffer.width = width;
  // A width of -1 switches wrapping off, so lines then break only where the text itself has
  // breaks.
  pango_layout_set_width(buffer.layout, width ? to_pango(*width) : -1);
}

// The lookup also marks the section most recently used, which puts it last in line for eviction.
TextSection* cached(Brush& b, const std::string& id) { return b.sections.get(id); }

std::uint32_t saturate_u32(float v) {
  // Written as a negation so that NaN also ends up as 0. The next limit is the largest float below
  // 2^32; above it the conversion would be undefined.
  if (!(v > 0)) return 0;
  if (v > 4294967040.0f) return 4294967295u;
  return std::uint32_t(v);
}

std::string stats_of(const TextSection& s) {
  return "glyphs=" + std::to_string(s.glyphs.size()) + ", atlas_size=" + std::to_string(s.side) +
         ", text_len=" + std::to_string(s.text.size());
}

// The precision counts significant digits, not decimals: 1234.5 microseconds become "1.23ms".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  if (us >= 1e6) return fmt::format("{:.3}s", us / 1e6);
  if (us >= 1e3) return fmt::format("{:.3}ms", us / 1e3);
  return fmt::format("{:.3}µs", us);
}
}  // namespace

// For example {1, 0.5, 0, 1} gives 0xFFFF8000, since 127.5 rounds to 128.
std::uint32_t pack_color(const Color& c) {
  auto byte = [](float v) -> std::uint32_t {
    const float s = std::round(v * 255.0f);
    if (!(s > 0)) return 0;  // NaN and negatives
    return s >= 255.0f ? 255u : std::uint32_t(s);
  };
  return byte(c[3]) << 24 | byte(c[0]) << 16 | byte(c[1]) << 8 | byte(c[2]);
}

Result<TextSection, PrepareError> set_text(std::optional<std::string> id, TextInput input, std::uint32_t max_side,
                                           FontSystem& fonts, std::optional<Bounds> bounds) {
  // Checked before the layout is allocated, and `layout` repeats the check for sections that
  // already exist.
  if (!valid_font_size(input.font_size)) return PrepareError::InvalidFontSize;
  TextSection s;
  s.buffer.layout = pango_layout_new(fonts.impl->context);
  pango_layout_set_wrap(s.buffer.layout, PANGO_WRAP_WORD_CHAR);
  apply_metrics(s.buffer, input.font_size);
  if (bounds) {
    apply_width(s.buffer, float(std::max((*bounds)[0], 0)));
    s.buffer.height = float(std::max((*bounds)[1], 0));
  }
  // Has to follow `apply_metrics` for the size and to precede the moves below, which empty
  // `input`.
  apply_text(s.buffer, input.text, input.font_query);
  s.id = id ? std::move(*id) : shared_lib::utils::random_string(24);
  s.pixels.assign(std::size_t(kInitialSide) * kInitialSide * 4, 0);
  s.max_side = std::min(max_side, kMaxAtlasSide);
  s.text = std::move(input.text);
  s.font_query = std::move(input.font_query);
  s.color = input.color;
  s.font_size = input.font_size;
  s.needs_build = true;
  return s;
}

// Brings an existing section up to a new input without rebuilding its atlas. Equal input returns
// at once and leaves `needs_build` as it was, so a changed width or an earlier failed build still
// leads to a rebuild. An invalid size is refused before the section is touched.
Result<void, PrepareError> layout(TextSection& s, TextInput input, FontSystem&) {
  if (s.same_input(input)) return {};
  if (!valid_font_size(input.font_size)) return PrepareError::InvalidFontSize;
  // Both flags are computed before the moves below, which overwrite one side of the comparison and
  // empty the other.
  const bool query_changed = s.font_query != input.font_query;
  const bool content_changed = s.text != input.text || s.color != input.color || query_changed;
  // Size and face are part of each glyph key, so the old places are of no use after such a change.
  // Clearing the packer keeps its side, which therefore still matches `s.side`. A new text or
  // colour alone keeps the places, because masks carry no colour until `paint_atlas` runs.
  if (s.font_size != input.font_size || query_changed) {
    s.positions.clear();
    s.packer.clear();
    apply_metrics(s.buffer, input.font_size);
    s.font_size = input.font_size;
  }
  if (content_changed) {
    s.text = std::move(input.text);
    s.font_query = std::move(input.font_query);
    s.color = input.color;
  }
  // The description carries the size, so it is set again after either change.
  apply_text(s.buffer, s.text, s.font_query);
  s.needs_build = true;
  return {};
}

// Only the left and top edges are cut; a glyph that starts inside may hang over the right or
// bottom bound. With pen -3, left bearing 1 and width 10, x is -2, so the quad starts at 0, is 8
// wide and reads the atlas 2 pixels further right.
Result<GlyphQuad, PrepareError> place_glyph(std::int32_t pen_x, std::int32_t baseline_y, const GlyphImage& image,
                                            std::array<std::uint16_t, 2> atlas, std::int32_t bounds_width,
                                            std::int32_t bounds_height, float depth) {
  // 64-bit sums keep a pen position near the int32 limits from overflowing before the comparison.
  const std::int64_t x = std::int64_t(pen_x) + image.left;
  const std::int64_t y = std::int64_t(baseline_y) - image.top;
  if (x > bounds_width || y > bounds_height) return PrepareError::GlyphOutOfBounds;
  const std::int64_t cut_x = std::min<std::int64_t>(x, 0), cut_y = std::min<std::int64_t>(y, 0);
  GlyphQuad q{};
  q.x = std::int32_t(std::max<std::int64_t>(x, 0));
  q.y = std::int32_t(std::max<std::int64_t>(y, 0));
  // A glyph wholly left of or above the area keeps nothing (no wrapped-around width).
  q.width = std::uint16_t(std::max<std::int64_t>(image.width + cut_x, 0));
  q.height = std::uint16_t(std::max<std::int64_t>(image.height + cut_y, 0));
  // The shift stops at the image's own size, so the coordinate of a fully cut glyph does not leave
  // its rectangle.
  q.atlas_x = std::uint16_t(atlas[0] - std::max<std::int64_t>(cut_x, -std::int64_t(image.width)));
  q.atlas_y = std::uint16_t(atlas[1] - std::max<std::int64_t>(cut_y, -std::int64_t(image.height)));
  q.depth = depth;
  return q;
}

// Replaces the section's quads by walking lines, runs and glyphs, and extends `positions` for keys
// not yet placed. On an error the quads may be incomplete; `build_section` then returns with
// `needs_build` still set. Quads keep atlas places in pixels, because the side may still grow
// during the walk and texture coordinates depend on its final value.
Result<void, PrepareError> prepare(TextSection& s, const TextArea& area, FontSystem&, Rasteriser& rasteriser,
                                   GlyphCache& glyph_cache) {
  s.glyphs.clear();
  float depth = 0;
  constexpr float kDepthStep = 1.1920929e-7f;
  PangoLayout* pl = area.buffer->layout;
  PangoLayoutIter* it = pango_layout_get_iter(pl);
  const std::uint32_t size_bits = std::bit_cast<std::uint32_t>(s.font_size);
  bool seen_visible = false;
  Result<void, PrepareError> result;
  // Remembers the last face, so neighbouring runs in the same font are interned once.
  std::string last_file;
  int last_index = -1;
  std::uint32_t face_id = 0;
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    const double line_top = double(logical.y) / PANGO_SCALE;
    const double line_height = double(logical.height) / PANGO_SCALE;
    const bool visible = std::trunc(area.top + line_top) <= area.bounds_height &&
                         std::trunc(area.top + line_top + line_height) >= 0;
    if (!visible) {
      // Lines run downwards, so the first invisible one after a visible one ends the walk. Before
      // that, `continue` jumps to the loop condition, which moves on to the next line. Lines below
      // the bounds are thus dropped without an error.
      if (seen_visible) break;
      continue;
    }
    seen_visible = true;
    // The baseline is rounded to whole pixels; only the horizontal position has subpixel bins.
    const std::int32_t baseline =
        std::int32_t(std::lround(double(pango_layout_iter_get_baseline(it)) / PANGO_SCALE * area.scale + area.top));
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    int run_x = logical.x;
    for (GSList* l = line->runs; l != nullptr; l = l->next) {
      auto* run = static_cast<PangoGlyphItem*>(l->data);
      PangoFont* font = run->item->analysis.font;
      std::uint8_t flags = 0;
      // Stays false for a run whose font gives no file. Its glyphs are not drawn, but their
      // advances still move the pen.
      bool have_face = false;
      if (font != nullptr && PANGO_IS_FC_FONT(font)) {
        FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
        FcChar8* file = nullptr;
        int index = 0;
        if (pattern != nullptr && FcPatternGetString(pattern, FC_FILE, 0, &file) == FcResultMatch) {
          FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
          const char* f = reinterpret_cast<const char*>(file);
          if (index != last_index || last_file != f) {
            last_file = f;
            last_index = index;
            face_id = rasteriser.intern_face(last_file, index);
          }
          FcBool embolden = FcFalse;
          if (FcPatternGetBool(pattern, FC_EMBOLDEN, 0, &embolden) == FcResultMatch && embolden) flags |= kGlyphEmbolden;
          have_face = true;
        }
      }
      PangoGlyphString* gs = run->glyphs;
      for (int g = 0; g < gs->num_glyphs; ++g) {
        const PangoGlyphInfo& gi = gs->glyphs[g];
        // The offset shifts this glyph alone, while the width moves the pen for those that follow.
        // Both are handled before the skip below, so an empty glyph such as a space still takes up
        // room.
        const int glyph_x = run_x + gi.geometry.x_offset;
        run_x += gi.geometry.width;
        const float this_depth = depth;
        // Each glyph, drawn or not, lowers the depth by one step, so a later glyph has a smaller
        // depth than an earlier one where they overlap.
        depth -= kDepthStep;
        if (!have_face || gi.glyph == PANGO_GLYPH_EMPTY || (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0) continue;
        // The pen position in quarter pixels: the whole pixel and the subpixel bin.
        const double pen = (double(glyph_x) / PANGO_SCALE * area.scale + area.left) * kSubpixelBins;
        const long quarters = std::lround(pen);
        // Division rounded towards minus infinity, which keeps the bin in 0 to 3. 10.3 pixels are
        // 41 quarters, giving pixel 10 and bin 1; -1 quarter gives pixel -1 and bin 3, where plain
        // division would give pixel 0 and a bin of -1.
        const long px = quarters >= 0 ? quarters / kSubpixelBins : -((-quarters + kSubpixelBins - 1) / kSubpixelBins);
        const auto bin = std::uint8_t(quarters - px * kSubpixelBins);
        const long py = std::lround(double(gi.geometry.y_offset) / PANGO_SCALE * area.scale);
        const GlyphKey key{face_id, gi.glyph, size_bits, bin, flags};
        // The pointer leads into the cache and holds only for this glyph, since the next `put` may
        // evict the entry.
        const GlyphImage* image = glyph_cache.get(key);
        if (image == nullptr) {
          GlyphImage fresh;
          const auto outcome = rasteriser.render(key, fresh);
          if (outcome == Rasteriser::Outcome::TooLarge) {
            result = PrepareError::AtlasFull;
            // Leaves only the glyph loop; the two checks of `result` further down carry the error
            // out, so the iterator still gets freed.
            break;
          }
          if (outcome == Rasteriser::Outcome::NoImage) continue;
          image = &glyph_cache.put(key, std::move(fresh));
        }
        if (!image->data) continue;
        std::array<std::uint16_t, 2> at{};
        // Equal keys share one rectangle, so a repeated letter in the same bin costs atlas space
        // once.
        if (auto pos = s.positions.find(key); pos != s.positions.end()) {
          at = pos->second;
        } else {
          auto rect = s.packer.allocate(image->width, image->height);
          while (!rect) {
            // The side doubles until the glyph fits or the limit is passed: with a limit of 1000
            // it goes from 256 to 512 and stops, as 1024 is too large. Packer and section must
            // take the new side together. The pixel buffer is resized later, in `paint_atlas`.
            const std::uint64_t new_side = std::uint64_t(s.side) * 2;
            if (new_side > s.max_side) break;
            s.packer.grow(std::uint32_t(new_side));
            s.side = std::uint32_t(new_side);
            rect = s.packer.allocate(image->width, image->height);
          }
          if (!rect) {
            result = PrepareError::AtlasFull;
            break;
          }
          at = *rect;
          s.positions.emplace(key, at);
        }
        auto quad = place_glyph(std::int32_t(px), baseline + std::int32_t(py), *image, at, area.bounds_width,
                                area.bounds_height, this_depth);
        if (!quad) {
          result = quad.error();
          break;
        }
        if (quad->width > 0 && quad->height > 0) s.glyphs.push_back(*quad);
      }
      if (!result) break;
    }
    if (!result) break;
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return result;
}

// Repaints the whole atlas from `positions`, sized for the side `prepare` ended with. It uses
// `peek`, so painting does not disturb the glyph cache's order.
void paint_atlas(TextSection& s, std::uint32_t color, GlyphCache& glyph_cache, Rasteriser& rasteriser) {
  s.pixels.assign(std::size_t(s.side) * s.side * 4, 0);
  const std::uint8_t r = std::uint8_t(color >> 16), g = std::uint8_t(color >> 8), b = std::uint8_t(color);
  for (const auto& [key, at] : s.positions) {
    const GlyphImage* image = glyph_cache.peek(key);
    GlyphImage again;
    if (image == nullptr) {
      // Evicted from the glyph cache since it was placed: rasterise it again.
      if (rasteriser.render(key, again) != Rasteriser::Outcome::Image) continue;
      image = &again;
    }
    if (!image->data) continue;
    const std::size_t ax = at[0], ay = at[1], w = image->width, h = image->height;
    if (ax + w > s.side || ay + h > s.side) continue;
    const auto& data = *image->data;
    for (std::size_t i = 0; i < h; ++i) {
      // Rows are `side` pixels of 4 bytes: a glyph at (8, 16) in an atlas of 256 starts at byte
      // (16 * 256 + 8) * 4 = 16416.
      std::uint8_t* dst = s.pixels.data() + ((ay + i) * s.side + ax) * 4;
      if (image->is_color) {
        std::copy_n(data.data() + i * w * 4, w * 4, dst);
      } else {
        for (std::size_t x = 0; x < w; ++x) {
          // The coverage becomes the alpha and the colour is not multiplied by it. Colour images
          // are copied as they are and ignore the text colour.
          const std::uint8_t a = data[i * w + x];
          if (a == 0) continue;
          dst[x * 4] = r;
          dst[x * 4 + 1] = g;
          dst[x * 4 + 2] = b;
          dst[x * 4 + 3] = a;
        }
      }
    }
  }
}

// Emits four vertices a quad in the order bottom left, bottom right, top left, top right; whoever
// draws them must index them accordingly. The vertex colour is white because the text colour is
// already in the atlas.
std::vector<Vertex> section_vertices(const std::vector<GlyphQuad>& quads, std::uint32_t aw, std::uint32_t ah,
                                     float ox, float oy) {
  std::vector<Vertex> v;
  v.reserve(quads.size() * 4);
  const float W = float(aw), H = float(ah);
  for (const auto& q : quads) {
    const float left = float(q.x) - ox, top = float(q.y) - oy;
    const float right = left + float(q.width), bottom = top + float(q.height);
    const float ul = float(q.atlas_x) / W, vt = float(q.atlas_y) / H;
    const float ur = ul + float(q.width) / W, vb = vt + float(q.height) / H;
    v.push_back(Vertex{{left, bottom, q.depth}, {ul, vb}, {1, 1, 1}});
    v.push_back(Vertex{{right, bottom, q.depth}, {ur, vb}, {1, 1, 1}});
    v.push_back(Vertex{{left, top, q.depth}, {ul, vt}, {1, 1, 1}});
    v.push_back(Vertex{{right, top, q.depth}, {ur, vt}, {1, 1, 1}});
  }
  return v;
}

// Shifts the quads so that their common bounding box starts at 0: glyphs covering x 3 to 13 give
// width 10 and a first vertex at 0. The size is that of the visible glyph images, not of Pango's
// lines. Without glyphs it is 0 by 0, and the extreme start values go unused because there are no
// quads to shift.
Result<SectionOutput, PrepareError> section_output(const TextSection& s) {
  if (s.needs_build) return PrepareError::SectionNotBuilt;
  constexpr float kMax = 3.4028235e38f;
  float min_x = kMax, min_y = kMax, max_x = -kMax, max_y = -kMax;
  for (const auto& q : s.glyphs) {
    min_x = std::min(min_x, float(q.x));
    min_y = std::min(min_y, float(q.y));
    max_x = std::max(max_x, float(q.x) + float(q.width));
    max_y = std::max(max_y, float(q.y) + float(q.height));
  }
  SectionOutput out;
  out.id = s.id;
  if (!s.glyphs.empty()) {
    out.width = saturate_u32(max_x - min_x);
    out.height = saturate_u32(max_y - min_y);
  }
  out.vertices = section_vertices(s.glyphs, s.side, s.side, min_x, min_y);
  out.pixels = s.pixels;
  out.atlas_width = out.atlas_height = s.side;
  return out;
}

Result<BuiltSection, PrepareError> build_section(Brush& b, std::optional<std::string> id, std::string_view text,
                                                 float font_size, Color color, std::optional<FontQuery> font_query,
                                                 std::optional<Bounds> bounds, std::uint32_t max_side) {
  // Resolved first, so that the comparison with a cached section is between two resolved queries.
  // An unknown family resolves to none, and `apply_text` then uses its default family.
  auto resolved = fonts::query(b, std::move(font_query));
  TextInput input{std::string(text), std::move(resolved), color, font_size};
  TextSection* section = id ? cached(b, *id) : nullptr;
  std::optional<TextSection> uncached;
  if (section != nullptr) {
    // The wrap width follows every build's bounds, not only the first one's.
    const std::optional<float> width =
        bounds ? std::optional<float>(float(std::max((*bounds)[0], 0))) : std::nullopt;
    if (section->buffer.width != width) {
      apply_width(section->buffer, width);
      section->needs_build = true;
    }
    section->buffer.height = bounds ? std::optional<float>(float(std::max((*bounds)[1], 0))) : std::nullopt;
    // Nothing changed since the last successful build, so the stored quads and pixels are returned
    // as a copy.
    if (section->same_input(input) && !section->needs_build) {
      auto out = section_output(*section);
      if (!out) return out.error();
      return BuiltSection{std::move(*out), stats_of(*section)};
    }
    if (auto r = layout(*section, std::move(input), b.font_system); !r) return r.error();
  } else {
    auto created = set_text(id, std::move(input), max_side, b.font_system, bounds);
    if (!created) return created.error();
    if (id) {
      // The cache key is a copy of the section's id.
      std::string key = created->id;
      section = &b.sections.put(std::move(key), std::move(*created));
    } else {
      // Without an id nobody can find the section again: keep it out of the cache.
      uncached.emplace(std::move(*created));
      section = &*uncached;
    }
  }
  TextArea area;
  // Set only now, when the section has reached its final place; a pointer taken before the moves
  // above would refer to the wrong object.
  area.buffer = &section->buffer;
  if (bounds) {
    area.bounds_width = (*bounds)[0];
    area.bounds_height = (*bounds)[1];
  }
  area.default_color = pack_color(section->color);
  if (auto r = prepare(*section, area, b.font_system, b.rasteriser, b.glyphs); !r) return r.error();
  paint_atlas(*section, pack_color(section->color), b.glyphs, b.rasteriser);
  // Cleared only after both steps succeeded, and before `section_output`, which would otherwise
  // refuse the section.
  section->needs_build = false;
  // The atlas may have grown, from 262144 bytes at side 256 to 1048576 at 512. Other sections may
  // be evicted here, but this one is spared, so `section` stays valid.
  if (!uncached) b.sections.reweigh(section->id);
  // A section nobody keeps hands its atlas over instead of copying it.
  std::optional<std::vector<std::uint8_t>> atlas;
  if (uncached) atlas = std::exchange(section->pixels, {});
  auto out = section_output(*section);
  if (!out) return out.error();
  if (atlas) out->pixels = std::move(*atlas);
  return BuiltSection{std::move(*out), stats_of(*section)};
}

Result<SectionOutput> build_section_timed(Brush& b, std::optional<std::string> id, std::string_view text,
                                          float font_size, Color color, std::optional<FontQuery> font_query,
                                          std::optional<Bounds> bounds, std::uint32_t max_side) {
  using shared_lib::errors::ApplicationError;
  using shared_lib::errors::ErrorCode;
  const auto start = std::chrono::steady_clock::now();
  auto built = build_section(b, std::move(id), text, font_size, color, std::move(font_query), bounds, max_side);
  if (!built) {
    // A rejected size gets its own error code and its bare text; the other failures get the
    // prefix.
    if (built.error() == PrepareError::InvalidFontSize) {
      return ApplicationError::graphics(ErrorCode::InvalidType, to_string(built.error()));
    }
    return ApplicationError::graphics(ErrorCode::Error, "build_section error: " + std::string(to_string(built.error())));
  }
  logger().debug("build_section in {}, {}", elapsed_text(std::chrono::steady_clock::now() - start), built->stats);
  return std::move(built->output);
}

// Passing no bounds turns wrapping off. With an `id` this works on the cached section itself, so a
// later bounded build of that id has to wrap it again.
Result<SectionOutput, PrepareError> calculate_unbounded_text_size(Brush& b, std::optional<std::string> id,
                                                                  std::string_view text, float font_size, Color color,
                                                                  std::optional<FontQuery> font_query,
                                                                  std::uint32_t max_side) {
  const auto start = std::chrono::steady_clock::now();
  auto built = build_section(b, std::move(id), text, font_size, color, std::move(font_query), std::nullopt, max_side);
  if (!built) return built.error();
  logger().debug("calculate_unbounded_text_size in {}, {}", elapsed_text(std::chrono::steady_clock::now() - start),
                 built->stats);
  return std::move(built->output);
}

// `mid` is the size minus one. If the height equalled the size, a box of 50 would try 500, 250,
// 125, 63, 32, 47, 55, 51, 49 and stop at 50. An out-of-bounds glyph counts as too large, while
// other errors end the search. A height of 0 counts as too large as well, so text without visible
// glyphs ends at size 1.
Result<AdaptiveResult, PrepareError> adaptive_search(std::uint32_t box_height, const AdaptiveBuild& build) {
  std::int64_t lo = 0, hi = 999, mid = 499;
  std::optional<BuiltSection> last;
  std::int64_t last_mid = -1;
  for (;;) {
    auto r = build(float(mid + 1));
    bool too_large = false;
    if (!r) {
      if (r.error() != PrepareError::GlyphOutOfBounds) return r.error();
      too_large = true;
    } else {
      const std::uint32_t h = r->output.height;
      last = std::move(*r);
      last_mid = mid;
      if (h > 0 && h < box_height) {
        // `hi` is either a size found too large or the untried upper end, so a gap of 1 ends the
        // search. If everything fits, `mid` stops at 998, which is size 999.
        const std::int64_t step = (hi - mid) / 2;
        if (step == 0) break;
        lo = mid;
        mid = std::min(hi, mid + step);
        continue;
      }
      if (h == box_height && h > 0) break;
      too_large = true;
    }
    if (too_large) {
      // Rounded up, so that from `lo + 1` the search steps back to `lo` and builds it again; the
      // section then holds the answered size. It becomes 0 only at `lo` itself.
      const std::int64_t step = (mid - lo + 1) / 2;
      if (step == 0) break;
      hi = mid;
      mid = std::max(lo, mid - step);
    }
  }
  // Each exit leaves `mid` at the size just built, so this runs only when that build was out of
  // bounds. If it fails again, the error is returned.
  if (!last || last_mid != mid) {
    // The answer's output is the one built at the answered size.
    auto r = build(float(mid + 1));
    if (!r) return r.error();
    last = std::move(*r);
  }
  return AdaptiveResult{float(mid + 1), std::move(*last)};
}

Result<std::pair<float, SectionOutput>, PrepareError> calculate_adaptive_text_size(
    Brush& b, std::optional<std::string> id, std::string_view text, Color color,
    std::optional<FontQuery> font_query, std::uint32_t box_width, std::uint32_t box_height, std::uint32_t max_side) {
  const auto start = std::chrono::steady_clock::now();
  const auto clamp_i32 = [](std::uint64_t v) { return std::int32_t(std::min<std::uint64_t>(v, 2147483647u)); };
  // The bounds are twice as high as the box, so a text somewhat too tall still yields a height to
  // compare. Doubling in 64 bits keeps a large box from wrapping round.
  const Bounds bounds{clamp_i32(box_width), clamp_i32(std::uint64_t(box_height) * 2)};
  // Without an id every build would make a new section; one id keeps it updated in place.
  std::optional<std::string> key = id ? id : std::optional<std::string>(shared_lib::utils::random_string(24));
  AdaptiveBuild build = [&](float size) {
    // The lambda runs many times, so `key` and `font_query` are copied for each build rather than
    // moved.
    return build_section(b, key, text, size, color, font_query, bounds, max_side);
  };
  auto found = adaptive_search(box_height, build);
  // Comes before the error check, so the temporary section leaves the cache after a failed search
  // too.
  if (!id) b.sections.erase(*key);
  if (!found) return found.error();
  logger().debug("calculate_adaptive_text_size {} in {}, {}", found->font_size,
                 elapsed_text(std::chrono::steady_clock::now() - start), found->built.stats);
  return std::make_pair(found->font_size, std::move(found->built.output));
}

void remove_section(Brush& b, const std::string& id) { b.sections.erase(id); }

}  // namespace brush
}  // namespace textbrush
