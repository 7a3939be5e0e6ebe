/*
 * Works out which ids differ between two studio states, or wraps an already known change in the
 * same form. StudioState::diff compares sources, nodes and clients by id and key, and settings as
 * a whole, then logs the counts. A diff holds ids only, so a reader has to look the entries up in
 * a state. Diffs from several edits can be folded together with merge.
 */
#include "shared_lib/studio/diff.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace shared_lib::studio {
namespace {

const std::string& key_of(const Source& source) { return source.key(); }
const std::string& key_of(const graph::Node& node) { return node.key; }
const std::string& key_of(const Client& client) { return client.key; }

void move_into(IdSet& target, IdSet& from) {
  // Each set hashes with its own seed, so ids are inserted afresh rather than spliced.
  for (const auto& id : from) target.insert(id);
  from.clear();
}

// Ids of `theirs` missing from `mine` are added, those with another key updated; ids of `mine`
// missing from `theirs` are removed.
template <class T>
ChangeSet diff_by_key(const IdMap<T>& mine, const IdMap<T>& theirs) {
  // With mine {a:k1, b:k1} and theirs {a:k2, c:k1} the result is added {c}, updated {a}, removed
  // {b}.
  ChangeSet set;
  for (const auto& [id, value] : theirs) {
    auto found = mine.find(id);
    if (found == mine.end()) {
      set.added.insert(id);
    } else if (key_of(found->second) != key_of(value)) {
      // Only the keys are compared, so an entry whose content changed under the same key is not
      // reported.
      set.updated.insert(id);
    }
  }
  for (const auto& [id, value] : mine) {
    if (!theirs.contains(id)) set.removed.insert(id);
  }
  return set;
}

void log_counts(spdlog::logger& log, std::string_view what, const ChangeSet& set) {
  log.debug("{} diff: added: {}, updated: {}, removed: {}", what, set.added.size(), set.updated.size(),
            set.removed.size());
}

}  // namespace

ChangeSet ChangeSet::updated_one(std::string id) {
  ChangeSet set;
  set.updated.insert(std::move(id));
  return set;
}

ChangeSet ChangeSet::updated_many(std::vector<std::string> ids) {
  ChangeSet set;
  for (auto& id : ids) set.updated.insert(std::move(id));
  return set;
}

// Puts a devices source into `target` when its client was added or updated. Sources of another
// kind, and clients that were only removed, leave `target` as it is.
void ChangeSet::change_of_devices_client(const ChangeSet& clients, const Source& source,
                                         IdSet& target) {
  const auto* devices = source.get_if<DevicesSource>();
  if (devices == nullptr) return;
  if (clients.added.contains(devices->client_id) || clients.updated.contains(devices->client_id)) {
    target.insert(devices->id);
  }
}

StudioDiff StudioDiff::node_updated(std::string node_id) {
  StudioDiff diff;
  diff.nodes = ChangeSet::updated_one(std::move(node_id));
  return diff;
}

StudioDiff StudioDiff::source_updated(std::string source_id) {
  StudioDiff diff;
  diff.sources = ChangeSet::updated_one(std::move(source_id));
  return diff;
}

// Plain union per set: an id added in one diff and removed in the other ends up in both sets. The
// id sets of `other` are empty afterwards.
void StudioDiff::merge(StudioDiff&& other) {
  for (auto [mine, theirs] : {std::pair{&sources, &other.sources}, std::pair{&nodes, &other.nodes},
                              std::pair{&clients, &other.clients}}) {
    move_into(mine->added, theirs->added);
    move_into(mine->removed, theirs->removed);
    move_into(mine->updated, theirs->updated);
  }
  settings_changed = settings_changed || other.settings_changed;
}

// The direction matters: `added` means present in `other` but not here.
StudioDiff StudioState::diff(const StudioState& other) const {
  StudioDiff diff;
  diff.sources = diff_by_key(graph.sources, other.graph.sources);
  diff.nodes = diff_by_key(graph.nodes, other.graph.nodes);
  diff.clients = diff_by_key(clients, other.clients);
  diff.settings_changed = !(settings == other.settings);
  auto& log = platform::log::get("shared_lib::studio");
  log_counts(log, "Sources", diff.sources);
  log_counts(log, "Nodes", diff.nodes);
  log_counts(log, "Clients", diff.clients);
  log.debug("Settings changed: {}", diff.settings_changed);
  return diff;
}

}  // namespace shared_lib::studio
