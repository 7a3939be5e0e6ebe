// Remote images in the local cache: a URL's file is downloaded once and read from disk after.
// Downloads follow the rules for addresses that documents name: https only, public addresses
// only (each redirect checked again, at most 3), at most 32 MiB, written to a temporary file
// that is renamed into place when complete. One download per cache path runs at a time.
// Thread-safety: coroutines on the caller's executor; they hold no lock but the path's own
// while its file is written, so a frame never waits for the network through them.
#pragma once

#include "graphics_engine/assets/context.hpp"
#include "graphics_engine/assets/decode.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace graphics_engine::assets {

inline constexpr std::size_t kMaxDownloadBytes = 32u << 20;
inline constexpr shared_lib::http::RetryConfig kAssetRetry{.max_attempts = 3, .initial_delay_ms = 1000,
                                                           .max_delay_ms = 60000};

// The local path of the cached copy of `url`, downloading it first when no file is there.
// Errors: "Failed to create assets directory"; "Failed to send request. Attempts: 3" once every
// attempt failed (statuses 400-599, transport, refused address or scheme, oversize body); "Failed
// to write file for " and the URL when a reply brings no body to store.
boost::asio::awaitable<shared_lib::Result<std::string>> download_image(AssetContextPtr context, std::string url);

// The picture at `url` through the cache, decoded and converted to 8-bit RGBA off the runtime's
// workers. Errors: those of `download_image`, "Failed to read file " and the path, "Failed to
// read image bytes".
boost::asio::awaitable<shared_lib::Result<LoadedImage>> create_audio_avatar(AssetContextPtr context, std::string url);

}  // namespace graphics_engine::assets
