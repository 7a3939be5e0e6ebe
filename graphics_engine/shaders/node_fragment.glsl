// Main node shader, fragment stage: clipping to the parent, rounded corners, border stroke and
// edge smoothing, all from the interpolated corner distances. Output is straight alpha.

layout(location = 0) in vec3 local_position;
layout(location = 1) noperspective in vec3 world_position;
layout(location = 2) noperspective in vec2 in_tex_coords;
layout(location = 3) noperspective in vec2 bottom_left_delta;
layout(location = 4) noperspective in vec2 bottom_right_delta;
layout(location = 5) noperspective in vec2 top_left_delta;
layout(location = 6) noperspective in vec2 top_right_delta;
layout(location = 7) flat in float side;
layout(location = 8) flat in float half_width;
layout(location = 9) flat in float half_height;
layout(location = 10) flat in vec4 radii;  // sane, from the vertex stage

layout(location = 0) out vec4 out_color;

const float SMOOTH_BORDER_WIDTH = 4.0;

// Stages a pipeline may leave out by an override constant of 0: the clipping to the parent and
// the corners, border and edge smoothing. A draw whose uniforms turn a stage off gets the same
// pixels without it; a software rasterizer runs every instruction of the shader for every
// fragment, whatever its uniforms select.
#ifndef NODE_CLIPPING
#define NODE_CLIPPING 1
#endif
#ifndef NODE_EDGES
#define NODE_EDGES 1
#endif

// Outside the parent's quadrilateral (rotated or not); points on its edges stay.
bool discard_overflowing_point(vec3 p) {
  vec3 tl = uniforms.parent_rect[0].xyz;
  vec3 tr = uniforms.parent_rect[1].xyz;
  vec3 br = uniforms.parent_rect[2].xyz;
  vec3 bl = uniforms.parent_rect[3].xyz;
  float s0 = sign(dot(p - br, bl - br));
  float s1 = sign(dot(p - bl, tl - bl));
  float s2 = sign(dot(p - tl, tr - tl));
  float s3 = sign(dot(p - tr, br - tr));
  return min(min(s0, s1), min(s2, s3)) < 0.0;
}

float distance_to_closest_border(vec2 delta, float radius, float box_side) {
  float r = box_side * radius;
  if (delta.x < r && delta.y < r) return r - length(vec2(r, r) - delta);
  return min(delta.x, delta.y);
}

vec2 inset_border_alphas(vec2 delta, float radius, float box_side, float w) {
  float d = distance_to_closest_border(delta, radius, box_side);
  if (d <= 0.0) return vec2(0.0, 0.0);
  float a = min(1.0, d / SMOOTH_BORDER_WIDTH);
  if (d >= SMOOTH_BORDER_WIDTH && w > 0.0) {
    if (d > w) {
      if (d - w < SMOOTH_BORDER_WIDTH) return vec2(a, (SMOOTH_BORDER_WIDTH - (d - w)) / SMOOTH_BORDER_WIDTH);
      return vec2(a, 0.0);
    }
    return vec2(0.0, 1.0);
  }
  return w > 0.0 ? vec2(0.0, a) : vec2(a, 0.0);
}

vec2 edge_aliasing_alphas() {
  if (radii == vec4(0.0) && uniforms.border_width == 0u) return vec2(1.0, 0.0);
  // The last corner, in the order top-left, top-right, bottom-right, bottom-left, whose quarter
  // holds the point (top-left when none does). Chosen by selects: an array indexed per pixel
  // becomes a gather in a software rasterizer.
  vec2 delta = top_left_delta;
  float radius = radii.x;
  if (top_right_delta.x < half_width && top_right_delta.y < half_height) {
    delta = top_right_delta;
    radius = radii.y;
  }
  if (bottom_right_delta.x < half_width && bottom_right_delta.y < half_height) {
    delta = bottom_right_delta;
    radius = radii.z;
  }
  if (bottom_left_delta.x < half_width && bottom_left_delta.y < half_height) {
    delta = bottom_left_delta;
    radius = radii.w;
  }
  return inset_border_alphas(delta, radius, side, float(uniforms.border_width));
}

void fs_main() {
#if NODE_CLIPPING
  if (uniforms.overflow != OVERFLOW_VISIBLE && discard_overflowing_point(world_position)) discard;
#endif
#if NODE_EDGES
  vec2 alphas = edge_aliasing_alphas();
#else
  vec2 alphas = vec2(1.0, 0.0);
#endif
  float texture_alpha = alphas.x;
  float border_alpha = alphas.y;
  if (texture_alpha == 0.0 && border_alpha == 0.0) discard;

  vec4 texture_color = texture(node_texture, in_tex_coords);
  texture_color.a *= uniforms.alpha;
  vec4 border = vec4(uniforms.border_color, uniforms.alpha);

  if (border_alpha > 0.0) {
    if (border_alpha == 1.0) {
      out_color = border;
    } else {
      vec4 inner = vec4(texture_color.rgb, texture_color.a * texture_alpha);
      out_color = mix(inner, border, border_alpha);
    }
  } else {
    out_color = vec4(texture_color.rgb, texture_color.a * texture_alpha);
  }
}
