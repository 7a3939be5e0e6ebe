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

 private:
  mutable std::mutex mutex_;
  std::map<std::string, json::Value, std::less<>> values_;
};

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
  auto aside = file;
  aside += ".corrupt";
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    logger().warn("Store file {} cannot be read and cannot be moved aside: {}", file.string(), ec.message());
  } else {
    logger().warn("Store file {} cannot be read; kept as {}", file.string(), aside.filename().string());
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
struct RecordKind<SessionV1> {
  static SessionV1 fresh() { return SessionV1{records::make_client_id_private_key(), std::nullopt}; }
};

// The session's two protected fields.
constexpr std::string_view kPrivateKeyField = "clientIdPrivateKey";
constexpr std::string_view kTokenField = "authToken";

Result<void> write_value(StoreHandle& handle, json::Value value) {
  handle.backend->set(std::string(kRecordKey), std::move(value));
  return {};
}

Result<void> write_record(StoreHandle& handle, const AppSettingsV1& record) {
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
  // Without a cipher the values go as they are: a store that held protected values and lost
  // its key continues in memory (see detach), so protected values are never rewritten plain.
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

// The handle keeps what its store holds and continues in memory for the rest of the run.
void detach(StoreHandle& handle, std::string_view why) {
  logger().warn("{}: {}; the stored record is kept and this run uses a fresh one", handle.name, why);
  handle.backend = memory_backend();
}

template <class V1>
Result<V1> write_default(StoreHandle& handle) {
  V1 fresh = RecordKind<V1>::fresh();
  auto written = write_record(handle, fresh);
  if (!written) return std::move(written).error();
  return fresh;
}

// Writes `text` to `path` (0600, replacing it) through a file beside it, so that a failure
// leaves no half-written copy.
bool write_private_file(const std::filesystem::path& path, const std::string& text) {
  auto temporary = path;
  temporary += ".tmp";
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
  std::error_code ec;
  if (ok) std::filesystem::rename(temporary, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

// Keeps a session record this run cannot use in "<file>.corrupt", as the store file held it
// (sealed values stay sealed), and starts a fresh record under this run's key beside the
// store's other keys. Without a file to keep it in, the handle continues in memory instead.
Result<SessionV1> set_aside_session(StoreHandle& handle, const json::Value& record, std::string_view why) {
  auto aside = handle.file;
  aside += ".corrupt";
  json::Value kept = json::Value::object();
  kept[kRecordKey] = record;
  if (handle.file.empty() || !handle.backend->persistent() || !write_private_file(aside, kept.dump())) {
    detach(handle, why);
    return write_default<SessionV1>(handle);
  }
  logger().warn("{}: {}; the stored record is kept as {} and a fresh one is written", handle.name, why,
                aside.filename().string());
  return write_default<SessionV1>(handle);
}

template <class V1>
Result<V1> load_record(StoreHandle& handle) {
  auto stored = handle.backend->get(kRecordKey);
  if (!stored) return write_default<V1>(handle);
  [[maybe_unused]] const json::Value as_stored = std::is_same_v<V1, SessionV1> ? *stored : json::Value();
  if constexpr (std::is_same_v<V1, SessionV1>) {
    if (!open_sealed(handle, *stored)) {
      // No key this run: the key may be back next run. A key that does not open them: the one
      // they were sealed under is gone for good, and keeping the record would pin every later
      // run to memory.
      if (!handle.cipher) {
        detach(handle, "protected values but no key to open them");
        return write_default<V1>(handle);
      }
      return set_aside_session(handle, as_stored, "a protected value does not open with this user's key");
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
    detach(handle, "its record has a version this program does not know");
    return write_default<V1>(handle);
  }
  if constexpr (std::is_same_v<V1, SessionV1>) {
    return set_aside_session(handle, as_stored, "its record does not read (" + read.error().error.message() + ")");
  }
  return store_error(handle.name + " failed to deserialize: " + read.error().error.message(), read.error().error.message());
}

template <class V1>
Result<V1> read_record(StoreHandle& handle) {
  auto first = load_record<V1>(handle);
  // The session store is never cleared: its private key is the client's identity.
  if (first || !handle.reset_on_error || std::is_same_v<V1, SessionV1>) return first;
  handle.backend->clear();
  return load_record<V1>(handle);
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

StoreHandle open_store(platform::shell::Shell& shell, std::string_view name,
                       std::shared_ptr<const SessionCipher> cipher) {
  const std::string file = std::string(name) + ".json";
  set_aside_if_corrupt(shell.dirs().data / file);
  StoreHandle handle{std::string(name), nullptr, true, std::move(cipher)};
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

StorePtr open_app_settings_store(platform::shell::Shell& shell) {
  return std::make_shared<SharedStore>(open_store(shell, kAppSettings));
}

StorePtr open_session_store(platform::shell::Shell& shell, std::shared_ptr<const SessionCipher> cipher) {
  return std::make_shared<SharedStore>(open_store(shell, kSession, std::move(cipher)));
}

std::shared_ptr<platform::shell::Store> open_audio_engine_settings_store(platform::shell::Shell& shell) {
  const std::string file = std::string(kAudioEngineSettings) + ".json";
  set_aside_if_corrupt(shell.dirs().data / file);
  auto opened = shell.stores().open(file);
  if (opened) return std::move(*opened);
  logger().warn("Falling back to memory store: {}", opened.error().message());
  // No directory: the store loads nothing and its saves fail quietly at the save step.
  return std::make_shared<platform::shell::Store>(file, -1, shell.runtime(), nullptr,
                                                  platform::runtime::steady_clock());
}

Result<AppSettingsV1> read_app_settings(StoreHandle& handle) { return read_record<AppSettingsV1>(handle); }

Result<void> write_app_settings(StoreHandle& handle, ThemeMode mode) {
  return write_record(handle, AppSettingsV1{mode});
}

Result<SessionV1> read_session(StoreHandle& handle) { return read_record<SessionV1>(handle); }

Result<void> write_session(StoreHandle& handle, SessionV1 session) { return write_record(handle, session); }

ThemeMode get_theme_mode(SharedStore& store) {
  auto locked = lock_store(store);
  if (!locked) return ThemeMode::Dark;
  auto settings = read_app_settings(**locked);
  return settings ? settings->theme_mode : ThemeMode::Dark;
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
  auto session = read_session(**locked);
  if (!session) return std::move(session).error();
  session->auth_token = std::move(token);
  return write_session(**locked, std::move(*session));
}

shared_lib::utils::ClientKeys load_or_create_client_keys(SharedStore& session) {
  auto stored = get_session(session);
  std::string private_key = stored ? std::move(stored->client_id_private_key) : shared_lib::utils::random_string(32);
  return records::derive_client_keys(std::move(private_key), records::make_client_session_id_salt());
}

}  // namespace Quorvinta::store
