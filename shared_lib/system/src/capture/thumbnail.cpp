/*
 * Turns an RGBA picture into a small JPEG data URL. generate_thumbnail() rejects empty or short
 * buffers, cuts large pictures down with cheap nearest sampling, and lets the costlier triangle
 * filter produce the final width. The result passes through encode_jpeg() and base64(). The
 * resizers and fit_size() do not check their input: they need sides of at least 1 and a full pixel
 * buffer, which generate_thumbnail() establishes for them.
 */
#include "shared_lib/system/capture/thumbnail.hpp"

#include "platform/log/log.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>

namespace shared_lib::system::capture {

namespace {

// Passed as the maximum height, it leaves the width alone to decide the scale.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// Clamps before the cast, since converting a double outside the target's range is undefined.
std::uint32_t rounded(double v) {
  double r = std::round(v);  // halves away from zero
  if (r < 1) return 1;
  if (r > kUnbounded) return kUnbounded;
  return static_cast<std::uint32_t>(r);
}

// The source samples that make up one output sample: weights[k] belongs to source index first + k.
struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Per output index: the source range and its normalised triangle weights.
std::vector<Tap> taps(std::uint32_t src, std::uint32_t dst) {
  // Both sizes must be at least 1: dst divides here, and src - 1 is a clamp bound below.
  double ratio = static_cast<double>(src) / dst;
  double scale = std::max(ratio, 1.0);
  double support = scale;  // the triangle's radius is 1 source pixel, widened when shrinking
  std::vector<Tap> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres lie at half positions. Shrinking 4 to 2, output 0 has centre 1 and radius 2;
    // sources 0, 1 and 2 weigh 0.75, 0.75 and 0.25, which normalise to about 0.43, 0.43 and 0.14.
    double center = (i + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(center - support));
    auto right = static_cast<std::int64_t>(std::ceil(center + support));
    left = std::clamp<std::int64_t>(left, 0, src - 1);
    // Keeps the range inside the picture and at least one sample long, so `weights` is never
    // empty.
    right = std::clamp<std::int64_t>(right, left + 1, src);
    Tap& t = out[i];
    t.first = static_cast<std::uint32_t>(left);
    double sum = 0;
    for (std::int64_t j = left; j < right; ++j) {
      double x = std::abs((j + 0.5 - center) / scale);
      double w = x < 1 ? 1 - x : 0;
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // With no weight to divide by, the sample nearest the centre takes it all.
    if (sum <= 0) {
      std::fill(t.weights.begin(), t.weights.end(), 0.0f);
      std::size_t nearest = std::min<std::size_t>(static_cast<std::size_t>(center) - left, t.weights.size() - 1);
      t.weights[nearest] = 1;
    } else {
      // Dividing by the sum makes up for samples cut off at the borders, which would otherwise
      // come out darker.
      for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
  }
  return out;
}

// Float sums can land slightly outside 0..255, and an unclamped cast would wrap.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                 std::uint32_t max_h) {
  // The smaller ratio wins, so both limits hold; a small picture is enlarged. 2560 x 1440 with a
  // width limit of 600 has ratio 0.234375 and gives 600 x 338 (337.5 rounded up).
  double r = std::min(static_cast<double>(max_w) / w, static_cast<double>(max_h) / h);
  double nw = std::round(w * r), nh = std::round(h * r);
  if (nw > kUnbounded) return {kUnbounded, rounded(static_cast<double>(h) * kUnbounded / w)};
  if (nh > kUnbounded) return {rounded(static_cast<double>(w) * kUnbounded / h), kUnbounded};
  return {rounded(nw), rounded(nh)};
}

RgbaImage resize_nearest(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // The source columns are the same for every row, so they are worked out once. Shrinking 4
  // columns to 2 samples at the centres and picks columns 1 and 3; the min() guards the last
  // column.
  std::vector<std::uint32_t> xs(width);
  double rx = static_cast<double>(image.width) / width, ry = static_cast<double>(image.height) / height;
  for (std::uint32_t x = 0; x < width; ++x)
    xs[x] = std::min(static_cast<std::uint32_t>((x + 0.5) * rx), image.width - 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint32_t sy = std::min(static_cast<std::uint32_t>((y + 0.5) * ry), image.height - 1);
    const std::uint8_t* src = image.pixels.data() + std::size_t{sy} * image.width * 4;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) std::copy_n(src + std::size_t{xs[x]} * 4, 4, dst + std::size_t{x} * 4);
  }
  return out;
}

RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  // Horizontal pass into floats, then vertical into bytes.
  auto hx = taps(image.width, width);
  // Has the new width but still the old height. Floats keep the fractions, so rounding happens
  // only once, after the second pass.
  std::vector<float> mid(std::size_t{width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t{y} * image.width * 4;
    float* out = mid.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Tap& t = hx[x];
      const std::uint8_t* p = row + std::size_t{t.first} * 4;
      for (float w : t.weights) {
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
        p += 4;
      }
      std::copy_n(acc, 4, out + std::size_t{x} * 4);
    }
  }
  auto vy = taps(image.height, height);
  RgbaImage result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::vector<float> acc(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Tap& t = vy[y];
    // Adds whole weighted rows into `acc` instead of walking down each column, which reads `mid`
    // in memory order.
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float* row = mid.data() + (std::size_t{t.first} + k) * width * 4;
      float w = t.weights[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    }
    std::uint8_t* dst = result.pixels.data() + std::size_t{y} * width * 4;
    for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = to_byte(acc[i]);
  }
  return result;
}

namespace {
// `mgr` must stay the first member: libjpeg only knows its address, and on_jpeg_error() casts that
// back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};
// libjpeg requires that error_exit does not return, and its default ends the process. The text is
// stored first, then control jumps back into encode_jpeg().
void on_jpeg_error(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}
}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4 || image.width > JPEG_MAX_DIMENSION ||
      image.height > JPEG_MAX_DIMENSION)
    return errors::ApplicationError::generic(errors::ErrorCode::Error, "image dimensions unsupported");
  // Holds one RGB row and is built before setjmp(), because a longjmp() runs no destructors for
  // objects created after it.
  std::vector<std::uint8_t> rgb(std::size_t{image.width} * 3);
  jpeg_compress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &on_jpeg_error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Must be armed before the first libjpeg call, as any of them may report an error through the
  // jump.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return errors::ApplicationError::generic(errors::ErrorCode::Error, err.message);
  }
  jpeg_create_compress(&cinfo);
  // Given a null buffer, libjpeg allocates one with malloc and grows it as needed; hence the
  // free() rather than delete.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it has to be set beforehand; the quality then
  // replaces the default tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines() advances next_scanline, which is what ends this loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{cinfo.next_scanline} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x) std::copy_n(src + std::size_t{x} * 4, 3, rgb.data() + std::size_t{x} * 3);
    JSAMPROW row = rgb.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes out the remaining data and sets the final `buffer` and `size`, so the copy must come
  // after it.
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> generate_thumbnail(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    std::string text = "Failed to encode thumbnail: image dimensions unsupported";
    platform::log::get(kLogTarget).error("{}", text);
    return errors::ApplicationError::generic(errors::ErrorCode::Error, text);
  }
  RgbaImage pre;
  // Points at the caller's picture or at `pre`, which spares a copy when no first shrink is
  // needed; `pre` must therefore outlive it.
  const RgbaImage* source = &image;
  // 3840 x 2160 goes to 400 x 225 here and to 200 x 113 below.
  if (image.width >= 2561 || image.height >= 1441) {
    auto [w, h] = fit_size(image.width, image.height, 400, kUnbounded);
    pre = resize_nearest(image, w, h);
    source = &pre;
  } else if (image.width >= 1921 || image.height >= 1081) {
    auto [w, h] = fit_size(image.width, image.height, 600, kUnbounded);
    pre = resize_nearest(image, w, h);
    source = &pre;
  }
  // Height is unlimited, so a very narrow picture can grow too tall: 1 x 1080 becomes 200 x
  // 216000, which encode_jpeg() refuses.
  auto [w, h] = fit_size(source->width, source->height, 200, kUnbounded);
  RgbaImage small = resize_triangle(*source, w, h);
  auto jpeg = encode_jpeg(small, 70);
  if (!jpeg) {
    std::string text = "Failed to encode thumbnail: " + jpeg.error().inner().message;
    platform::log::get(kLogTarget).error("{}", text);
    return errors::ApplicationError::generic(errors::ErrorCode::Error, text);
  }
  return "data:image/jpeg;base64," + base64(*jpeg);
}

}  // namespace shared_lib::system::capture
