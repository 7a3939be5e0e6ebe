// Sealing of the session's values: AES-256-GCM under one random 256-bit key that the Secret
// Service keeps for the user. A sealed value is "qvsec1:" + base64(nonce ‖ ciphertext ‖ tag),
// the field's name its associated data, so a value moved to another field does not open.
//
// Without a Secret Service the session is stored as it is, in the 0600 file, with one warning.
// Thread-safety: a SessionCipher is immutable; key lookups block (run them on the blocking pool).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/result.hpp"

namespace Quorvinta::store {

inline constexpr std::string_view kSealedPrefix = "qvsec1:";
using SessionKey = std::array<unsigned char, 32>;

class SessionCipher {
 public:
  explicit SessionCipher(const SessionKey& key) : key_(key) {}
  // The sealed value, or an error when no nonce could be drawn or the cipher failed: nothing
  // sealed with a nonce that may repeat is ever handed out.
  shared_lib::Result<std::string> seal(std::string_view field, std::string_view plain) const;
  // The plain value, or none when the value does not open under this key.
  std::optional<std::string> open(std::string_view field, std::string_view sealed) const;

 private:
  SessionKey key_;
};

bool is_sealed(std::string_view value);

enum class KeySource { Found, Created, Unavailable };
struct KeyLookup {
  KeySource source = KeySource::Unavailable;
  std::shared_ptr<const SessionCipher> cipher;  // none when unavailable
  std::string detail;                           // why unavailable
};

// The key the Secret Service keeps under this program's schema, made and stored when there is
// none. Gives up after `timeout`.
KeyLookup load_or_create_session_key(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace Quorvinta::store
