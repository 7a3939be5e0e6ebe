// Full-screen pass ("./shaders/vertex_shader.wgsl"): six vertices covering the target, texture
// coordinate (0, 0) on row 0.

#ifdef STAGE_VERTEX
layout(location = 0) out vec2 tex_coords;

void vs_main() {
  const vec2 corners[6] = vec2[](vec2(0, 0), vec2(0, 1), vec2(1, 0), vec2(1, 0), vec2(0, 1), vec2(1, 1));
  vec2 t = corners[gl_VertexID];
  tex_coords = t;
  gl_Position = vec4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
}
#endif
