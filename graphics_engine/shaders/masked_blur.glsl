// Masked blur of a camera frame on a copy `downscale` times smaller in each direction (the
// composite upsamples it once). fs_downscale writes the small copy premultiplied by the image's
// alpha and the refined mask's background weight (red, 1 = background), so the person does not
// bleed into the blurred background; fs_horizontal blurs it along u, fs_vertical along v and
// divides by the weight gathered, so a window without background gives black. Output is opaque.
// The Gaussian has the variance of a triangle reaching 12.5 / height of the frame along u and
// 12.5 / width along v (σ = reach / √6); its taps lie one small texel apart out to 3σ, read two
// at a time.
// Overridable constant: downscale.

layout(binding = 0) uniform sampler2D uImage;  // fs_downscale: the frame; the others: the previous pass
layout(binding = 1) uniform sampler2D uMask;   // the refined mask (read by fs_downscale)
// binding 2, the sampler, serves both textures of the group

#ifdef STAGE_FRAGMENT
#ifndef downscale
#define downscale 4.0
#endif

layout(location = 0) in vec2 tex_coords;
layout(location = 0) out vec4 out_color;

// The mean of the frame over one small texel (four bilinear samples, a quarter texel off centre
// each way), premultiplied by alpha and the background weight.
void fs_downscale() {
  vec2 quarter = 0.25 * float(downscale) / vec2(textureSize(uImage, 0));
  vec4 sum = vec4(0.0);
  for (int k = 0; k < 4; ++k) {
    vec4 pixel = texture(uImage, tex_coords + quarter * vec2(k % 2 == 0 ? -1.0 : 1.0, k < 2 ? -1.0 : 1.0));
    sum += vec4(pixel.rgb * pixel.a, pixel.a);
  }
  out_color = 0.25 * sum * texture(uMask, tex_coords).x;
}

// The previous pass under a Gaussian of `sigma` along `axis`, taps `spacing` apart (texture
// coordinates, one texel of the previous pass, from the texel's centre), normalised by the
// Gaussian's weights. Neighbouring taps t and t + 1 of weights g0 and g1 are read as one linear
// sample at t + g1 / (g0 + g1) of weight g0 + g1, which is the same sum; clamping at the edge
// keeps it so. The last tap of an odd count is read alone.
vec4 gaussian_along(vec2 axis, float spacing, float sigma) {
  int n = int(ceil(3.0 * sigma / spacing));
  vec4 sum = vec4(0.0);
  float total = 0.0;
  for (int t = -n; t <= n; t += 2) {
    float d = float(t) * spacing;
    float g0 = exp(-0.5 * d * d / (sigma * sigma));
    float g1 = 0.0;
    if (t < n) g1 = exp(-0.5 * (d + spacing) * (d + spacing) / (sigma * sigma));
    float g = g0 + g1;
    sum += g * texture(uImage, tex_coords + (d + spacing * g1 / g) * axis);
    total += g;
  }
  return sum / total;
}

void fs_horizontal() {
  vec2 small = vec2(textureSize(uImage, 0));
  out_color = gaussian_along(vec2(1.0, 0.0), 1.0 / small.x, 12.5 / (small.y * float(downscale) * sqrt(6.0)));
}

void fs_vertical() {
  vec2 small = vec2(textureSize(uImage, 0));
  vec4 sum = gaussian_along(vec2(0.0, 1.0), 1.0 / small.y, 12.5 / (small.x * float(downscale) * sqrt(6.0)));
  out_color = vec4(sum.rgb / (sum.a + 0.0001), 1.0);
}
#endif
