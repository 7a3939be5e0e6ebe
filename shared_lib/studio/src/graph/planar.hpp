// The local matrix of a node in its planar form: every factor of a node's placement moves,
// rotates or scales in the xy plane, so of the 4x4 product only six elements differ from the
// identity. Shared by `node_transform` and the walk, which composes world matrices from it.
#pragma once

#include "shared_lib/studio/graph.hpp"

#include <cmath>
#include <variant>

namespace shared_lib::studio::graph::detail {

// Elements 0, 1, 4, 5, 12 and 13 of a column-major 4x4 matrix whose other elements are those
// of the identity.
struct Planar {
  float m0, m1, m4, m5, m12, m13;

  Mat4 to_mat4() const { return Mat4{m0, m1, 0, 0, m4, m5, 0, 0, 0, 0, 1, 0, m12, m13, 0, 1}; }
};

// T(x, y)·T(hx, hy)·R(a)·T(−hx, −hy)·S(sx, sy)·T(cx·w, cy·h)·S(cw, ch) with hx = w·sx/2,
// hy = h·sy/2 and c the rect crop (other crops give (0, 0, 1, 1)), its terms formed in the
// order of the full 4x4 products.
inline Planar planar_node_transform(std::uint32_t w, std::uint32_t h, float x, float y,
                                    float rotation, float scale_x, float scale_y,
                                    const Crop& crop) {
  constexpr float kDegreesToRadians = 0.017453292f;
  const float width = static_cast<float>(w);
  const float height = static_cast<float>(h);
  float cx = 0, cy = 0, cw = 1, ch = 1;
  if (const auto* rect = std::get_if<crop::Rect>(&crop)) {
    cx = rect->x;
    cy = rect->y;
    cw = rect->width;
    ch = rect->height;
  }
  // Most nodes are not rotated; cos 0 and sin 0 are exactly 1 and 0.
  float cos_a = 1;
  float sin_a = 0;
  if (rotation != 0) {
    const float a = rotation * kDegreesToRadians;
    cos_a = std::cos(a);
    sin_a = std::sin(a);
  }
  const float hx = width * scale_x / 2;
  const float hy = height * scale_y / 2;
  // P = (T(hx, hy)·R)·T(−hx, −hy): the rotation about the centre of the scaled source.
  const float px = (cos_a * -hx + sin_a * hy) + hx;
  const float py = (sin_a * -hx + cos_a * -hy) + hy;
  // T(x, y)·P moves it to the node's position.
  const float qx = px + x;
  const float qy = py + y;
  // ·S(sx, sy)
  const float m00 = cos_a * scale_x, m10 = sin_a * scale_x;
  const float m01 = -sin_a * scale_y, m11 = cos_a * scale_y;
  // ·T(cx·W, cy·H)
  const float tx = cx * width;
  const float ty = cy * height;
  const float rx = (m00 * tx + m01 * ty) + qx;
  const float ry = (m10 * tx + m11 * ty) + qy;
  // ·S(cw, ch)
  return Planar{m00 * cw, m10 * cw, m01 * ch, m11 * ch, rx, ry};
}

// a·b for a planar `b`, into `out`: with a planar `a` only the planar terms are formed (the
// others are exact zeros and ones), in the order of the full product.
inline void compose_planar(const Mat4& a, bool a_planar, const Planar& b, Mat4& out) {
  if (!a_planar) {
    out = multiply_transforms(a, b.to_mat4());
    return;
  }
  out = Mat4{a[0] * b.m0 + a[4] * b.m1,
             a[1] * b.m0 + a[5] * b.m1,
             0,
             0,
             a[0] * b.m4 + a[4] * b.m5,
             a[1] * b.m4 + a[5] * b.m5,
             0,
             0,
             0,
             0,
             1,
             0,
             (a[0] * b.m12 + a[4] * b.m13) + a[12],
             (a[1] * b.m12 + a[5] * b.m13) + a[13],
             0,
             1};
}

inline bool is_planar(const Mat4& m) {
  return m[2] == 0 && m[3] == 0 && m[6] == 0 && m[7] == 0 && m[8] == 0 && m[9] == 0 &&
         m[10] == 1 && m[11] == 0 && m[14] == 0 && m[15] == 1;
}

}  // namespace shared_lib::studio::graph::detail
