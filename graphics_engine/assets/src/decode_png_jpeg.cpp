// PNG (libpng) and JPEG (libjpeg-turbo). Both report errors by longjmp: every object that must
// survive the jump lives on the heap behind a pointer set before setjmp.
#include "decoders.hpp"

#include <png.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>
#include <cstring>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

namespace graphics_engine::assets::detail {
namespace {

// What decode_png must release after a jump out of libpng. data is a view of the caller's bytes,
// not a copy, and rows points into image's pixels, so the pixels must not be reallocated while
// libpng writes. The destructor also runs on early returns; png_destroy_read_struct does nothing
// while png is null.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes data;
  std::size_t pos = 0;
  std::optional<DecodedImage> image;
  std::vector<png_bytep> rows;
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  // pos never passes the end, so the subtraction cannot wrap: with 10 bytes held and pos at 8, a
  // request for 4 fails because only 2 are left. png_error does not return; it goes through
  // png_fail to the setjmp in decode_png.
  if (n > s->data.size() - s->pos) png_error(png, "truncated");
  std::memcpy(out, s->data.data() + s->pos, n);
  s->pos += n;
}
void png_quiet(png_structp, png_const_charp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

}  // namespace

std::optional<DecodedImage> decode_png(Bytes data) {
  auto state = std::make_unique<PngState>();
  PngState* s = state.get();
  s->data = data;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (s->png == nullptr) return std::nullopt;
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) return std::nullopt;
  if (setjmp(png_jmpbuf(s->png))) return std::nullopt;
  png_set_read_fn(s->png, s, png_read_bytes);
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(s->png, 16u << 20);
  png_read_info(s->png, s->info);
  const auto width = png_get_image_width(s->png, s->info);
  const auto height = png_get_image_height(s->png, s->info);
  const int depth = png_get_bit_depth(s->png, s->info);
  const int color = png_get_color_type(s->png, s->info);
  // The transforms bring each kind of PNG to 1 to 4 channels of 8 or 16 bits: a palette image with
  // a tRNS chunk becomes Rgba8, plain 2-bit grey becomes L8.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
  if (depth == 16) png_set_swap(s->png);  // to the host's little-endian order
  png_set_interlace_handling(s->png);
  // Applies the transforms to info, so they must all be set by now; the channels, depth and row
  // size read below describe the output, not the file.
  png_read_update_info(s->png, s->info);
  const int channels = png_get_channels(s->png, s->info);
  const bool wide = png_get_bit_depth(s->png, s->info) == 16;
  static constexpr PixelLayout narrow_layouts[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout wide_layouts[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  if (channels < 1 || channels > 4) return std::nullopt;
  const PixelLayout layout = wide ? wide_layouts[channels - 1] : narrow_layouts[channels - 1];
  s->image = allocate(width, height, layout);
  // libpng writes rowbytes bytes through each row pointer, so a row size above the stride would
  // run into the next row or past the buffer.
  if (!s->image || png_get_rowbytes(s->png, s->info) != std::size_t(width) * bytes_per_pixel(layout)) {
    return std::nullopt;
  }
  s->rows.resize(height);
  const std::size_t stride = std::size_t(width) * bytes_per_pixel(layout);
  for (std::size_t y = 0; y < height; ++y) s->rows[y] = s->image->pixels.data() + y * stride;
  png_read_image(s->png, s->rows.data());
  // Reads the chunks after the pixels, so a file cut off behind its last row is refused too.
  png_read_end(s->png, nullptr);
  return std::move(s->image);
}

namespace {

struct JpegState {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump;
  bool created = false;
  std::optional<DecodedImage> image;
  std::vector<std::uint8_t> cmyk_row;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* s = reinterpret_cast<JpegState*>(cinfo->client_data);
  std::longjmp(s->jump, 1);
}
void jpeg_message(j_common_ptr cinfo, int level) {
  // A premature end of data is only a warning to libjpeg, which pads the image with grey: for
  // bytes from peers, a cut-off file is a failure.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

}  // namespace

std::optional<DecodedImage> decode_jpeg(Bytes data) {
  auto state = std::make_unique<JpegState>();
  JpegState* s = state.get();
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = jpeg_fail;
  s->err.emit_message = jpeg_message;
  s->cinfo.client_data = s;
  // The jump target has to exist before jpeg_create_decompress, which can already fail. That call
  // clears cinfo but keeps err and client_data, so both may be set earlier.
  if (setjmp(s->jump)) return std::nullopt;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  // Bounds libjpeg's own buffers, such as the coefficients of a whole progressive image, which
  // allocate does not count.
  s->cinfo.mem->max_memory_to_use = long(kMaxImageBytes);
  jpeg_mem_src(&s->cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) return std::nullopt;
  const bool grey = s->cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but neither into RGB, so those files are read as four channels
  // and converted row by row below.
  s->cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  s->image = allocate(s->cinfo.image_width, s->cinfo.image_height, grey ? PixelLayout::L8 : PixelLayout::Rgb8);
  if (!s->image) return std::nullopt;
  jpeg_start_decompress(&s->cinfo);
  if (s->cinfo.output_width != s->image->width || s->cinfo.output_height != s->image->height) return std::nullopt;
  const std::size_t stride = std::size_t(s->image->width) * (grey ? 1 : 3);
  if (cmyk) s->cmyk_row.resize(std::size_t(s->image->width) * 4);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    std::uint8_t* row = s->image->pixels.data() + std::size_t(s->cinfo.output_scanline) * stride;
    JSAMPROW target = cmyk ? s->cmyk_row.data() : row;
    if (jpeg_read_scanlines(&s->cinfo, &target, 1) != 1) return std::nullopt;
    if (cmyk) {
      // Adobe writes CMYK inverted: each stored value is already 255 − ink.
      for (std::size_t x = 0; x < s->image->width; ++x) {
        const unsigned k = s->cmyk_row[x * 4 + 3];
        // With inverted values, red is C times K over 255: stored 200 and 128 give 25600 / 255 =
        // 100.
        for (int c = 0; c < 3; ++c) row[x * 3 + c] = std::uint8_t(s->cmyk_row[x * 4 + c] * k / 255);
      }
    }
  }
  // Reads on to the end marker; if the data stops before it, jpeg_message turns the warning into a
  // failure.
  jpeg_finish_decompress(&s->cinfo);
  return std::move(s->image);
}

}  // namespace graphics_engine::assets::detail
