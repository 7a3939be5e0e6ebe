// The video textures of sources, asked of the media layer without the frame waiting for them. A
// step (a message, the pre-tick) sends the request and goes on; a task of its own awaits the
// media layer's answer (within the context's deadline) and posts its apply to the prepared work,
// which the next message step runs: the record goes on its canvas. Until then the canvas draws
// what it has for the source: nothing, or its previous picture. A later request for the same
// source on the same canvas, a change of the source or its removal (`PreparedWork::forget` of
// its key) makes an answer still on its way stale, and it is dropped.
// Log target "graphics_engine::gpu_pipeline::texture".
// Thread-safety: `request` from a compositor step; the apply runs in the message step.
#pragma once

#include "graphics_engine/engine.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace graphics_engine::video_textures {

// The prepared-work key of a texture on a canvas: on the main canvas the source id itself (a
// change of the source, whatever its kind, supersedes the texture on its way), on another canvas
// the canvas and the source.
std::string prepared_key(const CanvasKey& canvas, const std::string& source_id);

struct Request {
  CanvasKey canvas;
  shared_lib::studio::Source source;
  // The record's id in the canvas's resources (the source id, or the overlay's own id).
  std::string resource_id;
  // The nodes of the source take the new texture's size in their uniforms (a resized track).
  bool size_nodes = false;
  // Extra work once the record is on the canvas (the overlay's uniform).
  std::function<void(CanvasState&, const SourceTexture&, const GpuResources&)> landed;
  // Where a failure is noted, so a key that keeps failing is asked again at most once a second.
  std::shared_ptr<ErrorGate> gate;
  std::string gate_key;
};

// Sends the request for the source's texture and starts the task awaiting the answer; never
// waits. Fails, having started nothing, when the request cannot be sent (a source without video
// texture, no or a closed media channel).
Result<void> request(std::shared_ptr<PreparedWork> prepared, const boost::asio::any_io_executor& executor,
                     Request request, const MediaEventsHandle& media_events,
                     gpu_pipeline::texture::VideoTextureContext context);

}  // namespace graphics_engine::video_textures
