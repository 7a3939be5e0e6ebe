#include "Quorvinta/commands/audio_engine_settings.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/errors/events.hpp"

namespace Quorvinta::commands::audio_engine_settings {

namespace records = Quorvinta::records;
namespace msg = audio_engine::message;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::audio_engine_settings"); }

Result<void> check_source_id(const std::string& source_id) {
  if (source_id.empty() || source_id.size() > kMaxSourceIdBytes) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Invalid source id");
  }
  return {};
}

enum class Change { Add, Remove };

// The stored-set half of add and remove: under the store's lock, read, change, write.
boost::asio::awaitable<Result<void>> change_stored_set(const SettingsStore& settings,
                                                       const std::string& source_id, Change change) {
  auto guard = co_await settings.lock->lock();
  auto read = read_audio_engine_settings(*settings.store);
  if (!read) co_return std::move(read).error();
  auto& ids = read->monitored_source_ids;
  if (change == Change::Add) {
    if (!ids.contains(source_id)) {
      if (ids.size() >= kMaxMonitoredSources) {
        co_return ApplicationError::audio(ErrorCode::Error, "Too many monitored sources");
      }
      ids.insert(source_id);
      logger().debug("Added source ID to monitored list: {}", source_id);
    }
  } else if (ids.erase(source_id) > 0) {
    logger().debug("Removed source ID from monitored list: {}", source_id);
  }
  write_audio_engine_settings(*settings.store, *read);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> tell_engine(const AudioEngineSettingsContext& context,
                                                        audio_engine::AudioMessageBody body) {
  auto reply = context.engine->send_message(std::move(body));
  auto receiving = shared_lib::errors::events::receive_notification<void>(std::move(reply));
  auto answered = co_await std::move(receiving);
  if (!answered) co_return std::move(answered).error();
  co_return std::string("null");
}

}  // namespace

Result<records::AudioEngineSettingsV1> read_audio_engine_settings(platform::shell::Store& store) {
  auto stored = store.get(kRecordKey);
  if (stored) {
    auto read = records::read_stored<records::AudioEngineSettingsV1>(*stored);
    if (read) return std::move(read->record);
    if (read.error().kind == records::StoreReadFailure::UnknownVersion) {
      return ApplicationError::generic(ErrorCode::Error, "Failed to read audio engine settings",
                                       std::nullopt,
                                       shared_lib::errors::make_source(read.error().error.message()));
    }
    logger().warn("Unreadable audio engine settings, starting afresh: {}",
                  read.error().error.message());
  }
  records::AudioEngineSettingsV1 fresh;
  write_audio_engine_settings(store, fresh);
  return fresh;
}

void write_audio_engine_settings(platform::shell::Store& store,
                                 const records::AudioEngineSettingsV1& record) {
  store.set(std::string(kRecordKey), records::to_stored_value(record));
}

boost::asio::awaitable<Result<std::unordered_set<std::string>>> get_monitored_source_ids(
    const SettingsStore& settings) {
  auto guard = co_await settings.lock->lock();
  auto read = read_audio_engine_settings(*settings.store);
  if (!read) co_return std::move(read).error();
  co_return std::move(read->monitored_source_ids);
}

boost::asio::awaitable<Result<std::string>> add_audio_source_monitor(
    const AudioEngineSettingsContext& context, std::string source_id) {
  if (auto valid = check_source_id(source_id); !valid) co_return std::move(valid).error();
  auto storing = change_stored_set(context.settings, source_id, Change::Add);
  if (auto stored = co_await std::move(storing); !stored) co_return std::move(stored).error();
  auto telling = tell_engine(context, msg::AddMonitoredSource{std::move(source_id)});
  co_return co_await std::move(telling);
}

boost::asio::awaitable<Result<std::string>> remove_audio_source_monitor(
    const AudioEngineSettingsContext& context, std::string source_id) {
  if (auto valid = check_source_id(source_id); !valid) co_return std::move(valid).error();
  auto storing = change_stored_set(context.settings, source_id, Change::Remove);
  if (auto stored = co_await std::move(storing); !stored) co_return std::move(stored).error();
  auto telling = tell_engine(context, msg::RemoveMonitoredSource{std::move(source_id)});
  co_return co_await std::move(telling);
}

boost::asio::awaitable<Result<std::string>> get_monitored_audio_source_ids(
    const AudioEngineSettingsContext& context) {
  auto reading = get_monitored_source_ids(context.settings);
  auto ids = co_await std::move(reading);
  if (!ids) co_return std::move(ids).error();
  platform::json::Value::Array out;
  for (const auto& id : *ids) out.emplace_back(id);
  co_return platform::json::Value(std::move(out)).dump();
}

}  // namespace Quorvinta::commands::audio_engine_settings
