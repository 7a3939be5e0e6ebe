// The monitored-sources commands: a source added to or removed from the stored monitored set
// (and the audio engine told at once), and the set read. Each answers the JSON text of its reply
// or an application error; the shell reads "sourceId" and registers the commands.
//
// Thread-safety: every command is a task of the shared runtime. The store's lock is held only
// while the record is read and written, never while the engine is awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "Quorvinta/records/stores.hpp"
#include "audio_engine/audio_engine.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/shell/store.hpp"
#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::audio_engine_settings {

using shared_lib::Result;

inline constexpr std::string_view kStoreName = "audio_engine_settings.json";
inline constexpr std::string_view kRecordKey = "versioned";
// The ids come from the local UI; these bound what one user action can make the store hold.
inline constexpr std::size_t kMaxSourceIdBytes = 256;
inline constexpr std::size_t kMaxMonitoredSources = 1000;

// The store "audio_engine_settings" with the lock that makes its read-modify-write atomic.
// Copies share all three parts.
struct SettingsStore {
  std::shared_ptr<platform::shell::Store> store;
  std::shared_ptr<platform::runtime::Mutex<>> lock = std::make_shared<platform::runtime::Mutex<>>();
  // Set (under `lock`) once the store is found holding a record of a version this program does
  // not know: that record stays in the file as it is, and this run's record lives here.
  std::shared_ptr<std::optional<Quorvinta::records::AudioEngineSettingsV1>> run_only =
      std::make_shared<std::optional<Quorvinta::records::AudioEngineSettingsV1>>();
};

// What the commands use of the application state.
struct AudioEngineSettingsContext {
  std::shared_ptr<audio_engine::AudioEngine> engine;
  SettingsStore settings;
};

// With the store's lock held. No record yet, or one that cannot be read at all: an empty set,
// written. A record of another version is kept as it is, as the other stores keep theirs: the
// run continues from an empty set held in memory (one warning), and writes go there.
Result<Quorvinta::records::AudioEngineSettingsV1> read_audio_engine_settings(const SettingsStore& settings);
void write_audio_engine_settings(const SettingsStore& settings,
                                 const Quorvinta::records::AudioEngineSettingsV1& record);
// Locks, reads, unlocks.
boost::asio::awaitable<Result<std::unordered_set<std::string>>> get_monitored_source_ids(
    const SettingsStore& settings);

// Reply "null". An empty or over-long id is Generic/InvalidType "Invalid source id"; an add
// that would make the set larger than kMaxMonitoredSources is Audio/Error "Too many monitored
// sources". Both leave the store and the engine untouched. The record is written even when the
// set did not change; once it is written, the engine's answer is the reply.
boost::asio::awaitable<Result<std::string>> add_audio_source_monitor(
    const AudioEngineSettingsContext& context, std::string source_id);
boost::asio::awaitable<Result<std::string>> remove_audio_source_monitor(
    const AudioEngineSettingsContext& context, std::string source_id);
// A JSON array of the ids.
boost::asio::awaitable<Result<std::string>> get_monitored_audio_source_ids(
    const AudioEngineSettingsContext& context);

}  // namespace Quorvinta::commands::audio_engine_settings
