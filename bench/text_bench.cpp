// The text renderer beside Pango's own rendering, in the same run:
// - build_section of 200 characters at 32 px (Inter, wrapped at 1000 px) with the glyph cache
//   warm and no section cache (no id), against laying out the same text with the same font,
//   language, line height, wrap mode and width in a fresh PangoLayout and rendering it with pango_ft2_render_layout;
// - create_font_system with fontconfig's cache warm (goal: at most 100 ms).
// Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <pango/pangoft2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "textbrush/brush.hpp"
#include "textbrush/fonts.hpp"
#include "ratio_reporter.hpp"

namespace bench {

constexpr float kFontSize = 32.0f;
constexpr std::int32_t kWrapWidth = 1000;

const std::string& text() {
  static const std::string t = [] {
    const std::string sentence = "The quick brown fox jumps over the lazy dog while the studio goes live. ";
    std::string s;
    while (s.size() < 200) s += sentence;
    s.resize(200);
    return s;
  }();
  return t;
}

textbrush::Brush& brush() {
  static textbrush::Brush b = textbrush::fonts::create_font_system();
  return b;
}

void BM_BuildSection(benchmark::State& state) {
  auto& b = brush();
  const textbrush::Color white{1, 1, 1, 1};
  const textbrush::brush::Bounds bounds{kWrapWidth, 1080};
  // Warms the glyph cache.
  auto warm = textbrush::brush::build_section(b, std::nullopt, text(), kFontSize, white, std::nullopt, bounds, 8192);
  if (!warm) {
    state.SkipWithError("build_section failed");
    return;
  }
  for (auto _ : state) {
    auto built = textbrush::brush::build_section(b, std::nullopt, text(), kFontSize, white, std::nullopt, bounds, 8192);
    benchmark::DoNotOptimize(built);
  }
  state.counters["glyph_quads"] = double(warm->output.vertices.size() / 4);
}

void BM_PangoFt2Render(benchmark::State& state) {
  PangoFontMap* map = pango_ft2_font_map_new();
  PangoContext* context = pango_font_map_create_context(map);
  pango_context_set_language(context, pango_language_from_string(brush().font_system.locale.c_str()));
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, "Inter");
  pango_font_description_set_weight(desc, PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(desc, double(kFontSize) * PANGO_SCALE);
  std::vector<unsigned char> pixels;
  auto render_once = [&] {
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(int(std::ceil(kFontSize)) * PANGO_SCALE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, text().c_str(), -1);
    pango_layout_set_width(layout, kWrapWidth * PANGO_SCALE);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    pixels.assign(std::size_t(width) * std::size_t(height), 0);
    FT_Bitmap bitmap{};
    bitmap.rows = unsigned(height);
    bitmap.width = unsigned(width);
    bitmap.pitch = width;
    bitmap.buffer = pixels.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    pango_ft2_render_layout(&bitmap, layout, 0, 0);
    g_object_unref(layout);
  };
  render_once();  // warms Pango's own glyph cache
  for (auto _ : state) {
    render_once();
    benchmark::DoNotOptimize(pixels.data());
  }
  pango_font_description_free(desc);
  g_object_unref(context);
  g_object_unref(map);
}

void BM_CreateFontSystem(benchmark::State& state) {
  // fontconfig's cache is warm once one font system has been made in this process.
  brush();
  for (auto _ : state) {
    auto b = textbrush::fonts::create_font_system();
    benchmark::DoNotOptimize(b.families.size());
  }
}

BENCHMARK(BM_BuildSection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PangoFt2Render)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateFontSystem)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With repetitions, the median; otherwise the one run.
  auto find = [&](const std::string& name) -> std::optional<double> {
    for (const auto& key : {name + "_median", name})
      if (auto it = reporter.times.find(key); it != reporter.times.end()) return it->second;
    return std::nullopt;
  };
  if (auto ours = find("BM_BuildSection"), theirs = find("BM_PangoFt2Render"); ours && theirs)
    std::printf("build_section / pango_ft2_render_layout = %.3f (goal <= 1.0)\n", *ours / *theirs);
  if (auto fonts = find("BM_CreateFontSystem/iterations:10"))
    std::printf("create_font_system = %.1f ms (goal <= 100 ms)\n", *fonts);
  benchmark::Shutdown();
  return 0;
}
