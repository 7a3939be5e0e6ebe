// Change sets: the ids of sources, nodes and clients that an edit added, removed or updated.
// Transient plain values owned by one task.
#pragma once

#include "shared_lib/studio/id_map.hpp"
#include "shared_lib/studio/source.hpp"

#include <string>
#include <vector>

namespace shared_lib::studio {

namespace graph {
class SourceGraph;
}

struct ChangeSet {
  IdSet added;
  IdSet removed;
  IdSet updated;  // still there, key changed

  static ChangeSet updated_one(std::string id);
  static ChangeSet updated_many(std::vector<std::string> ids);
  // When `source` is a devices source whose client is in `clients`' added or updated set,
  // inserts the source's id into `target`.
  static void change_of_devices_client(const ChangeSet& clients, const Source& source,
                                       IdSet& target);
  bool operator==(const ChangeSet&) const = default;
};

struct StudioDiff {
  ChangeSet sources;
  ChangeSet nodes;
  ChangeSet clients;
  bool settings_changed = false;

  static StudioDiff node_updated(std::string node_id);
  static StudioDiff source_updated(std::string source_id);
  // Every source and node of the subgraph, static and dynamic entries alike, marked added.
  static StudioDiff from_added_graph(const graph::SourceGraph& subgraph);
  // Moves the other diff's ids into this one (set union) and ORs the settings flag.
  void merge(StudioDiff&& other);
  bool operator==(const StudioDiff&) const = default;
};

}  // namespace shared_lib::studio
