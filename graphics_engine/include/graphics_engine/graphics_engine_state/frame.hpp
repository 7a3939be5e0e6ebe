// One frame of the compositor: the frame report, the programme into the output texture, every
// ready canvas into the window pass, submit and present; and the canvas upsert and placement
// that the input handler drives. A frame whose state is unchanged since the last one drawn (see
// FrameChanges) is not drawn again: it is counted by the report, and the media pipelines read
// the programme texture as every frame. Log target graphics_engine::graphics_engine_state.
// Thread-safety: run by the compositor loop's task with the engine state locked.
#pragma once

#include "graphics_engine/engine.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine {

// {"fps":30.000015}: the shortest text of the 32-bit value, with a fraction part.
std::string frame_info_payload(float fps);
// Counts the frame; past a second, emits "frame_info" and restarts the count.
boost::asio::awaitable<void> report_frame(GraphicsEngineState& state, std::chrono::nanoseconds dt);

// The canvas's `current` rectangle, clamped to the surface, as the pass's viewport.
boost::asio::awaitable<void> set_canvas_viewport(const CanvasState& canvas, gpu::RenderPassEncoder& pass,
                                                 std::uint32_t surface_width, std::uint32_t surface_height);

// Maps the page's coordinates to window pixels, sets the placement and re-cuts quads that follow
// the uv rectangle. Success without a canvas of the key.
boost::asio::awaitable<Result<void>> update_canvas_quad(GraphicsEngineState& state, const CanvasKey& key,
                                                        const CanvasGeometry& geometry, bool immediate);
// Creates the preview canvas of a node or source if missing, then places it.
boost::asio::awaitable<Result<void>> upsert_canvas(GraphicsEngineState& state, const CanvasKey& key,
                                                   const CanvasGeometry& geometry);

// Finds the main canvas by its canvas id alone.
CanvasState* main_canvas(GraphicsEngineState& state);

}  // namespace graphics_engine
