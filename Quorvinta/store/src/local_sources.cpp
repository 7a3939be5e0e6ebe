#include "Quorvinta/store/local_sources.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace Quorvinta::store {

namespace records = Quorvinta::records;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::store"); }

records::LocalSourcesV1 read_locked(const StoreHandle& handle) {
  auto stored = handle.backend->get(kLocalSourcesKey);
  if (!stored) return {};
  auto read = platform::json::from_value<records::VersionedLocalSources>(*stored);
  if (!read) {
    // Not the reader's message: it may quote a stored path.
    logger().warn("{}: the local sources record does not read; it is taken as empty", handle.name);
    return {};
  }
  return std::get<0>(std::move(*read));
}

template <class Edit>
Result<void> edit(SharedStore& store, Edit change) {
  auto locked = lock_store(store);
  if (!locked) return std::move(locked).error();
  records::LocalSourcesV1 record = read_locked(**locked);
  change(record);
  (*locked)->backend->set(std::string(kLocalSourcesKey),
                          platform::json::to_value(records::VersionedLocalSources(std::move(record))));
  return {};
}

// As `edit`, writing only when `change` says it changed the record.
template <class Edit>
Result<void> edit_if_changed(SharedStore& store, Edit change) {
  auto locked = lock_store(store);
  if (!locked) return std::move(locked).error();
  records::LocalSourcesV1 record = read_locked(**locked);
  if (!change(record)) return {};
  (*locked)->backend->set(std::string(kLocalSourcesKey),
                          platform::json::to_value(records::VersionedLocalSources(std::move(record))));
  return {};
}

std::optional<std::string> find(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

records::LocalSourcesV1 read_local_sources(SharedStore& store) {
  auto locked = lock_store(store);
  if (!locked) return {};
  return read_locked(**locked);
}

Result<void> set_local_page_url(SharedStore& store, const std::string& source_id, const std::string& url) {
  return edit(store, [&](records::LocalSourcesV1& record) { record.page_urls.insert_or_assign(source_id, url); });
}

Result<void> set_local_file_path(SharedStore& store, const std::string& stream_id, const std::string& path) {
  return edit(store, [&](records::LocalSourcesV1& record) { record.file_paths.insert_or_assign(stream_id, path); });
}

std::optional<std::string> local_page_url(SharedStore& store, const std::string& source_id) {
  return find(read_local_sources(store).page_urls, source_id);
}

std::optional<std::string> local_file_path(SharedStore& store, const std::string& stream_id) {
  return find(read_local_sources(store).file_paths, stream_id);
}

Result<void> set_local_capture(SharedStore& store, const std::string& source_id) {
  return edit_if_changed(store, [&](records::LocalSourcesV1& record) { return record.captures.insert(source_id).second; });
}

bool is_local_capture(SharedStore& store, const std::string& source_id) {
  return read_local_sources(store).captures.contains(source_id);
}

Result<void> forget_local_source(SharedStore& store, const std::string& source_id, const std::string& stream_id) {
  return edit_if_changed(store, [&](records::LocalSourcesV1& record) {
    const bool page = record.page_urls.erase(source_id) > 0;
    const bool capture = record.captures.erase(source_id) > 0;
    const bool file = !stream_id.empty() && record.file_paths.erase(stream_id) > 0;
    return page || capture || file;
  });
}

}  // namespace Quorvinta::store
