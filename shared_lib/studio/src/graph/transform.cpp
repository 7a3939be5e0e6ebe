// Node transforms, matrix helpers and the placement operations built on them.
#include "shared_lib/studio/graph.hpp"

#include "platform/log/log.hpp"

#include "planar.hpp"

#include <cmath>

namespace shared_lib::studio::graph {
namespace {

using errors::ErrorCode;
using AppError = errors::ApplicationError;

// Storage is column-major, so row 1 of column 3 is m[13], the y translation.
float at(const Mat4& m, int row, int col) { return m[col * 4 + row]; }

Transition fade(AnimationDirection direction) {
  return Transition{animation::Fade{}, 500, easing::Linear{}, 0.0f, direction};
}

}  // namespace

// Builds the product in a local, so `a` or `b` may be the object the result is assigned to.
// Applied to a point, the product acts with `b` first and then `a`. The terms are added left to
// right, and `detail::compose_planar` forms its shorter sums in the same order; regrouping them
// here could make the two round differently.
Mat4 multiply_transforms(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      r[col * 4 + row] = at(a, row, 0) * at(b, 0, col) + at(a, row, 1) * at(b, 1, col) +
                         at(a, row, 2) * at(b, 2, col) + at(a, row, 3) * at(b, 3, col);
    }
  }
  return r;
}

// Takes the point with a fourth coordinate of 1 and divides by the resulting one. For a planar
// matrix that divisor is exactly 1, so the division changes nothing. It is not tested: a zero
// divisor gives infinities or NaN, not an error.
Vector3 project_point(const Mat4& m, float x, float y, float z) {
  float out[4];
  for (int row = 0; row < 4; ++row) {
    out[row] = at(m, row, 0) * x + at(m, row, 1) * y + at(m, row, 2) * z + at(m, row, 3);
  }
  return Vector3{out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

// Rotation turns about the centre of the scaled source, so x and y are its top-left corner only
// while unrotated. A 200x100 source at (10, 20) with scale 2 puts its origin at (10, 20). Turned
// by 90 degrees, the origin goes to about (310, -80), while the centre stays at (210, 120).
Mat4 node_transform(std::uint32_t w, std::uint32_t h, float x, float y, float rotation,
                    float scale_x, float scale_y, const Crop& crop) {
  return detail::planar_node_transform(w, h, x, y, rotation, scale_x, scale_y, crop).to_mat4();
}

Mat4 Node::local_transform(const GraphicsNodeData& g, std::uint32_t w, std::uint32_t h) {
  return node_transform(w, h, g.x, g.y, g.rotation, g.scale_x, g.scale_y, g.crop);
}

// A node without graphics gets the identity before the source is asked for its size, so an unsized
// source is an error for graphics nodes only.
Result<NodeTransform> node_local_transform(const Node& node, const Source& source) {
  if (!node.graphics) return NodeTransform::identity();
  auto size = source.size();
  if (!size) return errors::ApplicationError(std::move(size).error());
  const GraphicsNodeData& g = *node.graphics;
  return NodeTransform{
      .matrix = Node::local_transform(g, size->first, size->second),
      .position = {g.x, g.y},
      .scale = {g.scale_x, g.scale_y},
      .size = *size,
      .rotation = g.rotation,
  };
}

std::optional<Mat4> invert_matrix(const Mat4& m) {
  // Element (row r, col c) is m[c * 4 + r]. The 2x2 determinants of rows 0-1 and rows 2-3 are
  // shared by the cofactors (Laplace expansion by complementary minors).
  const float a00 = m[0], a10 = m[1], a20 = m[2], a30 = m[3];
  const float a01 = m[4], a11 = m[5], a21 = m[6], a31 = m[7];
  const float a02 = m[8], a12 = m[9], a22 = m[10], a32 = m[11];
  const float a03 = m[12], a13 = m[13], a23 = m[14], a33 = m[15];

  // s0 to s5 take columns 01, 02, 03, 12, 13 and 23 of rows 0-1; each c takes the two columns left
  // over, from rows 2-3. Partners therefore have indices that add up to 5, as in s0 with c5.
  const float s0 = a00 * a11 - a10 * a01;
  const float s1 = a00 * a12 - a10 * a02;
  const float s2 = a00 * a13 - a10 * a03;
  const float s3 = a01 * a12 - a11 * a02;
  const float s4 = a01 * a13 - a11 * a03;
  const float s5 = a02 * a13 - a12 * a03;

  const float c5 = a22 * a33 - a32 * a23;
  const float c4 = a21 * a33 - a31 * a23;
  const float c3 = a21 * a32 - a31 * a22;
  const float c2 = a20 * a33 - a30 * a23;
  const float c1 = a20 * a32 - a30 * a22;
  const float c0 = a20 * a31 - a30 * a21;

  // For a node transform c5 is 1 and the other c terms are 0, which leaves s0: scale_x * scale_y
  // times the crop's width and height. Scales 2 and 3 without a crop give 6, and a zero scale
  // gives no inverse. The test is for exact zero, so a NaN determinant returns a matrix of NaNs.
  const float det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  if (det == 0.0f) return std::nullopt;  // a NaN determinant is not zero
  const float inv = 1.0f / det;

  Mat4 r;
  // Row r, col c of the inverse goes to r[c * 4 + r].
  r[0] = (a11 * c5 - a12 * c4 + a13 * c3) * inv;
  r[4] = (-a01 * c5 + a02 * c4 - a03 * c3) * inv;
  r[8] = (a31 * s5 - a32 * s4 + a33 * s3) * inv;
  r[12] = (-a21 * s5 + a22 * s4 - a23 * s3) * inv;

  r[1] = (-a10 * c5 + a12 * c2 - a13 * c1) * inv;
  r[5] = (a00 * c5 - a02 * c2 + a03 * c1) * inv;
  r[9] = (-a30 * s5 + a32 * s2 - a33 * s1) * inv;
  r[13] = (a20 * s5 - a22 * s2 + a23 * s1) * inv;

  r[2] = (a10 * c4 - a11 * c2 + a13 * c0) * inv;
  r[6] = (-a00 * c4 + a01 * c2 - a03 * c0) * inv;
  r[10] = (a30 * s4 - a31 * s2 + a33 * s0) * inv;
  r[14] = (-a20 * s4 + a21 * s2 - a23 * s0) * inv;

  r[3] = (-a10 * c3 + a11 * c1 - a12 * c0) * inv;
  r[7] = (a00 * c3 - a01 * c1 + a02 * c0) * inv;
  r[11] = (-a30 * s3 + a31 * s1 - a32 * s0) * inv;
  r[15] = (a20 * s3 - a21 * s1 + a22 * s0) * inv;
  return r;
}

// Reserves the full length first, so the appends do not reallocate. An empty parent path still
// gets the separator: "" and "b" give "/b".
std::string child_path(std::string_view parent_path, std::string_view node_id) {
  std::string path;
  path.reserve(parent_path.size() + 1 + node_id.size());
  path.append(parent_path);
  path += '/';
  path.append(node_id);
  return path;
}

// Finds where the centre of the crop `rect` lies in the parent's space once the node is placed.
// The matrix is built without the crop, so `o`, `a` and `b` are corners of the whole source and
// `u` and `v` its full edges. A 200x100 source at (10, 20), scale 2, with the rect x 0.5, y 0,
// width 0.5, height 1 gives 10 + 200 + 100 = 310 and 20 + 0 + 100 = 120.
std::optional<Vector3> Node::rotate_about_center(std::uint32_t w, std::uint32_t h, float x,
                                                 float y, float rotation, float sx, float sy,
                                                 const crop::Rect& rect) {
  const Mat4 m = node_transform(w, h, x, y, rotation, sx, sy, crop::Stretch{});
  const float width = static_cast<float>(w);
  const float height = static_cast<float>(h);
  const Vector3 o = project_point(m, 0, 0, 0);
  const Vector3 a = project_point(m, width, 0, 0);
  const Vector3 b = project_point(m, 0, height, 0);
  const Vector3 u{a.x - o.x, a.y - o.y, a.z - o.z};
  const Vector3 v{b.x - o.x, b.y - o.y, b.z - o.z};
  // The lengths are tested below as !(length > 0), which also turns away NaN; a test for <= 0
  // would let it through.
  const float u_len = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
  const float v_len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // A zero width, height or scale gives edges without length: the direction is undefined.
  if (!(u_len > 0) || !(v_len > 0)) return std::nullopt;
  const float du = sx * width * rect.width / 2;
  const float dv = sy * height * rect.height / 2;
  const Vector3 p{o.x + u.x * rect.x + v.x * rect.y + (u.x / u_len) * du + (v.x / v_len) * dv,
                  o.y + u.y * rect.x + v.y * rect.y + (u.y / u_len) * du + (v.y / v_len) * dv,
                  o.z + u.z * rect.x + v.z * rect.y + (u.z / u_len) * du + (v.z / v_len) * dv};
  // Edges of usable length can still be combined with a NaN or infinite crop field, so the result
  // is tested as well.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return std::nullopt;
  return p;
}

// Scales the node while the point (origin_x, origin_y) of the parent's space stays on the same
// spot of the content. A 200x100 node at (0, 0) going from scale 1 to 2 about (200, 100) would
// carry that point to (400, 200), so the node moves to (-200, -100).
Result<void> SourceGraph::scale_node_around_origin(std::string_view node_id, std::string key,
                                                   float origin_x, float origin_y,
                                                   float new_scale_x, float new_scale_y) {
  Node* node = get_node(node_id);
  if (node == nullptr) {
    return AppError(GraphError::make(ErrorCode::NotFound, "No node found", std::string(node_id)));
  }
  node->key = std::move(key);  // stays renewed even when a later step fails
  const Source* source = get_source(node->source_id);
  if (source == nullptr) {
    return AppError(GraphError::make(ErrorCode::NotFound, "No source found", node->source_id));
  }
  auto size = source->size();
  if (!size) return AppError(std::move(size).error());
  auto graphics = graphics_mut(node_id);
  if (!graphics) return AppError(std::move(graphics).error());
  GraphicsNodeData& g = **graphics;

  // A current scale of zero has no inverse to find the origin with, and a requested zero must not
  // be raised by the clamp below. In both cases the scales are stored as given and the position
  // stays.
  if (new_scale_x == 0 || new_scale_y == 0 || g.scale_x == 0 || g.scale_y == 0) {
    g.scale_x = new_scale_x;
    g.scale_y = new_scale_y;
    return {};
  }
  const auto [w, h] = *size;
  if (w == 0 || h == 0) {
    // The one-pixel clamp below would divide by zero and store an infinite scale.
    platform::log::get("shared_lib::studio::graph")
        .debug("Skipping scale of node '{}': its source has a zero size", node_id);
    return {};
  }
  // The smallest scale leaves one pixel: for a 200 pixel width it is 0.005. copysign keeps
  // mirroring, so -0.001 becomes -0.005.
  const float min_x = 1.0f / static_cast<float>(w);
  const float min_y = 1.0f / static_cast<float>(h);
  float sx = new_scale_x;
  float sy = new_scale_y;
  if (std::fabs(sx) < min_x) sx = std::copysign(min_x, sx);
  if (std::fabs(sy) < min_y) sy = std::copysign(min_y, sy);

  // Must be taken before the new scales are written, since `g` is the data being changed. A rect
  // crop of zero width or height fails here, with scales and position still as they were.
  auto inverse = invert_matrix(Node::local_transform(g, w, h));
  if (!inverse) return AppError(GraphError::make(ErrorCode::Error, "Failed to invert transform"));

  g.scale_x = sx;
  g.scale_y = sy;
  const Vector3 local = project_point(*inverse, origin_x, origin_y, 0);
  const Vector3 moved = project_point(Node::local_transform(g, w, h), local.x, local.y, local.z);
  // Position is the outermost translation of the transform, so taking the drift off x and y shifts
  // the moved point by just that amount.
  g.x -= moved.x - origin_x;
  g.y -= moved.y - origin_y;
  return {};
}

// Builds a node that shows `source` as large as fits inside the parent, centred, and returns it;
// the graph itself is not changed.
Result<Node> SourceGraph::fit_node_to_scene(const Source& source,
                                            std::string_view parent_source_id,
                                            std::uint32_t sort_order) const {
  const Source* parent = get_source(parent_source_id);
  if (parent == nullptr) {
    return errors::ApplicationError(GraphError::make(ErrorCode::NotFound, "No source found",
                                                     std::string(parent_source_id)));
  }
  auto parent_size = parent->size_f32();
  if (!parent_size) return errors::ApplicationError(std::move(parent_size).error());
  auto size = source.size_f32();
  if (!size) return errors::ApplicationError(std::move(size).error());
  const auto [ws, hs] = *parent_size;
  const auto [w, h] = *size;

  float scale = 1;
  float x = 0;
  float y = 0;
  if (w == 0 || h == 0 || hs == 0) {
    // Fitting would divide by zero; the node keeps its natural size at the origin.
    platform::log::get("shared_lib::studio::graph")
        .debug("Not fitting source '{}' into '{}': zero size", source.id(), parent_source_id);
  } else {
    // The side that fills up first sets the scale. In a 1920x1080 parent, a 2000x500 source is the
    // wider shape (4 > 1.78) and gets 1920 / 2000 = 0.96, with y = (1080 - 480) / 2 = 300. A
    // 1000x1000 source gets 1080 / 1000 = 1.08, with x = (1920 - 1080) / 2 = 420.
    scale = (w / h > ws / hs) ? ws / w : hs / h;
    x = (ws - w * scale) * 0.5f;
    y = (hs - h * scale) * 0.5f;
  }

  Node node = Node::for_source(source, std::string(parent_source_id), sort_order);
  node.graphics = GraphicsNodeData{
      .x = x,
      .y = y,
      .rotation = 0,
      .scale_x = scale,
      .scale_y = scale,
      .lock_aspect_ratio = true,
      .border = std::nullopt,
      .alpha = 1,
      .corner_radius = std::nullopt,
      .show_transition = fade(AnimationDirection::Backwards),
      .hide_transition = fade(AnimationDirection::Forwards),
      .crop = crop::Stretch{},
      .effects = {},
      .overflow = Overflow::Hidden,
  };
  return node;
}

}  // namespace shared_lib::studio::graph
