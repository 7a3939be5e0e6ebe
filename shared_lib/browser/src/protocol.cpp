/*
 * Frames JSON messages with a four-byte length, decides which URLs are allowed, and bounds sizes
 * and rates. encode turns a value into one frame; FrameReader::next takes frames off its buffer
 * and passes on only objects with a string `type`, whose other fields the field helpers check one
 * at a time. is_allowed_url judges web addresses by their form alone, but resolves file: paths on
 * disk and compares them with the assets directory.
 */
#include "shared_lib/browser/protocol.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace shared_lib::browser::protocol {

namespace json = platform::json;

std::string video_socket(std::string_view runtime_dir, std::uint32_t page) {
  return std::string(runtime_dir) + "/p" + std::to_string(page) + ".video";
}

std::string audio_socket(std::string_view runtime_dir, std::uint32_t page) {
  return std::string(runtime_dir) + "/p" + std::to_string(page) + ".audio";
}

// The result is never zero: 0 gives 1, 1080 stays, 12000 gives 9999.
std::uint32_t clamp_view_axis(std::uint32_t value) {
  if (value == 0) return 1;
  if (value >= 9999) return 9999;
  return value;
}

// Applies the view limits first, so zero still becomes 1, then lowers the result to kMaxAxis.
std::uint32_t clamp_page_axis(std::uint32_t value) {
  const std::uint32_t view = clamp_view_axis(value);
  return view > kMaxAxis ? kMaxAxis : view;
}

// 60 is a floor, not a cap: 30 gives 60 and 144 stays 144.
std::uint32_t render_rate(std::uint32_t framerate) { return framerate > 60 ? framerate : 60; }

std::string assets_dir(std::string_view prefix) {
  return std::string(prefix) + "/share/quorvinta/browsersource-assets/";
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded path of a file: URL with an empty or "localhost" authority; nothing for any
// other form or for an encoded NUL.
std::optional<std::string> file_path(std::string_view url) {
  // The caller must have matched "file:" already: substr throws on a view shorter than five
  // characters.
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name.
  const auto end = rest.find_first_of("?#");
  rest = rest.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // An escape needs two digits after the percent sign, so a path ending in "%4" is refused.
      // Decoding runs once: "%2541" yields "%41", not "A".
      if (i + 2 >= rest.size()) return std::nullopt;
      const int hi = hex_value(rest[i + 1]);
      const int lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      path.push_back(c);
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

}  // namespace

bool is_allowed_url(std::string_view url, std::string_view assets) {
  if (url.empty() || url.size() > kMaxUrl) return false;
  for (char c : url) {
    // Bytes above 0x7f pass; the cast keeps them from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_nocase(url, scheme)) {
      const std::string_view rest = url.substr(scheme.size());
      const auto end = rest.find_first_of("/?#");
      const std::string_view authority = rest.substr(0, end);
      const auto at = authority.rfind('@');
      const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
      return !host.empty() && host.front() != ':';
    }
  }
  if (!starts_with_nocase(url, "file:")) return false;
  const auto path = file_path(url);
  if (!path || assets.empty()) return false;
  std::error_code ec;
  // canonical resolves symbolic links and ".." and fails when the path does not exist, so the
  // comparison below works on the file's real place.
  const auto real = std::filesystem::canonical(*path, ec);
  if (ec) return false;
  const auto root = std::filesystem::canonical(std::string(assets), ec);
  if (ec) return false;
  const std::string real_text = real.string();
  // The added slash stops a sibling such as "/x/assets-old/a" from matching the root "/x/assets";
  // the size test leaves out the root itself.
  const std::string root_text = root.string() + "/";
  return real_text.size() > root_text.size() && real_text.compare(0, root_text.size(), root_text) == 0;
}

std::string encode(const json::Value& value) {
  const std::string text = value.dump();
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  // The length counts the text alone, high byte first: 258 bytes give 0, 0, 1, 2.
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  frame += text;
  return frame;
}

FrameReader::Status FrameReader::next(json::Value& out, std::string& error) {
  if (buffer_.size() < 4) return Status::NeedMore;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
  const std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
  // Checked before waiting for the body, so an oversized frame is refused on its first four bytes.
  // It stays in the buffer, and a further call reports Broken again.
  if (n > kMaxFrame) {
    error = "frame of " + std::to_string(n) + " bytes is over the limit";
    return Status::Broken;
  }
  if (buffer_.size() < 4 + n) return Status::NeedMore;
  json::Limits limits;
  limits.max_size = kMaxFrame;
  limits.max_depth = 16;
  auto parsed = json::Value::parse(std::string_view(buffer_).substr(4, n), limits);
  // The frame leaves the buffer whether or not it parsed; bytes behind it stay for the next call.
  buffer_.erase(0, 4 + n);
  if (!parsed) {
    error = parsed.error().message();
    return Status::Broken;
  }
  if (!parsed->is_object()) {
    error = "message is not an object";
    return Status::Broken;
  }
  const auto* type = parsed->find("type");
  if (type == nullptr || !type->is_string()) {
    error = "message has no type";
    return Status::Broken;
  }
  // Written only on success: on the other paths `out` keeps its old value.
  out = std::move(*parsed);
  return Status::Message;
}

// Nothing for a missing key, another kind or a number too large; without the range test 4294967296
// would be cast to 0.
std::optional<std::uint32_t> u32_field(const json::Value& message, std::string_view key) {
  const auto* v = message.find(key);
  if (v == nullptr || v->kind() != json::Kind::U64) return std::nullopt;
  if (v->as_u64() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_u64());
}

std::optional<std::string> string_field(const json::Value& message, std::string_view key) {
  const auto* v = message.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<bool> bool_field(const json::Value& message, std::string_view key) {
  const auto* v = message.find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// An empty string stands for a missing type, so the two cannot be told apart here.
std::string type_of(const json::Value& message) {
  auto type = string_field(message, "type");
  return type ? *type : std::string();
}

json::Value message(std::string_view type) {
  json::Value m = json::Value::object();
  m["type"] = json::Value(type);
  return m;
}

}  // namespace shared_lib::browser::protocol
