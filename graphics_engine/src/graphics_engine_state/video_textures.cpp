/*
 * Fetches a source's video texture without holding the engine state while it waits. A request goes
 * out through the media layer, and a detached coroutine waits for the answer with only a shared
 * job and a weak reference to the work queue. When the answer comes, it posts a closure that runs
 * with the engine state and stores the finished texture in its canvas. The key and generation in
 * the job tie the two halves together, so an answer that is no longer current is dropped.
 */
#include "graphics_engine/graphics_engine_state/video_textures.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace graphics_engine::video_textures {

namespace {

namespace studio = shared_lib::studio;
namespace texture = gpu_pipeline::texture;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

spdlog::logger& logger() { return platform::log::get("graphics_engine::gpu_pipeline::texture"); }

struct Job {
  Request request;
  std::string key;
  // Handed out by begin() for the key; apply goes on only while the queue still accepts the pair
  // as current.
  std::uint64_t generation = 0;
  // Neither the media layer's channel nor the GPU is held while waiting: the apply takes both from
  // the engine state, so a late answer keeps nothing of an engine that went.
  shared_lib::errors::events::EngineDeadline deadline;
  // Empty until await_answer fills it. apply moves the value out without testing for it, so a job
  // may be posted only after that, and once.
  std::optional<texture::VideoTextureAnswer> answer;
};

bool not_found(const ApplicationError& error) {
  return error.variant() == ApplicationError::Variant::Generic && error.kind() &&
         error.inner().error_code == ErrorCode::NotFound;
}

// Every node uniform of the source's nodes takes the texture's size.
boost::asio::awaitable<void> size_nodes(CanvasState& canvas, const std::string& source_id, const SourceTexture& record,
                                        const gpu::Queue& queue) {
  if (!canvas.studio) co_return;
  auto studio_guard = co_await canvas.studio->read();
  for (const auto& node_id : studio_guard->graph.node_ids_of_source(source_id)) {
    for (auto& [path, entry] : canvas.node_uniforms) {
      // The slash makes the whole last part of the path match: for node "b", "x/b" is taken and
      // "x/ab" is not.
      if (path.size() >= node_id.size() && path.ends_with("/" + node_id)) {
        entry.block.size = {static_cast<float>(record.width), static_cast<float>(record.height)};
        queue.write_buffer(entry.buffer, 0, gpu::as_bytes_of(entry.block));
      }
    }
  }
}

// Each path returns true, failures included: those go to the gate, the display state or the log
// instead of the caller.
boost::asio::awaitable<bool> apply(std::shared_ptr<Job> job, GraphicsEngineState& state) {
  // An outdated job has to leave before forget(), or it would remove the entry that a newer
  // request made for the same key.
  if (!state.prepared->current(job->key, job->generation)) co_return true;
  // Landed or failed: the next request for the key is a fresh one.
  state.prepared->forget(job->key);
  auto canvas_it = state.canvases.find(job->request.canvas);
  if (canvas_it == state.canvases.end()) co_return true;
  CanvasState& canvas = canvas_it->second;
  const Request& request = job->request;
  if (!state.gpu) co_return true;
  const GpuResources& gpu = *state.gpu;
  const texture::VideoTextureContext context{gpu.device, gpu.queue, 0, gpu.texture_layout};
  auto record = texture::video_texture_record(std::move(*job->answer), request.source, request.canvas,
                                              canvas.media_events, context);
  if (!record) {
    // The gate hears of each failure, also of one that only leaves a preview waiting.
    if (request.gate) request.gate->failed(request.gate_key);
    // A track the media layer has not got is one a preview waits for; anything else is a failure.
    if (canvas.key.canvas_id != kMainCanvas && not_found(record.error())) {
      canvas.display_state = DisplayState::WaitingForTexture;
      co_return true;
    }
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed video texture",
                                  "The video texture was not made", record.error());
    co_return true;
  }
  if (request.size_nodes) {
    // size_nodes keeps references to the record and the request, so it must finish before the
    // record is moved into the canvas below.
    auto sizing = size_nodes(canvas, request.source.id(), *record, gpu.queue);
    co_await std::move(sizing);
  }
  if (request.landed) request.landed(canvas, *record, gpu);
  canvas_state::upsert_canvas_resources(canvas.resources, request.resource_id, std::move(*record));
  // Lifts only the waiting state set above; another display state stays as it is.
  if (canvas.display_state == DisplayState::WaitingForTexture) canvas.display_state = DisplayState::Ready;
  co_return true;
}

// Owns what it uses: the engine state may be gone when the answer comes.
boost::asio::awaitable<void> await_answer(std::weak_ptr<PreparedWork> queue, std::shared_ptr<Job> job,
                                          texture::VideoTextureReceiver receiver) {
  auto receiving = shared_lib::errors::events::receive_within<
      std::shared_ptr<shared_lib::media_stream::events::media_state_events::VideoTexture>>(
      std::move(receiver), job->deadline);
  // An error or a missed deadline is stored like a texture, and apply tells them apart.
  job->answer.emplace(co_await std::move(receiving));
  auto work = queue.lock();
  if (!work) co_return;
  work->post([job](GraphicsEngineState& state) { return apply(job, state); });
}

}  // namespace

// Source "cam" gives the key "cam" on the plain main canvas and "video <canvas> cam" elsewhere, so
// canvases do not replace each other's requests.
std::string prepared_key(const CanvasKey& canvas, const std::string& source_id) {
  const bool main = canvas.canvas_id == kMainCanvas && !canvas.source_id && !canvas.node_id;
  return main ? source_id : "video " + debug_text(canvas) + " " + source_id;
}

// Success means that the wait has begun, not that a texture exists. A request that cannot be sent
// returns its error before begin(), so it leaves no key behind.
Result<void> request(std::shared_ptr<PreparedWork> prepared, const boost::asio::any_io_executor& executor,
                     Request request, const MediaEventsHandle& media_events,
                     gpu_pipeline::texture::VideoTextureContext context) {
  auto receiver = texture::request_video_texture(request.source, request.canvas, media_events, context);
  if (!receiver) return std::move(receiver).error();
  auto job = std::make_shared<Job>();
  job->key = prepared_key(request.canvas, request.resource_id);
  job->generation = prepared->begin(job->key);
  job->request = std::move(request);
  job->deadline = {context.timeout, context.clock};
  boost::asio::co_spawn(executor, await_answer(prepared, std::move(job), std::move(*receiver)),
                        boost::asio::detached);
  return {};
}

}  // namespace graphics_engine::video_textures
