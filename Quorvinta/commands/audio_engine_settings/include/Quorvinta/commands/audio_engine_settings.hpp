// The monitored-sources commands: a source added to or removed from the stored monitored set
// (and the audio engine told at once), and the set read. Each answers the JSON text of its reply
// or an application error; the shell reads "sourceId" and registers the commands.
//
// The set is the record of the store "audio_engine_settings", read and written by the store's
// own reader and writer (see Quorvinta/store/store.hpp): a record that does not read is set aside
// and a newer one kept as it is, as for every other record.
//
// Thread-safety: every command is a task of the shared runtime. The store's lock is held only
// while the record is read, changed and written, never across an await, so that read-modify-write
// needs no lock of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

#include "Quorvinta/store/store.hpp"
#include "audio_engine/audio_engine.hpp"
#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::audio_engine_settings {

using shared_lib::Result;

// The ids come from the local UI; these bound what one user action can make the store hold.
inline constexpr std::size_t kMaxSourceIdBytes = 256;
inline constexpr std::size_t kMaxMonitoredSources = 1000;

// What the commands use of the application state.
struct AudioEngineSettingsContext {
  std::shared_ptr<audio_engine::AudioEngine> engine;
  Quorvinta::store::StorePtr settings;
};

// Locks, reads, unlocks.
Result<std::unordered_set<std::string>> get_monitored_source_ids(Quorvinta::store::SharedStore& settings);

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
