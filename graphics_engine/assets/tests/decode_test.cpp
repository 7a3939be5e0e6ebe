// Each format is written here by its own library (or by hand for the ones we decode ourselves)
// and read back through the one entry point.
#include "graphics_engine/assets/decode.hpp"

#include <gif_lib.h>
#include <png.h>
#include <qoi.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <OpenEXR/ImfRgbaFile.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace graphics_engine::assets {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The alpha byte is 255 - x, so with the widths used here (32 at most) it varies by column and
// stays above zero. The y * 11 byte wraps from y = 24 on (24 * 11 = 264 is stored as 8), which
// does no harm because tests compare against this same buffer.
Bytes gradient_rgba(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 7);
      p[1] = std::uint8_t(y * 11);
      p[2] = std::uint8_t(x + y);
      p[3] = std::uint8_t(255 - x);
    }
  }
  return px;
}

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id in the name keeps test processes that run at the same time from writing over each
// other's files. The caller removes the file.
std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("assets-test-" + std::to_string(::getpid()) + "-" + name);
}

// pixels must be tightly packed, since a row stride of 0 tells libpng to work it out from the
// width and format. Linear formats expect 16-bit samples in native byte order.
Bytes encode_png(const Bytes& pixels, std::uint32_t w, std::uint32_t h, std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing but the needed size. The second call then fills a
  // buffer of that size and sets size to the bytes used, to which out is trimmed.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Handles one component (grey) or three (RGB), 8 bits each and rows without padding. The result is
// lossy, so callers compare colours with a tolerance.
Bytes encode_jpeg(const Bytes& pixels, std::uint32_t w, std::uint32_t h, int components) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0, libjpeg allocates the buffer itself with malloc and updates both
  // variables. That is why they are copied out only after jpeg_finish_compress and released with
  // std::free.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that field is set first; the quality goes after,
  // because this call would reset it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own. The
  // const_cast is there only because JSAMPROW points to non-const samples.
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data()) + std::size_t(c.next_scanline) * w * components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Output callback for giflib: UserData is the Bytes pointer given to EGifOpen. Returning n reports
// a full write; a smaller number would count as a write error.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Two frames of 4 × 3: the first uses colours 0..3 with colour 3 transparent, the second is all 1.
Bytes encode_gif() {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  // giflib accepts only a power of two as the colour count. EGifPutScreenDesc makes its own copy
  // of the map, so this one is freed separately at the end.
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, 4, 3, 2, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 3;
  GifByteType ext[4];
  const auto len = EGifGCBToExtension(&gcb, ext);
  // A graphics control block applies to the image that follows it, so it goes out before the first
  // descriptor. The second frame gets none and has no transparent colour.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(len), ext);
  EGifPutImageDesc(gif, 0, 0, 4, 3, false, nullptr);
  for (int y = 0; y < 3; ++y) {
    // Row 0 is 0, 1, 2, 3, that is red, green, blue and the transparent index. It holds every
    // palette entry once, which lets the test check the frame by this row alone.
    GifPixelType row[4] = {GifPixelType(y % 4), 1, 2, 3};
    EGifPutLine(gif, row, 4);
  }
  EGifPutImageDesc(gif, 0, 0, 4, 3, false, nullptr);
  for (int y = 0; y < 3; ++y) {
    GifPixelType row[4] = {1, 1, 1, 1};
    EGifPutLine(gif, row, 4);
  }
  // Closing writes the trailer through gif_write, so it must happen while out is still alive and
  // before out is returned.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Goes through a temporary file because TIFFOpen works on paths. Two rows per strip split the
// image into several strips, so a decoder has to join them. At height 32 the green value wraps (31
// * 3000 = 93000 is stored as 27464); only the 5 × 4 image has its values checked.
Bytes encode_tiff_rgb16(std::uint32_t w, std::uint32_t h) {
  const auto path = temp_file("rgb16.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  std::vector<std::uint16_t> row(std::size_t(w) * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      row[x * 3] = std::uint16_t(x * 1000);
      row[x * 3 + 1] = std::uint16_t(y * 3000);
      row[x * 3 + 2] = 65535;
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes the last strip and the directory, so the file can be read back only after this.
  TIFFClose(t);
  auto bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

Bytes encode_tiff_palette() {
  const auto path = temp_file("palette.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  // libtiff reads 2^BitsPerSample entries from each of the three arrays, here 256, so the bit
  // depth has to be set before the colour map. Map entries are 16-bit: index 1 is full red and
  // index 2 full blue, which makes the first row red, blue.
  std::vector<std::uint16_t> r(256, 0), g(256, 0), b(256, 0);
  r[1] = 65535;
  b[2] = 65535;
  TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  std::uint8_t rows[2][2] = {{1, 2}, {2, 1}};
  TIFFWriteScanline(t, rows[0], 0, 0);
  TIFFWriteScanline(t, rows[1], 1, 0);
  TIFFClose(t);
  auto bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

Bytes encode_exr(std::uint32_t w, std::uint32_t h) {
  const auto path = temp_file("image.exr");
  std::vector<Imf::Rgba> px(std::size_t(w) * h);
  // The four values are exact in half precision, so the test can compare them with plain equality.
  // 2.0 lies above the display range on purpose.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = Imf::Rgba(0.25f, 0.5f, 2.0f, 0.75f);
  {
    Imf::RgbaOutputFile file(path.c_str(), int(w), int(h), Imf::WRITE_RGBA);
    file.setFrameBuffer(px.data(), 1, w);
    file.writePixels(int(h));
  }
  auto bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

// stb_image_write hands over its output in pieces, so each call appends to the Bytes behind
// context.
void stb_sink(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends the low n bytes of v, lowest first; n may be at most 8. For example, 0x100f with n = 4
// gives 0f 10 00 00.
void append_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// farbfeld is big-endian throughout: after the magic come width and height in 4 bytes each, then
// four 16-bit samples per pixel. Sample i has the high byte i >> 8, so the first 256 samples are
// all below 256, very dark and almost transparent.
Bytes farbfeld(std::uint32_t w, std::uint32_t h) {
  Bytes b = text_bytes("farbfeld");
  for (auto v : {w, h}) for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
  for (std::uint32_t i = 0; i < w * h * 4; ++i) {
    b.push_back(std::uint8_t(i >> 8));
    b.push_back(std::uint8_t(i * 37));
  }
  return b;
}

// A 2 × 2 icon with a 32-bit BGRA bitmap.
Bytes ico32() {
  Bytes dib;
  append_le(dib, 40, 4);
  append_le(dib, 2, 4);
  append_le(dib, 4, 4);  // doubled height
  append_le(dib, 1, 2);
  append_le(dib, 32, 2);
  // These six zero fields complete the 40-byte header: compression, image size, two resolutions
  // and two colour counts. The height above is doubled because it counts the colour rows and the
  // mask rows together.
  for (int i = 0; i < 6; ++i) append_le(dib, 0, 4);
  // Bottom row first: (blue, opaque) (green, half), then top row: (red) (white, transparent).
  const std::uint8_t rows[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0};
  dib.insert(dib.end(), std::begin(rows), std::end(rows));
  append_le(dib, 0, 8);  // AND mask, two rows of 4 bytes
  Bytes ico{0, 0, 1, 0, 1, 0};
  ico.insert(ico.end(), {2, 2, 0, 0});
  append_le(ico, 1, 2);
  append_le(ico, 32, 2);
  append_le(ico, dib.size(), 4);
  // The bitmap starts at offset 22, after the 6-byte icon header and one 16-byte directory entry.
  append_le(ico, 22, 4);
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

// An uncompressed 32-bit DDS of 2 × 1 with alpha.
Bytes dds32() {
  Bytes b = text_bytes("DDS ");
  append_le(b, 124, 4);
  // Flags for caps, height, width, pitch and pixel format. The pitch of 8 further down is one row
  // of 2 pixels at 4 bytes each.
  append_le(b, 0x100f, 4);
  append_le(b, 1, 4);  // height
  append_le(b, 2, 4);  // width
  append_le(b, 8, 4);
  // Depth, mipmap count and eleven reserved words. Together with the fields around them they must
  // fill exactly the 124 bytes announced above, or the pixels would start at the wrong offset.
  for (int i = 0; i < 13; ++i) append_le(b, 0, 4);
  append_le(b, 32, 4);
  append_le(b, 0x41, 4);  // RGB | alpha pixels
  append_le(b, 0, 4);
  append_le(b, 32, 4);
  append_le(b, 0x00ff0000, 4);
  append_le(b, 0x0000ff00, 4);
  append_le(b, 0x000000ff, 4);
  append_le(b, 0xff000000, 4);
  for (int i = 0; i < 5; ++i) append_le(b, 0, 4);
  b.insert(b.end(), {0x30, 0x20, 0x10, 0xff, 0x01, 0x02, 0x03, 0x80});  // BGRA
  return b;
}

// Copies with memcpy because a byte buffer may not be accessed through a uint16_t pointer. Samples
// are taken in native byte order, and an odd last byte is dropped.
std::vector<std::uint16_t> as_u16(const Bytes& b) {
  std::vector<std::uint16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}
std::vector<float> as_f32(const Bytes& b) {
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

TEST(DecodeImage, PngKeepsItsLayoutAnd16BitSamples) {
  const auto rgba = gradient_rgba(13, 7);
  auto png = decode_image(encode_png(rgba, 13, 7, PNG_FORMAT_RGBA));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->layout, PixelLayout::Rgba8);
  EXPECT_EQ(png->width, 13u);
  EXPECT_EQ(png->pixels, rgba);
  // 258 is 0x0102, so swapped bytes would show up as 513, and 4 would be lost if the samples
  // passed through 8 bits. PNG stores samples big-endian, while both ends of this comparison are
  // native.
  std::vector<std::uint16_t> grey{0, 1000, 65535, 258, 4, 40000};
  Bytes raw(grey.size() * 2);
  std::memcpy(raw.data(), grey.data(), raw.size());
  auto wide = decode_image(encode_png(raw, 3, 2, PNG_FORMAT_LINEAR_Y));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->layout, PixelLayout::L16);
  EXPECT_EQ(as_u16(wide->pixels), grey);
}

TEST(DecodeImage, JpegGreyAndColour) {
  Bytes grey(100 * 50, 0);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(i % 100 * 2);
  auto g = decode_image(encode_jpeg(grey, 100, 50, 1));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->layout, PixelLayout::L8);
  const auto rgba = to_rgba8(*g);
  // 100 * 50 pixels at 4 bytes each. The loop checks that grey is copied to all three colours and
  // that alpha is opaque, without relying on exact values from a lossy format.
  ASSERT_EQ(rgba.pixels.size(), 20000u);
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    EXPECT_EQ(rgba.pixels[i], rgba.pixels[i + 1]);
    EXPECT_EQ(rgba.pixels[i], rgba.pixels[i + 2]);
    EXPECT_EQ(rgba.pixels[i + 3], 255);
  }
  Bytes rgb(16 * 16 * 3, 0);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 250;  // red
  auto c = decode_image(encode_jpeg(rgb, 16, 16, 3));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->layout, PixelLayout::Rgb8);
  EXPECT_GT(c->pixels[0], 230);
  EXPECT_LT(c->pixels[1], 20);
}

TEST(DecodeImage, GifGivesTheFirstFrameWithItsTransparency) {
  auto gif = decode_image(encode_gif());
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->layout, PixelLayout::Rgba8);
  ASSERT_EQ(gif->width, 4u);
  ASSERT_EQ(gif->height, 3u);
  const std::uint8_t* p = gif->pixels.data();
  // The fourth pixel must come out as four zeros: the transparent index loses its palette colour
  // (9, 9, 9) as well as its alpha. The green second pixel also tells this frame from the second
  // one, whose first pixel would be green.
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + 16),
            (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0}));
}

TEST(DecodeImage, WebPLossless) {
  // Alpha runs from 255 down to 247 here. That matters because the simple lossless encoder may
  // change the colour of fully transparent pixels, which would break the exact comparison.
  const auto rgba = gradient_rgba(9, 5);
  std::uint8_t* out = nullptr;
  const auto size = WebPEncodeLosslessRGBA(rgba.data(), 9, 5, 9 * 4, &out);
  ASSERT_GT(size, 0u);
  Bytes webp(out, out + size);
  WebPFree(out);
  auto img = decode_image(webp);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->layout, PixelLayout::Rgba8);
  EXPECT_EQ(img->pixels, rgba);
}

TEST(DecodeImage, Tiff16BitAndPalette) {
  auto wide = decode_image(encode_tiff_rgb16(5, 4));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->layout, PixelLayout::Rgb16);
  const auto v = as_u16(wide->pixels);
  // Pixel x = 2, y = 3, in the last row and so in the second strip: 2 * 1000 = 2000 and 3 * 3000 =
  // 9000.
  EXPECT_EQ(v[(3 * 5 + 2) * 3], 2000);
  EXPECT_EQ(v[(3 * 5 + 2) * 3 + 1], 9000);
  EXPECT_EQ(v[(3 * 5 + 2) * 3 + 2], 65535);
  auto pal = decode_image(encode_tiff_palette());
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->layout, PixelLayout::Rgba8);
  EXPECT_EQ(std::vector<std::uint8_t>(pal->pixels.begin(), pal->pixels.begin() + 8),
            (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
}

TEST(DecodeImage, OpenExrAsFloats) {
  auto exr = decode_image(encode_exr(6, 3));
  ASSERT_TRUE(exr);
  EXPECT_EQ(exr->layout, PixelLayout::Rgba32F);
  const auto f = as_f32(exr->pixels);
  ASSERT_EQ(f.size(), 6u * 3 * 4);
  EXPECT_EQ(f[0], 0.25f);
  EXPECT_EQ(f[2], 2.0f);  // unclamped
  EXPECT_EQ(f[3], 0.75f);
  // Conversion to 8 bits does clamp: the blue value 2.0 becomes 255.
  EXPECT_EQ(to_rgba8(*exr).pixels[2], 255);
}

TEST(DecodeImage, Qoi) {
  const auto rgba = gradient_rgba(8, 8);
  qoi_desc desc{8, 8, 4, QOI_SRGB};
  int len = 0;
  void* out = qoi_encode(rgba.data(), &desc, &len);
  ASSERT_NE(out, nullptr);
  Bytes q(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + len);
  std::free(out);
  auto img = decode_image(q);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels, rgba);
}

TEST(DecodeImage, StbFormatsBmpHdrAndBinaryPnm) {
  const auto rgba = gradient_rgba(7, 3);
  Bytes bmp;
  ASSERT_TRUE(stbi_write_bmp_to_func(stb_sink, &bmp, 7, 3, 4, rgba.data()));
  auto b = decode_image(bmp);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 7u);
  // Only the converted pixels are compared, so the test leaves open which layout the BMP decoder
  // picks.
  EXPECT_EQ(to_rgba8(*b).pixels, rgba);
  std::vector<float> hdr_px(4 * 2 * 3, 0.5f);
  Bytes hdr;
  ASSERT_TRUE(stbi_write_hdr_to_func(stb_sink, &hdr, 4, 2, 3, hdr_px.data()));
  auto h = decode_image(hdr);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->layout, PixelLayout::Rgb32F);
  // HDR stores a shared exponent with 8-bit mantissas, so the value is checked with a tolerance.
  EXPECT_NEAR(as_f32(h->pixels)[0], 0.5f, 0.01f);
  Bytes p6 = text_bytes("P6\n# comment\n2 1\n65535\n");
  // A maximum above 255 means two bytes per sample, high byte first: 0x80, 0 must be read as
  // 0x8000. The header before it also has a comment line that the parser has to skip.
  p6.insert(p6.end(), {0xff, 0xff, 0, 1, 0x80, 0, 0, 0, 0, 0, 0x12, 0x34});
  auto p = decode_image(p6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->layout, PixelLayout::Rgb16);
  EXPECT_EQ(as_u16(p->pixels), (std::vector<std::uint16_t>{65535, 1, 0x8000, 0, 0, 0x1234}));
  Bytes p5 = text_bytes("P5 3 1 255\n");
  p5.insert(p5.end(), {0, 128, 255});
  auto p8 = decode_image(p5);
  ASSERT_TRUE(p8);
  EXPECT_EQ(p8->layout, PixelLayout::L8);
  EXPECT_EQ(p8->pixels, (Bytes{0, 128, 255}));
}

TEST(DecodeImage, OurOwnFormats) {
  struct Case {
    const char* name;
    Bytes data;
    PixelLayout layout;
    std::uint32_t w, h;
    Bytes rgba;  // the first pixels after to_rgba8
  };
  Bytes p4 = text_bytes("P4 10 1\n");
  // In P4 a set bit is black, so 101 starts black, white, black. Ten pixels need two bytes, with
  // the last six bits as padding.
  p4.insert(p4.end(), {0b10100000, 0b01000000});
  Bytes p7 = text_bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n");
  p7.insert(p7.end(), {10, 20, 30, 40});
  // P2 scales by its maximum (15 of 15 becomes 255), and P7 repeats grey into three colours and
  // keeps alpha. The first farbfeld samples are 0, 37, 74 and 111 of 65535, which all become 0 in
  // 8 bits. The icon must come out top row first although its rows are stored bottom up.
  const Case cases[] = {
      {"P1", text_bytes("P1\n3 1\n1 0 1"), PixelLayout::L8, 3, 1, {0, 0, 0, 255, 255, 255, 255, 255}},
      {"P2", text_bytes("P2 2 1 15\n15 0"), PixelLayout::L8, 2, 1, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"P3", text_bytes("P3 1 1 255 1 2 3"), PixelLayout::Rgb8, 1, 1, {1, 2, 3, 255}},
      {"P4", p4, PixelLayout::L8, 10, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
      {"P7", p7, PixelLayout::La8, 2, 1, {10, 10, 10, 20, 30, 30, 30, 40}},
      {"farbfeld", farbfeld(2, 2), PixelLayout::Rgba16, 2, 2, {0, 0, 0, 0}},
      {"ico", ico32(), PixelLayout::Rgba8, 2, 2, {255, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 255}},
      {"dds", dds32(), PixelLayout::Rgba8, 2, 1, {0x10, 0x20, 0x30, 0xff, 0x03, 0x02, 0x01, 0x80}},
  };
  for (const auto& c : cases) {
    auto img = decode_image(c.data);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->layout, c.layout) << c.name;
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    const auto rgba = to_rgba8(*img);
    // The expected bytes are only a prefix, which must not be longer than the converted image.
    EXPECT_EQ(Bytes(rgba.pixels.begin(), rgba.pixels.begin() + std::ptrdiff_t(c.rgba.size())), c.rgba) << c.name;
  }
}

TEST(DecodeImage, CutOffFilesFail) {
  const auto rgba = gradient_rgba(32, 32);
  Bytes gray(32 * 32, 77);
  std::uint8_t* webp_out = nullptr;
  const auto webp_size = WebPEncodeLosslessRGBA(rgba.data(), 32, 32, 32 * 4, &webp_out);
  Bytes webp(webp_out, webp_out + webp_size);
  WebPFree(webp_out);
  qoi_desc desc{32, 32, 4, QOI_SRGB};
  int qlen = 0;
  void* qout = qoi_encode(rgba.data(), &desc, &qlen);
  Bytes qoi(static_cast<std::uint8_t*>(qout), static_cast<std::uint8_t*>(qout) + qlen);
  std::free(qout);
  Bytes bmp;
  ASSERT_TRUE(stbi_write_bmp_to_func(stb_sink, &bmp, 32, 32, 4, rgba.data()));
  Bytes p6 = text_bytes("P6 32 32 255\n");
  p6.insert(p6.end(), 32 * 32 * 3, 9);
  const std::pair<const char*, Bytes> files[] = {
      {"png", encode_png(rgba, 32, 32, PNG_FORMAT_RGBA)}, {"jpeg", encode_jpeg(gray, 32, 32, 1)},
      {"gif", encode_gif()}, {"webp", webp}, {"tiff", encode_tiff_rgb16(32, 32)}, {"exr", encode_exr(32, 32)},
      {"qoi", qoi}, {"bmp", bmp}, {"p6", p6}, {"farbfeld", farbfeld(8, 8)}, {"ico", ico32()}, {"dds", dds32()},
  };
  for (const auto& [name, full] : files) {
    // The whole file has to decode first; otherwise a failure of the cut one would prove nothing
    // about the cut.
    ASSERT_TRUE(decode_image(full)) << name;
    // Keeps the first two thirds. The cut falls in different places: the 3085-byte P6 keeps 2056
    // bytes and ends within its pixels, while the 136-byte DDS keeps 90 and ends within its
    // header.
    const Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(full.size() * 2 / 3));
    EXPECT_FALSE(decode_image(cut)) << name;
  }
}

TEST(DecodeImage, HeadersBeyondTheLimitFailBeforeAllocating) {
  EXPECT_TRUE(detail::within_limit(16384, 8192, 4));   // exactly 512 MiB
  // One more row of 8192 * 4 = 32768 bytes is already too much. The next product is close to 2^68,
  // beyond 64 bits, and must be refused as well.
  EXPECT_FALSE(detail::within_limit(16385, 8192, 4));
  EXPECT_FALSE(detail::within_limit(0xffffffffull, 0xffffffffull, 16));
  // Claimed sizes of 60000 × 60000: each would need gigabytes. A decoder that allocated first
  // would abort this test under the sanitizer's allocation limit.
  Bytes ff = text_bytes("farbfeld");
  ff.insert(ff.end(), {0, 0, 0xea, 0x60, 0, 0, 0xea, 0x60});
  Bytes png = encode_png(gradient_rgba(1, 1), 1, 1, PNG_FORMAT_RGBA);
  // IHDR width and height at offsets 16 and 20, with the chunk's CRC made right again.
  for (int at : {16, 20}) {
    png[at] = 0;
    png[at + 1] = 0;
    png[at + 2] = 0xea;
    png[at + 3] = 0x60;
  }
  // The CRC covers the 4-byte chunk type and 13 data bytes, 17 from offset 12, and is stored
  // big-endian at 29. Left stale, it would give the decoder another reason to reject the file, and
  // the size limit would go untested.
  const auto crc = crc32(crc32(0, nullptr, 0), png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  const Bytes cases[] = {ff, text_bytes("P1 60000 60000\n1"), text_bytes("P2 60000 60000 255\n1"),
                         text_bytes("P7\nWIDTH 60000\nHEIGHT 60000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n"),
                         text_bytes("P6 60000 60000 255\n"), png};
  for (const auto& c : cases) EXPECT_FALSE(decode_image(c));
}

TEST(DecodeImage, UnsupportedAndUnknownDataFails) {
  Bytes avif{0, 0, 0, 0x1c};
  for (char ch : std::string("ftypavif")) avif.push_back(std::uint8_t(ch));
  avif.resize(64, 0);
  Bytes pcx{0x0a, 5, 1, 8};
  pcx.resize(200, 0);
  // Recognised formats that cannot be decoded, unknown text and empty input all give the same
  // message, so callers cannot tell them apart by it. The sniff checks below show that the first
  // two are still identified.
  for (const auto& c : {avif, pcx, text_bytes("hello, this is not an image"), Bytes{}}) {
    auto r = decode_image(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().inner().message, "Failed to read image bytes");
  }
  EXPECT_EQ(sniff_format(avif), ImageFormat::Avif);
  EXPECT_EQ(sniff_format(pcx), ImageFormat::Pcx);
}

}  // namespace
}  // namespace graphics_engine::assets
