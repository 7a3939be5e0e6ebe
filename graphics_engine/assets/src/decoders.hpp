// The decoders behind `decode_image`, one per format. Each answers none for damaged data or an
// image beyond the limit; none of them allocates pixels before checking the header's size.
#pragma once

#include "graphics_engine/assets/decode.hpp"

#include <optional>

namespace graphics_engine::assets::detail {

using Bytes = std::span<const std::uint8_t>;

std::optional<DecodedImage> decode_png(Bytes data);
std::optional<DecodedImage> decode_jpeg(Bytes data);
std::optional<DecodedImage> decode_gif(Bytes data);
std::optional<DecodedImage> decode_webp(Bytes data);
std::optional<DecodedImage> decode_tiff(Bytes data);
std::optional<DecodedImage> decode_exr(Bytes data);
std::optional<DecodedImage> decode_qoi(Bytes data);
// BMP, Radiance HDR and binary PNM (P5, P6).
std::optional<DecodedImage> decode_stb(Bytes data);
std::optional<DecodedImage> decode_farbfeld(Bytes data);
// PNM P1–P7 (P5 and P6 only with 16-bit samples, see `dispatch`).
std::optional<DecodedImage> decode_pnm(Bytes data);
std::optional<DecodedImage> decode_ico(Bytes data);
std::optional<DecodedImage> decode_dds(Bytes data);

// Whether a BMP or binary PNM holds all the pixel data its header announces.
bool stb_payload_complete(Bytes data);
// Whether a P5 or P6 header announces 16-bit samples.
bool pnm_is_wide(Bytes data);

// An image of the given size and layout with zeroed pixels, or none beyond the limit.
std::optional<DecodedImage> allocate(std::uint64_t width, std::uint64_t height, PixelLayout layout);

}  // namespace graphics_engine::assets::detail
