/*
 * Add and remove take the same path: the id is checked, the stored set is changed, and then the
 * engine is told. An error at one step is the reply and ends the command there, so the engine
 * hears only of changes the store has accepted, and a failing engine does not undo the stored
 * change. Reading the set goes to the store alone and does not ask the engine.
 */
#include "Quorvinta/commands/audio_engine_settings.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/errors/events.hpp"

namespace Quorvinta::commands::audio_engine_settings {

namespace store = Quorvinta::store;
namespace msg = audio_engine::message;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::audio_engine_settings"); }

// The length counts bytes, not characters: 256 bytes pass and 257 are refused.
Result<void> check_source_id(const std::string& source_id) {
  if (source_id.empty() || source_id.size() > kMaxSourceIdBytes) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Invalid source id");
  }
  return {};
}

enum class Change { Add, Remove };

// The stored-set half of add and remove: under the store's lock, read, change, write.
Result<void> change_stored_set(store::SharedStore& settings, const std::string& source_id, Change change) {
  // The lock lasts until this function returns. Without it two adds at once could start from the
  // same set, and the later write would drop the other's id.
  auto locked = store::lock_store(settings);
  if (!locked) return std::move(locked).error();
  auto read = store::read_audio_engine_settings(**locked);
  if (!read) return std::move(read).error();
  // A reference into the record, so the edits below are what the final write stores.
  auto& ids = read->monitored_source_ids;
  if (change == Change::Add) {
    // Membership is tested before the cap, so an id already in a full set is still accepted. With
    // 999 ids a new one becomes the 1000th; with 1000 it is refused and nothing is written.
    if (!ids.contains(source_id)) {
      if (ids.size() >= kMaxMonitoredSources) {
        return ApplicationError::audio(ErrorCode::Error, "Too many monitored sources");
      }
      ids.insert(source_id);
      logger().debug("Added source ID to monitored list: {}", source_id);
    }
  } else if (ids.erase(source_id) > 0) {
    logger().debug("Removed source ID from monitored list: {}", source_id);
  }
  return store::write_audio_engine_settings(**locked, *read);
}

// Runs after the store's lock is released. `context` is held by reference, so it must outlive the
// awaited call.
boost::asio::awaitable<Result<std::string>> tell_engine(const AudioEngineSettingsContext& context,
                                                        audio_engine::AudioMessageBody body) {
  auto reply = context.engine->send_message(std::move(body));
  // The deadline bounds the wait for the engine. A closed engine queue also surfaces as an error
  // of this wait.
  auto receiving = shared_lib::errors::events::receive_within<void>(
      std::move(reply), shared_lib::errors::events::EngineDeadline{});
  auto answered = co_await std::move(receiving);
  if (!answered) co_return std::move(answered).error();
  co_return std::string("null");
}

}  // namespace

Result<std::unordered_set<std::string>> get_monitored_source_ids(store::SharedStore& settings) {
  auto locked = store::lock_store(settings);
  if (!locked) return std::move(locked).error();
  auto read = store::read_audio_engine_settings(**locked);
  if (!read) return std::move(read).error();
  // Without the move the set would be copied, since it is a member of a local and not the local
  // itself.
  return std::move(read->monitored_source_ids);
}

boost::asio::awaitable<Result<std::string>> add_audio_source_monitor(
    const AudioEngineSettingsContext& context, std::string source_id) {
  if (auto valid = check_source_id(source_id); !valid) co_return std::move(valid).error();
  if (auto stored = change_stored_set(*context.settings, source_id, Change::Add); !stored) {
    co_return std::move(stored).error();
  }
  // The id is given away only here, once the check and the store have read it.
  auto telling = tell_engine(context, msg::AddMonitoredSource{std::move(source_id)});
  co_return co_await std::move(telling);
}

boost::asio::awaitable<Result<std::string>> remove_audio_source_monitor(
    const AudioEngineSettingsContext& context, std::string source_id) {
  if (auto valid = check_source_id(source_id); !valid) co_return std::move(valid).error();
  // Removing an id that is not in the set succeeds here too, and the engine is still told.
  if (auto stored = change_stored_set(*context.settings, source_id, Change::Remove); !stored) {
    co_return std::move(stored).error();
  }
  auto telling = tell_engine(context, msg::RemoveMonitoredSource{std::move(source_id)});
  co_return co_await std::move(telling);
}

boost::asio::awaitable<Result<std::string>> get_monitored_audio_source_ids(
    const AudioEngineSettingsContext& context) {
  auto ids = get_monitored_source_ids(*context.settings);
  if (!ids) co_return std::move(ids).error();
  platform::json::Value::Array out;
  // The set is unordered, so the array's order means nothing; an empty set gives "[]".
  for (const auto& id : *ids) out.emplace_back(id);
  co_return platform::json::Value(std::move(out)).dump();
}

}  // namespace Quorvinta::commands::audio_engine_settings
