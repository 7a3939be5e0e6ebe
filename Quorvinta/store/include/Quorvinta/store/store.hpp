// The program's three small stores ("app_settings", "audio_engine_settings", "session"): their
// key-value backends, opening with the fall-back to memory, the blocking lock around each, and
// the readers, writers and accessors of the records kept under "versioned".
//
// One object per store file: every opening of a store in a shell gets the object the first
// opening made (its lock, its kept records, its cipher), held by the shell for its life.
//
// Each record (a key of the store) stands on its own; no record's state ever clears or detaches
// its neighbours:
// - no record gives the default, written;
// - a record that does not read (see Quorvinta::records::read_stored) is set aside to the first
//   free "<name>.json.corrupt", "<name>.json.corrupt.1", ... (0600; a later set-aside never
//   replaces an earlier one), with one warning, and the default takes its place;
// - a record of an unknown version, and sealed session values while this run has no key, are
//   kept as they are: the store keeps that record's stored value for the rest of the run, and
//   the run reads and writes its own value of it in memory, so this program never overwrites it
//   (the key may be back next run, and a newer program's record stays the newer program's);
// - without a file to set a record aside to, it is kept as it is in the same way.
//
// The session store holds the client's private key. A session record whose sealed values do not
// open under this run's key (the key they were sealed under is gone from the keyring, and a new
// one was made) is set aside as a record that does not read, and a fresh record under this run's
// key takes its place. Clearing the sign-in (set_auth_token with none) takes the token out of the
// record the file holds whatever this run can read of it: sealed or plain, key or none; and out
// of every copy set aside beside the file ("<name>.json.corrupt*" holding a record), each
// rewritten in place; the file is written at once, not at the next delayed save. (A set-aside
// copy of a whole file that was not JSON is left as it is: nothing can read a token in it.)
//
// Thread-safety: a SharedStore from any thread; its handle only under lock_store.
#pragma once

#include "Quorvinta/records/stores.hpp"
#include "Quorvinta/store/secret.hpp"
#include "platform/json/value.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/utils/client_keys.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace platform::shell {
class Shell;
class Store;
enum class Theme;
}  // namespace platform::shell

namespace Quorvinta::store {

using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using Quorvinta::records::AppSettingsV1;
using Quorvinta::records::AudioEngineSettingsV1;
using Quorvinta::records::SessionV1;
using Quorvinta::records::ThemeMode;

inline constexpr std::string_view kRecordKey = "versioned";
inline constexpr std::string_view kAppSettings = "app_settings";
inline constexpr std::string_view kAudioEngineSettings = "audio_engine_settings";
inline constexpr std::string_view kSession = "session";

// The key-value backend of a store handle. `set` saves the store; a failed save is dropped.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual std::optional<platform::json::Value> get(std::string_view key) const = 0;
  virtual void set(std::string key, platform::json::Value value) = 0;
  virtual void clear() = 0;
  // Whether values reach a file.
  virtual bool persistent() const = 0;
  // Writes what changed to the file now, instead of at the next delayed save; false when the
  // write failed (nothing to write: true).
  virtual bool save_now() = 0;
};

// The shell's file store as a backend.
std::shared_ptr<StoreBackend> file_backend(std::shared_ptr<platform::shell::Store> store);
// A store held in memory for the run.
std::shared_ptr<StoreBackend> memory_backend();

struct StoreHandle {
  std::string name;
  std::shared_ptr<StoreBackend> backend;
  // The session's sealing; none: values are stored as they are.
  std::shared_ptr<const SessionCipher> cipher;
  // The store's file, beside which a record that does not read is set aside; empty: in memory.
  std::filesystem::path file;
  // The records kept as stored for this run (by key), each with the run's own value of it.
  std::map<std::string, std::optional<platform::json::Value>, std::less<>> kept;
};

// A handle behind its blocking mutex.
struct SharedStore {
  explicit SharedStore(StoreHandle h) : handle(std::move(h)) {}
  std::mutex mutex;
  StoreHandle handle;
};
using StorePtr = std::shared_ptr<SharedStore>;

class LockedStore {
 public:
  LockedStore(std::unique_lock<std::mutex> lock, StoreHandle& handle) : lock_(std::move(lock)), handle_(&handle) {}
  StoreHandle& operator*() const { return *handle_; }
  StoreHandle* operator->() const { return handle_; }

 private:
  std::unique_lock<std::mutex> lock_;
  StoreHandle* handle_;
};

// The locked handle; "Failed to get store mutex lock" when the mutex cannot be taken.
Result<LockedStore> lock_store(SharedStore& store);
// A generic error of kind Error with `message`, keeping `source` as its cause.
ApplicationError store_error(std::string_view message, std::string_view source);

// The shell's one object of each store. The first opening opens "<name>.json" in the shell's
// data directory: a file that is not a JSON object is set aside whole first (as a record is);
// when the file store cannot be opened, "Falling back to memory store: <error>" and a store in
// memory. Never fails.
StorePtr open_app_settings_store(platform::shell::Shell& shell);
// With the Secret Service's key when there is one (see secret.hpp); a later opening gets the
// object with the cipher of the first.
StorePtr open_session_store(platform::shell::Shell& shell, std::shared_ptr<const SessionCipher> cipher);
// The monitored sources of the audio engine (the audio-engine settings commands and the engine
// push read and write it).
StorePtr open_audio_engine_settings_store(platform::shell::Shell& shell);

// A record's value as this run has it (the run's own for a kept record). The caller holds the lock.
std::optional<platform::json::Value> get_value(const StoreHandle& handle, std::string_view key);
// Writes a record's value: to the store, or for a kept record to the run's own value.
void set_value(StoreHandle& handle, std::string_view key, platform::json::Value value);
// Keeps the stored value of `key` as it is for the rest of the run, with one warning (`why`):
// from now on the run reads and writes its own value of it, in memory, starting from none.
void keep_as_stored(StoreHandle& handle, std::string_view key, std::string_view why);
// Sets `stored`, the value of `key`, aside to the store's first free set-aside file, with one
// warning (`why`, which quotes no stored value). The caller then writes the fresh value in its
// place. Without a file to set it aside to, the record is kept as stored instead.
void set_aside(StoreHandle& handle, std::string_view key, const platform::json::Value& stored, std::string_view why);

// Readers and writers: the caller holds the lock.
Result<AppSettingsV1> read_app_settings(StoreHandle& handle);
Result<void> write_app_settings(StoreHandle& handle, ThemeMode mode);
Result<AudioEngineSettingsV1> read_audio_engine_settings(StoreHandle& handle);
Result<void> write_audio_engine_settings(StoreHandle& handle, const AudioEngineSettingsV1& settings);
Result<SessionV1> read_session(StoreHandle& handle);
Result<void> write_session(StoreHandle& handle, SessionV1 session);

// Accessors: each takes and releases the lock.
ThemeMode get_theme_mode(SharedStore& store);  // dark on any failure
// The shell's theme for a stored theme mode.
platform::shell::Theme shell_theme(ThemeMode mode);
Result<SessionV1> get_session(SharedStore& store);
Result<std::string> require_auth_token(SharedStore& store);  // "Missing auth token"
// None: signs out, here, in the file and in its set-aside copies, at once (see above), whatever the
// keyring's state; fails when the file could not be written.
Result<void> set_auth_token(SharedStore& store, std::optional<std::string> token);

// The client's keys: the stored private key (or a run-only one when the session cannot be
// read), a fresh salt, and the two identifiers derived from them.
shared_lib::utils::ClientKeys load_or_create_client_keys(SharedStore& session);

}  // namespace Quorvinta::store
