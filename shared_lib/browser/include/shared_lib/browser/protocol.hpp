// The page host's command channel: what the main program and `quorvinta-helper` say to each
// other over their socket pair, and the rules both sides apply to pages.
//
// A frame is a 4-byte big-endian length and one JSON object tagged by "type". Both ends refuse
// frames over kMaxFrame bytes and drop the connection on a malformed one; an unknown type is
// only warned about. Socket paths of a page's media are derived from the runtime directory and
// the page number, never sent.
//
// Thread-safety: plain functions and values; FrameReader belongs to one reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace shared_lib::browser::protocol {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxFrame = std::size_t{2} << 20;
inline constexpr std::size_t kMaxScript = std::size_t{1} << 20;
inline constexpr std::size_t kMaxUrl = 8 * 1024;
// Pages live at once, numbered by the main program below this.
inline constexpr std::uint32_t kMaxPages = 64;
// The helper's own bound on each axis of a page, after the view rectangle's.
inline constexpr std::uint32_t kMaxAxis = 4096;
// Audio crosses as interleaved 32-bit floats, 48 kHz stereo.
inline constexpr std::uint32_t kAudioRate = 48000;
inline constexpr std::uint32_t kAudioChannels = 2;
// The page host's own file descriptor of the channel.
inline constexpr int kChannelFd = 3;

// "<runtime_dir>/p<page>.video" and "<runtime_dir>/p<page>.audio".
std::string video_socket(std::string_view runtime_dir, std::uint32_t page);
std::string audio_socket(std::string_view runtime_dir, std::uint32_t page);

// The view rectangle's clamp: 0 becomes 1, 9999 and above become 9999.
std::uint32_t clamp_view_axis(std::uint32_t value);
// What the helper renders: the view clamp, then 1..kMaxAxis.
std::uint32_t clamp_page_axis(std::uint32_t value);
// Pages render at no less than 60 frames per second.
std::uint32_t render_rate(std::uint32_t framerate);

// Where `file:` pages may come from: "<prefix>/share/quorvinta/browsersource-assets/".
std::string assets_dir(std::string_view prefix);
// http and https URLs with a host, and file: URLs whose real path lies under `assets_dir`
// (resolved, existing); nothing longer than kMaxUrl. Everything else is refused.
bool is_allowed_url(std::string_view url, std::string_view assets_dir);

// The frame of one message: length prefix and the object's text.
std::string encode(const platform::json::Value& message);

// Splits a byte stream into messages.
class FrameReader {
 public:
  enum class Status { Message, NeedMore, Broken };
  void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
  // The next whole message in `out`; Broken for a frame over kMaxFrame, text that is not a
  // JSON object, or an object without a string "type" (`error` says which).
  Status next(platform::json::Value& out, std::string& error);

 private:
  std::string buffer_;
};

// Field readers of a message: absent, of the wrong kind or out of range gives nothing.
std::optional<std::uint32_t> u32_field(const platform::json::Value& message, std::string_view key);
std::optional<std::string> string_field(const platform::json::Value& message, std::string_view key);
std::optional<bool> bool_field(const platform::json::Value& message, std::string_view key);
std::string type_of(const platform::json::Value& message);

// A message of `type` with no fields yet.
platform::json::Value message(std::string_view type);

}  // namespace shared_lib::browser::protocol
