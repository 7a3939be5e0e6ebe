// The steps of the compositor's pre-tick, in frame order: video texture updates, output and
// surface resizes, transitions, per-source effects and the scene pre-render. Each is usable on
// its own (the tests drive them one by one); GraphicsEngine::pre_tick runs them all.
// Log target "graphics_engine::gpu_pipeline". Thread-safety: run by the "graphics" loop's task.
#pragma once

#include "graphics_engine/engine.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine::pre_tick {

// Step 1: re-creates the textures of the keys announced since the last frame (each key once).
// A key whose canvas or source is gone, or whose texture fails, is logged and skipped.
boost::asio::awaitable<Result<void>> apply_video_texture_updates(GraphicsEngine& engine, EngineStateHandle state);
// Step 2 (state held for writing): applies a pending output size once GPU resources exist.
// Steps 1 to 3 and 5b mark the state's next frame to be drawn when they change anything.
boost::asio::awaitable<Result<void>> resize_output(GraphicsEngine& engine, GraphicsEngineState& state);
// Step 3: applies a pending surface size (each side at least 1).
boost::asio::awaitable<void> resize_surface(GraphicsEngine& engine, GraphicsEngineState& state);
boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> read_output_size(const GraphicsEngineState& state);
// Step 5a: the transitions shown on the canvas; whether any moved (or a leaving scene is shown).
boost::asio::awaitable<bool> advance_canvas_transitions(CanvasState& canvas, std::chrono::nanoseconds dt);
// Step 5b: keying and virtual background of the main canvas's cameras. A source's failure is
// logged and that source skipped for a second; the others go on.
boost::asio::awaitable<void> apply_source_effects(CanvasState& canvas, GraphicsEngineState& state,
                                                  GraphicsEngine& engine);
// Step 5c: nested scenes into their textures, innermost first, then the effects pre-pass (run by
// the pre-tick only for a frame that is drawn: unchanged, the textures keep what they show).
boost::asio::awaitable<void> pre_render_scenes(CanvasState& canvas, GraphicsEngine& engine,
                                               std::pair<std::uint32_t, std::uint32_t> output_size);

// Whether a source of the scene pass is drawn itself.
bool is_drawable(const shared_lib::studio::Source& source);

}  // namespace graphics_engine::pre_tick
