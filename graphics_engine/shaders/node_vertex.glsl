// Main node shader, vertex stage: placement, fit and fill, crops, the corner distances and the
// box values every fragment of the quad shares (flat: handed over, not interpolated).

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 2) in vec3 color;

layout(location = 0) out vec3 local_position;
// The compositor's transforms are affine (w is 1): linear interpolation is the perspective-correct
// one, without its per-fragment division.
layout(location = 1) noperspective out vec3 world_position;
layout(location = 2) noperspective out vec2 out_tex_coords;
layout(location = 3) noperspective out vec2 bottom_left_delta;
layout(location = 4) noperspective out vec2 bottom_right_delta;
layout(location = 5) noperspective out vec2 top_left_delta;
layout(location = 6) noperspective out vec2 top_right_delta;
layout(location = 7) flat out float side;
layout(location = 8) flat out float half_width;
layout(location = 9) flat out float half_height;
layout(location = 10) flat out vec4 radii;  // top-left, top-right, bottom-right, bottom-left

// Radii are fractions of the shorter side; a circle carries 540 on every corner, so each is
// clamped to half the side, and a negative or non-finite one counts as 0.
float sane_radius(float r) {
  if (isnan(r) || isinf(r) || r < 0.0) return 0.0;
  return min(r, 0.5);
}

// The drawn box of the source under m, measured along its (possibly rotated) edges.
vec2 calculate_size(mat4 m) {
  vec4 tl = m * vec4(0.0, 0.0, 0.0, 1.0);
  vec4 tr = m * vec4(uniforms.size.x, 0.0, 0.0, 1.0);
  vec4 br = m * vec4(uniforms.size.x, uniforms.size.y, 0.0, 1.0);
  return vec2(distance(tl, tr), distance(tr, br));
}

void vs_main() {
  vec2 box = calculate_size(uniforms.transform);
  float source_aspect = uniforms.size.x / uniforms.size.y;
  float box_aspect = box.x / box.y;
  mat4 t = uniforms.transform;
  vec2 uv = tex_coords;
  uint mode = uniforms.crop_mode.x;

  if (mode == FIT_CROP_MODE) {
    if (box_aspect > source_aspect) {
      float s = source_aspect / box_aspect;
      float shift = uniforms.size.x * (1.0 - s) * 0.5;
      t = t * mat4(vec4(s, 0, 0, 0), vec4(0, 1, 0, 0), vec4(0, 0, 1, 0), vec4(shift, 0, 0, 1));
    } else {
      float s = box_aspect / source_aspect;
      float shift = uniforms.size.y * (1.0 - s) * 0.5;
      t = t * mat4(vec4(1, 0, 0, 0), vec4(0, s, 0, 0), vec4(0, 0, 1, 0), vec4(0, shift, 0, 1));
    }
  } else if (mode == FILL_CROP_MODE) {
    if (box_aspect > source_aspect) {
      float s = source_aspect / box_aspect;
      uv.y = uv.y * s + (1.0 - s) * 0.5;
    } else {
      float s = box_aspect / source_aspect;
      uv.x = uv.x * s + (1.0 - s) * 0.5;
    }
  }

  local_position = position;
  vec4 world = t * vec4(position, 1.0);
  world_position = world.xyz;
  gl_Position = projection.projection * world;

  vec2 wh = calculate_size(t);
  float width = wh.x;
  float height = wh.y;
  vec4 c = uniforms.crop;
  bool rect = mode == RECT_CROP_MODE;

  switch (gl_VertexID) {
    case 0:  // bottom-left
      bottom_left_delta = vec2(0.0, 0.0);
      bottom_right_delta = vec2(width, 0.0);
      top_left_delta = vec2(0.0, height);
      top_right_delta = vec2(width, height);
      out_tex_coords = rect ? vec2(c[0], c[1] + c[3]) : vec2(uv.x + c[0], uv.y - c[3]);
      break;
    case 1:  // bottom-right
      bottom_left_delta = vec2(width, 0.0);
      bottom_right_delta = vec2(0.0, 0.0);
      top_left_delta = vec2(width, height);
      top_right_delta = vec2(0.0, height);
      out_tex_coords = rect ? vec2(c[0] + c[2], c[1] + c[3]) : vec2(uv.x - c[1], uv.y - c[3]);
      break;
    case 2:  // top-left
      bottom_left_delta = vec2(0.0, height);
      bottom_right_delta = vec2(width, height);
      top_left_delta = vec2(0.0, 0.0);
      top_right_delta = vec2(width, 0.0);
      out_tex_coords = rect ? vec2(c[0], c[1]) : vec2(uv.x + c[0], uv.y + c[2]);
      break;
    case 3:  // top-right
      bottom_left_delta = vec2(width, height);
      bottom_right_delta = vec2(0.0, height);
      top_left_delta = vec2(width, 0.0);
      top_right_delta = vec2(0.0, 0.0);
      out_tex_coords = rect ? vec2(c[0] + c[2], c[1]) : vec2(uv.x - c[1], uv.y + c[2]);
      break;
    default:  // glyph quads of text keep their coordinates
      bottom_left_delta = vec2(0.0);
      bottom_right_delta = vec2(0.0);
      top_left_delta = vec2(0.0);
      top_right_delta = vec2(0.0);
      out_tex_coords = uv;
      break;
  }

  // The same for every vertex (flat): the fragments take them as they are, not interpolated.
  side = min(width, height);
  half_width = width * 0.5;
  half_height = height * 0.5;
  radii = vec4(sane_radius(uniforms.corner_radius.x), sane_radius(uniforms.corner_radius.y),
               sane_radius(uniforms.corner_radius.z), sane_radius(uniforms.corner_radius.w));
}
