/*
 * Seals and opens single text values with AES-256-GCM through OpenSSL, and fetches the key for it
 * from the user's keyring through libsecret. A key lookup runs on a detached thread while the
 * caller waits for a limited time; the outcome is either a cipher or a reason why there is none.
 * The key travels to and from the keyring as base64 text, with the same two helpers that encode
 * sealed values. Changing the byte layout, the prefix or the schema makes values sealed earlier
 * impossible to open.
 */
#include "Quorvinta/store/secret.hpp"

#include "platform/log/log.hpp"

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <future>
#include <thread>
#include <vector>

namespace Quorvinta::store {

namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

spdlog::logger& logger() { return platform::log::get("Quorvinta::store"); }

// Lookup and store must use the same schema and purpose: an item is found by these attributes, so
// changing either would hide the existing key and lead to a new one being made. The null name ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.quorvinta.SessionKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}
constexpr const char* kPurpose = "session-store";

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes: a 32-byte key gives 44. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator and is not counted in n.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are cut off: the 44 characters of a key
  // decode to 33 bytes, and the single '=' brings that to the 32 the key check expects.
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Frees the context on every way out of seal and open, including the early returns.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Runs on a thread of its own so that a Secret Service that does not answer cannot hold the
// caller past its time-out (the cancellable ends the call).
KeyLookup lookup(GCancellable* cancellable) {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(schema(), cancellable, &error, "purpose", kPurpose, nullptr);
  // A null result has two meanings: with an error the lookup failed, without one there is no key
  // yet. Only the second may go on to make a key, or a passing failure could replace the key that
  // existing values need.
  if (error != nullptr) {
    KeyLookup failed{KeySource::Unavailable, nullptr, error->message};
    g_error_free(error);
    return failed;
  }
  if (stored != nullptr) {
    auto bytes = unbase64(stored);
    secret_password_free(stored);
    // A stored item of the wrong size or encoding is reported and left in the keyring, not
    // replaced by a new key.
    if (bytes && bytes->size() == SessionKey{}.size()) {
      SessionKey key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      return {KeySource::Found, std::make_shared<SessionCipher>(key), {}};
    }
    return {KeySource::Unavailable, nullptr, "the stored key is malformed"};
  }
  SessionKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return {KeySource::Unavailable, nullptr, "no random bytes for a key"};
  }
  std::string text = base64(key.data(), key.size());
  // The key is stored before a cipher is handed out, because values sealed under a key that was
  // never kept could not be opened in the next run.
  gboolean stored_ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quorvinta session key",
                                                  text.c_str(), cancellable, &error, "purpose", kPurpose, nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored_ok) {
    // The store call may refuse without setting an error, so the message needs a fallback.
    KeyLookup failed{KeySource::Unavailable, nullptr, error != nullptr ? error->message : "store refused"};
    if (error != nullptr) g_error_free(error);
    return failed;
  }
  return {KeySource::Created, std::make_shared<SessionCipher>(key), {}};
}

}  // namespace

bool is_sealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

shared_lib::Result<std::string> SessionCipher::seal(std::string_view field, std::string_view plain) const {
  auto failed = [](std::string_view what) {
    return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                         "A session value cannot be sealed: " + std::string(what));
  };
  // OpenSSL takes lengths as int, so larger sizes would be cut by the casts below.
  if (field.size() > static_cast<std::size_t>(INT_MAX) || plain.size() > static_cast<std::size_t>(INT_MAX) - kTagBytes) {
    return failed("too long");
  }
  // Holds nonce, ciphertext and tag in one buffer. GCM does not lengthen the text, so 5 bytes of
  // plain text need 12 + 5 + 16 = 33 bytes, or 44 base64 characters after the prefix.
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) return failed("no random bytes for a nonce");
  CipherCtx c;
  if (c.ctx == nullptr) return failed("no cipher context");
  int len = 0;
  int final_len = 0;
  // The order matters: the nonce length is set before key and nonce are loaded, the field name
  // goes in with a null output as associated data before the text, and the tag exists only after
  // the final step. The && chain stops at the first call that fails.
  const bool sealed =
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                        static_cast<int>(field.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      static_cast<std::size_t>(len) == plain.size() &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceBytes + len, &final_len) == 1 && final_len == 0 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) == 1;
  if (!sealed) return failed("the cipher failed");
  return std::string(kSealedPrefix) + base64(out.data(), out.size());
}

std::optional<std::string> SessionCipher::open(std::string_view field, std::string_view sealed) const {
  if (!is_sealed(sealed)) return std::nullopt;
  auto bytes = unbase64(sealed.substr(kSealedPrefix.size()));
  // Exactly 28 bytes is valid and opens to an empty text; anything shorter would make the
  // subtraction below wrap around.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t size = bytes->size() - kNonceBytes - kTagBytes;
  std::string plain(size, '\0');
  CipherCtx c;
  int len = 0;
  EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr);
  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), bytes->data());
  EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()), static_cast<int>(field.size()));
  EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes->data() + kNonceBytes,
                    static_cast<int>(size));
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), bytes->data() + kNonceBytes + size);
  // The final step compares the tag, so it must be set before this. Until it succeeds the
  // decrypted bytes are unverified; another key, another field name or a changed byte ends here
  // with none.
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) return std::nullopt;
  return plain;
}

KeyLookup load_or_create_session_key(std::chrono::milliseconds timeout) {
  GCancellable* cancellable = g_cancellable_new();
  // Shared with the worker, which may set its result after this function has returned. A future
  // from a promise does not block when destroyed, so a late worker does not delay the caller.
  auto promise = std::make_shared<std::promise<KeyLookup>>();
  auto result = promise->get_future();
  // The worker holds its own reference: a lookup that outlives the time-out ends on its own.
  std::thread([promise, worker_cancellable = G_CANCELLABLE(g_object_ref(cancellable))] {
    promise->set_value(lookup(worker_cancellable));
    g_object_unref(worker_cancellable);
  }).detach();
  KeyLookup found;
  if (result.wait_for(timeout) == std::future_status::ready) {
    found = result.get();
  } else {
    // Asks the worker's keyring call to stop; its result, if one still comes, is not read.
    g_cancellable_cancel(cancellable);
    found = {KeySource::Unavailable, nullptr, "the Secret Service did not answer in time"};
  }
  g_object_unref(cancellable);
  // Covers every reason for having no cipher, such as a malformed key or a time-out, with the
  // reason in the text.
  if (found.source == KeySource::Unavailable) {
    logger().warn("No Secret Service ({}): the session is stored unprotected, readable only by this user",
                  found.detail);
  }
  return found;
}

}  // namespace Quorvinta::store
