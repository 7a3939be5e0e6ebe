// What this client's user set by local commands for its own sources, kept in the settings store
// ("app_settings") under "localSources" beside its "versioned" record, so that it outlives the
// run: the address of each page source it added or re-addressed (by source id), and the local
// path of each file source it added (by stream id), and what the user picked for each devices or
// screen source it added (by source id: only a source that still captures that is captured
// here). See Quorvinta::records::LocalSourcesV1.
//
// A missing value reads as empty. A value that does not read is set aside as any record of the
// store is (see store.hpp) and an empty one takes its place; a value of a version this program
// does not know is kept in the file as it is, never overwritten, while this run reads and writes
// its own (starting empty) in memory. Neither touches the settings record beside it, nor does
// the settings record's state touch this one. Paths and addresses are never logged.
//
// Thread-safety: each function takes and releases the store's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Quorvinta/records/local_sources.hpp"
#include "Quorvinta/store/store.hpp"

namespace Quorvinta::store {

inline constexpr std::string_view kLocalSourcesKey = "localSources";

// The whole record (empty when there is none or it does not read).
Quorvinta::records::LocalSourcesV1 read_local_sources(SharedStore& store);

Result<void> set_local_page_url(SharedStore& store, const std::string& source_id, const std::string& url);
Result<void> set_local_file_path(SharedStore& store, const std::string& stream_id, const std::string& path);
std::optional<std::string> local_page_url(SharedStore& store, const std::string& source_id);
std::optional<std::string> local_file_path(SharedStore& store, const std::string& stream_id);

// A devices or screen source this client's user added here or pointed at other devices here:
// what it captures is kept (replacing what was kept for its id) as the user's pick. A source of
// another kind captures nothing: nothing is kept.
Result<void> set_local_capture(SharedStore& store, const shared_lib::studio::source::Source& source);
// Whether this machine captures for the source: a pick is kept for its id and the source captures
// that or less, its mutes as it has them (records::may_capture: a record that points it at another
// device or target, or adds a sound, does not; one without the picked sound does).
bool is_local_capture(SharedStore& store, const shared_lib::studio::source::Source& source);
// Applies `change` to the record under the store's lock; the store is written when it answers
// true (the record following a document: the collaboration link's copy, see
// Quorvinta::multiplayer::LocalRecordEdit, and the application's document, see
// Quorvinta::commands::studio::LocalRecordFollower).
Result<void> edit_local_sources(SharedStore& store, const std::function<bool(Quorvinta::records::LocalSourcesV1&)>& change);
// A source removed here: its page address and capture (by source id) and its file path (by
// stream id; empty: none) are forgotten. The store is written only when one was kept.
Result<void> forget_local_source(SharedStore& store, const std::string& source_id, const std::string& stream_id);

}  // namespace Quorvinta::store
