// The change-set push within the engine deadline.
#include "Quorvinta/commands/studio/utils.hpp"

#include "engine_deadline.hpp"

namespace Quorvinta::commands::studio::utils {

// Takes its arguments by value and moves them on, so the pushed step owns the removed parts,
// transitions, diff and image ids while it is suspended. The context stays a reference and must
// outlive the await.
boost::asio::awaitable<Result<void>> push_studio_diff(std::vector<sl::Source> removed_sources,
                                                      std::vector<sl::Node> removed_nodes,
                                                      std::vector<sl::NodeTransition> node_transitions,
                                                      std::vector<sl::NodeTransition> kind_transitions,
                                                      const StudioCommandContext& context, sl::StudioDiff diff,
                                                      sl::IdSet deletable_images) {
  // An awaitable starts when it is awaited, so this builds the push without running it.
  auto pushing = apply_studio_diff(std::move(removed_sources), std::move(removed_nodes), std::move(node_transitions),
                                   std::move(kind_transitions), context, std::move(diff), std::move(deletable_images));
  // The wrapped step yields the push's own result or the time-out error.
  auto bounded = detail::within_deadline<void>(context, std::move(pushing));
  co_return co_await std::move(bounded);
}

}  // namespace Quorvinta::commands::studio::utils
