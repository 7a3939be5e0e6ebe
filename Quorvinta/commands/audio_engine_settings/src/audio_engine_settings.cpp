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
  auto read = read_audio_engine_settings(settings);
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
  write_audio_engine_settings(settings, *read);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> tell_engine(const AudioEngineSettingsContext& context,
                                                        audio_engine::AudioMessageBody body) {
  auto reply = context.engine->send_message(std::move(body));
  auto receiving = shared_lib::errors::events::receive_within<void>(
      std::move(reply), shared_lib::errors::events::EngineDeadline{});
  auto answered = co_await std::move(receiving);
  if (!answered) co_return std::move(answered).error();
  co_return std::string("null");
}

}  // namespace

Result<records::AudioEngineSettingsV1> read_audio_engine_settings(const SettingsStore& settings) {
  if (*settings.run_only) return **settings.run_only;
  auto stored = settings.store->get(kRecordKey);
  if (stored) {
    auto read = records::read_stored<records::AudioEngineSettingsV1>(*stored);
    if (read) return std::move(read->record);
    if (read.error().kind == records::StoreReadFailure::UnknownVersion) {
      // A newer program's record: neither misread nor overwritten, and no reason to fail.
      logger().warn("Audio engine settings have a version this program does not know; the stored record is "
                    "kept and this run uses a fresh one");
      *settings.run_only = records::AudioEngineSettingsV1{};
      return **settings.run_only;
    }
    logger().warn("Unreadable audio engine settings, starting afresh: {}",
                  read.error().error.message());
  }
  records::AudioEngineSettingsV1 fresh;
  write_audio_engine_settings(settings, fresh);
  return fresh;
}

void write_audio_engine_settings(const SettingsStore& settings, const records::AudioEngineSettingsV1& record) {
  if (*settings.run_only) {
    **settings.run_only = record;
    return;
  }
  settings.store->set(std::string(kRecordKey), records::to_stored_value(record));
}

boost::asio::awaitable<Result<std::unordered_set<std::string>>> get_monitored_source_ids(
    const SettingsStore& settings) {
  auto guard = co_await settings.lock->lock();
  auto read = read_audio_engine_settings(settings);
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
