// Bilateral on mask ("./shaders/bilateral_on_mask.wgsl"): refines the network's coarse person
// mask with an edge-aware filter guided by the frame's colours. Overridable constants: p the
// spatial factor, q the colour sigma, r the step factor (single letters by the pipeline's
// contract, so no other identifier or swizzle here may be p, q or r).

layout(binding = 0) uniform sampler2D uImage;  // the frame
layout(binding = 1) uniform sampler2D uMask;   // the mask: red = background weight
// binding 2, the sampler, serves both textures of the group

#ifdef STAGE_FRAGMENT
#ifndef p
#define p 2.0
#endif
#ifndef q
#define q 0.5
#endif
#ifndef r
#define r 0.5
#endif

layout(location = 0) in vec2 tex_coords;
layout(location = 0) out vec4 out_color;

float gaussian(float x, float sigma) { return exp(-0.5 / (4.0 * sigma * sigma + 0.000001) * x * x); }

void fs_main() {
  vec2 uv = tex_coords;
  vec4 c0 = texture(uImage, uv);
  vec2 half_size = vec2(textureSize(uImage, 0)) * 0.5;
  vec2 ratio = half_size / vec2(textureSize(uMask, 0));
  // The window radius, in units of two frame texels.
  float radius = float(p) * max(ratio.x, ratio.y);
  vec2 inv = 1.0 / half_size;
  float sigma_s = float(p) * max(inv.x, inv.y);
  float stride = max(1.0, sqrt(radius) * float(r));
  float first = -radius + stride * 0.5;
  // Counted, not accumulated, so every invocation takes the same samples.
  int taps = int(floor((radius - first) / stride)) + 1;
  float weights = 0.0;
  float sum = 0.0;
  for (int a = 0; a < taps; ++a) {
    float i = first + float(a) * stride;
    for (int b = 0; b < taps; ++b) {
      float j = first + float(b) * stride;
      vec2 at = uv + vec2(j, i) * inv;
      float m = texture(uMask, at).x;
      vec4 c = texture(uImage, at);
      float w = gaussian(distance(uv, at), sigma_s) * gaussian(distance(c0, c), float(q));
      weights += w;
      sum += m * w;
    }
  }
  float v = smoothstep(0.0, 1.0, sum / (weights + 0.000001));
  out_color = vec4(v, v, v, v);
}
#endif
