// Glyph rasterisation with FreeType, from the font's own file and face index.
#include "textbrush/brush.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

namespace textbrush {

std::size_t GlyphKeyHash::operator()(const GlyphKey& k) const noexcept {
  // A multiply-xorshift mix: fast, and good enough for a map key.
  std::uint64_t h = (std::uint64_t(k.face) << 32) | k.glyph;
  // The face fills the upper 32 bits, and the shifted size bits overlap both it and the glyph. The
  // multiplies and shifts below spread these overlapping fields over the whole word.
  h ^= (std::uint64_t(k.size_bits) << 16) ^ (std::uint64_t(k.x_bin) << 8) ^ k.flags;
  h *= 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

namespace detail {

// A font file registered for use. The face stays null until it is first needed, and failed records
// an unsuccessful open so that it is not tried again for every glyph.
struct FaceEntry {
  std::string file;
  int index = 0;
  FT_Face face = nullptr;
  bool failed = false;
};

struct RasteriserImpl {
  FT_Library library = nullptr;
  std::vector<FaceEntry> faces;
  // Maps file and face index to a position in faces. Entries are never removed, so an id stays
  // valid as long as this object lives.
  std::map<std::pair<std::string, int>, std::uint32_t> ids;

  RasteriserImpl() {
    // With a null library, face() returns null for every id and render answers NoImage.
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~RasteriserImpl() {
    // Faces go before the library: FT_Done_FreeType also destroys the faces still open, so closing
    // them afterwards would free them twice.
    for (auto& f : faces) {
      if (f.face != nullptr) FT_Done_Face(f.face);
    }
    if (library != nullptr) FT_Done_FreeType(library);
  }

  // Opens the face on first use and returns a pointer that this object still owns. Null means an
  // unknown id, no library or a file that could not be opened.
  FT_Face face(std::uint32_t id) {
    if (id >= faces.size() || library == nullptr) return nullptr;
    auto& f = faces[id];
    if (f.face == nullptr && !f.failed) {
      if (FT_New_Face(library, f.file.c_str(), f.index, &f.face) != 0) {
        f.face = nullptr;
        f.failed = true;
      }
    }
    return f.face;
  }
};

}  // namespace detail

// The special members are defined here because unique_ptr needs the complete RasteriserImpl to
// destroy it. A moved-from Rasteriser has no impl_, so it may only be assigned to or destroyed.
Rasteriser::Rasteriser() : impl_(std::make_unique<detail::RasteriserImpl>()) {}
Rasteriser::Rasteriser(Rasteriser&&) noexcept = default;
Rasteriser& Rasteriser::operator=(Rasteriser&&) noexcept = default;
Rasteriser::~Rasteriser() = default;

// Gives the same id for the same file and index. Nothing is opened here, so a bad path shows up
// only when render returns NoImage.
std::uint32_t Rasteriser::intern_face(const std::string& file, int index) {
  auto key = std::make_pair(file, index);
  if (auto it = impl_->ids.find(key); it != impl_->ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(impl_->faces.size());
  impl_->faces.push_back(detail::FaceEntry{file, index, nullptr, false});
  impl_->ids.emplace(std::move(key), id);
  return id;
}

namespace {

constexpr long kMaxGlyphSide = 32767;

// Area-averages premultiplied BGRA from (sw, sh) to (dw, dh).
std::vector<std::uint8_t> scale_bgra(const std::uint8_t* src, int pitch, int sw, int sh, int dw, int dh) {
  std::vector<std::uint8_t> out(std::size_t(dw) * std::size_t(dh) * 4);
  const double rx = double(sw) / dw, ry = double(sh) / dh;
  for (int y = 0; y < dh; ++y) {
    // Each output pixel averages the source rows and columns it touches, at least one of each.
    // From 3 columns to 2, rx is 1.5: pixel 0 takes columns 0 and 1, pixel 1 takes 1 and 2. When
    // enlarging, the range shrinks to one source pixel, which is repeated.
    const int y0 = std::min(sh - 1, int(y * ry));
    const int y1 = std::clamp(int(std::ceil((y + 1) * ry)), y0 + 1, sh);
    for (int x = 0; x < dw; ++x) {
      const int x0 = std::min(sw - 1, int(x * rx));
      const int x1 = std::clamp(int(std::ceil((x + 1) * rx)), x0 + 1, sw);
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = src + std::ptrdiff_t(sy) * pitch;
        for (int sx = x0; sx < x1; ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += row[sx * 4 + c];
        }
      }
      const unsigned n = unsigned((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 4; ++c) out[(std::size_t(y) * dw + x) * 4 + c] = std::uint8_t((sum[c] + n / 2) / n);
    }
  }
  return out;
}

bool fits_i16(long v) { return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max(); }

}  // namespace

// Selects a size, loads the glyph, renders it if it is an outline, then copies the bitmap into
// tightly packed rows. Colour glyphs become four bytes per pixel, others one coverage byte.
Rasteriser::Outcome Rasteriser::render(const GlyphKey& key, GlyphImage& out) {
  FT_Face face = impl_->face(key.face);
  if (face == nullptr) return Outcome::NoImage;
  const float size = std::bit_cast<float>(key.size_bits);
  if (!std::isfinite(size) || size <= 0) return Outcome::NoImage;
  double ratio = 1.0;
  if (FT_IS_SCALABLE(face)) {
    // FreeType takes sizes in 1/64 point, and at 72 dpi a point is a pixel, so 12.5 is passed as
    // 800.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(double(size) * 64)), 72, 72) != 0) return Outcome::NoImage;
  } else {
    // Bitmap strikes (colour emoji): take the smallest strike at least as large as the size,
    // else the largest, and scale its images to the size.
    if (face->num_fixed_sizes <= 0) return Outcome::NoImage;
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i) {
      const auto ppem = face->available_sizes[i].y_ppem / 64.0;
      const auto best_ppem = face->available_sizes[best].y_ppem / 64.0;
      // For size 48 and strikes 32, 64 and 128, best moves from 32 to 64 and stays there, giving a
      // ratio of 0.75. For size 200 it ends at 128.
      if ((best_ppem < size && ppem > best_ppem) || (ppem >= size && ppem < best_ppem)) best = i;
    }
    if (FT_Select_Size(face, best) != 0) return Outcome::NoImage;
    const double ppem = face->available_sizes[best].y_ppem / 64.0;
    if (ppem <= 0) return Outcome::NoImage;
    ratio = size / ppem;
  }
  FT_Vector delta{FT_Pos(key.x_bin) * 64 / kSubpixelBins, 0};
  FT_Set_Transform(face, nullptr, &delta);
  const FT_Error load = FT_Load_Glyph(face, key.glyph, FT_LOAD_COLOR);
  // The transform belongs to the face, which later glyphs share, so it is reset before the load
  // error is checked.
  FT_Set_Transform(face, nullptr, nullptr);
  if (load != 0) return Outcome::NoImage;
  FT_GlyphSlot slot = face->glyph;
  // Refuse before FreeType allocates a bitmap that no atlas could hold.
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    // The control box includes off-curve points, so it is never smaller than the outline. It is in
    // 1/64 pixel, hence the division.
    FT_BBox box;
    FT_Outline_Get_CBox(&slot->outline, &box);
    if ((box.xMax - box.xMin) / 64 > kMaxGlyphSide || (box.yMax - box.yMin) / 64 > kMaxGlyphSide) {
      return Outcome::TooLarge;
    }
  }
  // Emboldening has to precede the render, so that an outline is thickened before it becomes
  // pixels.
  if (key.flags & kGlyphEmbolden) FT_GlyphSlot_Embolden(slot);
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
    return Outcome::NoImage;
  }
  const FT_Bitmap& bm = slot->bitmap;
  const int sw = int(bm.width), sh = int(bm.rows);
  long left = slot->bitmap_left, top = slot->bitmap_top;
  // From here on out is reset; the earlier returns leave the caller's image untouched.
  out = GlyphImage{};
  if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {
    int dw = sw, dh = sh;
    std::vector<std::uint8_t> bgra;
    if (ratio != 1.0 && sw > 0 && sh > 0) {
      // Keeps at least one pixel, as a narrow side could otherwise round to 0. The bearings are
      // scaled below by the same ratio to keep the image in place.
      dw = std::max(1, int(std::lround(sw * ratio)));
      dh = std::max(1, int(std::lround(sh * ratio)));
      if (dw > kMaxGlyphSide || dh > kMaxGlyphSide) return Outcome::TooLarge;
      bgra = scale_bgra(bm.buffer, bm.pitch, sw, sh, dw, dh);
      left = std::lround(left * ratio);
      top = std::lround(top * ratio);
    } else {
      bgra.resize(std::size_t(sw) * sh * 4);
      for (int y = 0; y < sh; ++y) {
        // Copies row by row because pitch may include padding or be negative.
        std::copy_n(bm.buffer + std::ptrdiff_t(y) * bm.pitch, std::size_t(sw) * 4, bgra.data() + std::size_t(y) * sw * 4);
      }
    }
    if (!fits_i16(left) || !fits_i16(top)) return Outcome::TooLarge;
    // Premultiplied BGRA to straight RGBA.
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
      const unsigned b = bgra[i], g = bgra[i + 1], r = bgra[i + 2], a = bgra[i + 3];
      // Zero alpha has no colour to recover and would divide by zero.
      if (a == 0) {
        bgra[i] = bgra[i + 1] = bgra[i + 2] = 0;
        continue;
      }
      // With red 64 and alpha 128 this gives (16320 + 64) / 128 = 128. The cap covers a channel
      // larger than its alpha, which would not fit a byte.
      bgra[i] = std::uint8_t(std::min(255u, (r * 255 + a / 2) / a));
      bgra[i + 1] = std::uint8_t(std::min(255u, (g * 255 + a / 2) / a));
      bgra[i + 2] = std::uint8_t(std::min(255u, (b * 255 + a / 2) / a));
    }
    out.is_color = true;
    out.width = std::uint16_t(dw);
    out.height = std::uint16_t(dh);
    if (dw > 0 && dh > 0) out.data = std::move(bgra);
  } else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY || bm.pixel_mode == FT_PIXEL_MODE_MONO) {
    if (sw > kMaxGlyphSide || sh > kMaxGlyphSide) return Outcome::TooLarge;
    if (!fits_i16(left) || !fits_i16(top)) return Outcome::TooLarge;
    std::vector<std::uint8_t> mask(std::size_t(sw) * sh);
    for (int y = 0; y < sh; ++y) {
      const std::uint8_t* row = bm.buffer + std::ptrdiff_t(y) * bm.pitch;
      for (int x = 0; x < sw; ++x) {
        // Mono rows pack eight pixels to a byte, highest bit first: x = 10 reads byte 1 shifted
        // right by 5. A set bit becomes full coverage.
        mask[std::size_t(y) * sw + x] =
            bm.pixel_mode == FT_PIXEL_MODE_GRAY ? row[x] : ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      }
    }
    out.width = std::uint16_t(sw);
    out.height = std::uint16_t(sh);
    // A glyph without ink, such as a space, still returns Image, with a zero side and no data.
    if (sw > 0 && sh > 0) out.data = std::move(mask);
  } else {
    return Outcome::NoImage;
  }
  out.left = std::int16_t(left);
  out.top = std::int16_t(top);
  return Outcome::Image;
}

}  // namespace textbrush
