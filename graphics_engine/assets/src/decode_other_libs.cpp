// GIF (giflib, first frame), WebP (libwebp), TIFF (libtiff), OpenEXR, QOI and stb_image (BMP,
// Radiance HDR, binary PNM only).
#include "decoders.hpp"

#include <gif_lib.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <stb/stb_image.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

namespace graphics_engine::assets::detail {

// --- GIF ---------------------------------------------------------------------------------------
namespace {
struct GifReader {
  Bytes data;
  std::size_t pos = 0;
};
// giflib's read callback. At the end of the data it returns a short count, which giflib treats as
// a read error, so a cut-off file fails at the call that needed the bytes. pos never passes
// data.size(), so the subtraction can't wrap.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<GifReader*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(std::size_t(std::max(n, 0)), r->data.size() - r->pos);
  std::memcpy(out, r->data.data() + r->pos, take);
  r->pos += take;
  return int(take);
}
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
}  // namespace

// Walks the records up to the first image, paints it on a canvas of the logical screen's size and
// returns, so later frames are neither read nor checked. If that first image is cut off, the whole
// decode fails instead of returning the rows read so far.
std::optional<DecodedImage> decode_gif(Bytes data) {
  // Declared before gif so that it is destroyed after it: giflib keeps the pointer as UserData and
  // reads through it.
  GifReader reader{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, gif_read, &err));
  if (!gif) return std::nullopt;
  auto image = allocate(std::uint64_t(std::max(gif->SWidth, 0)), std::uint64_t(std::max(gif->SHeight, 0)), PixelLayout::Rgba8);
  if (!image) return std::nullopt;
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return std::nullopt;
      // An extension is a chain of sub-blocks that ends with a null pointer. It has to be drained
      // even when its code is of no interest, or the next record type would be read from the
      // middle of its data.
      while (ext != nullptr) {
        if (code == GRAPHICS_EXT_FUNC_CODE) {
          GraphicsControlBlock gcb;
          // ext[0] is the sub-block's length and the payload follows it. The last control block
          // before the image wins. Without one, transparent stays at -1, which no pixel index can
          // equal.
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::nullopt;
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0 || !within_limit(std::uint64_t(d.Width), std::uint64_t(d.Height), 1)) {
      return std::nullopt;
    }
    // A frame's own colour table takes precedence over the file's global one; with neither, the
    // indices have no colours.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return std::nullopt;
    std::vector<GifPixelType> line(std::size_t(d.Width));
    // Paints the row held in line, clipped to the canvas because a frame may overhang the screen:
    // with Left 10 and Width 20 on a canvas 25 wide, only x 0 to 14 land. Transparent indices and
    // those beyond the colour table leave the pixel as it was, transparent black.
    auto put_row = [&](int y) {
      const long cy = long(d.Top) + y;
      if (cy < 0 || cy >= long(image->height)) return;
      for (int x = 0; x < d.Width; ++x) {
        const long cx = long(d.Left) + x;
        const int index = line[std::size_t(x)];
        if (cx < 0 || cx >= long(image->width) || index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* o = &image->pixels[(std::size_t(cy) * image->width + std::size_t(cx)) * 4];
        o[0] = map->Colors[index].Red;
        o[1] = map->Colors[index].Green;
        o[2] = map->Colors[index].Blue;
        o[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 they are rows 0 and 8, then 4,
      // then 2 and 6, then 1, 3, 5, 7 and 9.
      static constexpr int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = offsets[pass]; y < d.Height; y += steps[pass]) {
          // Each row is decoded even if put_row then drops it, since the compressed stream can
          // only be read in order.
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return std::nullopt;
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return std::nullopt;
        put_row(y);
      }
    }
    return image;
  }
}

// --- WebP --------------------------------------------------------------------------------------
std::optional<DecodedImage> decode_webp(Bytes data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  // The simple decoding calls below handle still images only, so an animated file is refused
  // before any buffer is made.
  if (features.has_animation) return std::nullopt;
  auto image = allocate(std::uint64_t(std::max(features.width, 0)), std::uint64_t(std::max(features.height, 0)),
                        features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  if (!image) return std::nullopt;
  // WebP sides are at most 16383 pixels, so the stride is at most 65532 and fits an int.
  const int stride = int(image->width * bytes_per_pixel(image->layout));
  const auto* ok = features.has_alpha
                       ? WebPDecodeRGBAInto(data.data(), data.size(), image->pixels.data(), image->pixels.size(), stride)
                       : WebPDecodeRGBInto(data.data(), data.size(), image->pixels.data(), image->pixels.size(), stride);
  if (ok == nullptr) return std::nullopt;
  return image;
}

// --- TIFF --------------------------------------------------------------------------------------
namespace {
struct TiffStream {
  Bytes data;
  toff_t pos = 0;
};
// Returns 0 when the position is at or beyond the end. tiff_seek allows such positions, so the
// comparison has to come before the subtraction, which would wrap otherwise.
tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
  auto* s = static_cast<TiffStream*>(h);
  if (n <= 0 || s->pos >= s->data.size()) return 0;
  const auto take = std::min<std::uint64_t>(std::uint64_t(n), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, take);
  s->pos += take;
  return tmsize_t(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// Accepts positions past the end, as file seeks do, and refuses only an offset whose sum would
// wrap 64 bits.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffStream*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0;
  if (off > UINT64_MAX - base) return toff_t(-1);
  s->pos = base + off;
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffStream*>(h)->data.size(); }
// The nonzero result tells libtiff that the message was handled, so its global handlers don't
// print it as well.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }
struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
}  // namespace

// Reads common grey and RGB strips row by row in their own depth and hands other kinds to
// libtiff's converter, which yields 8 bits a channel. stream and options are declared before tif,
// so they outlive the handle that calls back into stream.
std::optional<DecodedImage> decode_tiff(Bytes data) {
  TiffStream stream{data};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  // Caps each single allocation inside libtiff, so a tag that claims a huge count fails instead of
  // exhausting memory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(kMaxImageBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_quiet, nullptr);
  // The "m" in the mode turns memory mapping off, which is why the map and unmap callbacks can be
  // null.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &stream, tiff_read, tiff_write, tiff_seek,
                                                          tiff_close, tiff_size, nullptr, nullptr, options.get()));
  if (!tif) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  std::uint16_t samples = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  // Conditions under which a scanline already has the byte order of one of our layouts. A file
  // without a photometric tag keeps 0, which is min-is-white, and so takes the converter, which
  // inverts such samples.
  const bool direct = !TIFFIsTiled(tif.get()) && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                      (bits == 8 || bits == 16) &&
                      ((photometric == PHOTOMETRIC_MINISBLACK && samples <= 2) ||
                       (photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4)));
  if (direct) {
    static constexpr PixelLayout narrow[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    static constexpr PixelLayout wide[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
    auto image = allocate(w, h, bits == 16 ? wide[samples - 1] : narrow[samples - 1]);
    if (!image) return std::nullopt;
    const std::size_t stride = std::size_t(w) * bytes_per_pixel(image->layout);
    // TIFFReadScanline writes a whole scanline by libtiff's own reckoning. If that differed from
    // our stride, rows would overlap or the last one would run past the buffer.
    if (TIFFScanlineSize64(tif.get()) != stride) return std::nullopt;
    for (std::uint32_t y = 0; y < h; ++y) {
      // libtiff hands 16-bit samples over in host order.
      if (TIFFReadScanline(tif.get(), image->pixels.data() + std::size_t(y) * stride, y, 0) < 0) return std::nullopt;
    }
    return image;
  }
  // Everything else (palettes, tiles, planes, YCbCr, CMYK…) through libtiff's RGBA reader.
  auto image = allocate(w, h, PixelLayout::Rgba8);
  if (!image) return std::nullopt;
  // The plain reader would put the bottom row first; ORIENTATION_TOPLEFT gives the top-down rows
  // that the rest of the code expects.
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, reinterpret_cast<std::uint32_t*>(image->pixels.data()),
                                ORIENTATION_TOPLEFT, 0) == 0) {
    return std::nullopt;
  }
  // ABGR words: on a little-endian host the bytes are already R, G, B, A.
  return image;
}

// --- OpenEXR -----------------------------------------------------------------------------------
namespace {
// Feeds OpenEXR from memory. read and seekg keep pos_ <= data_.size(), so the remaining length
// never wraps. Failures are thrown, as OpenEXR expects from a stream, and decode_exr catches them.
class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes data) : Imf::IStream("memory"), data_(data) {}
  bool read(char c[], int n) override {
    if (n < 0 || std::uint64_t(n) > data_.size() - pos_) throw std::runtime_error("truncated");
    std::memcpy(c, data_.data() + pos_, std::size_t(n));
    pos_ += std::uint64_t(n);
    // The result says whether more bytes follow, not whether this read worked; a short read has
    // already thrown.
    return pos_ < data_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override {
    if (pos > data_.size()) throw std::runtime_error("seek past the end");
    pos_ = pos;
  }
  void clear() override {}

 private:
  Bytes data_;
  std::uint64_t pos_ = 0;
};
}  // namespace

std::optional<DecodedImage> decode_exr(Bytes data) {
  try {
    MemoryStream stream(data);
    Imf::InputFile file(stream, 1);
    const auto& header = file.header();
    const Imath::Box2i window = header.dataWindow();
    // The window's corners are inclusive and may be negative: x from -2 to 5 is 8 columns. The
    // 64-bit arithmetic keeps extreme corners from overflowing an int.
    const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
    const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
    if (w <= 0 || h <= 0) return std::nullopt;
    const auto& channels = header.channels();
    const bool alpha = channels.findChannel("A") != nullptr;
    const bool luma_only = channels.findChannel("R") == nullptr && channels.findChannel("Y") != nullptr;
    auto image = allocate(std::uint64_t(w), std::uint64_t(h), alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
    if (!image) return std::nullopt;
    const std::size_t n = alpha ? 4 : 3;
    const std::size_t x_stride = n * sizeof(float), y_stride = x_stride * std::size_t(w);
    Imf::FrameBuffer fb;
    char* base = reinterpret_cast<char*>(image->pixels.data());
    const char* names[] = {"R", "G", "B", "A"};
    for (std::size_t c = 0; c < n; ++c) {
      const char* name = luma_only && c < 3 ? "Y" : names[c];
      // Slice::Make shifts the base pointer by the window's origin, so the pixel at window.min
      // lands on the first byte of the buffer. OpenEXR converts half and integer samples to float,
      // and a colour channel the file lacks is filled with 0.
      fb.insert(name, Imf::Slice::Make(Imf::FLOAT, base + c * sizeof(float), window, x_stride, y_stride, 1, 1,
                                       c == 3 ? 1.0 : 0.0));
    }
    // The frame buffer must be set before readPixels, which writes through its slices.
    file.setFrameBuffer(fb);
    file.readPixels(window.min.y, window.max.y);
    return image;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- QOI ---------------------------------------------------------------------------------------
std::optional<DecodedImage> decode_qoi(Bytes data) {
  static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  // A 14-byte header and an 8-byte end marker are the least a file can have, which also makes the
  // header reads below valid. qoi_decode takes its length as an int, hence the upper bound.
  if (data.size() < 14 + 8 || data.size() > INT_MAX) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  const std::uint32_t w = be32(4), h = be32(8);
  const int channels = data[12];
  if (channels != 3 && channels != 4) return std::nullopt;
  // The reference decoder pads a cut-off stream with the last pixel: require the end marker.
  if (std::memcmp(data.data() + data.size() - 8, kEnd, 8) != 0) return std::nullopt;
  const PixelLayout layout = channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  // qoi_decode allocates its own output, so the limit has to be applied to the header's sides
  // before the call; allocate would come too late.
  if (w == 0 || h == 0 || !within_limit(w, h, bytes_per_pixel(layout))) return std::nullopt;
  qoi_desc desc;
  // The 0 asks for as many channels as the file declares. That matches layout, so the memcpy below
  // copies exactly what was decoded. The default allocator of qoi is malloc, hence free.
  std::unique_ptr<void, decltype(&std::free)> pixels(qoi_decode(data.data(), int(data.size()), &desc, 0), &std::free);
  if (!pixels || desc.width != w || desc.height != h) return std::nullopt;
  auto image = allocate(w, h, layout);
  if (!image) return std::nullopt;
  std::memcpy(image->pixels.data(), pixels.get(), image->pixels.size());
  return image;
}

// --- stb_image: BMP, HDR, PNM P5/P6 ------------------------------------------------------------
std::optional<DecodedImage> decode_stb(Bytes data) {
  // stb takes an int length and fills a missing tail with zeros, so both checks have to precede
  // any stb call.
  if (data.size() > INT_MAX || !stb_payload_complete(data)) return std::nullopt;
  const auto* bytes = data.data();
  const int len = int(data.size());
  int w = 0, h = 0, comp = 0;
  // Reads only the header, so the size can be judged before stb allocates for the pixels.
  if (!stbi_info_from_memory(bytes, len, &w, &h, &comp) || w <= 0 || h <= 0 || comp < 1 || comp > 4) {
    return std::nullopt;
  }
  const bool hdr = stbi_is_hdr_from_memory(bytes, len) != 0;
  const bool wide = !hdr && stbi_is_16_bit_from_memory(bytes, len) != 0;
  PixelLayout layout;
  if (hdr) {
    layout = comp == 4 ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
  } else {
    static constexpr PixelLayout narrow[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    static constexpr PixelLayout wides[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
    layout = wide ? wides[comp - 1] : narrow[comp - 1];
  }
  // stb needs its own buffer for the image besides ours: both must fit the limit.
  if (!within_limit(std::uint64_t(w), std::uint64_t(h), bytes_per_pixel(layout) * 2)) return std::nullopt;
  int rw = 0, rh = 0, rc = 0;
  // The requested channel count must agree with layout, since the memcpy below takes its size from
  // our buffer. HDR has only three- and four-channel layouts, so fewer channels are expanded to 3.
  void* raw = hdr    ? static_cast<void*>(stbi_loadf_from_memory(bytes, len, &rw, &rh, &rc, comp == 4 ? 4 : 3))
              : wide ? static_cast<void*>(stbi_load_16_from_memory(bytes, len, &rw, &rh, &rc, comp))
                     : static_cast<void*>(stbi_load_from_memory(bytes, len, &rw, &rh, &rc, comp));
  std::unique_ptr<void, void (*)(void*)> pixels(raw, stbi_image_free);
  // The memcpy also relies on the loader having found the same sides as the header query.
  if (!pixels || rw != w || rh != h) return std::nullopt;
  auto image = allocate(std::uint64_t(w), std::uint64_t(h), layout);
  if (!image) return std::nullopt;
  std::memcpy(image->pixels.data(), pixels.get(), image->pixels.size());
  return image;
}

}  // namespace graphics_engine::assets::detail
