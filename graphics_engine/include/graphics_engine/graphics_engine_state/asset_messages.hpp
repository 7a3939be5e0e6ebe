// The handler's branches for fonts, text, images, avatars, uploads, source refreshes and the
// resources that follow a studio change set. Network work (uploads, avatar and image downloads,
// remote deletes) runs as tasks of their own that own the reply, so frames never wait on it.
// Thread-safety: run by the message handler, with the engine state locked for writing.
#pragma once

#include "graphics_engine/graphics_engine_state/messages.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine {

// Applies one of GetSystemFonts, ResolveFontQuery, UpdateTextSource, UpdateDisplayName,
// CreateAudioAvatar, AddImageSource, RefreshSource or SyncResources and answers it (or hands the
// reply to a task that will). False, with nothing done, for any other message.
boost::asio::awaitable<bool> handle_asset_message(GraphicsEngineState& state, const MessageHandlerContext& context,
                                                  GraphicsMessage& message);

}  // namespace graphics_engine
