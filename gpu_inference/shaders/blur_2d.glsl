// One direction of the masked blur: 2R + 1 jittered taps along sigma.xy, each weighted by the
// mask's background weight, so the person does not bleed into the blurred background.
#ifdef STAGE_FRAGMENT
#ifndef blur_radius
#define blur_radius 5
#endif
layout(binding = 0) uniform sampler2D uImage;
layout(binding = 1) uniform sampler2D uMask;
layout(std140, binding = 3) uniform Uniforms { vec4 sigma; } UNIFORMS;
layout(location = 0) in vec2 tex_coords;
layout(location = 0) out vec4 out_color;
void fs_main() {
  vec2 uv = tex_coords;
  const int radius = int(blur_radius);
  float g = fract(sin(dot(uv, vec2(12.9898, 78.233))) * 43758.5453);
  vec2 size = vec2(textureSize(uImage, 0));
  // The texture's size taken as (height, width).
  vec2 step_size = UNIFORMS.sigma.xy / vec2(size.y, size.x);
  vec4 sum = vec4(0.0);
  float total = 0.0;
  for (int t = -radius; t <= radius; ++t) {
    float ratio = (float(t) + g - 0.5) / float(radius);
    float w = 1.0 - abs(ratio);
    total += w;
    vec4 p2 = texture(uImage, uv + step_size * ratio * 0.5);
    vec4 m = texture(uMask, uv + step_size * ratio);
    sum += vec4(p2.rgb * p2.a, p2.a) * (w * m.r);
  }
  sum /= total + 0.0001;
  sum /= sum.a + 0.0001;
  out_color = vec4(sum.rgb, 1.0);
}
#endif
