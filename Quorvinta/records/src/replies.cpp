#include "Quorvinta/records/replies.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/json/json.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::records {

namespace pj = platform::json;
using shared_lib::utils::debug::Formatter;

namespace {

// Base-62 digits, digit 0 first: 'a'..'z' are 0..25, 'A'..'Z' 26..51, '0'..'9' 52..61. The
// service derives the same identifiers from the same key, so this order is part of the wire
// form and must not change.
constexpr std::string_view kBase62Digits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::uint32_t kFiveDigits = 62u * 62u * 62u * 62u * 62u;  // 916,132,832
constexpr std::size_t kIdLength = 24;

}  // namespace

std::string sha256_base62(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());

  // The digest as eight 32-bit words, most significant first.
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = std::uint32_t{digest[4 * i]} << 24 | std::uint32_t{digest[4 * i + 1]} << 16 |
               std::uint32_t{digest[4 * i + 2]} << 8 | std::uint32_t{digest[4 * i + 3]};
  std::size_t first = 0;  // index of the leading non-zero word
  while (first < words.size() && words[first] == 0) ++first;

  // Digits, least significant first, five per division by 62^5.
  std::string digits;
  digits.reserve(48);
  if (first == words.size()) digits.push_back(kBase62Digits[0]);
  while (first < words.size()) {
    std::uint64_t rem = 0;
    for (std::size_t i = first; i < words.size(); ++i) {
      std::uint64_t cur = rem << 32 | words[i];
      words[i] = static_cast<std::uint32_t>(cur / kFiveDigits);
      rem = cur % kFiveDigits;
    }
    while (first < words.size() && words[first] == 0) ++first;
    auto r = static_cast<std::uint32_t>(rem);
    if (first == words.size()) {
      // The last chunk: no leading zeros.
      do {
        digits.push_back(kBase62Digits[r % 62]);
        r /= 62;
      } while (r != 0);
    } else {
      for (int k = 0; k < 5; ++k) {
        digits.push_back(kBase62Digits[r % 62]);
        r /= 62;
      }
    }
  }
  std::size_t zero_bytes = 0;
  while (zero_bytes < 31 && digest[zero_bytes] == 0) ++zero_bytes;
  digits.append(zero_bytes, kBase62Digits[0]);
  std::reverse(digits.begin(), digits.end());
  digits.resize(std::min(digits.size(), kIdLength));
  return digits;
}

ClientKeys derive_client_keys(std::string private_key, std::string salt) {
  ClientKeys keys;
  keys.client_id = sha256_base62(private_key);
  keys.client_session_id = sha256_base62(private_key + salt);
  keys.client_id_private_key = std::move(private_key);
  keys.client_session_id_salt = std::move(salt);
  return keys;
}

std::string make_client_id_private_key() { return shared_lib::utils::random_string(32); }
std::string make_client_session_id_salt() { return shared_lib::utils::random_string(16); }

std::string serialize(const ControllerResponse& response) { return pj::to_text(response); }

std::string client_keys_reply(const ClientKeys& keys) { return pj::to_text(keys); }
std::string empty_reply() { return "null"; }
std::string text_reply(std::string_view text) { return pj::to_text(text); }

std::string scene_map_reply(const shared_lib::studio::SourceGraph& graph) {
  std::unordered_map<std::string_view, const shared_lib::studio::Source*> scenes;
  for (const auto* sources : {&graph.sources, &graph.dynamic_sources}) {
    for (const auto& [id, source] : *sources) {
      if (source.is<shared_lib::studio::SceneSource>()) scenes.insert_or_assign(id, &source);
    }
  }
  std::string out;
  {
    pj::Writer w(out);
    w.begin_object();
    for (const auto& [id, source] : scenes) {
      w.key(id);
      pj::write(w, *source);
    }
    w.end_object();
  }
  return out;
}

std::string studio_settings_reply(const shared_lib::studio::StudioSettings& settings) {
  return pj::to_text(settings);
}

void debug_fmt(Formatter& f, const ControllerResponse& v) {
  f.debug_struct("ControllerResponse")
      .field("status", v.status)
      .field("message", v.message)
      .field_with("data",
                  [&](Formatter& g) {
                    if (!v.data) {
                      g.write("None");
                    } else {
                      g.debug_tuple("Some").field(v.data->dump()).finish();
                    }
                  })
      .finish();
}

}  // namespace Quorvinta::records
