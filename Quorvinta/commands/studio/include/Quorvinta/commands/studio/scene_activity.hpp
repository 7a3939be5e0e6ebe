// Selecting the active scene and showing or hiding a node: the bodies the property commands,
// the structure commands and the controller server share. Each changes the document under the
// write lock, tells the compositor, the audio engine and the media layer, emits "studio_event"
// and shares its edit record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "Quorvinta/commands/studio/context.hpp"
#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::studio {

boost::asio::awaitable<shared_lib::Result<void>> select_scene_body(const StudioCommandContext& context,
                                                                   std::string scene_id);

boost::asio::awaitable<shared_lib::Result<void>> set_node_active_body(const StudioCommandContext& context,
                                                                      std::string node_id, bool active);

}  // namespace Quorvinta::commands::studio
