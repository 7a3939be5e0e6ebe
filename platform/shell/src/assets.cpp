#include "platform/shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstring>

namespace platform::shell {

namespace {

constexpr std::string_view kMagic = "QVA1";
constexpr std::size_t kMaxFileSize = std::size_t{256} << 20;

template <class T>
void put(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}

struct Reader {
  std::string_view in;
  std::size_t pos = 0;
  template <class T>
  bool get(T& v) {
    if (in.size() - pos < sizeof(T)) return false;
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) r |= std::uint64_t(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += sizeof(T);
    v = static_cast<T>(r);
    return true;
  }
  bool text(std::size_t n, std::string& out) {
    if (in.size() - pos < n) return false;
    out.assign(in.substr(pos, n));
    pos += n;
    return true;
  }
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_index_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  for (char c : p)
    if (c == '\0' || c == '\\') return false;
  return true;
}

}  // namespace

std::string pack_assets(const std::vector<AssetFile>& files) {
  std::string index, data;
  put<std::uint32_t>(index, static_cast<std::uint32_t>(files.size()));
  for (const auto& f : files) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(f.data.size());
    if (cap == 0) cap = f.data.size() + 1024;
    std::string packed(cap, '\0');
    std::size_t n = cap;
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.data.size(),
                          reinterpret_cast<const std::uint8_t*>(f.data.data()), &n,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(n);
    put<std::uint16_t>(index, static_cast<std::uint16_t>(f.path.size()));
    index += f.path;
    put<std::uint8_t>(index, static_cast<std::uint8_t>(f.media_type.size()));
    index += f.media_type;
    put<std::uint64_t>(index, data.size());
    put<std::uint64_t>(index, packed.size());
    put<std::uint64_t>(index, f.data.size());
    data += packed;
  }
  return std::string(kMagic) + index + data;
}

std::string media_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (auto [ext, type] : table)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

Result<Assets> Assets::load(std::string_view blob) {
  if (blob.substr(0, kMagic.size()) != kMagic) return Error("asset index: bad magic");
  Reader r{blob, kMagic.size()};
  std::uint32_t count = 0;
  if (!r.get(count)) return Error("asset index: truncated");
  Assets out;
  struct Pending {
    std::string path;
    Entry entry;
  };
  std::vector<Pending> pending;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t path_len = 0;
    std::uint8_t type_len = 0;
    Pending p;
    if (!r.get(path_len) || !r.text(path_len, p.path) || !r.get(type_len) || !r.text(type_len, p.entry.media_type) ||
        !r.get(p.entry.offset) || !r.get(p.entry.compressed) || !r.get(p.entry.size))
      return Error("asset index: truncated");
    if (!valid_index_path(p.path)) return Error("asset index: bad path \"" + p.path + "\"");
    if (p.entry.size > kMaxFileSize) return Error("asset index: file too large: " + p.path);
    pending.push_back(std::move(p));
  }
  out.data_ = blob.substr(r.pos);
  for (auto& p : pending) {
    if (p.entry.offset > out.data_.size() || p.entry.compressed > out.data_.size() - p.entry.offset)
      return Error("asset index: entry outside the data: " + p.path);
    if (!out.index_.emplace(std::move(p.path), p.entry).second) return Error("asset index: repeated path");
  }
  return out;
}

Result<Assets::Found> Assets::get(std::string_view uri_path) const {
  std::string decoded;
  for (std::size_t i = 0; i < uri_path.size(); ++i) {
    char c = uri_path[i];
    if (c == '?' || c == '#') break;
    if (c == '%') {
      int hi = i + 2 < uri_path.size() ? hex(uri_path[i + 1]) : -1;
      int lo = hi >= 0 ? hex(uri_path[i + 2]) : -1;
      if (lo < 0) return Error("bad escape in path");
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  std::string_view p = decoded;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string path = p.empty() ? std::string("index.html") : std::string(p);
  if (!valid_index_path(path)) return Error("path refused");
  auto it = index_.find(path);
  if (it == index_.end()) return Error("not found");
  const Entry& e = it->second;
  Found found{e.media_type, std::string(e.size, '\0')};
  std::size_t n = e.size;
  auto rc = BrotliDecoderDecompress(e.compressed, reinterpret_cast<const std::uint8_t*>(data_.data() + e.offset), &n,
                                    reinterpret_cast<std::uint8_t*>(found.body.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != e.size) return Error("corrupt asset: " + path);
  return found;
}

std::string content_security_policy(const std::vector<std::string>& connect_sources) {
  std::string connect = "'self' quorvinta: ipc:";
  for (const auto& s : connect_sources) connect.append(" ").append(s);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https:; font-src 'self' data:; media-src 'self' data: blob:; "
         "connect-src " +
         connect +
         "; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace platform::shell
