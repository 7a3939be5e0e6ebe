// The full-screen pass: vertex i of six takes a corner of the target; v grows downwards.
#ifdef STAGE_VERTEX
layout(location = 0) out vec2 tex_coords;
void vs_main() {
  const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                  vec2(1.0, 1.0));
  vec2 pos = corners[gl_VertexID];
  tex_coords = pos;
  gl_Position = vec4(2.0 * pos.x - 1.0, -(2.0 * pos.y - 1.0), 0.0, 1.0);
}
#endif
