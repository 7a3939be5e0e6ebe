// Mixes the image with the background by the mask's red channel (1 = background); where the
// image is transparent the background shows whatever the mask says. Always opaque.
// Overridable constant: same_size, 1 when the image has the target's size, so each texel is
// read as it is instead of filtered.
#ifdef STAGE_FRAGMENT
#ifndef same_size
#define same_size 0
#endif
layout(binding = 0) uniform sampler2D uImage;
layout(binding = 1) uniform sampler2D uMask;
layout(binding = 2) uniform sampler2D uBgImage;
layout(location = 0) in vec2 tex_coords;
layout(location = 0) out vec4 out_color;
void fs_main() {
#if same_size
  vec4 p = texelFetch(uImage, ivec2(tex_coords * vec2(textureSize(uImage, 0))), 0);
#else
  vec4 p = texture(uImage, tex_coords);
#endif
  vec4 q = texture(uBgImage, tex_coords);
  vec4 r = texture(uMask, tex_coords);
  vec4 a = mix(p, q, r.r);
  vec4 colour = mix(a, q, 1.0 - p.a);
  out_color = vec4(colour.rgb, 1.0);
}
#endif
