// Text layout, glyph atlases and text sections: a laid-out text with its own RGBA atlas in main
// memory and the quads that place its glyphs, plus the two measurements the compositor needs.
// Layout is Pango's (itemisation, bidi, fallback, HarfBuzz shaping, line breaking); glyphs are
// rasterised by FreeType from the font's file. Nothing here touches the GPU.
// Thread-safety: none of its own; every operation takes the `Brush` by exclusive reference.
#pragma once

#include "shared_lib/errors/result.hpp"
#include "textbrush/fonts.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct _PangoLayout PangoLayout;

namespace textbrush {

using fonts::FontQuery;

namespace detail {
struct FontSystemImpl;
struct RasteriserImpl;
}  // namespace detail

// The layout library's font system: the font map, the layout context and the locale.
struct FontSystem {
  std::unique_ptr<detail::FontSystemImpl> impl;
  std::string locale;
  std::size_t face_count = 0;
  FontSystem();
  FontSystem(FontSystem&&) noexcept;
  FontSystem& operator=(FontSystem&&) noexcept;
  ~FontSystem();
};

// The key of one rasterised glyph: the interned (file, index) face, the glyph id, the size's
// bits, the horizontal subpixel bin and the flags.
struct GlyphKey {
  std::uint32_t face = 0;
  std::uint32_t glyph = 0;
  std::uint32_t size_bits = 0;
  std::uint8_t x_bin = 0;
  std::uint8_t flags = 0;
  bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& k) const noexcept;
};
inline constexpr std::uint8_t kGlyphEmbolden = 1;
inline constexpr int kSubpixelBins = 4;

// One rasterised glyph: a coverage mask (1 byte a pixel) or colour (straight RGBA).
struct GlyphImage {
  std::optional<std::vector<std::uint8_t>> data;
  bool is_color = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::int16_t top = 0;   // upwards from the pen position
  std::int16_t left = 0;
};

// A map with least-recently-used order whose entries are weighed; beyond `capacity` (in weight)
// the oldest entries go. Looking an entry up marks it most recently used; `peek` does not.
template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  using Weigher = std::function<std::size_t(const V&)>;
  LruCache(std::size_t capacity, Weigher weigher) : capacity_(capacity), weigher_(std::move(weigher)) {}

  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.pos);
    return &it->second.value;
  }
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  // Inserts or replaces; returns the stored value (which stays even when it alone exceeds the
  // capacity, so the caller can use it).
  V& put(K key, V value) {
    erase(key);
    order_.push_back(key);
    auto pos = std::prev(order_.end());
    auto [it, _] = map_.emplace(std::move(key), Entry{std::move(value), pos, 0});
    it->second.weight = weigher_(it->second.value);
    weight_ += it->second.weight;
    evict(it->first);
    return it->second.value;
  }
  // Re-weighs an entry whose value changed size.
  void reweigh(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    weight_ -= it->second.weight;
    it->second.weight = weigher_(it->second.value);
    weight_ += it->second.weight;
    evict(key);
  }
  bool erase(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    weight_ -= it->second.weight;
    order_.erase(it->second.pos);
    map_.erase(it);
    return true;
  }
  void demote(const K& key) {
    auto it = map_.find(key);
    if (it != map_.end()) order_.splice(order_.begin(), order_, it->second.pos);
  }
  std::size_t size() const { return map_.size(); }
  std::size_t weight() const { return weight_; }
  bool contains(const K& key) const { return map_.contains(key); }
  // Keys from least to most recently used.
  const std::list<K>& order() const { return order_; }

 private:
  struct Entry {
    V value;
    typename std::list<K>::iterator pos;
    std::size_t weight;
  };
  void evict(const K& keep) {
    while (weight_ > capacity_ && !order_.empty()) {
      const K& oldest = order_.front();
      if (oldest == keep) {
        if (order_.size() == 1) return;
        order_.splice(order_.end(), order_, order_.begin());
        continue;
      }
      erase(K(oldest));
    }
  }
  std::size_t capacity_;
  Weigher weigher_;
  std::list<K> order_;
  std::unordered_map<K, Entry, Hash> map_;
  std::size_t weight_ = 0;
};

// Rasterises glyphs from their key with FreeType; faces are interned by (file, index).
class Rasteriser {
 public:
  enum class Outcome { Image, NoImage, TooLarge };
  Rasteriser();
  Rasteriser(Rasteriser&&) noexcept;
  Rasteriser& operator=(Rasteriser&&) noexcept;
  ~Rasteriser();
  std::uint32_t intern_face(const std::string& file, int index);
  Outcome render(const GlyphKey& key, GlyphImage& out);

 private:
  std::unique_ptr<detail::RasteriserImpl> impl_;
};

// A bucketed shelf packer: horizontal shelves, one column, 16-bit coordinates. Growing keeps
// every allocated rectangle in place.
class ShelfPacker {
 public:
  explicit ShelfPacker(std::uint32_t side) : side_(side) {}
  std::optional<std::array<std::uint16_t, 2>> allocate(std::uint32_t width, std::uint32_t height);
  void clear() { shelves_.clear(); }
  void grow(std::uint32_t side) { side_ = side; }
  std::uint32_t side() const { return side_; }

 private:
  struct Shelf {
    std::uint32_t y, height, x;
  };
  std::uint32_t side_;
  std::vector<Shelf> shelves_;
};

using Color = std::array<float, 4>;

struct TextInput {
  std::string text;
  std::optional<FontQuery> font_query;
  Color color{};
  float font_size = 0;
};

// One placed glyph; y grows downwards from the text's top.
struct GlyphQuad {
  std::int32_t x;
  std::int32_t y;
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t atlas_x;
  std::uint16_t atlas_y;
  float depth;
  bool operator==(const GlyphQuad&) const = default;
};
static_assert(sizeof(GlyphQuad) == 20);

// A Pango layout owned by one section.
struct LayoutBuffer {
  PangoLayout* layout = nullptr;
  float font_size = 0;
  float line_height = 0;
  std::optional<float> width;
  std::optional<float> height;
  LayoutBuffer() = default;
  LayoutBuffer(LayoutBuffer&&) noexcept;
  LayoutBuffer& operator=(LayoutBuffer&&) noexcept;
  ~LayoutBuffer();
};

inline constexpr std::uint32_t kInitialSide = 256;
// The packer's coordinates are 16-bit.
inline constexpr std::uint32_t kMaxAtlasSide = 32768;

struct TextSection {
  std::string id;
  std::vector<GlyphQuad> glyphs;
  std::vector<std::uint8_t> pixels;
  ShelfPacker packer{kInitialSide};
  std::unordered_map<GlyphKey, std::array<std::uint16_t, 2>, GlyphKeyHash> positions;
  std::uint32_t side = kInitialSide;
  std::uint32_t max_side = kInitialSide;
  LayoutBuffer buffer;
  std::string text;
  std::optional<FontQuery> font_query;
  Color color{};
  float font_size = 0;
  bool needs_build = true;

  bool same_input(const TextInput& input) const;
};

enum class PrepareError { AtlasFull, GlyphOutOfBounds, SectionNotBuilt, InvalidFontSize };
std::string_view to_string(PrepareError e);

struct TextArea {
  const LayoutBuffer* buffer = nullptr;
  std::int32_t bounds_width = 2147483647;
  std::int32_t bounds_height = 2147483647;
  float left = 0;
  float top = 0;
  float scale = 1;
  std::uint32_t default_color = 0;
};

struct Vertex {
  float position[3];
  float tex_coords[2];
  float color[3];
};
static_assert(sizeof(Vertex) == 32);

struct SectionOutput {
  std::string id;
  std::vector<Vertex> vertices;
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t atlas_width = 0;
  std::uint32_t atlas_height = 0;
};

struct BuiltSection {
  SectionOutput output;
  std::string stats;  // "glyphs=…, atlas_size=…, text_len=…"
};

inline constexpr std::size_t kSectionCacheBytes = 256u << 20;
inline constexpr std::size_t kGlyphCacheBytes = 64u << 20;

using SectionCache = LruCache<std::string, TextSection>;
using GlyphCache = LruCache<GlyphKey, GlyphImage, GlyphKeyHash>;

// The text renderer's whole state, one per run.
struct Brush {
  FontSystem font_system;
  std::unordered_map<std::string, fonts::FontFamily> families;
  Rasteriser rasteriser;
  SectionCache sections{kSectionCacheBytes, [](const TextSection& s) { return s.pixels.size() + sizeof(TextSection); }};
  GlyphCache glyphs{kGlyphCacheBytes, [](const GlyphImage& g) { return (g.data ? g.data->size() : 0) + sizeof(GlyphImage) + 64; }};
};

namespace brush {

using Bounds = std::array<std::int32_t, 2>;
using shared_lib::Result;

// alpha << 24 | red << 16 | green << 8 | blue, each component × 255, rounded, clamped.
std::uint32_t pack_color(const Color& c);

Result<TextSection, PrepareError> set_text(std::optional<std::string> id, TextInput input, std::uint32_t max_side,
                                           FontSystem& fonts, std::optional<Bounds> bounds);
Result<void, PrepareError> layout(TextSection& section, TextInput input, FontSystem& fonts);

// Where a glyph lands: the pen position plus the image's placement, clipped at the area's left
// and top; out of bounds when it starts right of or below the bounds.
Result<GlyphQuad, PrepareError> place_glyph(std::int32_t pen_x, std::int32_t baseline_y, const GlyphImage& image,
                                            std::array<std::uint16_t, 2> atlas, std::int32_t bounds_width,
                                            std::int32_t bounds_height, float depth);

Result<void, PrepareError> prepare(TextSection& section, const TextArea& area, FontSystem& fonts,
                                   Rasteriser& rasteriser, GlyphCache& glyphs);
void paint_atlas(TextSection& section, std::uint32_t color, GlyphCache& glyphs, Rasteriser& rasteriser);

Result<SectionOutput, PrepareError> section_output(const TextSection& section);
std::vector<Vertex> section_vertices(const std::vector<GlyphQuad>& quads, std::uint32_t atlas_width,
                                     std::uint32_t atlas_height, float origin_x, float origin_y);

Result<BuiltSection, PrepareError> build_section(Brush& brush, std::optional<std::string> id, std::string_view text,
                                                 float font_size, Color color, std::optional<FontQuery> font_query,
                                                 std::optional<Bounds> bounds, std::uint32_t max_side);
// As above; failures become Graphics errors "build_section error: " followed by the text.
Result<SectionOutput> build_section_timed(Brush& brush, std::optional<std::string> id, std::string_view text,
                                          float font_size, Color color, std::optional<FontQuery> font_query,
                                          std::optional<Bounds> bounds, std::uint32_t max_side);

Result<SectionOutput, PrepareError> calculate_unbounded_text_size(Brush& brush, std::optional<std::string> id,
                                                                  std::string_view text, float font_size, Color color,
                                                                  std::optional<FontQuery> font_query,
                                                                  std::uint32_t max_side);

// The bisection over whole font sizes 1 … 999 for the largest whose text height fits `box_height`.
// `build(size, bounds)` lays the text out at that size; at most 11 builds.
struct AdaptiveResult {
  float font_size;
  BuiltSection built;
};
using AdaptiveBuild = std::function<Result<BuiltSection, PrepareError>(float font_size)>;
Result<AdaptiveResult, PrepareError> adaptive_search(std::uint32_t box_height, const AdaptiveBuild& build);

Result<std::pair<float, SectionOutput>, PrepareError> calculate_adaptive_text_size(
    Brush& brush, std::optional<std::string> id, std::string_view text, Color color,
    std::optional<FontQuery> font_query, std::uint32_t box_width, std::uint32_t box_height, std::uint32_t max_side);

// Drops the section of a removed source.
void remove_section(Brush& brush, const std::string& id);

}  // namespace brush
}  // namespace textbrush
