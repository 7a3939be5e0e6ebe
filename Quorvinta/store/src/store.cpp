#include "Quorvinta/store/store.hpp"

#include "Quorvinta/records/replies.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/store.hpp"
#include "shared_lib/utils/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace Quorvinta::store {

namespace json = platform::json;
namespace records = Quorvinta::records;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::store"); }

class FileBackend final : public StoreBackend {
 public:
  explicit FileBackend(std::shared_ptr<platform::shell::Store> store) : store_(std::move(store)) {}
  std::optional<json::Value> get(std::string_view key) const override { return store_->get(key); }
  void set(std::string key, json::Value value) override { store_->set(std::move(key), std::move(value)); }
  void clear() override { store_->clear(); }
  bool persistent() const override { return true; }
  bool save_now() override { return static_cast<bool>(store_->save()); }

 private:
  std::shared_ptr<platform::shell::Store> store_;
};

class MemoryBackend final : public StoreBackend {
 public:
  std::optional<json::Value> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string key, json::Value value) override {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::move(key), std::move(value));
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    values_.clear();
  }
  bool persistent() const override { return false; }
  bool save_now() override { return true; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, json::Value, std::less<>> values_;
};

// The names what a store cannot use is set aside under, in order: "<file>.corrupt", then
// "<file>.corrupt.1", "<file>.corrupt.2", ...
constexpr int kAsideNames = 1000;

std::filesystem::path aside_name(const std::filesystem::path& file, int n) {
  auto aside = file;
  aside += ".corrupt";
  if (n > 0) aside += "." + std::to_string(n);
  return aside;
}

// Moves `from` to the first free set-aside name of `file`, never replacing one: the name, or
// none (errno tells why).
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& from, const std::filesystem::path& file) {
  for (int n = 0; n < kAsideNames; ++n) {
    auto aside = aside_name(file, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the exclusive rename: a new link fails as well on a taken name.
      if (::link(from.c_str(), aside.c_str()) == 0) {
        ::unlink(from.c_str());
        return aside;
      }
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// Moves a store file that is not a JSON object aside, so that the shell's store, which starts
// such a file empty and later overwrites it, does not destroy what the user may want back.
void set_aside_if_corrupt(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::Value::parse(text.str());
  if (parsed && parsed->is_object()) return;
  auto aside = move_aside(file, file);
  if (!aside) {
    logger().warn("Store file {} cannot be read and cannot be moved aside: {}", file.string(),
                  std::error_code(errno, std::generic_category()).message());
  } else {
    logger().warn("Store file {} cannot be read; kept as {}", file.string(), aside->filename().string());
  }
}

// The record types and their defaults.
template <class V1>
struct RecordKind;
template <>
struct RecordKind<AppSettingsV1> {
  static AppSettingsV1 fresh() { return AppSettingsV1{ThemeMode::Dark}; }
};
template <>
struct RecordKind<AudioEngineSettingsV1> {
  static AudioEngineSettingsV1 fresh() { return AudioEngineSettingsV1{}; }
};
template <>
struct RecordKind<SessionV1> {
  static SessionV1 fresh() { return SessionV1{records::make_client_id_private_key(), std::nullopt}; }
};

// The session's two protected fields.
constexpr std::string_view kPrivateKeyField = "clientIdPrivateKey";
constexpr std::string_view kTokenField = "authToken";

Result<void> write_value(StoreHandle& handle, json::Value value) {
  set_value(handle, kRecordKey, std::move(value));
  return {};
}

Result<void> write_record(StoreHandle& handle, const AppSettingsV1& record) {
  return write_value(handle, records::to_stored_value(record));
}

Result<void> write_record(StoreHandle& handle, const AudioEngineSettingsV1& record) {
  return write_value(handle, records::to_stored_value(record));
}

Result<void> write_record(StoreHandle& handle, const SessionV1& record) {
  json::Value value = records::to_stored_value(record);
  if (handle.cipher) {
    for (std::string_view field : {kPrivateKeyField, kTokenField}) {
      auto* plain = value.find(field);
      if (plain == nullptr || !plain->is_string()) continue;
      // A value that cannot be sealed is not stored at all: the store keeps its last record.
      auto sealed = handle.cipher->seal(field, plain->as_string());
      if (!sealed) return std::move(sealed).error();
      value[field] = std::move(*sealed);
    }
  }
  // Without a cipher the values go as they are: a record that held protected values and lost
  // its key is kept as stored (see read_record), so protected values are never rewritten plain.
  return write_value(handle, std::move(value));
}

// Opens the sealed values in place; false when one does not open (or there is no key).
bool open_sealed(const StoreHandle& handle, json::Value& value) {
  for (std::string_view field : {kPrivateKeyField, kTokenField}) {
    auto* stored = value.find(field);
    if (stored == nullptr || !stored->is_string() || !is_sealed(stored->as_string())) continue;
    if (!handle.cipher) return false;
    auto plain = handle.cipher->open(field, stored->as_string());
    if (!plain) return false;
    value[field] = std::move(*plain);
  }
  return true;
}

template <class V1>
Result<V1> write_default(StoreHandle& handle) {
  V1 fresh = RecordKind<V1>::fresh();
  auto written = write_record(handle, fresh);
  if (!written) return std::move(written).error();
  return fresh;
}

// The temporary file a set-aside copy is written through before it takes its name.
std::filesystem::path aside_temporary(const std::filesystem::path& file) {
  auto temporary = file;
  temporary += ".corrupt.tmp";
  return temporary;
}

// Writes `text` to `temporary` (0600), whole and synced; false when it could not (nothing left).
bool write_synced(const std::filesystem::path& temporary, const std::string& text) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
  }
  return ok;
}

// Writes `text` (0600) to the first free set-aside name of `file` through a file beside it, so
// that a failure leaves no half-written copy and no earlier copy is replaced: the name, or none.
std::optional<std::filesystem::path> write_aside(const std::filesystem::path& file, const std::string& text) {
  const auto temporary = aside_temporary(file);
  if (!write_synced(temporary, text)) return std::nullopt;
  auto aside = move_aside(temporary, file);
  if (!aside) {
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
  }
  return aside;
}

// Takes the sign-in out of every record set aside beside `file`, each copy rewritten in place
// through a file beside it (its other values as they are); false when one holding a token
// could not be rewritten. A copy that does not read as a set-aside record is left as it is.
bool forget_aside_tokens(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".corrupt";
  const auto temporary = aside_temporary(file);
  std::error_code ec;
  bool all = true;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || entry.path() == temporary) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto copy = json::Value::parse(text.str());
    if (!copy || !copy->is_object()) continue;
    const json::Value* record = copy->find(kRecordKey);
    if (record == nullptr || !record->is_object()) continue;
    const json::Value* token = record->find(kTokenField);
    if (token == nullptr || token->is_null()) continue;
    (*copy)[kRecordKey][kTokenField] = json::Value();
    const bool rewritten =
        write_synced(temporary, copy->dump()) && ::rename(temporary.c_str(), entry.path().c_str()) == 0;
    if (!rewritten) {
      std::filesystem::remove(temporary, ec);
      logger().warn("{} keeps a sign-in: it could not be rewritten ({})", name,
                    std::error_code(errno, std::generic_category()).message());
      all = false;
    }
  }
  return all;
}

// The record under "versioned": the store's own, kept as stored, or set aside for a fresh one.
// Its neighbours stay as they are whatever it holds.
template <class V1>
Result<V1> read_record(StoreHandle& handle) {
  auto stored = get_value(handle, kRecordKey);
  if (!stored) return write_default<V1>(handle);
  const json::Value as_stored = *stored;
  if constexpr (std::is_same_v<V1, SessionV1>) {
    if (!open_sealed(handle, *stored)) {
      // No key this run: the key may be back next run. A key that does not open them: the one
      // they were sealed under is gone for good, and keeping the record would pin every later
      // run to a record of its own.
      if (!handle.cipher) {
        keep_as_stored(handle, kRecordKey, "protected values but no key to open them");
      } else {
        set_aside(handle, kRecordKey, as_stored, "a protected value does not open with this user's key");
      }
      return write_default<V1>(handle);
    }
  }
  auto read = records::read_stored<V1>(*stored);
  if (read) {
    if (read->form == records::StoredForm::Bare && read->tagged_error) {
      logger().warn("Non-fatal: {} failed to deserialize: {}", handle.name, read->tagged_error->message());
    }
    return std::move(read->record);
  }
  if (read.error().kind == records::StoreReadFailure::UnknownVersion) {
    keep_as_stored(handle, kRecordKey, "its record has a version this program does not know");
  } else {
    set_aside(handle, kRecordKey, as_stored, "its record does not read (" + read.error().error.message() + ")");
  }
  return write_default<V1>(handle);
}

// Takes the sign-in out of the session record the store holds, whatever this run can read of
// it: a record kept as stored (sealed values without the key, a newer version) loses its token
// there as well, its other values as they are.
void forget_stored_token(StoreHandle& handle) {
  auto stored = handle.backend->get(kRecordKey);
  if (!stored || !stored->is_object()) return;
  const json::Value* token = stored->find(kTokenField);
  if (token == nullptr || token->is_null()) return;
  (*stored)[kTokenField] = json::Value();
  handle.backend->set(std::string(kRecordKey), std::move(*stored));
}

StoreHandle open_handle(platform::shell::Shell& shell, std::string_view name,
                        std::shared_ptr<const SessionCipher> cipher) {
  const std::string file = std::string(name) + ".json";
  set_aside_if_corrupt(shell.dirs().data / file);
  StoreHandle handle{.name = std::string(name), .cipher = std::move(cipher)};
  auto opened = shell.stores().open(file);
  if (opened) {
    handle.backend = file_backend(std::move(*opened));
    handle.file = shell.dirs().data / file;
  } else {
    logger().warn("Falling back to memory store: {}", opened.error().message());
    handle.backend = memory_backend();
  }
  return handle;
}

}  // namespace

namespace detail {

// The stores opened in a shell, by name: the shell holds it, so each store file has one object
// for the shell's life whoever opens it.
struct OpenStores {
  std::mutex mutex;
  std::map<std::string, StorePtr, std::less<>> records;
};

}  // namespace detail

namespace {

std::shared_ptr<detail::OpenStores> open_stores(platform::shell::Shell& shell) {
  if (auto found = shell.state<detail::OpenStores>()) return found;
  // The first to manage one wins; every caller takes that one.
  shell.manage(std::make_shared<detail::OpenStores>());
  return shell.state<detail::OpenStores>();
}

StorePtr open_shared(platform::shell::Shell& shell, std::string_view name,
                     std::shared_ptr<const SessionCipher> cipher) {
  auto stores = open_stores(shell);
  std::lock_guard lock(stores->mutex);
  if (auto found = stores->records.find(name); found != stores->records.end()) return found->second;
  auto made = std::make_shared<SharedStore>(open_handle(shell, name, std::move(cipher)));
  stores->records.emplace(std::string(name), made);
  return made;
}

}  // namespace

std::shared_ptr<StoreBackend> file_backend(std::shared_ptr<platform::shell::Store> store) {
  return std::make_shared<FileBackend>(std::move(store));
}
std::shared_ptr<StoreBackend> memory_backend() { return std::make_shared<MemoryBackend>(); }

Result<LockedStore> lock_store(SharedStore& store) {
  std::unique_lock lock(store.mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to get store mutex lock");
  }
  return LockedStore(std::move(lock), store.handle);
}

ApplicationError store_error(std::string_view message, std::string_view source) {
  return ApplicationError::generic(ErrorCode::Error, message, std::nullopt,
                                   shared_lib::errors::make_source(std::string(source)));
}

StorePtr open_app_settings_store(platform::shell::Shell& shell) { return open_shared(shell, kAppSettings, nullptr); }

StorePtr open_session_store(platform::shell::Shell& shell, std::shared_ptr<const SessionCipher> cipher) {
  return open_shared(shell, kSession, std::move(cipher));
}

StorePtr open_audio_engine_settings_store(platform::shell::Shell& shell) {
  return open_shared(shell, kAudioEngineSettings, nullptr);
}

std::optional<json::Value> get_value(const StoreHandle& handle, std::string_view key) {
  if (auto kept = handle.kept.find(key); kept != handle.kept.end()) return kept->second;
  return handle.backend->get(key);
}

void set_value(StoreHandle& handle, std::string_view key, json::Value value) {
  if (auto kept = handle.kept.find(key); kept != handle.kept.end()) {
    kept->second = std::move(value);
    return;
  }
  handle.backend->set(std::string(key), std::move(value));
}

void keep_as_stored(StoreHandle& handle, std::string_view key, std::string_view why) {
  if (handle.kept.contains(key)) return;
  logger().warn("{}: {}; the stored record is kept as it is and this run uses a fresh one", handle.name, why);
  handle.kept.emplace(std::string(key), std::nullopt);
}

void set_aside(StoreHandle& handle, std::string_view key, const json::Value& stored, std::string_view why) {
  json::Value kept = json::Value::object();
  kept[key] = stored;
  std::optional<std::filesystem::path> aside;
  if (!handle.file.empty() && handle.backend->persistent()) aside = write_aside(handle.file, kept.dump());
  if (!aside) {
    keep_as_stored(handle, key, why);
    return;
  }
  logger().warn("{}: {}; the stored record is kept as {} and a fresh one is written", handle.name, why,
                aside->filename().string());
}

Result<AppSettingsV1> read_app_settings(StoreHandle& handle) { return read_record<AppSettingsV1>(handle); }

Result<void> write_app_settings(StoreHandle& handle, ThemeMode mode) {
  return write_record(handle, AppSettingsV1{mode});
}

Result<AudioEngineSettingsV1> read_audio_engine_settings(StoreHandle& handle) {
  return read_record<AudioEngineSettingsV1>(handle);
}

Result<void> write_audio_engine_settings(StoreHandle& handle, const AudioEngineSettingsV1& settings) {
  return write_record(handle, settings);
}

Result<SessionV1> read_session(StoreHandle& handle) { return read_record<SessionV1>(handle); }

Result<void> write_session(StoreHandle& handle, SessionV1 session) { return write_record(handle, session); }

ThemeMode get_theme_mode(SharedStore& store) {
  auto locked = lock_store(store);
  if (!locked) return ThemeMode::Dark;
  auto settings = read_app_settings(**locked);
  return settings ? settings->theme_mode : ThemeMode::Dark;
}

platform::shell::Theme shell_theme(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::Light: return platform::shell::Theme::Light;
    case ThemeMode::System: return platform::shell::Theme::System;
    case ThemeMode::Dark: break;
  }
  return platform::shell::Theme::Dark;
}

Result<SessionV1> get_session(SharedStore& store) {
  auto locked = lock_store(store);
  if (!locked) return std::move(locked).error();
  return read_session(**locked);
}

Result<std::string> require_auth_token(SharedStore& store) {
  auto session = get_session(store);
  if (!session) return std::move(session).error();
  if (!session->auth_token) return ApplicationError::generic(ErrorCode::Error, "Missing auth token");
  return std::move(*session->auth_token);
}

Result<void> set_auth_token(SharedStore& store, std::optional<std::string> token) {
  auto locked = lock_store(store);
  if (!locked) return std::move(locked).error();
  // Signing out takes the token out of the stored record first: whatever the reading below
  // makes of it (kept as stored, set aside), no copy of it signs a later run in.
  const bool signing_out = !token;
  if (signing_out) forget_stored_token(**locked);
  auto session = read_session(**locked);
  if (!session) return std::move(session).error();
  session->auth_token = std::move(token);
  auto written = write_session(**locked, std::move(*session));
  if (!written || !signing_out) return written;
  // Signed out at once: the file written now, and no copy set aside beside it keeps the token.
  StoreHandle& handle = **locked;
  const bool saved = handle.backend->save_now();
  const bool scrubbed = handle.file.empty() || forget_aside_tokens(handle.file);
  if (!saved || !scrubbed) {
    return ApplicationError::generic(ErrorCode::Error, saved ? "The sign-in is still in a copy of the session"
                                                              : "Failed to save the session");
  }
  return written;
}

shared_lib::utils::ClientKeys load_or_create_client_keys(SharedStore& session) {
  auto stored = get_session(session);
  std::string private_key = stored ? std::move(stored->client_id_private_key) : shared_lib::utils::random_string(32);
  return records::derive_client_keys(std::move(private_key), records::make_client_session_id_salt());
}

}  // namespace Quorvinta::store
