// Main node shader, common part: the node uniform block (208 bytes, std140), the bindings and
// the values passed between the stages. Group g binding b is slot g * 8 + b.

#define USER_CROP_MODE 0u
#define FIT_CROP_MODE 1u
#define FILL_CROP_MODE 2u
#define RECT_CROP_MODE 3u
#define OVERFLOW_VISIBLE 0u
#define OVERFLOW_HIDDEN 1u

// group 0: the node's texture and its sampler
layout(binding = 0) uniform sampler2D node_texture;

// group 1: the node
layout(std140, binding = 8) uniform Uniforms {
  mat4 transform;        //   0
  vec4 parent_rect[4];   //  64: top-left, top-right, bottom-right, bottom-left
  vec4 crop;             // 128
  uvec4 crop_mode;       // 144
  float alpha;           // 160
  uint border_width;     // 164
  vec2 size;             // 168
  vec4 corner_radius;    // 176: top-left, top-right, bottom-right, bottom-left
  vec3 border_color;     // 192
  uint overflow;         // 204
} uniforms;

// group 2: pixel space to clip space
layout(std140, binding = 16) uniform Projection {
  mat4 projection;
} projection;
