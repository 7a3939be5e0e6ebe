/*
 * Recomputes on the CPU what two GPU stages should give: a mask refined with the frame as its
 * guide, and a frame blurred under such a mask. Both exported functions are chains of render
 * calls, whose lambda is evaluated at texel centres and rounded to bytes before the next pass
 * reads the result through sample. They keep no state, so images alone carry data from pass to
 * pass.
 */
#include "virtual_background_reference.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace graphics_engine::testing::reference {

namespace {

using Vec4 = std::array<float, 4>;

Vec4 texel(const Image& image, int x, int y) {
  // Clamped while still signed: sample asks for column -1 at the left edge, which would wrap to a
  // huge unsigned index. The image needs at least one texel each way, since clamp requires an
  // upper bound not below 0.
  x = std::clamp(x, 0, static_cast<int>(image.width) - 1);
  y = std::clamp(y, 0, static_cast<int>(image.height) - 1);
  const Rgba8 t = image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  return {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
}

// texture(image, (u, v)) with a linear filter and clamp-to-edge addressing; the weights between
// texels are rounded to 1/256, as the GPU filters 8-bit texels.
Vec4 sample(const Image& image, float u, float v) {
  // Texel centres sit at half steps: with width 4, u = 0.375 gives x = 1.0, exactly texel 1.
  const float x = u * static_cast<float>(image.width) - 0.5f, y = v * static_cast<float>(image.height) - 0.5f;
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = std::round((x - x0) * 256.0f) / 256.0f, fy = std::round((y - y0) * 256.0f) / 256.0f;
  const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
  Vec4 out{};
  for (int k = 0; k < 4; ++k) {
    const float top = texel(image, ix, iy)[k] * (1 - fx) + texel(image, ix + 1, iy)[k] * fx;
    const float bottom = texel(image, ix, iy + 1)[k] * (1 - fx) + texel(image, ix + 1, iy + 1)[k] * fx;
    out[k] = top * (1 - fy) + bottom * fy;
  }
  return out;
}

int to_byte(float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// A w × h texture whose texel at uv (its centre) is `shade(u, v)`.
Image render(std::uint32_t w, std::uint32_t h, const std::function<Vec4(float, float)>& shade) {
  Image out{w, h, {}};
  out.texels.reserve(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Vec4 c = shade((static_cast<float>(x) + 0.5f) / static_cast<float>(w),
                           (static_cast<float>(y) + 0.5f) / static_cast<float>(h));
      out.texels.push_back({to_byte(c[0]), to_byte(c[1]), to_byte(c[2]), to_byte(c[3])});
    }
  }
  return out;
}

// Peaks at 1 and is not normalised, so the caller divides by the summed weights. The factor 4
// doubles the spread: sigma 0.5 gives about 0.61 at x = 1. The small term keeps sigma 0 from
// dividing by zero.
float gaussian(float x, float sigma) { return std::exp(-0.5f / (4.0f * sigma * sigma + 0.000001f) * x * x); }

float distance(const Vec4& a, const Vec4& b) {
  float sum = 0;
  for (int k = 0; k < 4; ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(sum);
}

// One pass of the refinement: `source` filtered along (ax, ay), its window sized against `source`.
float bilateral_pass(const Image& frame, const Image& source, float u, float v, float ax, float ay, float p, float q,
                     float r) {
  const Vec4 c0 = sample(frame, u, v);
  const float half_x = static_cast<float>(frame.width) * 0.5f, half_y = static_cast<float>(frame.height) * 0.5f;
  const float radius =
      p * std::max(half_x / static_cast<float>(source.width), half_y / static_cast<float>(source.height));
  const float inv_x = 1.0f / half_x, inv_y = 1.0f / half_y;
  const float sigma_s = p * std::max(inv_x, inv_y);
  // At least one unit: a 640 × 480 frame over a 256 × 256 source with p = 2 and r = 0.5 has radius
  // 2.5, and √2.5 × 0.5 = 0.79 is raised to 1. The taps then run from -2 to 2, five in all.
  const float stride = std::max(1.0f, std::sqrt(radius) * r);
  const float first = -radius + stride * 0.5f;
  const int taps = static_cast<int>(std::floor((radius - first) / stride)) + 1;
  float weights = 0, sum = 0;
  for (int a = 0; a < taps; ++a) {
    const float i = first + static_cast<float>(a) * stride;
    // A unit of i is two frame pixels, so the radius spans p source texels on the axis that set
    // it.
    const float dx = i * ax * inv_x, dy = i * ay * inv_y;
    const float m = sample(source, u + dx, v + dy)[0];
    const Vec4 c = sample(frame, u + dx, v + dy);
    const float w = gaussian(std::sqrt(dx * dx + dy * dy), sigma_s) * gaussian(distance(c0, c), q);
    weights += w;
    sum += m * w;
  }
  return sum / (weights + 0.000001f);
}

// The frame over one small texel at (u, v), premultiplied by alpha and the background weight.
Vec4 downscaled(const Image& frame, const Image& mask, float u, float v, float downscale) {
  const float qu = 0.25f * downscale / static_cast<float>(frame.width);
  const float qv = 0.25f * downscale / static_cast<float>(frame.height);
  Vec4 sum{};
  for (int k = 0; k < 4; ++k) {
    const Vec4 pixel = sample(frame, u + (k % 2 == 0 ? -qu : qu), v + (k < 2 ? -qv : qv));
    // Colour counts by its own alpha here and by the mask below, so a pixel under mask 0 adds
    // neither colour nor weight.
    for (int c = 0; c < 3; ++c) sum[c] += pixel[c] * pixel[3];
    sum[3] += pixel[3];
  }
  const float m = sample(mask, u, v)[0];
  for (float& s : sum) s *= 0.25f * m;
  return sum;
}

// `image` under a Gaussian of `sigma` along (ax, ay), taps `spacing` apart, normalised; the taps
// are read in pairs, one linear sample between them weighted by both.
Vec4 gaussian_along(const Image& image, float u, float v, float ax, float ay, float spacing, float sigma) {
  const int n = static_cast<int>(std::ceil(3.0f * sigma / spacing));
  Vec4 sum{};
  float total = 0;
  // The 2n + 1 taps are odd in number, so the last has no partner and its g1 is 0: n = 3 gives
  // (-3, -2), (-1, 0), (1, 2), (3).
  for (int t = -n; t <= n; t += 2) {
    const float d = static_cast<float>(t) * spacing;
    const float g0 = std::exp(-0.5f * d * d / (sigma * sigma));
    const float g1 = t < n ? std::exp(-0.5f * (d + spacing) * (d + spacing) / (sigma * sigma)) : 0.0f;
    const float g = g0 + g1, at = d + spacing * g1 / g;
    const Vec4 pixel = sample(image, u + at * ax, v + at * ay);
    for (int k = 0; k < 4; ++k) sum[k] += g * pixel[k];
    total += g;
  }
  for (float& s : sum) s /= total;
  return sum;
}

}  // namespace

Image bilateral_on_mask(const Image& frame, const Image& mask, std::uint32_t side, float p, float q, float r) {
  const Image along_u = render(mask.width, mask.height, [&](float u, float v) {
    const float m = bilateral_pass(frame, mask, u, v, 1, 0, p, q, r);
    return Vec4{m, m, m, m};
  });
  return render(side, side, [&](float u, float v) {
    const float x = std::clamp(bilateral_pass(frame, along_u, u, v, 0, 1, p, q, r), 0.0f, 1.0f);
    // Smoothstep pushes values towards the ends: 0.25 becomes 0.156, while 0, 0.5 and 1 stay.
    const float m = x * x * (3 - 2 * x);
    return Vec4{m, m, m, m};
  });
}

Image masked_blur(const Image& frame, const Image& refined, std::uint32_t w, std::uint32_t h, float downscale) {
  const float sqrt6 = std::sqrt(6.0f), fw = static_cast<float>(w), fh = static_cast<float>(h);
  const Image small = render(w, h, [&](float u, float v) { return downscaled(frame, refined, u, v, downscale); });
  const Image along_u = render(w, h, [&](float u, float v) {
    return gaussian_along(small, u, v, 1, 0, 1.0f / fw, 12.5f / (fh * downscale * sqrt6));
  });
  return render(w, h, [&](float u, float v) {
    const Vec4 sum = gaussian_along(along_u, u, v, 0, 1, 1.0f / fh, 12.5f / (fw * downscale * sqrt6));
    // Undoes the premultiplication: colour 0.2 over weight 0.4 gives about 0.5. The small term
    // makes a window without background black instead of dividing by zero.
    return Vec4{sum[0] / (sum[3] + 0.0001f), sum[1] / (sum[3] + 0.0001f), sum[2] / (sum[3] + 0.0001f), 1.0f};
  });
}

}  // namespace graphics_engine::testing::reference
