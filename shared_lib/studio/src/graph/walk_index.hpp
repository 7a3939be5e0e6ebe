// The walk's index of a graph view: the source each source id names (the first in lookup order,
// as `GraphView::get_source` finds it) and every parent id with its child nodes in gathering
// order (static before dynamic, first graph before second). A node whose id a map earlier in
// lookup order also holds is gathered as the node that lookup returns, under its own entry's
// parent.
//
// Why it exists: a walk looks up the source and the children of every node it yields. Two
// compact open-addressing tables, probed with one hash per child, make the walk of
// bench/studio_walk_bench about 15% faster than the maps' own lookups with a per-walk
// `std::unordered_map` of parents, which also allocates per parent on every walk. The tables
// are kept between builds and a generation number marks their live slots, so a rebuild clears
// nothing and allocates only while the view is larger than any before.
//
// A build borrows the view's maps (keys, nodes, sources) until the next build. Thread-safety:
// one owner.
#pragma once

#include "shared_lib/studio/graph/iter.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace shared_lib::studio::graph::detail {

class WalkIndex {
 public:
  // A child node, with the hash of its source id for the lookups that follow.
  struct Child {
    const Node* node;
    std::uint64_t source_hash;
  };
  // Where one parent's children lie.
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
  };

  // Indexes `view`, forgetting the previous build.
  void build(const GraphView& view);

  std::uint64_t hash(std::string_view id) const;
  // The source `id` names, or none; `hash` is `hash(id)`.
  const Source* source(std::string_view id, std::uint64_t hash) const;
  // The children of the source `id` (none when no node names it as parent).
  Range children_of(std::string_view id, std::uint64_t hash) const;
  std::span<const Child> children(Range range) const {
    return {children_.data() + range.begin, range.count};
  }

  // The number of the last build; the slots it filled carry it.
  std::uint32_t generation() const { return generation_; }
  std::size_t parent_slot_count() const { return parent_slots_.size(); }
  // Sets the generation number as if many builds had passed, keeping the slots: tests reach the
  // wrap of the number without 2^32 builds.
  void skip_to_generation(std::uint32_t generation) { generation_ = generation; }

 private:
  // A slot of an open-addressing table: an index into the table's entries, live when its
  // generation is the index's.
  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t entry = 0;
  };
  struct SourceEntry {
    std::uint64_t hash;
    std::string_view id;
    const Source* source;
  };
  struct Parent {
    std::uint64_t hash;
    std::string_view id;
    std::uint32_t begin;
    std::uint32_t count;
  };

  // The slot holding `id`, or the free slot where it goes.
  template <class Entry>
  std::size_t probe(const std::vector<Slot>& slots, const std::vector<Entry>& entries,
                    std::string_view id, std::uint64_t hash) const;
  void next_generation();
  // The parent `id`, entered when new.
  Parent& parent(std::string_view id);
  // Doubles the parent slots (the table grows while a build meets more parents than before).
  void grow_parents();

  std::uint64_t seed_ = next_hash_seed();
  std::uint32_t generation_ = 0;
  std::vector<Slot> source_slots_;  // load at most 1/2
  std::vector<SourceEntry> sources_;
  std::vector<Slot> parent_slots_;  // load at most 1/2
  std::vector<Parent> parents_;
  std::vector<std::pair<std::uint32_t, const Node*>> gathered_;  // (parent, node)
  std::vector<Child> children_;                                  // by parent
};

// ---- Lookups, inline: a walk makes two per child ----

inline std::uint64_t WalkIndex::hash(std::string_view id) const { return hash_id(id, seed_); }

template <class Entry>
inline std::size_t WalkIndex::probe(const std::vector<Slot>& slots,
                                    const std::vector<Entry>& entries, std::string_view id,
                                    std::uint64_t hash) const {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash & mask;
  while (slots[i].generation == generation_) {
    const Entry& entry = entries[slots[i].entry];
    if (entry.hash == hash && entry.id == id) break;
    i = (i + 1) & mask;
  }
  return i;
}

inline const Source* WalkIndex::source(std::string_view id, std::uint64_t hash) const {
  const Slot& slot = source_slots_[probe(source_slots_, sources_, id, hash)];
  return slot.generation == generation_ ? sources_[slot.entry].source : nullptr;
}

inline WalkIndex::Range WalkIndex::children_of(std::string_view id, std::uint64_t hash) const {
  const Slot& slot = parent_slots_[probe(parent_slots_, parents_, id, hash)];
  if (slot.generation != generation_) return Range{};
  const Parent& p = parents_[slot.entry];
  return Range{p.begin, p.count};
}

// Skips the walk indexes of this thread's walks to `generation` (see
// `WalkIndex::skip_to_generation`); defined with the walk.
void skip_walk_generations_to(std::uint32_t generation);

}  // namespace shared_lib::studio::graph::detail
