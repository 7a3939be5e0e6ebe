// The layout engine: the slots each automatic layout offers for its visible cameras and media.
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include "walk_log.hpp"

#include <cmath>

namespace shared_lib::studio::graph {
namespace {

// Rects are x, y, width and height as fractions of the layout, so slots don't depend on the pixel
// size.
constexpr LayoutRect kFull{0, 0, 1, 1};

LayoutSlot camera(LayoutRect rect) { return LayoutSlot{crop::Fill{}, rect}; }
LayoutSlot media(LayoutRect rect) { return LayoutSlot{crop::Fit{}, rect}; }

LayoutSlots base(std::uint32_t width, std::uint32_t height) {
  LayoutSlots slots;
  slots.layout_width = width;
  slots.layout_height = height;
  return slots;
}

// `count` also limits how many cells `next` hands out, so it must be the number of cameras meant
// for the grid, without one that already has `camera_slot`.
void set_grid(LayoutSlots& slots, LayoutArrangement arrangement, std::uint8_t alignment,
              LayoutRect area, std::uint64_t count) {
  slots.arrangement = arrangement;
  slots.alignment = alignment;
  slots.grid_area = area;
  slots.grid_count = count;
}

// One camera: the whole layout; several: a grid with `alignment` (1 square, 0 cropped).
LayoutSlots cameras_grid(std::uint32_t width, std::uint32_t height, std::uint64_t cameras,
                         std::uint8_t alignment) {
  LayoutSlots slots = base(width, height);
  if (cameras >= 2) {
    set_grid(slots, LayoutArrangement::Grid, alignment, kFull, cameras);
  } else {
    slots.camera_slot = camera(kFull);
  }
  return slots;
}

struct GridShape {
  std::uint64_t rows;
  std::uint64_t columns;
  std::uint64_t last_row_cells;  // the count used to centre the last row
};

// Splits `d` cells into floor(sqrt(rows_from)) rows and enough columns to hold them all. Five
// cells with `rows_from` 5 give 2 rows, 3 columns and 2 cells in the last row.
GridShape grid_shape(std::uint64_t d, std::uint64_t rows_from) {
  std::uint64_t r = static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<float>(rows_from))));
  // With no cells the root is 0. Rows and columns are both kept at 1 or more, because they are
  // divisors here and in `cell`.
  r = std::max<std::uint64_t>(r, 1);
  std::uint64_t q = std::max<std::uint64_t>((d + r - 1) / r, 1);
  std::uint64_t n = (d % r == 0) ? q : d / r;
  return {r, q, n};
}

}  // namespace

// Counts what the arrangement is chosen from. Inactive nodes and nodes without graphics are left
// out, so they take no share of a grid.
std::pair<std::uint64_t, std::uint64_t> count_layout_children(std::string_view layout_source_id,
                                                              const SourceGraph& graph) {
  std::uint64_t cameras = 0;
  std::uint64_t media_count = 0;
  for (const auto* map : {&graph.nodes, &graph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (node.parent_source_id != layout_source_id) continue;
      const Source* source = graph.get_source(node.source_id);
      // The lookup comes before the visibility test, so a missing source is reported even for an
      // inactive node.
      if (source == nullptr) {
        detail::report_missing_source(node.source_id);
        continue;
      }
      if (!node.active || !node.graphics) continue;
      if (source->is_camera()) ++cameras;
      if (source->is_media()) ++media_count;
    }
  }
  return {cameras, media_count};
}

LayoutSlots single_region_layout(std::uint32_t width, std::uint32_t height, std::uint64_t cameras,
                                 std::uint64_t media_count) {
  LayoutSlots slots = base(width, height);
  // With both kinds present the camera wins and media gets no slot. An empty layout still offers
  // the camera slot.
  if (cameras == 0 && media_count > 0) {
    slots.media_slot = media(kFull);
  } else {
    slots.camera_slot = camera(kFull);
  }
  return slots;
}

// Picks the slots from the child counts alone. Most layouts with a media region fall back to a
// square camera grid when there is no media, so that the region doesn't stay empty.
LayoutSlots layout_arrangement(LayoutName name, std::uint32_t width, std::uint32_t height,
                               std::uint64_t c, std::uint64_t m) {
  const bool cameras_only = c >= 1 && m == 0;
  const bool media_only = c == 0 && m >= 1;
  LayoutSlots slots = base(width, height);
  // Without cameras, media fills the layout whatever the name. Solo is left to
  // `single_region_layout`, which gives the same result for these counts.
  if (media_only && name != LayoutName::Solo) {
    slots.media_slot = media(kFull);
    return slots;
  }
  switch (name) {
    case LayoutName::Solo:
      return single_region_layout(width, height, c, m);
    case LayoutName::SoloMargin:
      slots.camera_slot = camera({0.15f, 0.15f, 0.7f, 0.7f});
      return slots;
    case LayoutName::Group:
      return cameras_grid(width, height, c, 1);
    case LayoutName::Cropped:
      return cameras_grid(width, height, c, 0);
    case LayoutName::Cinema:
      if (cameras_only) return cameras_grid(width, height, c, 1);
      // Cameras get no slot here once there is media, so `next` answers none for them.
      slots.media_slot = media(kFull);
      return slots;
    case LayoutName::NewsLeft:
      if (cameras_only) return cameras_grid(width, height, c, 1);
      // The two regions overlap on purpose of their numbers: the camera spans 0 to 0.65 and the
      // media 0.5 to 0.95. NewsRight mirrors both.
      slots.camera_slot = camera({0, 0, 0.65f, 1});
      slots.media_slot = media({0.5f, 0.15f, 0.45f, 0.55f});
      return slots;
    case LayoutName::NewsRight:
      if (cameras_only) return cameras_grid(width, height, c, 1);
      slots.camera_slot = camera({0.35f, 0, 0.65f, 1});
      slots.media_slot = media({0.05f, 0.15f, 0.45f, 0.55f});
      return slots;
    case LayoutName::ScreenLeft:
      if (cameras_only) return cameras_grid(width, height, c, 1);
      slots.media_slot = media({0, 0, 0.8f, 1});
      // Alignment 2 pushes the column's cells to the outer right edge. ScreenRight uses 0 to push
      // them to the outer left edge.
      set_grid(slots, LayoutArrangement::Column, 2, {0.8f, 0, 0.2f, 1}, c);
      return slots;
    case LayoutName::ScreenRight:
      if (cameras_only) return cameras_grid(width, height, c, 1);
      slots.media_slot = media({0.2f, 0, 0.8f, 1});
      set_grid(slots, LayoutArrangement::Column, 0, {0, 0, 0.2f, 1}, c);
      return slots;
    case LayoutName::SpotlightLeft:
      slots.camera_slot = camera({0, 0.1f, 0.8f, 0.8f});
      // One camera takes the large slot, so the column holds the rest. The count is unsigned:
      // without the test for 0, `c - 1` would wrap to a huge number.
      set_grid(slots, LayoutArrangement::Column, 2, {0.8f, 0, 0.2f, 1}, c == 0 ? 0 : c - 1);
      return slots;
    case LayoutName::SpotlightRight:
      slots.camera_slot = camera({0.2f, 0.1f, 0.8f, 0.8f});
      set_grid(slots, LayoutArrangement::Column, 0, {0, 0, 0.2f, 1}, c == 0 ? 0 : c - 1);
      return slots;
    case LayoutName::PipTop:
    case LayoutName::PipBottom:
      if (cameras_only) return cameras_grid(width, height, c, 1);
      slots.media_slot = media(kFull);
      set_grid(slots, LayoutArrangement::Row, 0,
               name == LayoutName::PipTop ? LayoutRect{0, 0, 1, 0.2f} : LayoutRect{0, 0.8f, 1, 0.2f},
               c);
      return slots;
  }
  return slots;
}

LayoutSlots layout_slots(std::string_view layout_source_id, LayoutName name, std::uint32_t width,
                         std::uint32_t height, const SourceGraph& graph) {
  auto [cameras, media_count] = count_layout_children(layout_source_id, graph);
  return layout_arrangement(name, width, height, cameras, media_count);
}

// Hands out slots one at a time and uses them up, so the order of calls decides who gets which:
// the first camera takes `camera_slot` if there is one, later ones take grid cells in order.
// Offering a child that `count_layout_children` left out would use up another child's place.
std::optional<LayoutSlot> LayoutSlots::next(const Source& source) {
  if (source.is_camera()) {
    if (camera_slot) {
      auto slot = std::move(camera_slot);
      // A moved-from optional still holds a value. Without the reset the same slot would be handed
      // out again.
      camera_slot.reset();
      return slot;
    }
    if (arrangement != LayoutArrangement::None && grid_index < grid_count) {
      return LayoutSlot{crop::Fill{}, cell(grid_index++)};
    }
    return std::nullopt;
  }
  if (source.is_media()) {
    auto slot = std::move(media_slot);
    media_slot.reset();
    return slot;
  }
  return std::nullopt;
}

// Computes the rect of cell `k` in `grid_area`. `k` must be below `grid_count`, which `next`
// checks first.
LayoutRect LayoutSlots::cell(std::uint64_t k) const {
  const auto [ax, ay, aw, ah] = grid_area;
  const float d = static_cast<float>(grid_count);
  const float kf = static_cast<float>(k);
  switch (arrangement) {
    case LayoutArrangement::Row: {
      float s = (aw - (d + 1) * 0.01f) / d;
      // The cap keeps cells no wider than they are high, in layout fractions. Three cells in a 1
      // by 0.2 row would be 0.32 wide and are cut to 0.18. NaN compares false with everything, so
      // it needs its own test.
      if (std::isnan(s) || s > ah - 0.02f) s = ah - 0.02f;
      return {ax + 0.01f + kf * (s + 0.01f), ay + 0.01f, s, ah - 0.02f};
    }
    case LayoutArrangement::Column: {
      float h = (ah - (d + 1) * 0.01f) / d;
      // This is the height at which a cell 0.75 times as wide fills the column less its margins.
      // For a width of 0.2 it is 0.24; five cells come out lower, at 0.188 high and 0.141 wide,
      // and `alignment` places the spare 0.039.
      const float limit = 4 * (aw - 0.02f) / 3;
      if (std::isnan(h) || h > limit) h = limit;
      const float w = 0.75f * h;
      float offset = 0;
      if (alignment == 1) offset = (aw - 0.02f - w) * 0.5f;
      if (alignment == 2) offset = aw - 0.02f - w;
      return {ax + offset + 0.01f, ay + 0.01f + kf * (h + 0.01f), w, h};
    }
    case LayoutArrangement::Grid: {
      const bool square = alignment == 1;
      // The extra 1 gives square cells a second row sooner: three cameras make 2 rows of 2
      // columns, where cropped cells make 1 row of 3.
      const GridShape shape = grid_shape(grid_count, square ? grid_count + 1 : grid_count);
      const float r = static_cast<float>(shape.rows);
      const float q = static_cast<float>(shape.columns);
      const float n = static_cast<float>(shape.last_row_cells);
      const std::uint64_t i = k / shape.columns;
      const std::uint64_t j = k % shape.columns;
      const bool last_row = i == shape.rows - 1;
      std::uint64_t jm = j;
      // Odd rows run right to left, so consecutive cells stay neighbours. With four cells, cell 2
      // lies under cell 1 and cell 3 under cell 0.
      if (i % 2 == 1) {
        const std::uint64_t cells = last_row ? shape.last_row_cells : shape.columns;
        jm = cells - 1 - j;
      }
      const float jf = static_cast<float>(jm);
      const float fi = static_cast<float>(i);
      if (square) {
        const float wf = aw - (q + 1) * 0.02f;
        const float hf = ah - (r + 1) * 0.02f;
        float s = wf / q;
        // The smaller of the two fits is used, so the cells fit both ways. Two cameras get 0.47
        // from the width, not 0.96 from the height, and `v_offset` shares out the height left
        // over.
        if (hf / r < s || std::isnan(s)) s = hf / r;
        const float h_offset = last_row ? (wf - s * n) * 0.5f + 0.02f : 0.02f;
        const float v_offset = (hf - r * s) * 0.5f + 0.02f;
        return {ax + h_offset + jf * (s + 0.02f), ay + v_offset + fi * (s + 0.02f), s, s};
      }
      const float wf = aw - (q - 1) * 0.005f;
      const float hf = ah - (r - 1) * 0.005f;
      const float cw = wf / q;
      const float ch = hf / r;
      // Half the width the last row leaves free goes on its left. Five cells are 0.33 wide, so the
      // last two start at 0.165. A full last row gets 0.
      const float h_offset = last_row ? (wf - n * cw) * 0.5f : 0;
      return {ax + h_offset + jf * (cw + 0.005f), ay + fi * (ch + 0.005f), cw, ch};
    }
    case LayoutArrangement::None:
      break;
  }
  return {};
}

// ---- Placement of a new node ---------------------------------------------------------------

}  // namespace shared_lib::studio::graph

namespace shared_lib::studio {

// Leaves this state as it is: the fitted node and its source come back as a graph of their own,
// for the caller to apply. An error from the fitting is passed on.
Result<SourceGraph> StudioState::add_fitted_source_node(const Source& source,
                                                        std::string_view parent_source_id,
                                                        std::uint32_t sort_order) const {
  auto node = graph.fit_node_to_scene(source, parent_source_id, sort_order);
  if (!node) return std::move(node).error();
  return SourceGraph::from_parts(source, std::move(*node));
}

}  // namespace shared_lib::studio
