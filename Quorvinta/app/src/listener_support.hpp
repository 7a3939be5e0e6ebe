// What the studio listener's two files share: the sync and the task in studio_listener.cpp, the
// media events in media_events.cpp.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "Quorvinta/app/studio_listener.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"

namespace spdlog {
class logger;
}

namespace Quorvinta::app::studio_listener::detail {

spdlog::logger& log();

// The studio context the shell manages, or none (logged).
std::shared_ptr<commands::studio::StudioCommandContext> context_of(const StudioListeners& listeners);

// "studio_event" with `studio` as it stands.
void emit_studio(const commands::studio::StudioCommandContext& context, const shared_lib::studio::StudioState& studio);

// The avatars of `filter` rebuilt. A failure is logged after `failure_prefix`; what was
// changed before it is in the document already, so it is returned to go to the engines too.
boost::asio::awaitable<commands::studio::utils::AvatarUpdate> rebuild_avatars(
    std::shared_ptr<commands::studio::StudioCommandContext> context, shared_lib::studio::ChangeSet filter,
    std::string_view failure_prefix);

}  // namespace Quorvinta::app::studio_listener::detail

// The names both files use.
namespace Quorvinta::app::studio_listener {

namespace sl = shared_lib::studio;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace utils = commands::studio::utils;
using commands::studio::StudioCommandContext;
using ContextPtr = std::shared_ptr<StudioCommandContext>;
// The records of the changes made here keep their places among the commands' edits.
using commands::studio::share;
using commands::studio::ShareSlot;
using detail::context_of;
using detail::emit_studio;
using detail::log;
using detail::rebuild_avatars;

}  // namespace Quorvinta::app::studio_listener
