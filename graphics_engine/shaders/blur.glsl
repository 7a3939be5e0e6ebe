// Separable Gaussian blur of a node's texture ("blur.wgsl"): fs_horizontal, then fs_vertical.
// The quad's vertices are those of the main pipeline; their colour is not read.

layout(binding = 0) uniform sampler2D blur_texture;               // group 0
layout(std140, binding = 8) uniform Uniforms { float radius; } uniforms;  // group 1
layout(std140, binding = 16) uniform Projection { mat4 projection; } projection;  // group 2

#ifdef STAGE_VERTEX
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 2) in vec3 color;
layout(location = 1) out vec2 out_tex_coords;

void vs_main() {
  gl_Position = projection.projection * vec4(position, 1.0);
  out_tex_coords = tex_coords;
}
#endif

#ifdef STAGE_FRAGMENT
layout(location = 1) in vec2 in_tex_coords;
layout(location = 0) out vec4 out_color;

// Weights exp(-x² / 2σ²), σ = radius / 3, over the 2n + 1 texels of n = trunc(radius). A radius
// below 1 would be a single texel (or 0/0 weights at 0): the texture is returned unchanged.
vec4 blur(vec2 texel_step) {
  if (!(uniforms.radius >= 1.0)) return texture(blur_texture, in_tex_coords);
  int n = int(uniforms.radius);
  float sigma = uniforms.radius / 3.0;
  vec4 sum = vec4(0.0);
  float weights = 0.0;
  for (int x = -n; x <= n; ++x) {
    float w = exp(-float(x * x) / (2.0 * sigma * sigma));
    sum += texture(blur_texture, in_tex_coords + float(x) * texel_step) * w;
    weights += w;
  }
  return sum / weights;
}

void fs_horizontal() {
  out_color = blur(vec2(1.0 / float(textureSize(blur_texture, 0).x), 0.0));
}

void fs_vertical() {
  out_color = blur(vec2(0.0, 1.0 / float(textureSize(blur_texture, 0).y)));
}
#endif
