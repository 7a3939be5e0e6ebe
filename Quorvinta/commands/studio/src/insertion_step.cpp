// The insertion step of the commands that add sources or nodes: the subgraph they built goes
// into the document under the write lock that the insertion takes itself, the engines are told,
// the edit record is sent, and "studio_event" follows under a read lock of its own (another
// command's change may come in between).
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "structure_steps.hpp"

namespace Quorvinta::commands::studio {

boost::asio::awaitable<shared_lib::Result<void>> insert_and_announce(
    const StudioCommandContext& context, shared_lib::studio::SourceGraph subgraph,
    std::vector<shared_lib::studio::NodeTransition> extra_transitions, utils::SubgraphRevision revise) {
  auto inserting = utils::add_subgraph(std::move(extra_transitions), context, std::move(subgraph),
                                       /*apply_to_engines=*/true, /*send_change=*/true, std::move(revise));
  auto inserted = co_await std::move(inserting);
  // Refused before anything changed: nothing to announce.
  if (!inserted) co_return std::move(inserted).error();
  auto announcing = structure::announce(context);
  co_await std::move(announcing);
  // In the document and shared: the engines' failure is only the answer.
  if (inserted->engine_failure) co_return std::move(*inserted->engine_failure);
  co_return shared_lib::Result<void>{};
}

}  // namespace Quorvinta::commands::studio
