// Backdrop keying ("./shaders/greenscreen.wgsl"): entry points green_backdrop and blue_backdrop.
// A pixel whose weighted chroma, turned so the backdrop colour lies on +x, points at the
// backdrop within the acceptance angle is replaced by the background; the rest is despilled.

#ifndef THETA_GREEN
#define THETA_GREEN -2.2736146
#endif
#ifndef THETA_BLUE
#define THETA_BLUE -0.09086525
#endif
#ifndef ACCEPTANCE_ANGLE
#define ACCEPTANCE_ANGLE 0.57735026
#endif

layout(binding = 0) uniform sampler2D uImage;    // group 0 binding 0: the camera frame
layout(binding = 1) uniform sampler2D uBgImage;  // group 0 binding 1: the background
// binding 2, the sampler, serves both textures of the group
layout(std140, binding = 3) uniform UNIFORMS_BLOCK { float threshold; } UNIFORMS;

#ifdef STAGE_FRAGMENT
layout(location = 0) in vec2 tex_coords;
layout(location = 0) out vec4 out_color;

vec3 rgb_2_yuv_709(vec3 c) {
  float y = 0.183 * c.r + 0.614 * c.g + 0.062 * c.b + 0.0625;
  float u = -0.101 * c.r - 0.338 * c.g + 0.439 * c.b + 0.5;
  float v = 0.439 * c.r - 0.399 * c.g - 0.040 * c.b + 0.5;
  return clamp(vec3(y, u, v), 0.0, 1.0);
}

vec2 rotate_uv_coordinates(vec2 uv, float theta) {
  return vec2(uv.x * cos(theta) + uv.y * sin(theta), -uv.x * sin(theta) + uv.y * cos(theta));
}

float sample_diff(vec2 at, float theta) {
  vec3 yuv = rgb_2_yuv_709(texture(uImage, at).rgb);
  vec2 uv = vec2(2.0 * yuv.y - 1.0, 2.0 * yuv.z - 1.0);
  vec2 r = rotate_uv_coordinates(uv, float(theta));
  return max(r.x - abs(r.y) * float(ACCEPTANCE_ANGLE), 0.0);
}

float calculate_mask(vec2 at, float theta) {
  float t = 1.0 - UNIFORMS.threshold;
  vec2 p = 1.0 / vec2(textureSize(uImage, 0));
  float sum = 4.0 * sample_diff(at, theta);
  sum += sample_diff(at + vec2(0.0, -p.y), theta);
  sum += sample_diff(at + vec2(0.0, p.y), theta);
  sum += sample_diff(at + vec2(-p.x, 0.0), theta);
  sum += sample_diff(at + vec2(p.x, 0.0), theta);
  return sum / 8.0 > t ? 1.0 : 0.0;
}

void green_backdrop() {
  float mask = calculate_mask(tex_coords, float(THETA_GREEN));
  vec3 c = texture(uImage, tex_coords).rgb;
  c.g = min(c.g, 0.33 * (c.b + 2.0 * c.r));
  vec3 bg = texture(uBgImage, tex_coords).rgb;
  out_color = vec4(mix(c, bg, mask), 1.0);
}

void blue_backdrop() {
  float mask = calculate_mask(tex_coords, float(THETA_BLUE));
  vec3 c = texture(uImage, tex_coords).rgb;
  c.b = min(c.b, 0.33 * (c.g + 2.0 * c.r));
  vec3 bg = texture(uBgImage, tex_coords).rgb;
  out_color = vec4(mix(c, bg, mask), 1.0);
}
#endif
