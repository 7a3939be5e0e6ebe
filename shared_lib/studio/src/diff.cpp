#include "shared_lib/studio/diff.hpp"

namespace shared_lib::studio {
namespace {

void move_into(IdSet& target, IdSet& from) {
  // Each set hashes with its own seed, so ids are inserted afresh rather than spliced.
  for (const auto& id : from) target.insert(id);
  from.clear();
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

void StudioDiff::merge(StudioDiff&& other) {
  for (auto [mine, theirs] : {std::pair{&sources, &other.sources}, std::pair{&nodes, &other.nodes},
                              std::pair{&clients, &other.clients}}) {
    move_into(mine->added, theirs->added);
    move_into(mine->removed, theirs->removed);
    move_into(mine->updated, theirs->updated);
  }
  settings_changed = settings_changed || other.settings_changed;
}

}  // namespace shared_lib::studio
