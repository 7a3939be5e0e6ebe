// What is shown over the programme: the active banner or ticker of a scene, and the active
// viewer comment.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/structure_commands.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "structure_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace gm = graphics_engine::message;
using platform::json::Value;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using structure::Reply;
using ContextPtr = std::shared_ptr<StudioCommandContext>;

// The scene's node showing a banner of the type, first in walk order; none without one.
std::optional<std::string> current_overlay(const sl::StudioState& studio, const std::string& scene_id,
                                           sl::BannerType type) {
  auto found = type == sl::BannerType::Ticker ? studio.graph.find_ticker_node(scene_id)
                                              : studio.graph.find_banner_node(scene_id);
  if (!found) return std::nullopt;
  return found->node->id;
}

bool is_ticker(const sl::Source& source) {
  const auto* banner = source.get_if<sl::BannerSource>();
  return banner != nullptr && banner->banner_type == sl::BannerType::Ticker;
}

// Takes the node out under the write lock and pushes the removal.
boost::asio::awaitable<Result<void>> remove_overlay_node(const StudioCommandContext& context, std::string node_id) {
  sl::RemovedEntries removed;
  {
    auto overlay_guard = co_await context.studio->write();
    removed = overlay_guard->remove_node(node_id);
  }
  auto removing = utils::apply_removal(std::move(removed.transitions), context, removed.removed);
  co_return co_await std::move(removing);
}

boost::asio::awaitable<Reply> take_banner_off(ContextPtr context, rec::SetActiveBannerArgs args) {
  std::optional<sl::RemovedEntries> removed;
  ShareSlot place;
  {
    auto off_guard = co_await context->studio->write();
    if (auto shown = current_overlay(*off_guard, args.scene_id, args.banner_type)) {
      removed = off_guard->remove_node(*shown);
    }
    place = context->share_order->take();
  }
  Result<void> pushed;
  if (removed) {
    auto removing = utils::apply_removal(std::move(removed->transitions), *context, removed->removed);
    pushed = co_await std::move(removing);
  }
  // Sent also when the scene showed nothing of that type, and whatever the engines answered.
  place.share(context->multiplayer, sl::StateChange::SetActiveBanner{args.banner_type, args.scene_id, std::nullopt});
  auto announcing = structure::announce(*context);
  co_await std::move(announcing);
  if (!pushed) co_return std::move(pushed).error();
  co_return Value();
}

boost::asio::awaitable<Reply> set_active_banner(ContextPtr context, rec::SetActiveBannerArgs args) {
  if (!args.banner_id) {
    auto taking_off = take_banner_off(std::move(context), std::move(args));
    co_return co_await std::move(taking_off);
  }
  const std::string& banner_id = *args.banner_id;
  std::optional<std::string> previous;
  sl::SourceGraph subgraph;
  {
    auto banner_guard = co_await context->studio->read();
    auto library = banner_guard->banners.find(banner_id);
    if (library == banner_guard->banners.end()) {
      co_return ApplicationError(GraphError::make(ErrorCode::NotFound, "Banner not found", banner_id));
    }
    previous = current_overlay(*banner_guard, args.scene_id, args.banner_type);
    if (const sl::Source* existing = banner_guard->graph.get_source(banner_id)) {
      // Shown elsewhere already: only a new node for that source.
      subgraph = sl::SourceGraph::from_node(is_ticker(*existing) ? utils::ticker_node(*existing, args.scene_id)
                                                                 : utils::banner_node(*existing, args.scene_id));
    } else if (library->second.banner_type == sl::BannerType::Ticker) {
      subgraph = utils::ticker_subgraph(library->second, args.scene_id);
    } else {
      subgraph = utils::banner_subgraph(library->second, args.scene_id);
    }
  }
  // The insertion's own record is not sent: the banner's record carries the subgraph, in the
  // insertion's place.
  sl::SourceGraph for_record = subgraph;
  ShareSlot place;
  auto inserting = utils::add_subgraph({}, *context, std::move(subgraph), /*apply_to_engines=*/true,
                                       /*send_change=*/false, {}, &place);
  auto inserted = co_await std::move(inserting);
  // Refused before anything changed: nothing to share.
  if (!inserted) co_return std::move(inserted).error();
  // From here the document has changed: the record leaves whatever the engines answer, and the
  // first failure is answered.
  std::optional<ApplicationError> failure = std::move(inserted->engine_failure);
  if (previous) {
    auto replacing = remove_overlay_node(*context, std::move(*previous));
    if (auto replaced = co_await std::move(replacing); !replaced) failure = std::move(replaced).error();
  }
  if (args.banner_type == sl::BannerType::Banner) {
    // A banner takes the viewer comment's place.
    auto clearing = utils::remove_active_comment(*context);
    if (auto cleared = co_await std::move(clearing); !cleared && !failure) failure = std::move(cleared).error();
  }
  place.share(context->multiplayer,
              sl::StateChange::SetActiveBanner{args.banner_type, args.scene_id, std::move(for_record)});
  auto announcing = structure::announce(*context);
  co_await std::move(announcing);
  if (failure) co_return std::move(*failure);
  co_return Value();
}

constexpr std::uint32_t kCommentSize[2] = {1920, 1080};

sl::CommentSource comment_source(rec::AddCommentSourceArgs args) {
  sl::CommentSource comment;
  comment.id = std::move(args.id);
  comment.key = make_change_key();
  comment.author = std::move(args.author);
  comment.badges = std::move(args.badges);
  comment.comment_id = std::move(args.comment_id);
  comment.comment_type = args.comment_type;
  comment.fragments = std::move(args.fragments);
  comment.is_example_comment = args.is_example_comment;
  comment.platform = args.platform;
  comment.special_event_details = std::move(args.special_event_details);
  comment.created_at = std::chrono::steady_clock::now();
  comment.width = kCommentSize[0];
  comment.height = kCommentSize[1];
  return comment;
}

// Hides every node showing a banner of the type banner (tickers stay) and returns their ids;
// the nodes keep their keys.
std::vector<std::string> hide_banners(sl::StudioState& studio) {
  std::vector<std::string> hidden;
  for (const auto* map : {&studio.graph.nodes, &studio.graph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      auto source = studio.graph.source_or_err(node.source_id);
      if (!source) continue;  // a node without its source shows no banner
      const auto* banner = (*source)->get_if<sl::BannerSource>();
      if (banner != nullptr && banner->banner_type == sl::BannerType::Banner) hidden.push_back(id);
    }
  }
  for (const std::string& id : hidden) {
    auto node = studio.graph.node_or_err(id);
    if (!node) continue;
    (*node)->active = false;
    if ((*node)->graphics) (*node)->graphics->hide_transition.last_progress = 0;
  }
  return hidden;
}

// Starts the hide transitions of the hidden banners; the reply is not awaited (nor is the
// compositor there at all, perhaps).
void play_transitions(const StudioCommandContext& context, std::vector<std::string> node_ids) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  detail::tell_compositor(context, graphics_engine::GraphicsMessage{gm::PlayNodeTransitions{std::move(node_ids), std::move(tx)}});
}

boost::asio::awaitable<Reply> take_comment_off(ContextPtr context) {
  ShareSlot place;
  auto clearing = utils::remove_active_comment(*context, &place);
  // The comment was cleared under the hold that took the place: the record leaves whatever the
  // engines answered.
  auto cleared = co_await std::move(clearing);
  place.share(context->multiplayer, sl::StateChange::SetActiveComment{std::nullopt});
  auto announcing = structure::announce(*context);
  co_await std::move(announcing);
  if (!cleared) co_return std::move(cleared).error();
  co_return Value();
}

boost::asio::awaitable<Reply> show_comment(ContextPtr context, rec::AddCommentSourceArgs args) {
  // The comment record is read as a whole: its id gets the bounds of a top-level id here.
  if (auto checked = check_text_argument("id", args.id); !checked) co_return std::move(checked).error();
  sl::CommentSource comment = comment_source(std::move(args));
  const std::string comment_id = comment.id;
  std::vector<sl::Source> sources;
  sources.push_back(sl::Source{std::move(comment)});
  sl::SourceGraph subgraph = sl::SourceGraph::from_parts_iter(std::move(sources), {});

  std::optional<std::string> previous;
  {
    auto active_guard = co_await context->studio->read();
    // Inserting under the id of another kind of source would replace that source.
    if (const sl::Source* taken = active_guard->graph.get_source(comment_id);
        taken != nullptr && !taken->is<sl::CommentSource>()) {
      co_return ApplicationError::generic(ErrorCode::InvalidType, "Comment id is in use", comment_id);
    }
    if (const sl::CommentSource* active = active_guard->active_comment()) previous = active->id;
  }
  sl::SourceGraph for_record = subgraph;
  ShareSlot place;
  auto inserting = utils::add_subgraph({}, *context, std::move(subgraph), /*apply_to_engines=*/true,
                                       /*send_change=*/false, {}, &place);
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::move(inserted).error();
  std::optional<ApplicationError> failure = std::move(inserted->engine_failure);
  {
    auto activate_guard = co_await context->studio->write();
    activate_guard->settings.active_comment_id = comment_id;
  }
  place.share(context->multiplayer,
              sl::StateChange::SetActiveComment{sl::SetActiveCommentPayload{comment_id, std::move(for_record)}});

  std::vector<std::string> hidden;
  std::optional<sl::RemovedEntries> removed;
  {
    auto hide_guard = co_await context->studio->write();
    hidden = hide_banners(*hide_guard);
    // The same id shown again replaced the active comment in place: it stays, as on the peers.
    if (previous && *previous != comment_id) removed = hide_guard->remove_source_nodes(*previous);
  }
  play_transitions(*context, std::move(hidden));
  // The comment is shown and its record shared: a failed push is only answered.
  Result<void> pushed;
  if (removed) {
    auto removing = utils::apply_removal({}, *context, removed->removed);
    pushed = co_await std::move(removing);
  }
  auto announcing = structure::announce(*context);
  co_await std::move(announcing);
  if (failure) co_return std::move(*failure);
  if (!pushed) co_return std::move(pushed).error();
  co_return Value();
}

boost::asio::awaitable<Reply> set_active_comment(ContextPtr context, rec::SetActiveCommentArgs args) {
  if (!args.args) {
    auto taking_off = take_comment_off(std::move(context));
    co_return co_await std::move(taking_off);
  }
  auto showing = show_comment(std::move(context), std::move(*args.args));
  co_return co_await std::move(showing);
}

}  // namespace

void add_overlay_commands(platform::shell::CommandTable& table) {
  add_command<rec::SetActiveBannerArgs>(table, "set_active_banner", set_active_banner);
  add_command<rec::SetActiveCommentArgs>(table, "set_active_comment", set_active_comment);
}

}  // namespace Quorvinta::commands::studio
