// Our own decoders: farbfeld, PNM P1–P4 and P7, ICO and uncompressed DDS; and the length checks
// that stb_image lacks (it reads zeros past the end of a cut-off BMP or PNM).
#include "decoders.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <string>

namespace graphics_engine::assets::detail {
namespace {

// The byte readers don't check bounds; callers test the length first. The casts come before the
// shifts because a byte promotes to int, where 0x80 << 24 would overflow.
std::uint32_t be32(Bytes d, std::size_t at) {
  return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}
std::uint32_t le32(Bytes d, std::size_t at) {
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 | std::uint32_t(d[at + 3]) << 24;
}
std::uint16_t le16(Bytes d, std::size_t at) { return std::uint16_t(d[at] | d[at + 1] << 8); }

// index counts samples, not bytes. The value is stored in host order, which is how to_rgba8 reads
// it back.
void put16(DecodedImage& img, std::size_t index, std::uint16_t v) { std::memcpy(img.pixels.data() + index * 2, &v, 2); }

// A reader of PNM's header tokens and ASCII samples: whitespace and "#" comments between them.
struct PnmReader {
  Bytes d;
  // Starts just past the two magic bytes, such as "P5".
  std::size_t pos = 2;
  void skip_space() {
    while (pos < d.size()) {
      if (d[pos] == '#') {
        while (pos < d.size() && d[pos] != '\n') ++pos;
      } else if (std::isspace(d[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  }
  // Fails when no digit follows the space or the value exceeds 32 bits. Testing after each digit
  // keeps v far below the 64-bit range, however long the run of digits is.
  std::optional<std::uint32_t> number() {
    skip_space();
    std::uint64_t v = 0;
    const std::size_t start = pos;
    while (pos < d.size() && d[pos] >= '0' && d[pos] <= '9') {
      v = v * 10 + (d[pos++] - '0');
      if (v > UINT32_MAX) return std::nullopt;
    }
    if (pos == start) return std::nullopt;
    return std::uint32_t(v);
  }
  // Takes a single digit, because P1 samples may be written without gaps: "0110" is four pixels
  // here, where number would read one value.
  std::optional<int> bit() {
    skip_space();
    if (pos >= d.size() || (d[pos] != '0' && d[pos] != '1')) return std::nullopt;
    return d[pos++] - '0';
  }
  // Skips blanks but not line ends, so it stays on its line. At most 64 characters are taken; the
  // caller's line_end drops the rest.
  std::string word() {
    while (pos < d.size() && (d[pos] == ' ' || d[pos] == '\t')) ++pos;
    std::string w;
    while (pos < d.size() && !std::isspace(d[pos]) && w.size() < 64) w.push_back(char(d[pos++]));
    return w;
  }
  void line_end() {
    while (pos < d.size() && d[pos] != '\n') ++pos;
    if (pos < d.size()) ++pos;
  }
};

// Rescales from 0..maxval to the full range, rounding to nearest: 50 of 100 becomes (50 * 255 +
// 50) / 100 = 128. maxval must not be 0, which decode_pnm checks first.
std::uint32_t scale_sample(std::uint32_t v, std::uint32_t maxval, bool wide) {
  const std::uint32_t full = wide ? 65535 : 255;
  if (maxval == full) return v;
  return std::uint32_t((std::uint64_t(v) * full + maxval / 2) / maxval);
}

struct Dib {
  // Signed, because a negative height marks rows stored top-down, and wide enough for that height
  // to be negated without overflow.
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0, colors = 0, header = 0;
};

}  // namespace

std::optional<DecodedImage> decode_farbfeld(Bytes d) {
  // The header is 16 bytes: an 8-byte magic, then the width and height. Bytes beyond the raster
  // are ignored.
  if (d.size() < 16) return std::nullopt;
  const std::uint32_t w = be32(d, 8), h = be32(d, 12);
  auto image = allocate(w, h, PixelLayout::Rgba16);
  if (!image || d.size() - 16 < image->pixels.size()) return std::nullopt;
  const std::size_t n = image->pixels.size() / 2;
  for (std::size_t i = 0; i < n; ++i) put16(*image, i, std::uint16_t(d[16 + i * 2] << 8 | d[17 + i * 2]));
  return image;
}

std::optional<DecodedImage> decode_pnm(Bytes d) {
  PnmReader r{d};
  const char kind = char(d[1]);
  std::uint32_t w = 0, h = 0, maxval = 1, depth = 1;
  // P7 has a header of keyword lines. Other keywords, such as the tuple type, are skipped, so
  // DEPTH alone decides the layout: 2 means grey with alpha. A missing WIDTH or HEIGHT stays 0,
  // which allocate refuses.
  if (kind == '7') {
    r.line_end();
    bool ended = false;
    for (int lines = 0; lines < 64 && r.pos < d.size(); ++lines) {
      r.skip_space();
      const std::string key = r.word();
      if (key == "ENDHDR") {
        // The raster starts right after this line's newline, so skipping further whitespace would
        // eat samples.
        r.line_end();
        ended = true;
        break;
      }
      if (key == "WIDTH" || key == "HEIGHT" || key == "DEPTH" || key == "MAXVAL") {
        auto v = r.number();
        if (!v) return std::nullopt;
        (key == "WIDTH" ? w : key == "HEIGHT" ? h : key == "DEPTH" ? depth : maxval) = *v;
      }
      r.line_end();
    }
    if (!ended || depth < 1 || depth > 4 || maxval < 1 || maxval > 65535) return std::nullopt;
  } else {
    // The declarators are evaluated from left to right, so width is read before height.
    auto vw = r.number(), vh = r.number();
    if (!vw || !vh) return std::nullopt;
    w = *vw;
    h = *vh;
    if (kind == '2' || kind == '3') {
      auto vm = r.number();
      if (!vm || *vm < 1 || *vm > 65535) return std::nullopt;
      maxval = *vm;
    }
    if (kind == '5' || kind == '6') {
      auto vm = r.number();
      if (!vm || *vm < 1 || *vm > 65535) return std::nullopt;
      maxval = *vm;
    }
    depth = kind == '3' || kind == '6' ? 3 : 1;
    if (kind == '4' || kind == '5' || kind == '6') {
      // Exactly one byte is skipped. skip_space would also swallow raster bytes that happen to
      // equal a space or "#".
      if (r.pos >= d.size() || !std::isspace(d[r.pos])) return std::nullopt;
      ++r.pos;  // one whitespace before the raster
    }
  }
  // A maxval of 256 or more means two bytes per binary sample and a 16-bit layout; smaller ranges
  // are stretched to 8 bits.
  const bool wide = maxval > 255;
  static constexpr PixelLayout narrow[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout wides[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  auto image = allocate(w, h, wide ? wides[depth - 1] : narrow[depth - 1]);
  if (!image) return std::nullopt;
  const std::size_t samples = std::size_t(w) * h * depth;
  if (kind == '1') {
    for (std::size_t i = 0; i < samples; ++i) {
      auto b = r.bit();
      if (!b) return std::nullopt;
      image->pixels[i] = *b ? 0 : 255;  // 1 is black
    }
  } else if (kind == '4') {
    // Each row is padded to a whole byte: 10 pixels take 2 bytes, and pixel 9 is bit 6 of the
    // second, counting from the low end. allocate has refused w == 0, so the division below is
    // valid.
    const std::size_t row_bytes = (std::size_t(w) + 7) / 8;
    if ((d.size() - r.pos) / row_bytes < h) return std::nullopt;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const bool black = (d[r.pos + y * row_bytes + x / 8] >> (7 - x % 8)) & 1;
        image->pixels[y * w + x] = black ? 0 : 255;
      }
    }
  } else if (kind == '2' || kind == '3') {
    for (std::size_t i = 0; i < samples; ++i) {
      auto v = r.number();
      if (!v || *v > maxval) return std::nullopt;
      const auto s = scale_sample(*v, maxval, wide);
      if (wide) put16(*image, i, std::uint16_t(s)); else image->pixels[i] = std::uint8_t(s);
    }
  } else {  // P5, P6 and P7: binary samples, big-endian when wide
    const std::size_t width_bytes = wide ? 2 : 1;
    // Checked once for the whole raster, so the loop can index d freely. Dividing the remaining
    // length avoids a product that could overflow.
    if ((d.size() - r.pos) / width_bytes < samples) return std::nullopt;
    for (std::size_t i = 0; i < samples; ++i) {
      const std::uint32_t v = wide ? std::uint32_t(d[r.pos + i * 2] << 8 | d[r.pos + i * 2 + 1]) : d[r.pos + i];
      // A sample above maxval would scale beyond the full range and be cut off by the narrowing
      // cast, so the file is refused.
      if (v > maxval) return std::nullopt;
      const auto s = scale_sample(v, maxval, wide);
      if (wide) put16(*image, i, std::uint16_t(s)); else image->pixels[i] = std::uint8_t(s);
    }
  }
  return image;
}

namespace {
// Decodes a bitmap stored inside an icon, which starts at the info header with no BMP file header
// before it. The colour rows are followed by a 1-bit mask whose rows run in the same direction.
std::optional<DecodedImage> decode_dib(Bytes d) {
  if (d.size() < 40) return std::nullopt;
  Dib dib;
  dib.header = le32(d, 0);
  dib.width = std::int32_t(le32(d, 4));
  // The stored height covers both bitmaps, so a 32-pixel icon says 64. A stored 1 or -1 halves to
  // 0 and is refused below.
  dib.height = std::int32_t(le32(d, 8)) / 2;  // colour bitmap and mask
  dib.bpp = le16(d, 14);
  dib.compression = le32(d, 16);
  dib.colors = le32(d, 32);
  if (dib.header < 40 || dib.header > d.size() || dib.width <= 0 || dib.height == 0 || dib.compression != 0) {
    return std::nullopt;
  }
  const bool top_down = dib.height < 0;
  const std::uint64_t w = std::uint64_t(dib.width), h = std::uint64_t(top_down ? -dib.height : dib.height);
  auto image = allocate(w, h, PixelLayout::Rgba8);
  if (!image) return std::nullopt;
  std::size_t pos = dib.header;
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (dib.bpp <= 8) {
    if (dib.bpp != 1 && dib.bpp != 4 && dib.bpp != 8) return std::nullopt;
    // A colour count of 0 means the full table, 256 entries at 8 bits. A larger count is cut to
    // what an index can reach.
    const std::uint32_t count = dib.colors ? std::min<std::uint32_t>(dib.colors, 1u << dib.bpp) : 1u << dib.bpp;
    if ((d.size() - pos) / 4 < count) return std::nullopt;
    // Entries are blue, green, red and a reserved byte, turned here into R, G, B.
    for (std::uint32_t i = 0; i < count; ++i, pos += 4) palette.push_back({d[pos + 2], d[pos + 1], d[pos]});
  } else if (dib.bpp != 24 && dib.bpp != 32) {
    return std::nullopt;
  }
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, which gives 16 bytes. The mask
  // follows the same rule at 1 bit per pixel.
  const std::size_t stride = (w * dib.bpp + 31) / 32 * 4;
  const std::size_t mask_stride = (w + 31) / 32 * 4;
  if ((d.size() - pos) / h < stride) return std::nullopt;
  const std::size_t mask_at = pos + stride * h;
  // A missing or cut-off mask is no error; the alpha set from the colour rows then stays.
  const bool has_mask = d.size() >= mask_at && (d.size() - mask_at) / h >= mask_stride;
  bool any_alpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    // Rows normally run bottom-up: with h = 32, the first stored row is image row 31.
    const std::size_t y = top_down ? row : h - 1 - row;
    const std::uint8_t* src = d.data() + pos + row * stride;
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* o = &image->pixels[(y * w + x) * 4];
      if (dib.bpp == 32) {
        o[0] = src[x * 4 + 2]; o[1] = src[x * 4 + 1]; o[2] = src[x * 4]; o[3] = src[x * 4 + 3];
        // Many 32-bit icons leave the alpha byte at 0 everywhere. One nonzero value shows that
        // alpha is in use; otherwise the mask decides.
        any_alpha |= o[3] != 0;
      } else if (dib.bpp == 24) {
        o[0] = src[x * 3 + 2]; o[1] = src[x * 3 + 1]; o[2] = src[x * 3]; o[3] = 255;
      } else {
        const std::size_t bit = x * dib.bpp;
        // Pixels are packed from the high bits down. At 4 bits, x = 3 starts at bit 12, so it is
        // byte 1 shifted by 0, the low half.
        const unsigned index = (src[bit / 8] >> (8 - dib.bpp - bit % 8)) & ((1u << dib.bpp) - 1);
        if (index >= palette.size()) return std::nullopt;
        o[0] = palette[index][0]; o[1] = palette[index][1]; o[2] = palette[index][2]; o[3] = 255;
      }
    }
  }
  // The mask makes pixels transparent, unless 32-bit colours carry their own alpha.
  if (has_mask && !(dib.bpp == 32 && any_alpha)) {
    for (std::size_t row = 0; row < h; ++row) {
      const std::size_t y = top_down ? row : h - 1 - row;
      const std::uint8_t* m = d.data() + mask_at + row * mask_stride;
      for (std::size_t x = 0; x < w; ++x) {
        image->pixels[(y * w + x) * 4 + 3] = ((m[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
      }
    }
  }
  return image;
}
}  // namespace

// Ranks the directory entries and decodes only the best one; if that fails, the others aren't
// tried. The directory's sides serve for the ranking alone, as the entry's own header gives the
// real size.
std::optional<DecodedImage> decode_ico(Bytes d) {
  if (d.size() < 6) return std::nullopt;
  const std::size_t count = le16(d, 4);
  if (count == 0 || (d.size() - 6) / 16 < count) return std::nullopt;
  std::size_t best = 0;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    // A side fits one byte in the directory, so 256 is stored as 0.
    const std::uint64_t w = d[e] ? d[e] : 256, h = d[e + 1] ? d[e + 1] : 256;
    // Area outranks bit depth for depths below 256: 48x48 at 8 bits scores 589832, 32x32 at 32
    // bits 262176. On a tie the earlier entry stays.
    const std::uint64_t score = (w * h) << 8 | le16(d, e + 6);
    if (score > best_score) {
      best_score = score;
      best = e;
    }
  }
  const std::uint64_t size = le32(d, best + 8), offset = le32(d, best + 12);
  // offset is tested first so that the subtraction can't wrap.
  if (offset > d.size() || size > d.size() - offset) return std::nullopt;
  const Bytes entry = d.subspan(offset, size);
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (entry.size() >= 8 && std::memcmp(entry.data(), kPng, 8) == 0) return decode_png(entry);
  return decode_dib(entry);
}

std::optional<DecodedImage> decode_dds(Bytes d) {
  // 128 bytes are the magic and the 124-byte header, which holds a 32-byte pixel format; both size
  // fields must say so.
  if (d.size() < 128 || le32(d, 4) != 124 || le32(d, 76) != 32) return std::nullopt;
  const std::uint32_t h = le32(d, 12), w = le32(d, 16);
  const std::uint32_t flags = le32(d, 80), bits = le32(d, 88);
  constexpr std::uint32_t kAlphaPixels = 0x1, kFourCc = 0x4, kRgb = 0x40, kLuminance = 0x20000;
  // Only uncompressed colour: block-compressed and extended (DX10) data are refused.
  if ((flags & kFourCc) || !(flags & (kRgb | kLuminance)) || (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    return std::nullopt;
  }
  const std::uint32_t masks[4] = {le32(d, 92), le32(d, 96), le32(d, 100), (flags & kAlphaPixels) ? le32(d, 104) : 0u};
  const bool alpha = masks[3] != 0;
  auto image = allocate(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  if (!image) return std::nullopt;
  const std::size_t bpp = bits / 8, channels = alpha ? 4 : 3;
  // The first surface is read as tightly packed rows, and anything after it, such as mipmaps, is
  // ignored. allocate has ruled out w == 0 before this division.
  if ((d.size() - 128) / bpp / w < h) return std::nullopt;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    std::uint32_t px = 0;
    for (std::size_t b = 0; b < bpp; ++b) px |= std::uint32_t(d[128 + i * bpp + b]) << (8 * b);
    for (std::size_t c = 0; c < channels; ++c) {
      // Luminance files keep their one mask in red; it fills green and blue as well.
      const std::uint32_t mask = (flags & kLuminance) && c < 3 ? masks[0] : masks[c];
      if (mask == 0) continue;
      // The mask gives both position and range. For a 5-bit red of 0xF800 the shift is 11 and max
      // is 31, so a value of 16 becomes (16 * 255 + 15) / 31 = 132.
      const int shift = std::countr_zero(mask);
      const std::uint32_t max = mask >> shift;
      const std::uint32_t v = (px & mask) >> shift;
      image->pixels[i * channels + c] = std::uint8_t((std::uint64_t(v) * 255 + max / 2) / max);
    }
  }
  return image;
}

// Meant for P5 and P6, whose headers hold these three numbers. A malformed header gives false,
// which sends the file to decode_stb, where stb_payload_complete refuses it.
bool pnm_is_wide(Bytes d) {
  PnmReader r{d};
  auto w = r.number(), h = r.number(), maxval = r.number();
  return w && h && maxval && *maxval > 255;
}

// True means only that no shortage was found: formats other than BMP, P5 and P6 pass unexamined.
bool stb_payload_complete(Bytes d) {
  if (d.size() >= 2 && d[0] == 'B' && d[1] == 'M') {
    if (d.size() < 34) return false;
    const std::uint32_t header = le32(d, 14);
    if (header < 40) return true;  // an OS/2 header: stb checks what it reads
    const std::uint32_t compression = le32(d, 30);
    if (compression != 0 && compression != 3) return true;  // run-length data has no fixed size
    const std::int64_t w = std::int32_t(le32(d, 18)), h = std::int32_t(le32(d, 22));
    // For 100x50 at 24 bits the stride is 300, so with pixel data at offset 54 the file needs 54 +
    // 15000 = 15054 bytes. A negative height marks top-down rows and counts by its magnitude.
    const std::uint64_t stride = (std::uint64_t(std::max<std::int64_t>(w, 0)) * le16(d, 28) + 31) / 32 * 4;
    const std::uint64_t need = std::uint64_t(le32(d, 10)) + stride * std::uint64_t(h < 0 ? -h : h);
    return d.size() >= need;
  }
  if (d.size() >= 2 && d[0] == 'P' && (d[1] == '5' || d[1] == '6')) {
    PnmReader r{d};
    auto w = r.number(), h = r.number(), maxval = r.number();
    if (!w || !h || !maxval || r.pos >= d.size()) return false;
    const std::uint64_t need = std::uint64_t(*w) * *h * (d[1] == '6' ? 3 : 1) * (*maxval > 255 ? 2 : 1);
    // The 1 is the single whitespace byte between maxval and the raster.
    return d.size() - r.pos - 1 >= need;
  }
  return true;
}

}  // namespace graphics_engine::assets::detail
