// The layout engine: every layout for 0 to 10 cameras and 0 to 2 media, handed out to the
// children of a real layout source in walk order.
#include "fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace studio_test;
using graph::LayoutArrangement;
using graph::LayoutRect;
using graph::LayoutSlot;

// ---- The arrangements, as the layout table gives them ------------------------------------

struct Expected {
  // The one large slot for the first camera; further cameras go to the cells.
  std::optional<LayoutRect> camera;
  // The one slot for the first media child; later ones get nothing.
  std::optional<LayoutRect> media;
  // How the cells for the remaining cameras are laid out; None means there are no cells.
  LayoutArrangement arrangement = LayoutArrangement::None;
  // The meaning depends on the arrangement. In a column 0 is left, 1 centred and 2 right; in a
  // grid 1 gives square cells with margins and 0 gives cells that fill the area.
  int alignment = 0;
  // The part of the layout that the cells share, in fractions of its width and height.
  LayoutRect area{};
  // Number of cells, not of cameras: it leaves out a camera that has the large slot.
  std::uint64_t d = 0;
};
using Column = std::function<Expected(std::uint64_t cameras)>;

// Rectangles are fractions of the layout, so this is the whole of it at any pixel size.
constexpr LayoutRect kFull{0, 0, 1, 1};

// Leaves the arrangement at None and the cell count at 0.
Expected slots(std::optional<LayoutRect> camera, std::optional<LayoutRect> media) {
  Expected e;
  e.camera = camera;
  e.media = media;
  return e;
}
// Works on its own copy, so slots already set in the argument are kept and cells are added to
// them.
Expected with_cells(Expected e, LayoutArrangement arrangement, int alignment, LayoutRect area,
                    std::uint64_t d) {
  e.arrangement = arrangement;
  e.alignment = alignment;
  e.area = area;
  e.d = d;
  return e;
}

Column camera_slot(LayoutRect r) {
  // Ignores the camera count: however many there are, only the first gets a place. The rectangle
  // is captured by value because the function outlives this call.
  return [r](std::uint64_t) { return slots(r, std::nullopt); };
}
Column media_full() {
  return [](std::uint64_t) { return slots(std::nullopt, kFull); };
}
// One camera fills the layout; two or more share a grid.
Column camera_grid(int alignment) {
  return [alignment](std::uint64_t c) {
    // Zero cameras also land here, as the last table column is used when there are neither cameras
    // nor media. The engine then still offers a camera slot and reports no grid.
    if (c <= 1) return slots(kFull, std::nullopt);
    // Starts from an empty record, so the first camera has no slot of its own and takes cell 0.
    return with_cells(Expected{}, LayoutArrangement::Grid, alignment, kFull, c);
  };
}
Column media_and_column(LayoutRect media, int alignment, LayoutRect area) {
  return [=](std::uint64_t c) {
    return with_cells(slots(std::nullopt, media), LayoutArrangement::Column, alignment, area, c);
  };
}
Column spotlight(LayoutRect camera, int alignment, LayoutRect area) {
  return [=](std::uint64_t c) {
    // The large slot takes one camera off the count. The count is unsigned, so 0 - 1 would wrap to
    // a huge number without the check.
    return with_cells(slots(camera, std::nullopt), LayoutArrangement::Column, alignment, area,
                      c == 0 ? 0 : c - 1);
  };
}
Column pip(LayoutRect area) {
  return [=](std::uint64_t c) {
    // The row lies over the full-size media. Rows ignore the alignment, so the 0 has no effect.
    return with_cells(slots(std::nullopt, kFull), LayoutArrangement::Row, 0, area, c);
  };
}

// One layout with its three cases by camera count C and media count M. The last column serves two
// of them, both kinds present and none present, so its functions must accept a count of 0.
struct Row {
  LayoutName name;
  Column cameras_only;     // C >= 1, M = 0
  Column media_only;       // C = 0, M >= 1
  Column both_or_neither;  // otherwise
};

const std::vector<Row>& layout_table() {
  // Built once, on the first call, and shared by later ones.
  static const std::vector<Row> rows = {
      {LayoutName::Solo, camera_slot(kFull), media_full(), camera_slot(kFull)},
      {LayoutName::SoloMargin, camera_slot({0.15f, 0.15f, 0.7f, 0.7f}), media_full(),
       camera_slot({0.15f, 0.15f, 0.7f, 0.7f})},
      {LayoutName::Group, camera_grid(1), media_full(), camera_grid(1)},
      {LayoutName::Cropped, camera_grid(0), media_full(), camera_grid(0)},
      {LayoutName::Cinema, camera_grid(1), media_full(), media_full()},
      {LayoutName::NewsLeft, camera_grid(1), media_full(),
       [](std::uint64_t) {
         // Both places are fixed and overlap: the camera ends at 0.65 and the media starts at 0.5.
         // No cells exist, so a second camera is not shown.
         return slots(LayoutRect{0, 0, 0.65f, 1}, LayoutRect{0.5f, 0.15f, 0.45f, 0.55f});
       }},
      {LayoutName::NewsRight, camera_grid(1), media_full(),
       [](std::uint64_t) {
         // The mirror image: the camera starts at 0.35, the media ends at 0.5, and the overlap is
         // 0.15 wide again.
         return slots(LayoutRect{0.35f, 0, 0.65f, 1}, LayoutRect{0.05f, 0.15f, 0.45f, 0.55f});
       }},
      {LayoutName::ScreenLeft, camera_grid(1), media_full(),
       media_and_column({0, 0, 0.8f, 1}, 2, {0.8f, 0, 0.2f, 1})},
      {LayoutName::ScreenRight, camera_grid(1), media_full(),
       media_and_column({0.2f, 0, 0.8f, 1}, 0, {0, 0, 0.2f, 1})},
      {LayoutName::SpotlightLeft, spotlight({0, 0.1f, 0.8f, 0.8f}, 2, {0.8f, 0, 0.2f, 1}),
       media_full(), spotlight({0, 0.1f, 0.8f, 0.8f}, 2, {0.8f, 0, 0.2f, 1})},
      {LayoutName::SpotlightRight, spotlight({0.2f, 0.1f, 0.8f, 0.8f}, 0, {0, 0, 0.2f, 1}),
       media_full(), spotlight({0.2f, 0.1f, 0.8f, 0.8f}, 0, {0, 0, 0.2f, 1})},
      {LayoutName::PipTop, camera_grid(1), media_full(), pip({0, 0, 1, 0.2f})},
      {LayoutName::PipBottom, camera_grid(1), media_full(), pip({0, 0.8f, 1, 0.2f})},
  };
  return rows;
}

// ---- The cells, from the formulas, in double precision -----------------------------------

LayoutRect reference_cell(const Expected& e, std::uint64_t k) {
  const double ax = e.area.x, ay = e.area.y, aw = e.area.width, ah = e.area.height;
  // The formulas divide by this, so callers must pass a k below the cell count, which also rules
  // out a count of 0.
  const double d = static_cast<double>(e.d);
  switch (e.arrangement) {
    case LayoutArrangement::Row: {
      // The width is the smaller of an equal share and the cell height, so cells are never wider
      // than tall. With ten cells in a strip 0.2 high, (1 - 0.11) / 10 = 0.089 wins over 0.18.
      double s = std::min((aw - (d + 1) * 0.01) / d, ah - 0.02);
      // Cells are packed from the left with 0.01 between them, and the height stays full even when
      // the width shrinks.
      return {float(ax + 0.01 + k * (s + 0.01)), float(ay + 0.01), float(s), float(ah - 0.02)};
    }
    case LayoutArrangement::Column: {
      // The second limit is the height at which a cell of width 0.75 h just fills the area's
      // width. In an area 0.2 wide that is 0.24, and it holds up to three cells; with four, 0.95 /
      // 4 = 0.2375 is smaller.
      double h = std::min((ah - (d + 1) * 0.01) / d, 4 * (aw - 0.02) / 3);
      double w = 0.75 * h;
      // Shares out the width left over, which is zero while the width is the limit. Alignment
      // therefore shows only in columns of many cells.
      double o = e.alignment == 0 ? 0 : e.alignment == 1 ? (aw - 0.02 - w) / 2 : aw - 0.02 - w;
      return {float(ax + o + 0.01), float(ay + 0.01 + k * (h + 0.01)), float(w), float(h)};
    }
    case LayoutArrangement::Grid: {
      const bool square = e.alignment == 1;
      // Row count. The square grid takes the root of d + 1 and so adds a row one camera earlier:
      // three cameras give two square rows but only one filled row.
      std::uint64_t r = std::max<std::uint64_t>(1, std::uint64_t(std::sqrt(square ? d + 1 : d)));
      // Cells per full row, rounded up: 5 cells in 2 rows give 3.
      std::uint64_t q = (e.d + r - 1) / r;
      // Row length used to centre the last row. It can differ from the real one: 10 cells in 3
      // rows of 4 leave two at the end, but 10 / 3 gives 3.
      std::uint64_t n = e.d % r == 0 ? q : e.d / r;
      std::uint64_t i = k / q, j = k % q;
      bool last = i == r - 1;
      // Odd rows run right to left, so neighbouring numbers stay close at the turn. A short last
      // row is mirrored within its own length.
      if (i % 2 == 1) j = (last ? n : q) - 1 - j;
      if (square) {
        double wf = aw - (q + 1) * 0.02, hf = ah - (r + 1) * 0.02;
        // The tighter direction sets the side, after a gap of 0.02 on both edges and between
        // cells.
        double s = std::min(wf / q, hf / r);
        double ho = last ? (wf - s * n) / 2 + 0.02 : 0.02;
        // Spare height is split evenly above and below the whole block.
        double vo = (hf - r * s) / 2 + 0.02;
        return {float(ax + ho + j * (s + 0.02)), float(ay + vo + i * (s + 0.02)), float(s),
                float(s)};
      }
      // Gaps of 0.005 lie only between cells, with none at the outer edge, and width and height
      // are worked out separately, so cells need not be square.
      double wf = aw - (q - 1) * 0.005, hf = ah - (r - 1) * 0.005;
      double cw = wf / q, ch = hf / r;
      // Centres a short last row: for 5 cells the width is 0.99 / 3 = 0.33, and the two in the
      // last row start at (0.99 - 0.66) / 2 = 0.165.
      double ho = last ? (wf - n * cw) / 2 : 0;
      return {float(ax + ho + j * (cw + 0.005)), float(ay + i * (ch + 0.005)), float(cw),
              float(ch)};
    }
    case LayoutArrangement::None:
      break;
  }
  return {};
}

void expect_rect(const std::optional<LayoutSlot>& slot, bool fill, const LayoutRect& r,
                 const std::string& where) {
  // Leaves only this helper when the slot is missing, so the caller goes on with the next slot.
  ASSERT_TRUE(slot) << where;
  // Cameras are expected to fill their slot and media to fit inside it; both alternatives are
  // checked.
  EXPECT_EQ(std::holds_alternative<crop::Fill>(slot->crop), fill) << where;
  EXPECT_EQ(std::holds_alternative<crop::Fit>(slot->crop), !fill) << where;
  // The tolerance covers the gap between these double results and the slot's floats.
  EXPECT_NEAR(slot->rect.x, r.x, 1e-5) << where;
  EXPECT_NEAR(slot->rect.y, r.y, 1e-5) << where;
  EXPECT_NEAR(slot->rect.width, r.width, 1e-5) << where;
  EXPECT_NEAR(slot->rect.height, r.height, 1e-5) << where;
}

// A layout holding `cameras` cameras and `media` screen shares, plus children that are not
// counted: an inactive camera, a camera without graphics, a microphone and an image.
SourceGraph layout_graph(LayoutName name, std::uint64_t cameras, std::uint64_t media) {
  SourceGraph g;
  add(g, layout("L", name));
  for (std::uint64_t i = 0; i < cameras; ++i) {
    std::string id = "cam" + std::to_string(i);
    add(g, camera(id));
    // Numbers fall as i grows, and the walk takes higher numbers first, so "ncam0" comes first and
    // camera i really is the i-th.
    add(g, node("n" + id, id, "L", static_cast<std::uint32_t>(1000 - i)));
  }
  for (std::uint64_t i = 0; i < media; ++i) {
    std::string id = "scr" + std::to_string(i);
    add(g, screen(id));
    // Starting at 500 puts the screens after all cameras in the walk.
    add(g, node("n" + id, id, "L", static_cast<std::uint32_t>(500 - i)));
  }
  add(g, camera("off"));
  // The children that do not count have the highest numbers, so the walk meets them before
  // "ncam0". If one of them used up a slot, the cameras would shift and the test would fail.
  add(g, node("noff", "off", "L", 2000, placement(), /*active=*/false));
  add(g, node("nbare", "off", "L", 1999, std::nullopt));
  add(g, microphone("mic"));
  add(g, node("nmic", "mic", "L", 1998));
  add(g, image("img", 10, 10));
  add(g, node("nimg", "img", "L", 1997));
  return g;
}

TEST(LayoutEngine, EveryLayoutHandsOutTheTableSlotsInWalkOrder) {
  for (const Row& row : layout_table()) {
    for (std::uint64_t c = 0; c <= 10; ++c) {
      for (std::uint64_t m = 0; m <= 2; ++m) {
        const std::string where = std::string(source::layout_name_str(row.name)) + " C=" +
                                  std::to_string(c) + " M=" + std::to_string(m);
        // Picks the table column by the counts; 0 cameras with 0 media falls through to the last
        // one.
        const Column& column = (c >= 1 && m == 0)   ? row.cameras_only
                               : (c == 0 && m >= 1) ? row.media_only
                                                    : row.both_or_neither;
        const Expected e = column(c);

        SourceGraph g = layout_graph(row.name, c, m);
        // Gets no counts: the engine must find them in the graph itself, with the uncounted
        // children in it.
        auto layout_slots = graph::layout_slots("L", row.name, 1920, 1080, g);
        EXPECT_EQ(layout_slots.arrangement, e.arrangement) << where;
        EXPECT_EQ(layout_slots.grid_count, e.d) << where;
        EXPECT_EQ(layout_slots.layout_width, 1920u);
        EXPECT_EQ(layout_slots.layout_height, 1080u);

        // Hand out the slots as the compositor does: counted children in walk order.
        std::vector<std::optional<LayoutSlot>> camera_slots, media_slots;
        // Leaf stops the walk from going below a child, so only direct children of the layout are
        // seen.
        auto walk = GraphIter::children_of(g, "L", std::nullopt, [](const graph::GraphEntry&) {
          return WalkDecision::Leaf;
        });
        std::vector<std::string> camera_order;
        while (auto entry = walk.next()) {
          // Must match the rule by which the engine counts. Each call of next can use up a slot,
          // so a skipped child must not reach it.
          if (!entry->node->active || !entry->node->graphics) continue;
          // Also asked for the microphone and the image, which must get nothing and must leave the
          // slots for the cameras untouched.
          auto slot = layout_slots.next(*entry->source);
          if (entry->source->is_camera()) {
            camera_slots.push_back(slot);
            camera_order.push_back(entry->node->id);
          } else if (entry->source->is_media()) {
            media_slots.push_back(slot);
          } else {
            EXPECT_FALSE(slot) << where;
          }
        }
        // Asserted because the loops below index up to c and m.
        ASSERT_EQ(camera_slots.size(), c) << where;
        ASSERT_EQ(media_slots.size(), m) << where;
        for (std::uint64_t i = 0; i < c; ++i) {
          EXPECT_EQ(camera_order[i], "ncam" + std::to_string(i)) << where;
        }

        std::uint64_t next_camera = 0;
        // The first camera takes the large slot if there is one, and the cells then begin with the
        // second camera.
        if (e.camera && c > 0) {
          expect_rect(camera_slots[0], true, *e.camera, where + " camera slot");
          next_camera = 1;
        }
        for (std::uint64_t k = 0; next_camera < c; ++k, ++next_camera) {
          const std::string cell = where + " camera " + std::to_string(next_camera);
          // Cell k belongs to the camera at next_camera, which is one ahead after a large slot.
          // Spotlight with three cameras: camera 0 is large, cameras 1 and 2 take cells 0 and 1,
          // and the count is 2.
          if (e.arrangement != LayoutArrangement::None && k < e.d) {
            expect_rect(camera_slots[next_camera], true, reference_cell(e, k), cell);
          } else {
            EXPECT_FALSE(camera_slots[next_camera]) << cell;
          }
        }
        for (std::uint64_t i = 0; i < m; ++i) {
          // With two screens only the first may get a place, even in layouts full of media.
          if (i == 0 && e.media) {
            expect_rect(media_slots[0], false, *e.media, where + " media");
          } else {
            EXPECT_FALSE(media_slots[i]) << where << " media " << i;
          }
        }
      }
    }
  }
}

// The worked values of the layout rules, as exact anchors for the table above.
TEST(LayoutEngine, WorkedExamples) {
  // Gives the counts directly, without a graph, and asks with the same camera each time, as slots
  // go by order and not by id. Cameras that get no slot are left out of the result.
  auto cells = [](LayoutName name, std::uint64_t c, std::uint64_t m) {
    auto slots = graph::layout_arrangement(name, 1920, 1080, c, m);
    std::vector<LayoutRect> out;
    for (std::uint64_t i = 0; i < c; ++i) {
      if (auto slot = slots.next(camera("c"))) out.push_back(slot->rect);
    }
    return out;
  };
  auto near = [](const LayoutRect& a, const LayoutRect& b) {
    return std::fabs(a.x - b.x) < 1e-5 && std::fabs(a.y - b.y) < 1e-5 &&
           std::fabs(a.width - b.width) < 1e-5 && std::fabs(a.height - b.height) < 1e-5;
  };
  auto group2 = cells(LayoutName::Group, 2, 0);
  ASSERT_EQ(group2.size(), 2u);
  // One row of two: the side is (1 - 0.06) / 2 = 0.47, and the top is (0.96 - 0.47) / 2 + 0.02 =
  // 0.265.
  EXPECT_TRUE(near(group2[0], {0.02f, 0.265f, 0.47f, 0.47f}));
  EXPECT_TRUE(near(group2[1], {0.51f, 0.265f, 0.47f, 0.47f}));

  auto group3 = cells(LayoutName::Group, 3, 0);
  // The third camera is alone in the second row and centred: (0.94 - 0.47) / 2 + 0.02 = 0.255.
  EXPECT_NEAR(group3[2].x, 0.255f, 1e-5);

  auto group5 = cells(LayoutName::Group, 5, 0);
  EXPECT_GT(group5[3].x, group5[4].x);  // the second row runs right to left
  EXPECT_NEAR(group5[3].y, group5[4].y, 1e-6);

  auto group10 = cells(LayoutName::Group, 10, 0);
  // r = 3, q = 4: the last row (two cells) is centred as if it held three.
  const float s = group10[0].width;
  const float wf = 1 - 5 * 0.02f;
  // With a side of 0.225 this gives 0.1325; centring the real two cells would give 0.245.
  EXPECT_NEAR(group10[8].x, (wf - 3 * s) * 0.5f + 0.02f, 1e-5);

  auto cropped2 = cells(LayoutName::Cropped, 2, 0);
  // Two cells and one gap: (1 - 0.005) / 2 = 0.4975, and the second starts at 0.5025.
  EXPECT_TRUE(near(cropped2[0], {0, 0, 0.4975f, 1}));
  EXPECT_TRUE(near(cropped2[1], {0.5025f, 0, 0.4975f, 1}));
  auto cropped3 = cells(LayoutName::Cropped, 3, 0);
  // Three cropped cameras still share one row, so each has the full height.
  for (const auto& cell : cropped3) EXPECT_NEAR(cell.height, 1, 1e-6);

  auto screen_left = cells(LayoutName::ScreenLeft, 2, 1);
  // The column starts at 0.8 and adds the 0.01 margin; 4 * 0.18 / 3 = 0.24 is the height, and the
  // next cell follows 0.25 lower.
  EXPECT_TRUE(near(screen_left[0], {0.81f, 0.01f, 0.18f, 0.24f}));
  EXPECT_TRUE(near(screen_left[1], {0.81f, 0.26f, 0.18f, 0.24f}));

  auto pip_top = cells(LayoutName::PipTop, 3, 1);
  ASSERT_EQ(pip_top.size(), 3u);
  // The strip's height sets the side at 0.2 - 0.02 = 0.18, so each cell starts 0.19 after the
  // last.
  EXPECT_TRUE(near(pip_top[0], {0.01f, 0.01f, 0.18f, 0.18f}));
  EXPECT_TRUE(near(pip_top[1], {0.20f, 0.01f, 0.18f, 0.18f}));
  EXPECT_TRUE(near(pip_top[2], {0.39f, 0.01f, 0.18f, 0.18f}));

  auto spotlight = graph::layout_arrangement(LayoutName::SpotlightLeft, 1920, 1080, 1, 1);
  // Media gets nothing in this layout, and asking for it must not use up the camera's slot.
  EXPECT_FALSE(spotlight.next(screen("s")));
  auto spot = spotlight.next(camera("c"));
  ASSERT_TRUE(spot);
  EXPECT_TRUE(near(spot->rect, {0, 0.1f, 0.8f, 0.8f}));
  // The layout was made for one camera, so there are no cells for a second.
  EXPECT_FALSE(spotlight.next(camera("c")));

  auto cinema = graph::layout_arrangement(LayoutName::Cinema, 1920, 1080, 1, 1);
  EXPECT_FALSE(cinema.next(camera("c")));
  // A file counts as media just as a screen does, and takes the one slot.
  auto whole = cinema.next(file("f"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::holds_alternative<crop::Fit>(whole->crop));
  EXPECT_FALSE(cinema.next(screen("s")));  // handed out once

  auto solo = graph::single_region_layout(1920, 1080, 0, 0);
  // With nothing to show the region is offered to a camera, not to media.
  EXPECT_TRUE(solo.camera_slot);
  EXPECT_FALSE(solo.media_slot);
}

TEST(LayoutEngine, ChildrenWithMissingSourcesAreNotCountedAndLoggedOnce) {
  SourceGraph g = layout_graph(LayoutName::Group, 2, 0);
  const std::string ghost = uid("ghost");
  // The node names a source that is never added to the graph.
  add(g, node("nghost", ghost, "L", 5));
  // A derived node for a source already in use: nodes are counted, not sources, so two cameras
  // become three.
  g.dynamic_nodes.emplace("ndyn", node("ndyn", "cam0", "L", 7));
  platform::log::ScopedCapture capture;
  for (int frame = 0; frame < 5; ++frame) {
    // The zero interval lets the first frame's line through whatever was logged before; the hour
    // then holds back the repeats of the other four frames, so exactly one line is left.
    platform::log::ScopedLimiterInterval interval(frame == 0 ? std::chrono::seconds(0) : std::chrono::hours(1));
    auto counts = graph::count_layout_children("L", g);
    EXPECT_EQ(counts.first, 3u);
    EXPECT_EQ(counts.second, 0u);
  }
  EXPECT_EQ(count_containing(messages(capture, "shared_lib::studio::graph::iter"), ghost), 1u);
}

}  // namespace
