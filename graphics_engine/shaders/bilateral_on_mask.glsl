// Bilateral on mask ("./shaders/bilateral_on_mask.wgsl"): refines the network's coarse person
// mask with an edge-aware filter guided by the frame's colours, at the mask's resolution (the
// composite upsamples it once). The window is filtered in two one-dimensional passes: fs_horizontal
// filters the mask along u into an intermediate texture, fs_main filters that along v into the
// refined mask. The spatial weight, a Gaussian of the distance, factors exactly into the two
// axes; the colour weight is taken in each pass against the frame at the texel being written.
// Overridable constants: p the spatial factor, q the colour sigma, r the step factor (single
// letters by the pipeline's contract, so no other identifier or swizzle here may be p, q or r).

layout(binding = 0) uniform sampler2D uImage;  // the frame
layout(binding = 1) uniform sampler2D uMask;   // fs_horizontal: the mask (red = background weight); fs_main: its pass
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

// The mask (or the horizontal pass) filtered along `axis`, (1, 0) or (0, 1).
float filtered(vec2 axis) {
  vec2 uv = tex_coords;
  vec4 c0 = texture(uImage, uv);
  vec2 half_size = vec2(textureSize(uImage, 0)) * 0.5;
  // The window is sized against the network's mask (fs_main's intermediate has the mask's size).
  vec2 ratio = half_size / vec2(textureSize(uMask, 0));
  // The window radius, in units of two frame texels.
  float radius = float(p) * max(ratio.x, ratio.y);
  vec2 inv = 1.0 / half_size;
  float sigma_s = float(p) * max(inv.x, inv.y);
  float stride = max(1.0, sqrt(radius) * float(r));
  float first = -radius + stride * 0.5;
  // Counted, not accumulated, so every invocation takes the same samples.
  int taps = int(floor((radius - first) / stride)) + 1;
  vec2 unit = axis * inv;
  float weights = 0.0;
  float sum = 0.0;
  for (int a = 0; a < taps; ++a) {
    vec2 offset = (first + float(a) * stride) * unit;
    vec2 at = uv + offset;
    float m = texture(uMask, at).x;
    vec4 c = texture(uImage, at);
    float w = gaussian(length(offset), sigma_s) * gaussian(distance(c0, c), float(q));
    weights += w;
    sum += m * w;
  }
  return sum / (weights + 0.000001);
}

void fs_horizontal() {
  float v = filtered(vec2(1.0, 0.0));
  out_color = vec4(v, v, v, v);
}

void fs_main() {
  float v = smoothstep(0.0, 1.0, filtered(vec2(0.0, 1.0)));
  out_color = vec4(v, v, v, v);
}
#endif
