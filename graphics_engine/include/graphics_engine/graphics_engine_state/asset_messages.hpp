// The handler's steps for fonts, text, images, avatars, uploads, source refreshes and the
// resources that follow a studio change set. Network work (uploads, avatar downloads, remote
// deletes) runs as tasks of their own that own the reply. An image source's picture is
// prepared off the frame (downloaded when the cache lacks it, read and decoded on the blocking
// pool) and uploaded by later message steps (see prepared_work.hpp), so frames never wait on it.
// Thread-safety: run by the message handler, with the engine state locked for writing.
#pragma once

#include "graphics_engine/graphics_engine_state/messages.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine::handlers {

// Each applies its message and answers it, or hands the reply to a task that will.
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::GetSystemFonts& m);
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::ResolveFontQuery& m);
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::UpdateTextSource& m);
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::UpdateDisplayName& m);
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::CreateAudioAvatar& m);
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::AddImageSource& m);
// An image source is answered once its new picture is on the canvas (or failed to load).
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::RefreshSource& m);
// Answered once everything but the pictures of changed image sources is in place; those follow
// as they are decoded, and a picture that fails to load is logged.
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::SyncResources& m);

}  // namespace graphics_engine::handlers
