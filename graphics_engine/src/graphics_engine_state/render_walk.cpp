/*
 * Flattens a source graph into drawable entries, one per call of next(), each with its placement,
 * alpha, border and clip already combined with those of its parents. A constructor fills queue_,
 * next() takes the front entry, and for one marked Descend it first calls expand(), which puts
 * that node's children at the front: parents come out before children, depth first. The walk
 * carries slot_table_ and cycle_reported_ from one expansion to the next; a layout's slots are
 * stored when the layout is met and used up when its children are expanded. Theme and running
 * transitions are worked in on the way.
 */
#include "graphics_engine/graphics_engine_state/render_walk.hpp"

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/studio/graph/iter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace graphics_engine {

namespace {

using studio::Source;
using studio::SourceKind;
using studio::graph::Mat4;

// Lines about missing sources go under the graph iterator's name, while cycle warnings use the
// logger below, so the two can be filtered apart.
spdlog::logger& iter_logger() { return platform::log::get("shared_lib::studio::graph::iter"); }
spdlog::logger& logger() { return platform::log::get("graphics_engine::graphics_engine_state"); }

constexpr float kMax = std::numeric_limits<float>::max();

// These kinds take the theme's border and radius only if the theme asks for it, see node_state();
// the narrower test below serves the drawing order alone.
bool is_media(const Source& s) {
  switch (s.kind()) {
    case SourceKind::Browser:
    case SourceKind::File:
    case SourceKind::Image:
    case SourceKind::Screen:
      return true;
    default:
      return false;
  }
}
bool is_file_or_screen(const Source& s) { return s.kind() == SourceKind::File || s.kind() == SourceKind::Screen; }

// Gives -1 or 1 and not 0, even for a zero, so a magnitude multiplied by it is kept.
float sign_of(float v) { return std::signbit(v) ? -1.0f : 1.0f; }

// Column-major matrix with z taken as 0, followed by the divide by w. With m[0] = 2, m[12] = 10
// and w = 1, x = 3 lands on 16.
Corner project(const Mat4& m, float x, float y) {
  const float px = m[0] * x + m[4] * y + m[12];
  const float py = m[1] * x + m[5] * y + m[13];
  const float pw = m[3] * x + m[7] * y + m[15];
  return {px / pw, py / pw};
}

// Builds the matrix from the state's fields instead of the node's, so that label, slot and
// transition changes made to the state are included.
Mat4 placement_transform(std::pair<std::uint32_t, std::uint32_t> size, const RenderNodeState& s) {
  return studio::graph::node_transform(size.first, size.second, s.x, s.y, s.rotation, s.scale_x, s.scale_y, s.crop);
}

// The node's own state before the walk's placement (border and radius from the node or theme).
RenderNodeState node_state(const studio::Node& node, const Source& source, const Mat4& local,
                           std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                           const std::optional<studio::Theme>& theme) {
  // Runs before labels, slots and transitions, which may overwrite bounds, crop, alpha and radius
  // afterwards.
  RenderNodeState s;
  const bool devices = source.kind() == SourceKind::Devices;
  const bool media = is_media(source);
  // A devices source counts as themed even without a theme, which lets its node's own border
  // through. Media that is not themed gets no border at all, not even one set on the node.
  const bool themed = devices || (media && theme && theme->apply_to_media);
  const auto& g = node.graphics;
  if (themed) {
    if (g && g->border) {
      s.border_enabled = 1;
      s.border_width = g->border->width;
      s.border_color = g->border->color;
    } else if (theme && theme->border.enabled) {
      s.border_enabled = 1;
      s.border_width = theme->border.width;
      s.border_color = theme->border.color;
    }
  }
  // Unlike the border, a radius set on the node applies to any kind of source and wins over the
  // theme. Radii are stored as fractions of 1080: 54 becomes 0.05.
  if (g && g->corner_radius) {
    const auto& r = *g->corner_radius;
    s.corner_radius_enabled = 1;
    s.corner_radius = {r.top_left / 1080.0f, r.top_right / 1080.0f, r.bottom_right / 1080.0f, r.bottom_left / 1080.0f};
  } else if (theme && theme->corner_radius != 0 && themed) {
    const float r = static_cast<float>(theme->corner_radius) / 1080.0f;
    s.corner_radius_enabled = 1;
    s.corner_radius = {r, r, r, r};
  }
  if (size) {
    const float w = static_cast<float>(size->first), h = static_cast<float>(size->second);
    // Corners run top left, top right, bottom right, bottom left in the parent's space; expand()
    // projects them to the target later. The Scale transition relies on the first one as its
    // pivot.
    s.bounds = {project(local, 0, 0), project(local, w, 0), project(local, w, h), project(local, 0, h)};
    s.bounds_valid = 1;
  }
  s.crop = g ? g->crop : studio::Crop{studio::crop::Stretch{}};
  s.alpha = g ? g->alpha : 1.0f;
  if (const auto* shape = source.get_if<studio::ShapeSource>()) {
    // Marks the shape so that expand() replaces the border and radius chosen above with those of
    // its parent.
    s.is_avatar_background = shape->id.size() >= 10 && shape->id.starts_with("bg_avatar_");
  }
  s.hides_overflow = g && g->overflow == studio::Overflow::Hidden;
  return s;
}

// Scale of a camera label: k, then (ax, ay) with the too-wide correction.
std::pair<float, float> label_scale(const RenderNodeState& p, float k, float sw, float m) {
  // The parent's scale is applied on top of this one, so x is corrected for a parent stretched
  // unevenly. With parent scales 0.5 and 0.25 and k = 0.2, ax is 0.1 and ay 0.2: both axes end up
  // at 0.05 and the text keeps its proportions.
  float ax = p.scale_y * k / p.scale_x;
  float ay = sign_of(p.scale_y) * k;
  const float tw = 2 * m + sw;
  const float w = p.size[0];
  // The label with a margin on each side must fit the parent's width. If w is 960 and tw 2000, ax
  // shrinks to 0.48, and ay is derived again from ax so that the proportions hold.
  if (w < std::fabs(tw * ax)) {
    ax = sign_of(ax) * w / tw;
    ay = sign_of(ay) * ax * p.scale_x / p.scale_y;
  }
  return {ax, ay};
}

// Negative puts a first. Two sources on the same side of the split give 0, which leaves the
// decision to sort_order.
int compare_group(const Source& a, const Source& b, bool media_first) {
  const bool ma = is_file_or_screen(a), mb = is_file_or_screen(b);
  if (ma == mb) return 0;
  return (ma == media_first) ? -1 : 1;
}

}  // namespace

// Stands in as the clip of a parent without valid bounds. The corners are finite, and intersecting
// this quad with a real box gives that box back.
Quad infinite_quad() { return {Corner{-kMax, -kMax}, Corner{-kMax, kMax}, Corner{kMax, kMax}, Corner{kMax, -kMax}}; }

// The number is the position of the alternative in the variant, so reordering the animation types
// changes it.
std::uint32_t transition_kind(const studio::Transition& transition) {
  return static_cast<std::uint32_t>(transition.animation_type.index());
}

// t is used unclamped, so callers pass progress from 0 to 1. At 0.5 EaseIn gives 0.25 and EaseOut
// 0.75; EaseInOut changes formula at the middle, where both halves give 0.5. Easings not listed
// are linear.
float eased_value(const studio::Easing& easing, float t) {
  namespace e = studio::easing;
  if (std::holds_alternative<e::Ease>(easing)) return 3 * t * t - 2 * t * t * t;
  if (std::holds_alternative<e::EaseIn>(easing)) return t * t;
  if (std::holds_alternative<e::EaseOut>(easing)) return 1 - (1 - t) * (1 - t);
  if (std::holds_alternative<e::EaseInOut>(easing)) return t < 0.5f ? 2 * t * t : (4 - 2 * t) * t - 1;
  if (const auto* spring = std::get_if<e::Spring>(&easing)) return 1 + std::exp(spring->bounce * t) * std::cos(10 * t);
  return t;
}

RenderNodeState RenderNodeState::start(const Mat4& transform) {
  RenderNodeState s;
  s.transform = transform;
  return s;
}

// Node positions are laid out on a 1920 by 1080 canvas, and this root transform stretches them to
// the target: 960 by 540 gives 0.5 on both axes. A target of another shape is stretched unevenly.
RenderNodeState RenderNodeState::for_target(std::uint32_t width, std::uint32_t height) {
  Mat4 m = studio::graph::kIdentity;
  m[0] = static_cast<float>(width) / 1920.0f;
  m[5] = static_cast<float>(height) / 1080.0f;
  return start(m);
}

// Changes the state in place, so several transitions on one node add up. Position and scale reach
// the matrix because expand() rebuilds it afterwards; bounds were computed earlier and have to be
// moved here by hand.
void apply_transition(const studio::Transition& transition, const Source& source, RenderNodeState& state) {
  namespace a = studio::animation;
  const float t = transition.last_progress;
  float c = eased_value(transition.easing, t);
  // Reversed after easing, so the value is mirrored and not the time: EaseIn at 0.5 gives 0.25
  // forwards and 0.75 backwards.
  if (transition.direction == studio::AnimationDirection::Backwards) c = 1 - c;
  const bool scroll = std::holds_alternative<a::InfiniteScroll>(transition.animation_type);
  // An infinite scroll does not count as a transition in progress, whatever its progress is.
  if (t < 1 && !scroll) state.in_transition = true;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, a::Fade>) {
          // Forwards fades out and backwards fades in. The node's own alpha is kept as a factor:
          // 0.8 at c = 0.25 becomes 0.6.
          state.alpha = (1 - c) * state.alpha;
        } else if constexpr (std::is_same_v<K, a::Translate>) {
          float dx = kind.start.x + c * (kind.end.x - kind.start.x);
          float dy = kind.start.y + c * (kind.end.y - kind.start.y);
          // On a mirrored axis the offset is turned round. The negated test sends a scale of zero
          // the same way as a negative one.
          if (!(state.scale_x > 0)) dx = -dx;
          if (!(state.scale_y > 0)) dy = -dy;
          state.x += dx;
          state.y += dy;
          if (state.bounds_valid)
            for (auto& q : state.bounds) q = {q[0] + dx, q[1] + dy};
        } else if constexpr (std::is_same_v<K, a::Scale>) {
          const float sx = kind.start.x + c * (kind.end.x - kind.start.x);
          const float sy = kind.start.y + c * (kind.end.y - kind.start.y);
          state.scale_x *= sx;
          state.scale_y *= sy;
          if (state.bounds_valid) {
            // Copied because the loop rewrites bounds[0] as well. Corners at x 100 and 300 with sx
            // = 0.5 move to 100 and 200.
            const Corner first = state.bounds[0];
            for (auto& q : state.bounds) q = {first[0] + (q[0] - first[0]) * sx, first[1] + (q[1] - first[1]) * sy};
          }
        } else if constexpr (std::is_same_v<K, a::CornerRadius>) {
          // The radii replace what the node or theme had set and switch rounding on even for a
          // node that had none.
          for (std::size_t i = 0; i < 4; ++i) state.corner_radius[i] = kind.start[i] + c * (kind.end[i] - kind.start[i]);
          state.corner_radius_enabled = 1;
        } else {
          // kind.x and kind.y give a direction only. It is turned by the node's placement and
          // normalised, and the distance is c times the placed width: m[0] = 0.5, m[1] = 0, a
          // width of 400 and c = 0.25 move the node by 50.
          const auto size = source.try_size().value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
          const Mat4 m = placement_transform(size, state);
          const float w = static_cast<float>(size.first);
          const float lx = m[0] * w, ly = m[1] * w;
          const float length = std::hypot(lx, ly);
          float dx = m[0] * kind.x + m[4] * kind.y, dy = m[1] * kind.x + m[5] * kind.y;
          const float norm = std::hypot(dx, dy);
          // A zero direction is left as it is, which avoids dividing by zero and moves nothing.
          if (norm > 0) {
            dx /= norm;
            dy /= norm;
          }
          state.x += c * length * dx;
          state.y += c * length * dy;
        }
      },
      transition.animation_type);
}

// The root itself yields no entry; the walk starts at its children. Its id seeds the ancestors, so
// a child showing the root again is dropped. The graph and transitions are held by pointer and
// must outlive the walk, and the graph must outlive the entries, whose nodes point into it.
RenderWalk::RenderWalk(const studio::StudioState& studio, const std::string& root_source_id,
                       std::optional<RenderNodeState> start, const KindTransitions* transitions,
                       std::optional<studio::Theme> theme)
    : graph_(&studio.graph), transitions_(transitions), theme_(std::move(theme)) {
  auto ancestors = std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{root_source_id});
  expand(root_source_id, start.value_or(RenderNodeState{}), "", ancestors);
}

// Starts from an entry the caller already has, which comes out first unless it is Hidden. next()
// copies the ancestors of a Descend entry, so a null set is replaced by an empty one here.
RenderWalk::RenderWalk(const studio::StudioState& studio, RenderEntry first, const KindTransitions* transitions,
                       std::optional<studio::Theme> theme)
    : graph_(&studio.graph), transitions_(transitions), theme_(std::move(theme)) {
  if (!first.ancestors) first.ancestors = std::make_shared<const std::unordered_set<std::string>>();
  queue_.push_back(std::move(first));
}

// A Descend entry is returned after its children have been queued, so the children follow on later
// calls. A Leaf comes out with its children left unwalked. A Descend entry must carry a node.
std::optional<RenderEntry> RenderWalk::next() {
  while (!queue_.empty()) {
    RenderEntry entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry.kind == RenderEntryKind::Hidden) continue;
    if (entry.kind == RenderEntryKind::Descend) {
      // Each branch gets its own copy, so a source may appear in several branches and is refused
      // only beneath itself.
      auto ancestors = std::make_shared<std::unordered_set<std::string>>(*entry.ancestors);
      ancestors->insert(entry.node->source_id);
      expand(entry.node->source_id, entry.state, entry.path, ancestors);
    }
    return entry;
  }
  return std::nullopt;
}

// Works in three passes: collect the children that can be placed, sort them, then place each and
// bring it into target space. Sorting must come before placing, because slots are handed out in
// that order and the headline looks for the position of a display name placed before it.
void RenderWalk::expand(const std::string& source_id, const RenderNodeState& parent, const std::string& parent_path,
                        const std::shared_ptr<const std::unordered_set<std::string>>& ancestors) {
  const studio::SourceGraph& graph = *graph_;
  struct Candidate {
    RenderEntry entry;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  std::vector<Candidate> candidates;
  for (const std::string& id : graph.child_node_ids(source_id)) {
    const studio::Node* node = graph.get_node(id);
    if (!node) continue;
    auto source = graph.source_or_err(node->source_id);
    if (!source) continue;
    if (ancestors->contains(node->source_id)) {
      // Set once per walk, so a graph with several cycles reports the first one met.
      if (!cycle_reported_) {
        cycle_reported_ = true;
        // A document is repaired of its cycles when it arrives and an edit closing one is refused:
        // this guard is for what got past them, met at every frame, so its line is limited.
        platform::log::limited().log(logger(), spdlog::level::warn, "render cycle",
                                     "Cycle at node {} (source {}): its subtree is not drawn",
                                     platform::log::peer_text(node->id, 64), platform::log::peer_text(node->source_id, 64));
      }
      continue;
    }
    const auto size = (*source)->try_size();
    Mat4 local = studio::graph::kIdentity;
    if (node->graphics) {
      // A node with graphics cannot be placed until its source has a size, so it is left out of
      // this walk. A node without graphics goes on with the identity transform.
      if (!size) continue;
      const auto& g = *node->graphics;
      local = studio::graph::node_transform(size->first, size->second, g.x, g.y, g.rotation, g.scale_x, g.scale_y, g.crop);
    }
    Candidate c;
    c.size = size;
    c.entry.path = studio::graph::child_path(parent_path, node->id);
    c.entry.node = node;
    c.entry.source = *source;
    c.entry.ancestors = ancestors;
    RenderNodeState& s = c.entry.state;
    s = node_state(*node, **source, local, size, theme_);
    // Kept beside the matrix because labels, slots and transitions change these fields, and the
    // matrix is then built again from them.
    if (const auto& g = node->graphics) {
      s.x = g->x;
      s.y = g->y;
      s.rotation = g->rotation;
      s.scale_x = g->scale_x;
      s.scale_y = g->scale_y;
      if (size) s.size = {static_cast<float>(size->first), static_cast<float>(size->second)};
    }
    s.transform = local;
    candidates.push_back(std::move(c));
  }

  // The source's kind decides the labels and the order below. If it is missing, the children
  // collected above are dropped and nothing is queued.
  const Source* self = graph.get_source(source_id);
  if (!self) {
    auto error = graph.source_or_err(source_id);  // builds and logs the NotFound error
    if (iter_logger().should_log(spdlog::level::debug) && !error) {
      iter_logger().debug("Source '{}' not found during graph iteration, skipping children: {}", source_id,
                          error.error().inner.message);
    }
    return;
  }

  std::optional<std::string> display_name_id, headline_id, avatar_id;
  // Label nodes are recognised by the id of their source: for client "c1" the name is
  // "display_name_c1". The avatar uses the id of the devices source instead of the client's. The
  // first match wins.
  if (const auto* devices = self->get_if<studio::DevicesSource>()) {
    const std::string dn = "display_name_" + devices->client_id, hl = "name_headline_" + devices->client_id,
                      bg = "bg_avatar_" + devices->id;
    for (const auto& c : candidates) {
      const std::string& sid = c.entry.node->source_id;
      if (!display_name_id && sid == dn) display_name_id = c.entry.node->id;
      if (!headline_id && sid == hl) headline_id = c.entry.node->id;
      if (!avatar_id && sid == bg) avatar_id = c.entry.node->id;
    }
  }

  int group_rule = 0;  // 0: sort order only; 1: others first; 2: file and screen first
  if (const auto* layout = self->get_if<studio::LayoutSource>()) {
    using L = studio::LayoutName;
    switch (layout->name) {
      case L::Cinema: case L::ScreenLeft: case L::ScreenRight: case L::PipTop: case L::PipBottom:
        group_rule = 2;
        break;
      default:
        group_rule = 1;
    }
  }
  // Higher sort_order comes first, so 1, 3, 2 becomes 3, 2, 1. The sort is stable: equal nodes
  // keep the order in which the graph lists them.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (group_rule != 0) {
      const int g = compare_group(*a.entry.source, *b.entry.source, group_rule == 2);
      if (g != 0) return g < 0;
    }
    return a.entry.node->sort_order > b.entry.node->sort_order;
  });

  // Filled only if the display name is placed before the headline in the sorted order; otherwise
  // the headline takes the place at the bottom.
  std::optional<float> display_name_y;
  std::vector<RenderEntry> finished;
  finished.reserve(candidates.size());
  for (auto& c : candidates) {
    RenderEntry& e = c.entry;
    RenderNodeState& s = e.state;
    const studio::Node& node = *e.node;
    const Source& source = *e.source;
    bool finished_early = false;
    if (const auto* layout = source.get_if<studio::LayoutSource>()) {
      // Stored under the layout's id, where its children find it through parent_source_id. next()
      // expands this entry only after this call returns, so the slots are there in time.
      slot_table_[layout->id] = {studio::graph::layout_slots(layout->id, layout->name, layout->width, layout->height, graph),
                                 layout->width, layout->height};
      e.kind = RenderEntryKind::Descend;
    } else if (!node.graphics) {
      e.kind = source.kind() == SourceKind::Scene ? RenderEntryKind::Leaf : RenderEntryKind::Descend;
    } else {
      const float sw = s.size[0], sh = s.size[1];
      const float W = parent.size[0], H = parent.size[1];
      const float psx = parent.scale_x, psy = parent.scale_y;
      if (display_name_id && node.id == *display_name_id) {
        const float m = W / 48.0f;
        // In a parent of 1920 by 1080 the margin is 40 and the label 90 high with 20 below it, so
        // y is 970. The width correction can make the label lower, hence y uses the final ay.
        const auto [ax, ay] = label_scale(parent, (H / 12.0f) / sh, sw, m);
        float y = (H - std::fabs(ay) * sh) - H / 54.0f;
        s.x = psx < 0 ? W - m : m;
        s.scale_x = ax;
        // In a parent flipped vertically the position is mirrored, 970 becoming 110 at height
        // 1080, and the sign of ax is turned so that the text is not drawn mirrored.
        if (psy < 0) {
          y = H - y;
          s.scale_x = -ax;
        }
        s.y = y;
        s.scale_y = ay;
        // A label drawn below 0.2 of its size is hidden: parent scale 0.5 with ax 0.3 gives 0.15.
        // This replaces the alpha of the node.
        s.alpha = std::fabs(psx * ax) < 0.2f ? 0.0f : 1.0f;
        display_name_y = y;
      } else if (headline_id && node.id == *headline_id) {
        const float m = W / 48.0f;
        const auto [ax, ay] = label_scale(parent, (H / 10.0f) / sh, sw, m);
        const float hh = std::fabs(ay) * sh;
        s.x = psx < 0 ? W - m : m;
        if (!display_name_y) {
          float y = (H - hh) - H / 54.0f;
          s.scale_x = ax;
          if (psy < 0) {
            y = H - y;
            s.scale_x = -ax;
          }
          s.y = y;
        } else if (psy >= 0) {
          // Stacks the headline on the display name with an overlap of four label pixels: a name
          // at 970, height 108 and ay = 1 give 866.
          s.y = 4 * std::fabs(ay) + (*display_name_y - hh);
          s.scale_x = ax;
        } else {
          s.y = *display_name_y + hh;
          s.scale_x = -ax;
        }
        s.scale_y = ay;
        s.alpha = std::fabs(psx * ax) < 0.2f ? 0.0f : 1.0f;
      } else if (avatar_id && node.id == *avatar_id) {
        // Taking the parent's signs cancels its mirroring. A negative scale draws backwards from
        // the origin, so the origin moves to the far edge.
        s.scale_x = std::fabs(s.scale_x) * sign_of(psx);
        s.scale_y = std::fabs(s.scale_y) * sign_of(psy);
        s.x = s.scale_x < 0 ? W : 0;
        s.y = s.scale_y < 0 ? H : 0;
      }
      auto slots = slot_table_.find(node.parent_source_id);
      if (slots != slot_table_.end()) {
        auto& [table, lw, lh] = slots->second;
        std::optional<studio::graph::LayoutSlot> slot;
        // An inactive node takes no slot, which leaves it to the next active one. Nodes left
        // without a slot are marked Hidden and next() discards them.
        if (node.active) slot = table.next(source);
        if (!slot) {
          e.kind = RenderEntryKind::Hidden;
          finished_early = true;
        } else {
          const float Lw = static_cast<float>(lw), Lh = static_cast<float>(lh);
          // Slot rectangles are fractions of the layout and replace the node's own placement and
          // crop. In a layout 1920 wide, x = 0.5 gives 960, and width 0.5 gives a source 1280 wide
          // a scale of 0.75.
          s.x = slot->rect.x * Lw;
          s.y = slot->rect.y * Lh;
          s.rotation = 0;
          s.scale_x = slot->rect.width * Lw / sw;
          s.scale_y = slot->rect.height * Lh / sh;
          s.crop = slot->crop;
          const float x1 = s.x + s.scale_x * sw, y1 = s.y + s.scale_y * sh;
          s.bounds = {Corner{s.x, s.y}, Corner{x1, s.y}, Corner{x1, y1}, Corner{s.x, y1}};
          s.bounds_valid = 1;
        }
      }
      if (!finished_early) {
        // Applied after the slot, so an animation moves relative to the place the layout gave, and
        // before the matrix is built.
        if (transitions_) {
          auto running = transitions_->find(node.id);
          if (running != transitions_->end())
            for (const auto& [kind, kt] : running->second) apply_transition(kt.transition, source, s);
        }
        s.transform = placement_transform(c.size.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0}), s);
        // Scenes and nodes with effects end the walk at this point: their children are not queued.
        e.kind = (source.kind() == SourceKind::Scene || !node.graphics->effects.empty()) ? RenderEntryKind::Leaf
                                                                                        : RenderEntryKind::Descend;
      }
    }
    if (!finished_early) {
      // Bounds are kept in the space the node shader clips in: the walk's target pixels.
      if (s.bounds_valid == 1)
        for (auto& q : s.bounds) q = project(parent.transform, q[0], q[1]);
      // The bounds above went through the parent's transform alone because their corners already
      // include the node's placement; this product adds the parent to the node's matrix.
      s.transform = studio::graph::multiply_transforms(parent.transform, s.transform);
      s.alpha = s.alpha * parent.alpha;
      if (s.is_avatar_background) {
        s.border_enabled = parent.border_enabled == 1 ? 1 : 0;
        s.border_width = parent.border_enabled == 1 ? parent.border_width : 0;
        s.border_color = parent.border_enabled == 1 ? parent.border_color : std::array<float, 3>{};
        s.corner_radius_enabled = parent.corner_radius_enabled == 1 ? 1 : 0;
        s.corner_radius = parent.corner_radius_enabled == 1 ? parent.corner_radius : std::array<float, 4>{};
      }
      // Clipping passes down: a clipped parent already holds its effective clip in bounds, so one
      // level of lookup is enough.
      if (parent.hides_overflow || parent.clipped) {
        s.clipped = true;
        s.clip_quad = parent.bounds_valid == 1 ? parent.bounds : infinite_quad();
        if (s.hides_overflow) {
          if (s.bounds_valid == 1) {
            auto box = [](const Quad& q) {
              std::array<float, 4> b{q[0][0], q[0][1], q[0][0], q[0][1]};
              for (const auto& p : q) {
                b[0] = std::min(b[0], p[0]);
                b[1] = std::min(b[1], p[1]);
                b[2] = std::max(b[2], p[0]);
                b[3] = std::max(b[3], p[1]);
              }
              return b;
            };
            // The two areas are intersected as upright boxes around their corners, so a rotated
            // quad counts with its enclosing box. 0 to 100 against 60 to 200 leaves 60 to 100.
            const auto a = box(s.bounds), b = box(s.clip_quad);
            const float x0 = std::max(a[0], b[0]), y0 = std::max(a[1], b[1]);
            const float x1 = std::min(a[2], b[2]), y1 = std::min(a[3], b[3]);
            s.bounds = {Corner{x0, y0}, Corner{x1, y0}, Corner{x1, y1}, Corner{x0, y1}};
            s.bounds_valid = (x0 < x1 && y0 < y1) ? 1 : 0;
          }
        } else {
          // This node does not clip by itself, so it hands the inherited clip on to its children
          // in place of its own outline.
          s.bounds = s.clip_quad;
          s.bounds_valid = 1;
        }
      }
    }
    finished.push_back(std::move(e));
  }
  // Pushed to the front in reverse, so the first child comes out next and the whole subtree
  // precedes what was queued before.
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) queue_.push_front(std::move(*it));
}

// Ids come in walk order and repeats are not removed here; the result is empty if no scene is met.
std::vector<std::string> nested_scene_ids(const studio::StudioState& studio, const std::string& scene_id) {
  std::vector<std::string> ids;
  auto walk = studio::GraphIter::children_of(studio.graph, scene_id, studio::NodeTransform::identity(), {});
  while (auto entry = walk.next()) {
    if (entry->source->kind() == SourceKind::Scene) ids.push_back(entry->source->id());
  }
  return ids;
}

}  // namespace graphics_engine
