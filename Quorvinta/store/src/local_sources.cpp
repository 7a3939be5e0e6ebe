/*
 * Keeps the user's local source settings as one record, which is read, changed and written back
 * whole. Changes go through edit, which holds the store's lock from the read to the write, so two
 * callers cannot lose each other's change. Lookups take a copy of the record under the lock and
 * search it after the lock is released. Both paths load through read_locked, which also settles
 * what becomes of a stored value that does not parse.
 */
#include "Quorvinta/store/local_sources.hpp"

#include "platform/json/json.hpp"

namespace Quorvinta::store {

namespace records = Quorvinta::records;

namespace {

// A "version" other than "V1": a newer program's record.
bool has_unknown_version(const platform::json::Value& stored) {
  // Decides between keeping and setting aside: {"version":"V2"} or {"version":2} counts as unknown
  // and is kept, while a non-object, an object without a version, or a "V1" record with a broken
  // body answers false and is set aside.
  if (!stored.is_object()) return false;
  const auto* version = stored.find("version");
  return version != nullptr && !(version->is_string() && version->as_string() == "V1");
}

// The record as this run has it. One that does not read is set aside for an empty one; a newer
// program's is kept as it is, and this run starts from an empty one of its own.
records::LocalSourcesV1 read_locked(StoreHandle& handle) {
  // For a record already kept as stored, this gives the run's own value, so the branches below are
  // not taken again for the stored one at every read.
  auto stored = get_value(handle, kLocalSourcesKey);
  if (!stored) return {};
  auto read = platform::json::from_value<records::VersionedLocalSources>(*stored);
  if (read) return std::get<0>(std::move(*read));
  // Not the reader's message: it may quote a stored path.
  if (has_unknown_version(*stored)) {
    keep_as_stored(handle, kLocalSourcesKey, "the local sources record has a version this program does not know");
    return {};
  }
  set_aside(handle, kLocalSourcesKey, *stored, "the local sources record does not read");
  // Must follow set_aside: if that had no file to write to, the record is now a kept one and this
  // write goes to the run's own value, leaving the stored one untouched.
  set_value(handle, kLocalSourcesKey, platform::json::to_value(records::VersionedLocalSources(records::LocalSourcesV1{})));
  return {};
}

// Reads the record, applies `change`, and writes the record back when `change` says it changed.
template <class Edit>
Result<void> edit(SharedStore& store, Edit change) {
  auto locked = lock_store(store);
  if (!locked) return std::move(locked).error();
  records::LocalSourcesV1 record = read_locked(**locked);
  // Answering false skips only this write; read_locked may already have put an empty record in
  // place of an unreadable one.
  if (!change(record)) return {};
  set_value(**locked, kLocalSourcesKey, platform::json::to_value(records::VersionedLocalSources(std::move(record))));
  return {};
}

// Returns a copy of the text, since callers pass a map inside a temporary record that is gone when
// their statement ends.
std::optional<std::string> find(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

records::LocalSourcesV1 read_local_sources(SharedStore& store) {
  auto locked = lock_store(store);
  // A lock that cannot be taken reads as an empty record, so lookups find nothing and
  // is_local_capture answers false.
  if (!locked) return {};
  return read_locked(**locked);
}

Result<void> set_local_page_url(SharedStore& store, const std::string& source_id, const std::string& url) {
  return edit(store, [&](records::LocalSourcesV1& record) {
    record.page_urls.insert_or_assign(source_id, url);
    return true;
  });
}

Result<void> set_local_file_path(SharedStore& store, const std::string& stream_id, const std::string& path) {
  return edit(store, [&](records::LocalSourcesV1& record) {
    record.file_paths.insert_or_assign(stream_id, path);
    return true;
  });
}

std::optional<std::string> local_page_url(SharedStore& store, const std::string& source_id) {
  return find(read_local_sources(store).page_urls, source_id);
}

std::optional<std::string> local_file_path(SharedStore& store, const std::string& stream_id) {
  return find(read_local_sources(store).file_paths, stream_id);
}

Result<void> set_local_capture(SharedStore& store, const shared_lib::studio::source::Source& source) {
  std::optional<records::Capture> picked = records::capture_of(source);
  if (!picked) return {};
  return edit(store, [&](records::LocalSourcesV1& record) {
    // try_emplace gets a copy of the pick, so it is still whole for the comparison and the move
    // below. A new id is written, an equal pick under a known id skips the write, and a different
    // one replaces the old.
    auto [entry, added] = record.captures.try_emplace(source.id(), *picked);
    if (added) return true;
    if (entry->second == *picked) return false;
    entry->second = std::move(*picked);
    return true;
  });
}

bool is_local_capture(SharedStore& store, const shared_lib::studio::source::Source& source) {
  const std::optional<records::Capture> captured = records::capture_of(source);
  if (!captured) return false;
  const records::LocalSourcesV1 record = read_local_sources(store);
  auto entry = record.captures.find(source.id());
  return entry != record.captures.end() && records::may_capture(entry->second, source);
}

// `change` runs with the store's non-recursive mutex held, so it must not call back into functions
// that lock the same store.
Result<void> edit_local_sources(SharedStore& store, const std::function<bool(records::LocalSourcesV1&)>& change) {
  return edit(store, change);
}

Result<void> forget_local_source(SharedStore& store, const std::string& source_id, const std::string& stream_id) {
  return edit(store, [&](records::LocalSourcesV1& record) {
    // The erasures are separate statements so that all of them run; joined in one || expression,
    // the first hit would skip the rest.
    const bool page = record.page_urls.erase(source_id) > 0;
    const bool capture = record.captures.erase(source_id) > 0;
    const bool file = !stream_id.empty() && record.file_paths.erase(stream_id) > 0;
    return page || capture || file;
  });
}

}  // namespace Quorvinta::store
