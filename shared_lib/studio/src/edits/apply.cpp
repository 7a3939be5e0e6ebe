// Applying a received edit record: one mutation per operation, its result discarded.
#include "internal.hpp"

namespace shared_lib::studio {
namespace {

using errors::ApplicationError;
using errors::ErrorCode;
using errors::GraphError;
using S = StateChange;

// What a mutation returned, reduced to success or its error.
template <class T>
Result<void, GraphError> outcome(Result<T, GraphError>&& result) {
  // Drops the value a mutation returns, so that each branch of the visit below can return the same
  // type. Mutations that already return Result<void, GraphError> are passed on without it.
  if (!result) return std::move(result).error();
  return {};
}

}  // namespace

// Both checks run before the first mutation, so a record they refuse leaves the state untouched.
// Past that point nothing is rolled back: an operation made of several steps keeps the steps done
// before the one that failed. The record is taken by value so that its strings and subgraphs can
// be moved into the state.
Result<void> StudioState::apply_state_change(StateChange change,
                                             std::string_view local_client_id) {
  (void)local_client_id;  // the sender checked whose source a removal takes
  // Has to look at the record while it is whole, since the visit further down moves its payload
  // away.
  if (!edits::is_finite(change)) {
    return ApplicationError(
        GraphError::make(ErrorCode::Error, "Edit record carries a number that is not finite"));
  }
  // Predicts the graph from the current state and the record without applying anything, so it too
  // must run before the visit.
  if (edits::would_make_cyclic(*this, change)) {
    return ApplicationError(
        GraphError::make(ErrorCode::Error, "Edit record would make the graph cyclic"));
  }

  // Branches that end in a bare `return {}` report success whatever the call before them returned.
  // The others hand the mutation's error back to the caller.
  Result<void, GraphError> result = std::visit(
      [&](auto&& op) -> Result<void, GraphError> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, S::AddBanner>) {
          // Passed without a move, because the same banner is turned into a Source just below and
          // must still be intact then.
          add_banner(op.banner);
          // The banner is shown from the graph as well: put it in, or in place of its copy.
          Source shown{std::move(op.banner)};
          // Copied before `shown` is moved, as the id is still needed as the map key.
          std::string id = shown.id();
          // The lookup comes first because emplace leaves an entry that is already there
          // unchanged. When the same banner id is received twice, the second record therefore goes
          // through the assignment and replaces the first.
          if (Source* existing = graph.get_source(id)) {
            *existing = std::move(shown);
          } else {
            graph.sources.emplace(std::move(id), std::move(shown));
          }
          return {};
        } else if constexpr (std::is_same_v<Op, S::AddClient>) {
          add_client(std::move(op.client));
          return {};
        } else if constexpr (std::is_same_v<Op, S::RenameClient>) {
          // The key comes from the record and is passed to the setter, as in most branches below.
          // StudioState::diff recognises a changed client, source or node by its key alone, so the
          // key has to travel with the new value.
          return rename_client(op.id, std::move(op.key), std::move(op.name),
                               std::move(op.headline));
        } else if constexpr (std::is_same_v<Op, S::SetClientAvatar>) {
          return set_client_avatar(op.id, std::move(op.key), std::move(op.url));
        } else if constexpr (std::is_same_v<Op, S::AddSubgraph>) {
          // The switch key is computed in a statement of its own, because the call after it moves
          // the subgraph the key is derived from.
          if (!op.layout) {
            // The sender named no layout: a switch made here must be the same on every copy.
            std::string switch_key = edits::detail::switch_key_of(op.subgraph);
            (void)add_subgraph(std::move(op.subgraph), std::move(switch_key));
            return {};
          }
          (void)add_subgraph(std::move(op.subgraph));
          // Runs after the subgraph is in, since the layout may belong to a source that the
          // subgraph brings. If naming the layout fails, that error is returned and the subgraph
          // stays added.
          return outcome(
              graph.set_layout_name(op.layout->id, std::move(op.layout->key), op.layout->layout_name));
        } else if constexpr (std::is_same_v<Op, S::SetNodeSortOrder>) {
          return graph.set_node_sort_order(op.id, op.sort_order);
        } else if constexpr (std::is_same_v<Op, S::RebalanceNodeSortOrder>) {
          // A rebalance carries no new numbers, only the parent whose nodes are to be renumbered,
          // so its outcome depends on the order held in this copy.
          graph.rebalance_node_sort_order(op.parent_source_id);
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetSceneSortOrder>) {
          return graph.set_scene_sort_order(op.id, op.sort_order);
        } else if constexpr (std::is_same_v<Op, S::RebalanceSceneSortOrder>) {
          graph.rebalance_scene_sort_order();
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetBannerSortOrder>) {
          return set_banner_sort_order(op.id, op.sort_order);
        } else if constexpr (std::is_same_v<Op, S::RebalanceBannerSortOrder>) {
          rebalance_banner_sort_order();
          return {};
        } else if constexpr (std::is_same_v<Op, S::RemoveBanner>) {
          // The nodes showing the banner go only if the banner itself was removed. A repeated
          // record finds no banner, skips the second call and still succeeds.
          if (remove_banner(op.id)) (void)remove_source_nodes(op.id);
          return {};
        } else if constexpr (std::is_same_v<Op, S::RemoveClient>) {
          (void)remove_client(op.id);
          // Whatever remove_client returned is dropped, so this branch reports success in any
          // case; removing a node below works the same way.
          return {};
        } else if constexpr (std::is_same_v<Op, S::RemoveNode>) {
          (void)remove_node(op.id);
          return {};
        } else if constexpr (std::is_same_v<Op, S::RemoveSource>) {
          // Unlike the banner, client and node removals above, this one passes its error on to the
          // caller.
          return outcome(edits::detail::remove_source(*this, op.id, std::nullopt));
        } else if constexpr (std::is_same_v<Op, S::SetActiveSceneId>) {
          return outcome(set_active_scene(op.id));
        } else if constexpr (std::is_same_v<Op, S::SetBrowserUrl>) {
          return outcome(graph.set_browser_url(op.id, std::move(op.key), std::move(op.url)));
        } else if constexpr (std::is_same_v<Op, S::SetFileLooping>) {
          return outcome(graph.set_file_looping(op.id, std::move(op.key), op.looping));
        } else if constexpr (std::is_same_v<Op, S::SetFilePlaybackState>) {
          return outcome(graph.set_file_playback_state(op.id, std::move(op.key), op.playback_state));
        } else if constexpr (std::is_same_v<Op, S::SetFileRestartWhenShown>) {
          return outcome(
              graph.set_file_restart_when_shown(op.id, std::move(op.key), op.restart_when_shown));
        } else if constexpr (std::is_same_v<Op, S::SetFileHideWhenDone>) {
          return outcome(graph.set_file_hide_when_done(op.id, std::move(op.key), op.hide_when_done));
        } else if constexpr (std::is_same_v<Op, S::UpdateFileSourcesPlaybackState>) {
          // Works on lists of sources and hidden nodes taken from the record, not on a selection
          // made here, so the sender decides which files are affected.
          return update_file_sources_playback_state(op.sources, op.hidden_nodes, op.playback_state);
        } else if constexpr (std::is_same_v<Op, S::SetAudioMute>) {
          return graph.set_audio_mute(op.id, std::move(op.key), op.mute,
                                      std::move(op.muted_by_client_id));
        } else if constexpr (std::is_same_v<Op, S::SetVideoMute>) {
          return graph.set_video_mute(op.id, std::move(op.key), op.mute,
                                      std::move(op.muted_by_client_id));
        } else if constexpr (std::is_same_v<Op, S::SetAudioVolume>) {
          return graph.set_audio_volume(op.id, std::move(op.key), op.volume);
        } else if constexpr (std::is_same_v<Op, S::SetAudioEchoCancellation>) {
          return graph.set_audio_echo_cancellation(op.id, std::move(op.key), op.echo_cancellation);
        } else if constexpr (std::is_same_v<Op, S::SetAudioNoiseSuppression>) {
          return graph.set_audio_noise_suppression(op.id, std::move(op.key), op.noise_suppression);
        } else if constexpr (std::is_same_v<Op, S::SetAudioAutoGainControl>) {
          return graph.set_audio_auto_gain_control(op.id, std::move(op.key), op.auto_gain_control);
        } else if constexpr (std::is_same_v<Op, S::SetAudioSourceMixers>) {
          return graph.set_audio_source_mixers(op.id, std::move(op.key), std::move(op.mixers));
        } else if constexpr (std::is_same_v<Op, S::SetCameraResolution>) {
          return graph.set_camera_resolution(op.id, std::move(op.key), op.width, op.height);
        } else if constexpr (std::is_same_v<Op, S::SetVideoDimensions>) {
          return outcome(graph.set_video_dimensions(op.id, std::move(op.key), op.width, op.height));
        } else if constexpr (std::is_same_v<Op, S::SetLayout>) {
          return outcome(set_layout(op.source_id, std::move(op.key), op.layout_name));
        } else if constexpr (std::is_same_v<Op, S::SetNodeActive>) {
          return outcome(set_node_active(op.id, std::move(op.key), op.active));
        } else if constexpr (std::is_same_v<Op, S::SetNodeAlpha>) {
          return graph.set_node_alpha(op.id, std::move(op.key), op.alpha);
        } else if constexpr (std::is_same_v<Op, S::SetNodeLockAspectRatio>) {
          return graph.set_node_lock_aspect_ratio(op.id, std::move(op.key), op.lock_aspect_ratio);
        } else if constexpr (std::is_same_v<Op, S::SetNodeCornerRadius>) {
          return graph.set_node_corner_radius(op.id, std::move(op.key), op.corner_radius);
        } else if constexpr (std::is_same_v<Op, S::SetNodeBorder>) {
          return graph.set_node_border(op.id, std::move(op.key), std::move(op.border));
        } else if constexpr (std::is_same_v<Op, S::SetNodeCrop>) {
          return graph.set_node_crop(op.id, std::move(op.key), std::move(op.crop));
        } else if constexpr (std::is_same_v<Op, S::SetNodeEffects>) {
          return outcome(graph.set_node_effects(op.id, std::move(op.key), std::move(op.effects)));
        } else if constexpr (std::is_same_v<Op, S::SetNodeName>) {
          return graph.set_node_name(op.id, std::move(op.key), std::move(op.name));
        } else if constexpr (std::is_same_v<Op, S::SetSourceName>) {
          return graph.set_source_name(op.id, std::move(op.key), std::move(op.name));
        } else if constexpr (std::is_same_v<Op, S::SetNodeTransform>) {
          return graph.set_node_transform(op.id, std::move(op.key), op.x, op.y, op.scale_x,
                                          op.scale_y, op.rotation);
        } else if constexpr (std::is_same_v<Op, S::SetSourcesError>) {
          (void)set_sources_error(op.error, op.sources);
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetSceneTransition>) {
          // Settings are assigned directly: there is no id to look up, so nothing can fail, and no
          // key, because the diff compares the settings as a whole. The other settings branches
          // follow the same pattern.
          settings.scene_transition = op.scene_transition;
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetLayoutSettings>) {
          settings.layouts = std::move(op.layouts);
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetTextNodeScale>) {
          // Two steps share one key: the font size goes to the text source, the position to the
          // node showing it. The key is copied here, as moving it would leave the second step with
          // an unspecified string.
          if (auto sized = graph.set_text_font_size(op.source_id, op.key, op.font_size, op.width,
                                                    op.height);
              !sized) {
            // A failed resize stops the edit before the node is moved. In the other direction
            // there is no undo: if the position is refused, the new size stays.
            return sized;
          }
          // Last use of the key, so it can be moved now.
          return graph.set_text_node_position(op.node_id, std::move(op.key), op.x, op.y);
        } else if constexpr (std::is_same_v<Op, S::SetTextFontColor>) {
          return graph.set_text_font_color(op.id, std::move(op.key), op.font_color);
        } else if constexpr (std::is_same_v<Op, S::SetTextFontSize>) {
          return graph.set_text_font_size(op.id, std::move(op.key), op.font_size, op.width,
                                          op.height);
        } else if constexpr (std::is_same_v<Op, S::SetTextText>) {
          return graph.set_text_text(op.id, std::move(op.key), std::move(op.text), op.width,
                                     op.height);
        } else if constexpr (std::is_same_v<Op, S::SetTextFontQuery>) {
          return graph.set_text_font_query(op.id, std::move(op.key), std::move(op.font_query),
                                           op.width, op.height);
        } else if constexpr (std::is_same_v<Op, S::SetShapeColor>) {
          return graph.set_shape_color(op.id, std::move(op.key), op.color);
        } else if constexpr (std::is_same_v<Op, S::SetShapeType>) {
          return graph.set_shape_type(op.id, std::move(op.key), op.shape_type);
        } else if constexpr (std::is_same_v<Op, S::SetActiveBanner>) {
          // The subgraph is optional, and an absent one is handed on as it is; the cycle check has
          // nothing to examine in that case.
          set_active_banner(op.banner_type, op.scene_id, std::move(op.subgraph));
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetActiveComment>) {
          return set_active_comment(std::move(op.comment));
        } else if constexpr (std::is_same_v<Op, S::SetTheme>) {
          settings.theme = std::move(op.theme);
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetDisplayNames>) {
          settings.display_names = op.display_names;
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetDisplayNameHeadlines>) {
          settings.display_name_headlines = op.display_name_headlines;
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetVirtualBackground>) {
          return graph.set_virtual_background(op.source_id, std::move(op.key),
                                              std::move(op.virtual_background_data));
        } else if constexpr (std::is_same_v<Op, S::SetAudioDevice>) {
          return outcome(graph.set_audio_device(op.id, std::move(op.key),
                                                std::move(op.device_name), op.sample_rate,
                                                op.channels));
        } else if constexpr (std::is_same_v<Op, S::SwitchNodeDevice>) {
          // Sources are handled before nodes, because the nodes inserted at the end may show them.
          // The separate new source is optional and goes first.
          if (op.new_source) graph.retarget_node(std::move(*op.new_source));
          // Ordinary and dynamic entries of the record take the same path, so whether an entry was
          // dynamic in the record makes no difference to the call made for it.
          for (auto* map : {&op.updated_subgraph.sources, &op.updated_subgraph.dynamic_sources}) {
            for (const auto& [id, source] : *map) graph.retarget_node(source);
          }
          for (auto* map : {&op.updated_subgraph.nodes, &op.updated_subgraph.dynamic_nodes}) {
            for (const auto& [id, node] : *map) graph.insert_node(node);
          }
          return {};
        } else if constexpr (std::is_same_v<Op, S::JoinGuest>) {
          // The record does not name the placeholder that gives way. The cycle check finds it as
          // the placeholder whose link_id equals the guest's id, so the two must keep agreeing on
          // that rule.
          graph.redirect_nodes(std::move(op.source), std::move(op.placeholders));
          return {};
        } else if constexpr (std::is_same_v<Op, S::AssignSource>) {
          // Nodes showing the previous source come to show the next one; with `swap`, those
          // showing the next one also come to show the previous. The cycle check models exactly
          // this, so a change in meaning here has to be repeated there.
          return outcome(assign_source(op.prev_source_id, op.next_source_id, op.swap,
                                       std::move(op.scene_id)));
        } else if constexpr (std::is_same_v<Op, S::AssignSourceToNewPlaceholder>) {
          // The placeholder arrives complete in the record, so its id is the sender's and not one
          // made up here.
          return outcome(assign_source_to_new_placeholder(
              op.prev_source_id, std::move(op.placeholder), std::move(op.scene_id)));
        } else if constexpr (std::is_same_v<Op, S::UnassignSource>) {
          // The placeholders are matched to nodes by node id. The cycle check counts on a node
          // without an entry getting a placeholder with a fresh id.
          return outcome(
              unassign_source(op.id, std::move(op.scene_id), std::move(op.placeholders)));
        } else if constexpr (std::is_same_v<Op, S::UpdateSource>) {
          (void)graph.replace_source(std::move(op.source));
          // The result of the replacement is dropped, so the record succeeds even if nothing was
          // replaced.
          return {};
        } else if constexpr (std::is_same_v<Op, S::SetScreenShowCursor>) {
          return graph.set_screen_show_cursor(op.id, std::move(op.key), op.show_cursor);
        } else {
          // Keeps the chain complete at compile time: an operation added to StateChange without a
          // branch lands here and stops the build. The two checks that run first have no such
          // guard, as their last branch lets unknown operations pass, so a new operation must be
          // considered there by hand.
          static_assert(std::is_same_v<Op, S::SetScreenEnableAudio>);
          return graph.set_screen_enable_audio(op.id, std::move(op.key), op.enable_audio);
        }
      },
      std::move(change.value));
  // Wraps the graph error in the error type that callers of this method receive.
  if (!result) return ApplicationError(std::move(result).error());
  return {};
}

}  // namespace shared_lib::studio
