// The helpers the studio commands and the studio listener change the document through: new
// subgraphs put in at free sort orders, removals, each change set pushed to the engines, the
// banner and ticker builders, the audio avatars and the switch of a node's camera or microphone.
//
// Thread-safety: every helper is a task of the shared runtime working on the context's studio
// handle. The studio lock is held only around reads and mutations, never while an engine, a
// store or the collaboration link is awaited: the compositor read-locks the studio between its
// message passes, so a writer waiting on it would never be served.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quorvinta/commands/studio/context.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::commands::studio::utils {

namespace sl = shared_lib::studio;
using shared_lib::Result;

inline constexpr std::string_view kLogTarget = "Quorvinta::commands::studio::utils";

// ---- Sort orders and insertion -------------------------------------------------------------

// The parent for a command's new node (the active scene, or with `under_layout` the first
// layout among its direct children) and a free sort order under it.
boost::asio::awaitable<Result<std::pair<std::string, std::uint32_t>>>
next_node_sort_order_in_layout(const StudioCommandContext& context, bool under_layout);

// A free sort order under the parent. When there is no room the parent's children are
// re-spaced (the edit is sent to the other clients first) and asked once more; still no room:
// Graph/Error "Cannot get next node sort order, graph might be full".
boost::asio::awaitable<Result<std::uint32_t>> next_node_sort_order(
    const StudioCommandContext& context, std::string parent_source_id);

// Run under the insertion's write lock, before anything changes: the subgraph to insert in view
// of the document as it is then. A command that built its subgraph from a search under an
// earlier lock searches again here; an error refuses the insertion.
using SubgraphRevision = std::function<Result<sl::SourceGraph>(const sl::StudioState&, sl::SourceGraph)>;

// What an insertion that went in leaves to answer: the engines' failure, or their silence past
// the engine deadline (none when they took the change).
struct Inserted {
  std::optional<shared_lib::errors::ApplicationError> engine_failure;
};

// Merges the subgraph (revised first, when a revision is given) into the document and, with
// `send_change` (only when the subgraph has static entries), shares its edit in its place under
// the insertion's hold, before anything is awaited; then pushes the change to the engines
// (`apply_to_engines`). A subgraph that would make the graph cyclic is refused with Graph/Error
// "Cycle detected": nothing is changed, pushed or sent. Once the subgraph is in, the push's
// failure is what the insertion hands back: the source stays added and shared. A command whose
// own record carries the insertion passes `place` (and no `send_change`): the record's place in
// the order, taken under the insertion's hold, is handed to it.
boost::asio::awaitable<Result<Inserted>> add_subgraph(std::vector<sl::NodeTransition> extra_transitions,
                                                      const StudioCommandContext& context,
                                                      sl::SourceGraph subgraph, bool apply_to_engines,
                                                      bool send_change, SubgraphRevision revise = {},
                                                      ShareSlot* place = nullptr);

// ---- The push to the engines ---------------------------------------------------------------

// Tells the engines about one change set side by side, none waiting on another: WebRTC and the
// media stream manager have their copy queued, the compositor hears of it, the monitored-source
// record of the audio-engine settings is kept, the audio engine hears of it; then the media
// stream manager's answer is awaited within the context's engine deadline (its failure, or the
// time-out, is the answer; the other engines have been told all the same).
// `deletable_images`: ids of removed image sources whose copy in the service's image store may
// be deleted (only a removal this client made names any).
boost::asio::awaitable<Result<void>> apply_studio_diff(
    std::vector<sl::Source> removed_sources, std::vector<sl::Node> removed_nodes,
    std::vector<sl::NodeTransition> node_transitions,
    std::vector<sl::NodeTransition> kind_transitions, const StudioCommandContext& context,
    sl::StudioDiff diff, sl::IdSet deletable_images = {});

// `apply_studio_diff` as the commands await it: within the context's engine deadline. Past it
// this answers the generic time-out error while the push goes on by itself, so one engine that
// never answers holds no command (nor the records queued behind its record) for good.
boost::asio::awaitable<Result<void>> push_studio_diff(
    std::vector<sl::Source> removed_sources, std::vector<sl::Node> removed_nodes,
    std::vector<sl::NodeTransition> node_transitions,
    std::vector<sl::NodeTransition> kind_transitions, const StudioCommandContext& context,
    sl::StudioDiff diff, sl::IdSet deletable_images = {});

// ---- The local record of captures ---------------------------------------------------------

// A devices or screen source of this client's that its user pointed at devices or a target here
// (switched, retargeted, its sound turned on or off): what it now captures is kept as the
// user's pick, so that this machine goes on capturing it, and only it. Called under the hold
// that made the change, before the media layer hears of it; `follow_local_capture` only for a
// source already kept here (one moved along by a change of another). A record not written is
// logged: the change stands, and the source is not captured here until picked again.
void keep_local_capture(const StudioCommandContext& context, const sl::Source& source);
void follow_local_capture(const StudioCommandContext& context, const sl::Source& source);

// ---- Removals ------------------------------------------------------------------------------

// Pushes a part already taken out of the document: every source and node of it removed (within
// the engine deadline).
boost::asio::awaitable<Result<void>> apply_removal(std::vector<sl::NodeTransition> extra_transitions,
                                                   const StudioCommandContext& context,
                                                   sl::SourceGraph removed);

// Clears the active comment and removes the nodes showing it; nothing active: nothing done.
// `place`, when given, gets the place of the caller's record, taken under the clearing's hold
// (also when nothing was active).
boost::asio::awaitable<Result<void>> remove_active_comment(const StudioCommandContext& context,
                                                           ShareSlot* place = nullptr);

// ---- Banners and tickers -------------------------------------------------------------------

sl::Node banner_node(const sl::Source& banner, std::string parent_source_id);
sl::Node ticker_node(const sl::Source& banner, std::string parent_source_id);
sl::SourceGraph banner_subgraph(const sl::BannerSource& banner, std::string parent_source_id);
sl::SourceGraph ticker_subgraph(const sl::BannerSource& banner, std::string parent_source_id);

// ---- Audio avatars -------------------------------------------------------------------------

// What an avatar update changed: the change set for the engines and the records it took out.
struct AvatarUpdate {
  sl::StudioDiff diff;
  std::vector<sl::Source> removed_sources;
  std::vector<sl::Node> removed_nodes;
};

// An avatar update that failed part way: the error, and what was changed before it (the
// caller still pushes that part).
struct AvatarFailure {
  shared_lib::errors::ApplicationError error;
  AvatarUpdate done;
};

// The initials of a display name: none, the first two characters of a single word, or the
// first characters of the first and the last word.
std::string avatar_initials(std::string_view display_name);

// Builds the avatar of the devices source and puts it into the document (engines not told,
// nothing sent); returns the subgraph it inserted.
boost::asio::awaitable<Result<sl::SourceGraph>> create_audio_avatar(const StudioCommandContext& context,
                                                                    std::string source_id);

// Removes (`destroy`) or creates the avatar of one devices source.
boost::asio::awaitable<Result<AvatarUpdate>> update_audio_avatar(const StudioCommandContext& context,
                                                                 std::string source_id, bool destroy);

// Brings the avatars of the picked sources in line: without a filter every devices source with
// video, with one the ids of its updated set (sources that are not devices sources with video
// are passed over). Muted cameras and removed devices show an avatar; the others show none.
boost::asio::awaitable<Result<AvatarUpdate, AvatarFailure>> update_audio_avatars(
    const StudioCommandContext& context, const sl::ChangeSet* filter);

// ---- Device switching ----------------------------------------------------------------------

// Points the node (or, with `all_scenes`, every devices source of this client using the device
// being replaced) at the camera `video` or the microphone `audio`; exactly one is given.
// The switch's record is the change, applied as the peers apply it and shared in its place; the
// engines are told after, and their failure (or silence past the deadline) is the answer.
boost::asio::awaitable<Result<void>> switch_node_device(std::shared_ptr<StudioCommandContext> context,
                                                        std::string node_id,
                                                        std::optional<sl::AudioSourceData> audio,
                                                        std::optional<sl::VideoSourceData> video,
                                                        bool all_scenes);

}  // namespace Quorvinta::commands::studio::utils
