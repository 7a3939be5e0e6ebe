// Selecting the active scene and showing or hiding a node. Each changes the document under the
// write lock, notifies the pages and the media layer under the downgraded read lock (so they
// see exactly this change), then, with no lock, queues the compositor's and the audio engine's
// messages (no reply awaited) and shares the edit record.
#include "Quorvinta/commands/studio/scene_activity.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "Quorvinta/commands/studio/runner.hpp"
#include "compositor.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/graph/iter.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace gm = graphics_engine::message;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace iter = shared_lib::studio::graph::iter;
using shared_lib::errors::ApplicationError;

bool is_media(const sl::Source& source) {
  return source.is<sl::BrowserSource>() || source.is<sl::DevicesSource>() || source.is<sl::FileSource>() ||
         source.is<sl::ScreenSource>();
}

// Every node under the scene, active or not, entering nested scenes, groups and layouts, in
// walk order.
std::vector<sl::SourceNode> scene_source_nodes(const sl::StudioState& studio, const std::string& scene_id) {
  std::vector<sl::SourceNode> out;
  auto walk = iter::GraphIter::children_of(studio.graph, scene_id, std::nullopt, nullptr);
  while (auto entry = walk.next()) {
    out.push_back(sl::SourceNode{*entry->node, *entry->source, iter::source_node_rect(*entry)});
  }
  return out;
}

// The nodes of `a` less the media sources that `b` shows too.
std::vector<sl::SourceNode> scene_difference(const std::vector<sl::SourceNode>& a, const std::vector<sl::SourceNode>& b) {
  std::vector<sl::SourceNode> out;
  iter::SceneNodes nodes(a, b);
  while (auto next = nodes.next()) out.push_back(std::move(*next));
  return out;
}

void tell_media_layer(const StudioCommandContext& context, ie::InternalMediaStreamEvent event) {
  if (context.emitter) send(*context.emitter, std::move(event));
}

// Asks the audio engine to look up the nodes it plays again; the reply is not awaited.
void resync_audio(const StudioCommandContext& context) {
  if (!context.audio) return;
  auto reply = context.audio(audio_engine::AudioMessageBody{audio_engine::message::SyncNodeRefs{}});
  (void)reply;
}

}  // namespace

boost::asio::awaitable<shared_lib::Result<void>> select_scene_body(const StudioCommandContext& context,
                                                                   std::string scene_id) {
  auto locking = StudioHold::write(context.studio);
  StudioHold hold = co_await std::move(locking);
  auto switched = hold.writable()->set_active_scene(scene_id);
  if (!switched) {
    hold.release();
    co_return ApplicationError(std::move(switched).error());
  }
  ShareSlot place = context.share_order->take();
  hold.downgrade();
  const sl::StudioState& studio = *hold.state();
  emit_event(context, studio);
  const auto now_shown = scene_source_nodes(studio, scene_id);
  const auto was_shown = scene_source_nodes(studio, switched->previous_scene_id);
  tell_media_layer(context, ie::SceneChangedEvent{scene_difference(was_shown, now_shown),
                                                  scene_difference(now_shown, was_shown)});
  hold.release();

  detail::tell_compositor(context, graphics_engine::GraphicsMessage{gm::SelectScene{
                                       std::move(switched->previous_scene_id), std::move(switched->scene_transitions),
                                       std::move(switched->node_transitions), {}}});
  resync_audio(context);
  place.share(context.multiplayer, sl::StateChange{sl::StateChange::SetActiveSceneId{std::move(scene_id)}});
  co_return shared_lib::Result<void>{};
}

boost::asio::awaitable<shared_lib::Result<void>> set_node_active_body(const StudioCommandContext& context,
                                                                      std::string node_id, bool active) {
  const std::string key = make_change_key();
  auto locking = StudioHold::write(context.studio);
  StudioHold hold = co_await std::move(locking);
  auto transitions = hold.writable()->set_node_active(node_id, key, active);
  if (!transitions) {
    hold.release();
    co_return ApplicationError(std::move(transitions).error());
  }
  ShareSlot place = context.share_order->take();
  hold.downgrade();
  const sl::StudioState& studio = *hold.state();
  auto node = studio.graph.node_or_err(node_id);
  if (!node) co_return ApplicationError(std::move(node).error());
  auto source = studio.graph.source_or_err((*node)->source_id);
  if (!source) co_return ApplicationError(std::move(source).error());
  if (is_media(**source)) tell_media_layer(context, ie::NodeActivationEvent{**node, **source});
  emit_event(context, studio);
  hold.release();

  if (!transitions->empty()) {
    detail::tell_compositor(context, graphics_engine::GraphicsMessage{gm::UpdateNodes{std::move(*transitions), {}}});
  }
  resync_audio(context);
  place.share(context.multiplayer, sl::StateChange{sl::StateChange::SetNodeActive{std::move(node_id), key, active}});
  co_return shared_lib::Result<void>{};
}

}  // namespace Quorvinta::commands::studio
