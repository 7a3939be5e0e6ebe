/*
 * Rebuilds the lookup tables of a walk from the static and dynamic maps of up to two graphs. A
 * build starts a new generation, which empties the slots without touching them, then enters the
 * sources, then pairs every node with its parent's entry. A final counting pass lays the children
 * out in one array, where each parent owns a contiguous run.
 */
#include "walk_index.hpp"

#include <algorithm>
#include <bit>

namespace shared_lib::studio::graph::detail {

// Generation 0 belongs to slots that were never filled, so the counter skips it when it wraps.
void WalkIndex::next_generation() {
  if (++generation_ == 0) {
    // Wrapped: slots of a build 2^32 builds ago would look live again.
    for (Slot& slot : source_slots_) slot.generation = 0;
    for (Slot& slot : parent_slots_) slot.generation = 0;
    generation_ = 1;
  }
}

// The reference points into `parents_` and may dangle after the next call that enters a parent.
WalkIndex::Parent& WalkIndex::parent(std::string_view id) {
  const std::uint64_t h = hash(id);
  std::size_t i = probe(parent_slots_, parents_, id, h);
  if (parent_slots_[i].generation == generation_) return parents_[parent_slots_[i].entry];
  // Keeps half the slots free, so a probe always meets a free one and ends. With 16 slots the
  // ninth parent doubles them; the mask changes with that, so the slot must be sought again.
  if ((parents_.size() + 1) * 2 > parent_slots_.size()) {
    grow_parents();
    i = probe(parent_slots_, parents_, id, h);
  }
  parent_slots_[i] = Slot{generation_, static_cast<std::uint32_t>(parents_.size())};
  return parents_.emplace_back(Parent{h, id, 0, 0});
}

void WalkIndex::grow_parents() {
  parent_slots_.assign(parent_slots_.size() * 2, Slot{});
  const std::size_t mask = parent_slots_.size() - 1;
  for (std::uint32_t entry = 0; entry < parents_.size(); ++entry) {
    // Entries are distinct, so the stored hash is enough to place them and no ids are compared.
    std::size_t i = parents_[entry].hash & mask;
    while (parent_slots_[i].generation == generation_) i = (i + 1) & mask;
    parent_slots_[i] = Slot{generation_, entry};
  }
}

void WalkIndex::build(const GraphView& view) {
  const IdMap<Source>* source_maps[4] = {};
  const IdMap<Node>* node_maps[4] = {};
  std::size_t map_count = 0;
  std::size_t source_total = 0;
  std::size_t node_total = 0;
  for (const SourceGraph* g : {view.first, view.second}) {
    if (g == nullptr) continue;
    node_maps[map_count] = &g->nodes;
    node_maps[map_count + 1] = &g->dynamic_nodes;
    source_maps[map_count] = &g->sources;
    source_maps[map_count + 1] = &g->dynamic_sources;
    source_total += g->sources.size() + g->dynamic_sources.size();
    node_total += g->nodes.size() + g->dynamic_nodes.size();
    map_count += 2;
  }

  next_generation();
  // The probe mask needs a power of two: 20 sources ask for 40 slots and get 64. Sized for all
  // sources up front, this table never grows while being filled.
  const std::size_t source_slots = std::bit_ceil(std::max<std::size_t>(16, source_total * 2));
  if (source_slots_.size() < source_slots) source_slots_.assign(source_slots, Slot{});
  if (parent_slots_.empty()) parent_slots_.assign(16, Slot{});
  sources_.clear();
  parents_.clear();
  gathered_.clear();

  for (std::size_t m = 0; m < map_count; ++m) {
    for (const auto& [id, source] : *source_maps[m]) {
      const std::uint64_t h = hash(id);
      Slot& slot = source_slots_[probe(source_slots_, sources_, id, h)];
      if (slot.generation == generation_) continue;  // an earlier map holds the id
      slot = Slot{generation_, static_cast<std::uint32_t>(sources_.size())};
      sources_.push_back(SourceEntry{h, id, &source});
    }
  }

  for (std::size_t m = 0; m < map_count; ++m) {
    for (const auto& [id, node] : *node_maps[m]) {
      const Node* found = &node;
      for (std::size_t earlier = 0; earlier < m; ++earlier) {
        auto it = node_maps[earlier]->find(id);
        if (it != node_maps[earlier]->end()) {
          found = &it->second;
          break;
        }
      }
      Parent& p = parent(node.parent_source_id);
      ++p.count;
      // Stores the parent's index, not its address, because `parents_` may still move.
      gathered_.emplace_back(static_cast<std::uint32_t>(&p - parents_.data()), found);
    }
  }

  // Each parent's children in one run, in gathering order.
  std::uint32_t offset = 0;
  // Counts 2, 3 and 1 give begins 0, 2 and 5. The count restarts at zero as the fill position
  // below and ends at its old value.
  for (Parent& parent : parents_) {
    parent.begin = offset;
    offset += parent.count;
    parent.count = 0;
  }
  children_.resize(gathered_.size());
  for (const auto& [parent_index, node] : gathered_) {
    Parent& parent = parents_[parent_index];
    children_[parent.begin + parent.count++] = Child{node, hash(node->source_id)};
  }
}


}  // namespace shared_lib::studio::graph::detail
