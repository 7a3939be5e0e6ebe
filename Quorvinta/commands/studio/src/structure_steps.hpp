// What the structure commands share besides the runner's steps: "studio_event" under a read
// lock, lock pattern A for edits replayed as they are, the fits of a new node into its
// parent and the walk that lists the nodes a retargeting touched.
//
// Thread-safety: tasks of the shared runtime; each step takes and releases the studio lock
// itself and holds none across an await.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Quorvinta/commands/studio/runner.hpp"
#include "platform/json/value.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/state_change.hpp"

namespace Quorvinta::commands::studio::structure {

namespace sl = shared_lib::studio;
using shared_lib::Result;
using Reply = Result<platform::json::Value>;

inline constexpr std::string_view kLogTarget = "Quorvinta::commands::studio";

// Emits "studio_event" with the document as it stands, under a read lock.
boost::asio::awaitable<void> announce(const StudioCommandContext& context);

// Lock pattern A for an edit that peers replay as it is: under the write lock, `make_record`
// builds the record from the document (with the change key it was given), the document applies
// it exactly as every other copy will and the record takes its place among the edits; then the
// write lock becomes a read lock, "studio_event" is emitted under it and it is released. A failed lookup or mutation answers its
// error with nothing changed.
using RecordMaker = std::function<Result<sl::StateChange>(const sl::StudioState&)>;
struct PlacedRecord {
  sl::StateChange record;
  ShareSlot place;
};
boost::asio::awaitable<Result<PlacedRecord>> apply_and_announce(const StudioCommandContext& context,
                                                                RecordMaker make_record);

// Where a new node of one scale on both axes stands inside its parent, centred.
struct Fit {
  float scale = 1;
  float x = 0;
  float y = 0;
};
// The source (w x h) filling the parent (pw x ph) in one direction (`half`: fitting inside half
// the parent's width and height, halved as integers), centred in the whole parent. Single
// precision, as every copy of the document computes it.
Fit fit_into(std::uint32_t w, std::uint32_t h, std::uint32_t pw, std::uint32_t ph, bool half);

// The graphics of a new node placed by `fit`: opaque, unrotated, aspect ratio locked, no border,
// effects or corner radius, stretched, 500 ms fades, overflow visible.
sl::GraphicsNodeData fitted_graphics(const Fit& fit);

// The change set of a retargeting: every node met by a walk from each retargeted node marked
// updated, and the removed part's sources and nodes marked removed (the records handed back
// too). Read with the document locked.
struct RetargetPush {
  sl::StudioDiff diff;
  std::vector<sl::Source> removed_sources;
  std::vector<sl::Node> removed_nodes;
};
RetargetPush retarget_push(const sl::StudioState& studio, const std::vector<std::string>& start_nodes,
                           const sl::SourceGraph& removed);

}  // namespace Quorvinta::commands::studio::structure
