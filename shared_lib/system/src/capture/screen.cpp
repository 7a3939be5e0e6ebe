/*
 * Lists monitors and windows over xcb and copies their pixels out of the X server. monitors() and
 * windows() name the targets that capture_area() and capture_window() can take; both captures end
 * in get_image(), which asks pixel_layout() how the server packs its pixels and turns them into
 * opaque RGBA. Each entry point opens its own Session and tests ok() before its first request.
 * Nothing is kept between calls, so a listed window may be gone when its capture starts, and the
 * capture then answers an error text.
 */
#include "shared_lib/system/capture/screen.hpp"

#include "x_session.hpp"

#include <xcb/randr.h>

#include <unistd.h>

#include <bit>
#include <climits>

namespace shared_lib::system::capture::screen {

namespace {

using detail::reply;
using detail::Session;

// Takes ownership of `error` and frees it, so the caller must not read it afterwards. Null is
// accepted and leaves out the code; code 8 reads "GetImage failed (X error 8)".
std::string x_error(const char* what, xcb_generic_error_t* error) {
  std::string text = std::string(what) + " failed";
  if (error != nullptr) {
    text += " (X error " + std::to_string(error->error_code) + ")";
    std::free(error);
  }
  return text;
}

// How the server lays out the pixels of one depth and visual in a ZPixmap image.
struct PixelLayout {
  // Rows are padded to a multiple of this many bits; get_image() derives its row stride from it.
  std::uint32_t stride_pad_bits = 32;
  // The bits of the 32-bit pixel value that hold each colour, taken from the visual.
  std::uint32_t red = 0, green = 0, blue = 0;
  bool msb_first = false;
};

// Needs two lookups in the connection's setup data: the depth gives the pixel size and row
// padding, the visual gives the colour masks. Failing either is an error, so a returned layout is
// always filled in.
Outcome<PixelLayout> pixel_layout(Session& s, std::uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(s.conn());
  PixelLayout layout;
  layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool found_format = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth != depth) continue;
    // get_image() steps four bytes per pixel, so packed 24-bit and 16-bit formats are refused
    // here.
    if (it.data->bits_per_pixel != 32)
      return std::string("unsupported pixel size of ") + std::to_string(it.data->bits_per_pixel) + " bits";
    layout.stride_pad_bits = it.data->scanline_pad;
    found_format = true;
  }
  if (!found_format) return std::string("no pixel format for depth ") + std::to_string(depth);
  for (auto d = xcb_screen_allowed_depths_iterator(s.screen()); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != visual) continue;
      // In the palette classes a pixel is an index into a colour map and has no channel masks to
      // cut it up with.
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return std::string("unsupported visual class");
      layout.red = v.data->red_mask;
      layout.green = v.data->green_mask;
      layout.blue = v.data->blue_mask;
      return layout;
    }
  }
  return std::string("unknown visual");
}

// Cuts one colour out of a pixel and scales it to 0..255. With the ten-bit mask 0x3FF00000, a
// field of 512 gives (512 * 255 + 511) / 1023 = 128, and the largest field, 1023, gives 255.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // An empty mask would make the shift 32, which is undefined for a 32-bit value, and the divisor
  // 0.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t v = (pixel & mask) >> shift;
  if (bits == 8) return static_cast<std::uint8_t>(v);
  // Shifting 1u by 32 is undefined, so a full mask gets its maximum written out.
  const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  // The product is formed in 64 bits because a wide field times 255 overflows 32; adding max / 2
  // rounds to nearest.
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255 + max / 2) / max);
}

// GetImage of `drawable` into RGBA (alpha opaque).
Outcome<RgbaImage> get_image(Session& s, xcb_drawable_t drawable, std::uint8_t depth, xcb_visualid_t visual,
                             std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
  auto layout = pixel_layout(s, depth, visual);
  if (!layout) return std::move(layout).error();
  xcb_generic_error_t* error = nullptr;
  auto image = reply(xcb_get_image_reply(
      s.conn(), xcb_get_image(s.conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
  if (!image) return x_error("GetImage", error);
  const std::size_t pad = layout->stride_pad_bits;
  // Rounds the row's bits up to the padding unit, then converts to bytes. Five pixels are 160
  // bits: 20 bytes with 32-bit padding, 24 bytes with 64-bit padding.
  const std::size_t stride = (std::size_t{width} * 32 + pad - 1) / pad * pad / 8;
  const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  // The loop below trusts stride and height, so this test is what keeps it inside the reply.
  if (length < stride * height) return std::string("short image from the server");
  const std::uint8_t* data = xcb_get_image_data(image.get());
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* src = data + row * stride;
    std::uint8_t* dst = out.pixels.data() + row * width * 4;
    for (std::size_t col = 0; col < width; ++col, src += 4, dst += 4) {
      // Assembles the value in the server's byte order, so the masks apply whatever the byte order
      // of this machine. Least significant byte first, bytes 10 20 30 00 (hex) become 0x00302010,
      // and a red mask of 0xFF0000 yields 0x30.
      const std::uint32_t p = layout->msb_first
                                  ? (std::uint32_t{src[0]} << 24) | (src[1] << 16) | (src[2] << 8) | src[3]
                                  : (std::uint32_t{src[3]} << 24) | (src[2] << 16) | (src[1] << 8) | src[0];
      dst[0] = channel(p, layout->red);
      dst[1] = channel(p, layout->green);
      dst[2] = channel(p, layout->blue);
      // The bits outside the masks carry no dependable alpha, so every pixel is made opaque.
      dst[3] = 255;
    }
  }
  return out;
}

// GetImage carries positions as signed and sizes as unsigned 16-bit numbers. Testing in 64 bits
// before the caller narrows them stops a wrap such as width 65537 becoming 1.
bool fits_request(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= 0xFFFF && height <= 0xFFFF && x >= INT16_MIN && x <= INT16_MAX &&
         y >= INT16_MIN && y <= INT16_MAX;
}

std::optional<std::string> atom_name(Session& s, xcb_atom_t atom) {
  auto name = reply(xcb_get_atom_name_reply(s.conn(), xcb_get_atom_name(s.conn(), atom), nullptr));
  if (!name) return std::nullopt;
  // The name in the reply has no terminating zero, so its length must be passed along.
  return std::string(xcb_get_atom_name_name(name.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
}

// The file name of the process's executable, quietly none when it cannot be read.
std::optional<std::string> executable_name(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  // readlink() adds no terminating zero; the returned count is the only mark of the end.
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));
  // Without a slash find_last_of() answers npos, and npos + 1 wraps to 0, which keeps the whole
  // text.
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

// Prefers the class part of WM_CLASS and falls back to the executable's file name when that is
// absent or empty.
std::optional<std::string> app_name(Session& s, xcb_window_t w) {
  xcb_icccm_get_wm_class_reply_t cls;
  if (xcb_icccm_get_wm_class_reply(s.conn(), xcb_icccm_get_wm_class(s.conn(), w), &cls, nullptr)) {
    std::string name = cls.class_name != nullptr ? cls.class_name : "";
    // The wipe releases the memory class_name points into, so the name is copied first.
    xcb_icccm_get_wm_class_reply_wipe(&cls);
    if (!name.empty()) return name;
  }
  auto pid = s.pid(w);
  return pid ? executable_name(*pid) : std::nullopt;
}

constexpr const char* kNoDisplay = "cannot connect to the X server";

}  // namespace

Outcome<std::vector<Monitor>> monitors() {
  Session s;
  if (!s.ok()) return std::string(kNoDisplay);
  xcb_generic_error_t* error = nullptr;
  auto version = reply(xcb_randr_query_version_reply(s.conn(), xcb_randr_query_version(s.conn(), 1, 5), &error));
  if (!version) return x_error("RandR version query", error);
  // Monitor objects came with RandR 1.5: 1.4 is refused here, 1.5 and 2.0 pass.
  if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
    return std::string("RandR 1.5 is not available");
  // The final 1 asks for active monitors only.
  auto list = reply(xcb_randr_get_monitors_reply(s.conn(), xcb_randr_get_monitors(s.conn(), s.root(), 1), &error));
  if (!list) return x_error("RandR monitor list", error);
  std::vector<Monitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    // A monitor whose name cannot be read is still added, because callers address monitors by
    // their position in this list.
    out.push_back({atom_name(s, it.data->name), it.data->x, it.data->y, it.data->width, it.data->height});
  }
  return out;
}

// Reads from the root window, so the position is in root coordinates. The range test must precede
// the narrowing casts.
Outcome<RgbaImage> capture_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  if (!fits_request(x, y, width, height)) return std::string("area out of range");
  Session s;
  if (!s.ok()) return std::string(kNoDisplay);
  xcb_screen_t* screen = s.screen();
  return get_image(s, s.root(), screen->root_depth, screen->root_visual, static_cast<std::int16_t>(x),
                   static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
}

Outcome<std::vector<Window>> windows() {
  Session s;
  if (!s.ok()) return std::string(kNoDisplay);
  std::vector<Window> out;
  for (xcb_window_t w : s.candidates()) {
    auto attrs = reply(xcb_get_window_attributes_reply(s.conn(), xcb_get_window_attributes(s.conn(), w), nullptr));
    // A window can vanish after candidates() named it; its query then fails and it is skipped.
    // Minimised windows are not viewable and drop out too.
    if (!attrs || attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    std::string title = s.title(w);
    out.push_back({w, title.empty() ? std::nullopt : std::optional(std::move(title)), app_name(s, w)});
  }
  return out;
}

Outcome<RgbaImage> capture_window(std::uint32_t xid) {
  Session s;
  if (!s.ok()) return std::string(kNoDisplay);
  xcb_generic_error_t* error = nullptr;
  auto attrs = reply(xcb_get_window_attributes_reply(s.conn(), xcb_get_window_attributes(s.conn(), xid), &error));
  if (!attrs) return x_error("GetWindowAttributes", error);
  if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return std::string("the window is not viewable");
  auto geometry = reply(xcb_get_geometry_reply(s.conn(), xcb_get_geometry(s.conn(), xid), &error));
  if (!geometry) return x_error("GetGeometry", error);
  // Geometry is relative to the parent, which may be a window manager's frame; translating the
  // window's own origin gives its true place on the root.
  auto at = reply(xcb_translate_coordinates_reply(
      s.conn(), xcb_translate_coordinates(s.conn(), xid, s.root(), 0, 0), &error));
  if (!at) return x_error("TranslateCoordinates", error);
  // GetImage of a window must stay within the screen: take the part of it on the screen.
  const std::int64_t left = std::max<std::int64_t>(at->dst_x, 0);
  const std::int64_t top = std::max<std::int64_t>(at->dst_y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{at->dst_x} + geometry->width, s.screen()->width_in_pixels);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{at->dst_y} + geometry->height, s.screen()->height_in_pixels);
  if (right <= left || bottom <= top) return std::string("the window is off the screen");
  // The origin goes back to window coordinates. A window 800 wide at x = -100 on a 1920 screen has
  // left 0 and right 700, so the request starts at x = 100 and is 700 wide.
  return get_image(s, xid, geometry->depth, attrs->visual, static_cast<std::int16_t>(left - at->dst_x),
                   static_cast<std::int16_t>(top - at->dst_y), static_cast<std::uint16_t>(right - left),
                   static_cast<std::uint16_t>(bottom - top));
}

}  // namespace shared_lib::system::capture::screen
