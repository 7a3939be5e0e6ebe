/*
 * Answers the messages about fonts, text sizes, images and changed sources or nodes. Text requests
 * are measured under the font system's lock and answered at once, while downloads and uploads run
 * as detached coroutines that carry their own reply. An image source's picture is loaded in the
 * background, then posted to state.prepared, whose steps upload it and put it on the main canvas.
 * The generation number taken at the start lets a newer request for the same source overtake an
 * older one. SyncResources applies a whole change set in a fixed order and reports the first
 * failure.
 */
#include "graphics_engine/graphics_engine_state/asset_messages.hpp"

#include "graphics_engine/assets/download.hpp"
#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/assets/sync.hpp"
#include "graphics_engine/assets/upload.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/prepared_work.hpp"
#include "graphics_engine/graphics_engine_state/video_textures.hpp"
#include "graphics_engine/node_resources.hpp"
#include "graphics_engine/source_resources.hpp"
#include "graphics_engine/source_textures.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <utility>

namespace graphics_engine {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using textbrush::PrepareError;

spdlog::logger& logger() { return platform::log::get("graphics_engine::graphics_engine_state"); }

ApplicationError main_canvas_missing() { return ApplicationError::graphics(ErrorCode::NotFound, "Main canvas not found"); }
ApplicationError no_assets() { return ApplicationError::graphics(ErrorCode::Error, "Assets not initialized"); }
ApplicationError invalid_font_size() { return ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size"); }

// A bad font size found by the text code gets the same error as one caught by the check in
// update_text_source; other reasons become a general error carrying their text.
ApplicationError prepare_error(PrepareError e) {
  if (e == PrepareError::InvalidFontSize) return invalid_font_size();
  return ApplicationError::graphics(ErrorCode::Error, std::string(textbrush::to_string(e)));
}

boost::asio::awaitable<Result<std::vector<textbrush::fonts::FontFamily>>> system_fonts(GraphicsEngineState& state,
                                                                                        std::string language) {
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  // The double dereference goes through the guard and then the optional brush, with no test for an
  // empty one: it relies on get_font_system to hand back a filled one.
  std::vector<textbrush::fonts::FontFamily> families = textbrush::fonts::list_families(**guard, language);
  co_return families;  // the guard is dropped before the answer goes out
}

boost::asio::awaitable<Result<std::optional<studio::FontQuery>>> resolve_font_query(GraphicsEngineState& state,
                                                                                    studio::FontQuery query) {
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  // No match is a successful answer holding an empty optional, not an error.
  std::optional<studio::FontQuery> resolved = textbrush::fonts::query(**guard, std::move(query));
  co_return resolved;
}

boost::asio::awaitable<Result<TextMeasurement>> update_text_source(GraphicsEngineState& state,
                                                                   const message::UpdateTextSource& m) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  // The finite test is needed beside the range test: NaN compares false with everything and would
  // pass `<= 0`, as would positive infinity.
  if (!std::isfinite(m.font_size) || m.font_size <= 0) co_return invalid_font_size();
  // The device's largest texture side is handed to the measurement as its bound, which is why
  // measuring text needs a GPU at all.
  const std::uint32_t max_side = (*gpu)->device.limits().max_texture_dimension_2d;
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  auto built = textbrush::brush::calculate_unbounded_text_size(**guard, m.id, m.text, m.font_size, m.color, m.font,
                                                               max_side);
  if (!built) co_return prepare_error(built.error());
  // The size returned is the one requested; in update_display_name it is the one that was found to
  // fit.
  co_return TextMeasurement{built->id, built->width, built->height, m.font_size};
}

boost::asio::awaitable<Result<TextMeasurement>> update_display_name(GraphicsEngineState& state,
                                                                    const message::UpdateDisplayName& m) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  const std::uint32_t max_side = (*gpu)->device.limits().max_texture_dimension_2d;
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  // The message brings a box instead of a font size, so there is no size to check first: the
  // fitting picks one for the given width and height.
  auto fitted = textbrush::brush::calculate_adaptive_text_size(**guard, m.id, m.text, m.color, m.font, m.width,
                                                               m.height, max_side);
  if (!fitted) co_return prepare_error(fitted.error());
  const auto& [font_size, output] = *fitted;
  co_return TextMeasurement{output.id, output.width, output.height, font_size};
}

// The parameters are taken by value because this coroutine runs detached, and the message and the
// handler's frame may be gone before the image arrives.
boost::asio::awaitable<void> answer_audio_avatar(assets::AssetContextPtr assets, std::string url,
                                                 Reply<assets::LoadedImage> reply) {
  auto avatar_task = assets::create_audio_avatar(std::move(assets), std::move(url));
  auto avatar = co_await std::move(avatar_task);
  reply.send(std::move(avatar));
}

boost::asio::awaitable<void> answer_upload(assets::AssetContextPtr assets, std::string path, std::string team_id,
                                           Reply<assets::UploadedImage> reply) {
  auto upload_task = assets::upload_image(std::move(assets), std::move(path), std::move(team_id));
  auto uploaded = co_await std::move(upload_task);
  // Success and failure travel in the same result, so this one send answers both cases.
  reply.send(std::move(uploaded));
}

// The apply side of an image source's picture: uploaded a band per message step, then put on
// the main canvas in place of the source's previous texture.
struct ImageUpload {
  std::string source_id;
  // Taken from PreparedWork when the job starts. The job may touch the canvas only while this
  // number is still the current one for its source.
  std::uint64_t generation = 0;
  gpu::Device device;
  gpu::Queue queue;
  // A borrowed pointer: the pool has to outlive the job.
  boost::asio::thread_pool* pool = nullptr;  // frees the pixels once uploaded
  // Empty until prepare_image has made the texture. apply_image dereferences it unchecked, so the
  // job may be posted only after it is filled.
  std::optional<source_textures::BandedUpload> upload;
  // Stays empty for pictures started by SyncResources, whose failures then show only in the log.
  std::optional<Reply<void>> reply;  // RefreshSource's
  // Sends at most once: the reply is cleared afterwards, and a further call does nothing.
  void answer(Result<void> result) {
    if (reply) reply->send(std::move(result));
    reply.reset();
  }
};

// Returns false while bands remain, to be run again in a later step, and true once the job is
// over, whether it succeeded, failed or became stale.
boost::asio::awaitable<bool> apply_image(std::shared_ptr<ImageUpload> job, GraphicsEngineState& state) {
  // A later change of the source (or its removal) makes this picture stale.
  if (!state.prepared->current(job->source_id, job->generation)) {
    // Being overtaken counts as success for the caller, since the newer request now looks after
    // the source. The check is repeated in each step, so a change halfway also stops the remaining
    // bands.
    job->answer(Result<void>{});
    co_return true;
  }
  auto gpu = GpuResources::get(state);
  if (!gpu) {
    job->answer(std::move(gpu).error());
    co_return true;
  }
  if (!job->upload->step(source_textures::kUploadBandBytes)) co_return false;
  // The lambda does nothing but own the pixels: they are destroyed with it on the pool, so freeing
  // a large picture does not hold up this step.
  boost::asio::post(*job->pool, [pixels = job->upload->take_pixels()] {});
  // Looked up in the step that needs it and not stored in the job, as the canvases may change
  // between steps.
  CanvasState* main = main_canvas(state);
  if (!main) {
    job->answer(main_canvas_missing());
    co_return true;
  }
  // Points into the resource map, so it must be used before the upsert below replaces the entry.
  // It stays null for a source's first picture.
  const SourceTexture* previous = nullptr;
  if (auto it = main->resources.find(job->source_id); it != main->resources.end()) previous = &it->second;
  SourceTexture record = source_textures::image_record(
      job->source_id, job->upload->texture(), previous,
      source_textures::make_context(**gpu, state.assets, state.font_system));
  // Only cameras are keyed or blurred.
  if (main->virtual_background) main->virtual_background->remove_source(job->source_id);
  canvas_state::upsert_canvas_resources(main->resources, job->source_id, std::move(record));
  // The source's preview canvases show the new picture too.
  std::vector<studio::Source> shown;
  // The source is copied under the read lock and the lock released before the previews are
  // rebuilt. If the graph no longer has the source, the list stays empty and no preview is
  // touched.
  if (main->studio) {
    auto studio_guard = co_await main->studio->read();
    if (const studio::Source* source = studio_guard->graph.get_source(job->source_id)) shown.push_back(*source);
  }
  if (!shown.empty()) {
    // The task keeps references to its lists until it ends: none may be a temporary.
    const std::vector<studio::Source> no_sources;
    const std::vector<studio::Node> no_nodes;
    auto previews_task = node_resources::sync_preview_canvases(state, no_sources, no_nodes, no_nodes, shown);
    auto previews = co_await std::move(previews_task);
    // A failed preview is only logged: the picture is already on the canvas, so the reply below
    // still reports success.
    if (!previews)
      shared_lib::errors::log_error(logger(), spdlog::level::err, "failed previews",
                                    "Failed to rebuild the previews of " + platform::log::peer_text(job->source_id, 64),
                                    previews.error());
  }
  job->answer(Result<void>{});
  co_return true;
}

// Downloads (when the cache lacks it), reads and decodes the picture off the frame, then hands
// it to the message step.
boost::asio::awaitable<void> prepare_image(std::weak_ptr<PreparedWork> queue, assets::AssetContextPtr assets,
                                           std::shared_ptr<ImageUpload> job, std::string url) {
  // Despite its name, this call serves here as the loader for any image source.
  auto loading = assets::create_audio_avatar(std::move(assets), std::move(url));
  auto loaded = co_await std::move(loading);
  // The queue is locked only after the load, so a slow download does not keep the engine's
  // prepared work alive.
  auto work = queue.lock();
  if (!work) co_return;  // the engine state is gone
  if (!loaded) {
    // The failure of an overtaken load is not worth a log line, but its reply is still answered
    // below.
    if (work->current(job->source_id, job->generation)) {
      shared_lib::errors::log_error(logger(), spdlog::level::err, "failed image",
                                    "Failed to load image " + platform::log::peer_text(job->source_id, 64),
                                    loaded.error());
    }
    job->answer(std::move(loaded).error());
    co_return;
  }
  // The texture is made here, not in a message step: a large one takes a while to allocate.
  auto started = source_textures::BandedUpload::start("texture_" + job->source_id, std::move(*loaded),
                                                      gpu::TextureUsage::texture_binding, job->device, job->queue);
  if (!started) {
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed image upload",
                                  "Failed to upload image " + platform::log::peer_text(job->source_id, 64),
                                  started.error());
    job->answer(std::move(started).error());
    co_return;
  }
  job->upload.emplace(std::move(*started));
  // The lambda shares ownership of the job, which keeps the texture, the progress and the reply
  // together from one step to the next.
  work->post([job](GraphicsEngineState& state) { return apply_image(job, state); });
}

// Starts preparing the picture of an image source; `reply`, when given, is answered once the
// picture is on the canvas.
boost::asio::awaitable<void> start_image(GraphicsEngineState& state, const studio::ImageSource& image,
                                         std::optional<Reply<void>> reply) {
  auto job = std::make_shared<ImageUpload>();
  job->source_id = image.id;
  // Beginning a new generation makes earlier jobs for this source stale. It comes before the asset
  // check, so an older picture is dropped even if this one cannot be loaded.
  job->generation = state.prepared->begin(image.id);
  job->reply = std::move(reply);
  // The background part has no access to the state, so it gets its own GPU handles. Without a GPU
  // they stay default-made.
  if (state.gpu) {
    job->device = state.gpu->device;
    job->queue = state.gpu->queue;
  }
  if (!state.assets || !state.assets->blocking_pool) {
    logger().error("Failed to load image {}: assets not initialized", image.id);
    job->answer(no_assets());
    co_return;
  }
  job->pool = state.assets->blocking_pool;
  auto executor = co_await boost::asio::this_coro::executor;
  // The URL and the shared pointers are passed by value, so the caller's image need not outlive
  // this call. The queue arrives as a weak pointer.
  boost::asio::co_spawn(executor, prepare_image(state.prepared, state.assets, std::move(job), image.url),
                        boost::asio::detached);
}

// There are three ways through: an image is started in the background and takes the reply with it,
// a video source is requested from the media layer, and other kinds are rendered before returning.
// In the last two the reply stays with the caller.
boost::asio::awaitable<Result<void>> refresh_source(GraphicsEngineState& state, const std::string& source_id,
                                                    std::optional<Reply<void>>& reply) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  CanvasState* main = main_canvas(state);
  if (!main || !main->studio) co_return main_canvas_missing();
  std::optional<studio::Source> source;
  {
    // The source is copied out so that the document's lock is free again before any loading or
    // rendering starts.
    auto studio_guard = co_await main->studio->read();
    auto found = studio_guard->graph.source_or_err(source_id);
    if (!found) co_return ApplicationError(found.error());
    source = **found;
  }
  if (const auto* image = source->get_if<studio::ImageSource>()) {
    // std::exchange is needed here because moving from an optional leaves it engaged. Only the
    // reset to nullopt tells the handler that the reply has gone.
    auto starting = start_image(state, *image, std::exchange(reply, std::nullopt));
    co_await std::move(starting);
    co_return Result<void>{};
  }
  // Pending work under this id must not put an older picture over what is produced below.
  state.prepared->forget(source_id);
  if (gpu_pipeline::texture::has_video_texture(source->kind())) {
    // Asked of the media layer, taken when it answers: the frame does not wait for it.
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto context = source_textures::make_context(**gpu, state.assets, state.font_system);
    // Success here means that the texture was asked for, not that it has arrived.
    co_return video_textures::request(state.prepared, executor, {main->key, *source, source_id}, main->media_events,
                                      context.video);
  }
  // A copy and not a pointer, since rendering is awaited and nothing should point into the map
  // meanwhile.
  std::optional<SourceTexture> previous;
  if (auto it = main->resources.find(source_id); it != main->resources.end()) previous = it->second;
  auto render_task = source_textures::render_text_source(
      std::move(*source), main->key, main->media_events,
      source_textures::make_context(**gpu, state.assets, state.font_system), std::move(previous));
  auto rendered = co_await std::move(render_task);
  if (!rendered) co_return std::move(rendered).error();
  canvas_state::upsert_canvas_resources(main->resources, source_id, std::move(*rendered));
  co_return Result<void>{};
}

// The network side of a change set, off the frame: removed images, then the changed clients'
// avatars.
boost::asio::awaitable<void> sync_assets_in_background(assets::AssetContextPtr assets, assets::ImageRemovals removals,
                                                       std::vector<studio::Client> changed_clients) {
  // Removals finish before avatars are fetched, and an empty list skips its step.
  if (!removals.removed_sources.empty()) {
    auto removal_task = assets::remove_images(assets, std::move(removals));
    co_await std::move(removal_task);
  }
  if (!changed_clients.empty()) {
    auto avatar_task = assets::preload_avatars(assets, std::move(changed_clients));
    co_await std::move(avatar_task);
  }
}

// Layouts supplied with the message context win over those kept with the GPU resources.
const BindGroupLayouts& node_layouts(const MessageHandlerContext& context, const GpuResources& gpu) {
  return context.layouts ? *context.layouts : gpu.layouts;
}
// The blur pipelines' own layouts when the engine has them.
const BindGroupLayouts& blur_layouts(const MessageHandlerContext& context, const GpuResources& gpu) {
  if (context.blur_layouts) return *context.blur_layouts;
  // An unset uniform layout means that no separate blur layouts were made, so the general ones are
  // used.
  return gpu.blur_layouts.uniform ? gpu.blur_layouts : gpu.layouts;
}

// A null list counts as an empty one. The result is a copy, which the calling coroutine can keep
// across its awaits.
template <typename T>
std::vector<T> list_of(const std::shared_ptr<const std::vector<T>>& list) {
  return list ? *list : std::vector<T>{};
}

boost::asio::awaitable<Result<void>> sync_resources(GraphicsEngineState& state, const MessageHandlerContext& context,
                                                    const message::SyncResources& m) {
  // A missing GPU or main canvas ends the call before anything is changed. After these two checks
  // failures are only noted and the remaining steps still run.
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  CanvasState* main = main_canvas(state);
  if (!main) co_return main_canvas_missing();
  const std::vector<studio::Source> removed = list_of(m.removed_sources);

  std::unordered_set<std::string> urls_in_use;
  if (main->studio) {
    // The URLs are gathered under a short read lock, because the background removal cannot look
    // into the document itself and needs to know which images are still used.
    auto studio_guard = co_await main->studio->read();
    urls_in_use = assets::image_urls_in_use(studio_guard->graph);
  }

  // Pictures are prepared off the frame and put in by later steps; every other source now.
  std::vector<studio::Source> render_now;
  // The loop keeps the temporary list alive until it ends, including across the await inside.
  for (const auto& source : list_of(m.changed_sources)) {
    if (const auto* image = source.get_if<studio::ImageSource>()) {
      // No reply is passed, so a picture that fails to load later does not change the answer to
      // this message.
      auto starting = start_image(state, *image, std::nullopt);
      co_await std::move(starting);
      continue;
    }
    state.prepared->forget(source.id());
    render_now.push_back(source);
  }
  // A removed source must also lose its pending picture, or a late upload would put it back on the
  // canvas.
  for (const auto& gone : removed) state.prepared->forget(gone.id());

  // Each step goes on whatever one before it met: a source whose texture cannot be had keeps
  // none of the change's nodes, removals or transitions from the canvas. The first failure is
  // the answer.
  Result<void> outcome{};
  // If the overlay fails with one error and the nodes with another, the overlay's is kept: once
  // outcome holds an error, later ones are ignored.
  auto note = [&outcome](Result<void> step) {
    if (!step && outcome) outcome = std::move(step).error();
  };
  gpu_pipeline::texture::VideoTextureContext overlay_video{(*gpu)->device, (*gpu)->queue, 0, (*gpu)->texture_layout};
  auto overlay_task = source_resources::sync_lower_third(*main, std::move(overlay_video), state.prepared);
  auto overlay = co_await std::move(overlay_task);
  note(std::move(overlay));

  auto sync_task = source_resources::sync_changed_sources(
      *main, std::move(render_now), source_textures::make_context(**gpu, state.assets, state.font_system),
      state.prepared);
  auto synced = co_await std::move(sync_task);
  note(std::move(synced));
  // The files and the network, off the frame: a later step that fails does not hold them back.
  if (state.assets) {
    auto executor = co_await boost::asio::this_coro::executor;
    // `removed` is copied because it is needed again below, while the URL set is moved, this being
    // its last use.
    boost::asio::co_spawn(executor,
                          sync_assets_in_background(state.assets,
                                                    assets::ImageRemovals{removed, std::move(urls_in_use), m.local},
                                                    list_of(m.changed_clients)),
                          boost::asio::detached);
  }

  const std::vector<studio::Node> changed_nodes = list_of(m.changed_nodes);
  const std::vector<studio::Node> removed_nodes = list_of(m.removed_nodes);
  std::pair<std::uint32_t, std::uint32_t> output_size;
  {
    // The size is copied out so that the lock is not held while the nodes are synced.
    auto output = co_await state.output_size->read();
    output_size = output->current;
  }
  const node_resources::NodeResourceContext node_context{(*gpu)->device, node_layouts(context, **gpu),
                                                         blur_layouts(context, **gpu), output_size};
  auto nodes_task = node_resources::sync_changed_nodes(*main, changed_nodes, node_context);
  auto nodes_synced = co_await std::move(nodes_task);
  note(std::move(nodes_synced));

  // Removal follows the syncing of changed sources and nodes, so that it has the last word on what
  // stays.
  source_resources::remove_sources(*main, removed);

  // The font system's write lock is awaited only if a text source was removed; other changes need
  // not wait for text work.
  bool removed_text = false;
  for (const auto& gone : removed) removed_text = removed_text || gone.kind() == studio::SourceKind::Text;
  if (removed_text) {
    auto brush = co_await state.font_system->write();  // no brush yet: no section to drop
    if (brush->has_value()) {
      for (const auto& gone : removed) {
        if (gone.kind() == studio::SourceKind::Text) textbrush::brush::remove_section(**brush, gone.id());
      }
    }
  }

  auto removal_task = node_resources::remove_nodes(*main, removed_nodes);
  co_await std::move(removal_task);

  // If a node is listed twice, the later transition replaces the earlier one.
  for (const auto& t : m.node_transitions) main->transitions.sources.insert_or_assign(t.node_id, t.transition);
  for (const auto& t : m.kind_transitions) canvas_state::set_kind_transition(*main, t.node_id, t.transition);

  // Rebuilding a preview may replace canvases: `main` is not used past this point.
  const std::vector<studio::Source> changed_sources = list_of(m.changed_sources);  // outlives the task
  auto previews_task = node_resources::sync_preview_canvases(state, removed, removed_nodes, changed_nodes,
                                                             changed_sources);
  auto previews_synced = co_await std::move(previews_task);
  note(std::move(previews_synced));
  // An error here does not mean that nothing was applied: the steps after the failed one have run
  // too.
  co_return outcome;
}

}  // namespace

namespace handlers {

// The overload is chosen by message type. The message comes as a non-const reference because
// handlers move replies and strings out of it.
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&, message::GetSystemFonts& m) {
  auto listed = co_await system_fonts(state, m.language);
  m.reply.send(std::move(listed));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::ResolveFontQuery& m) {
  auto resolved = co_await resolve_font_query(state, m.query);
  m.reply.send(std::move(resolved));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::UpdateTextSource& m) {
  // Awaited in place and not spawned, because the coroutine holds references to the state and the
  // message.
  auto measured = co_await update_text_source(state, m);
  m.reply.send(std::move(measured));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::UpdateDisplayName& m) {
  auto fitted = co_await update_display_name(state, m);
  m.reply.send(std::move(fitted));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::CreateAudioAvatar& m) {
  // Checked before spawning, while the reply is still here to be answered.
  if (!state.assets) {
    m.reply.send(no_assets());
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // The shared pointer is copied to keep the assets alive for the task, and the reply is moved:
  // after this only the task can answer.
  boost::asio::co_spawn(executor, answer_audio_avatar(state.assets, std::move(m.image_url), std::move(m.reply)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::AddImageSource& m) {
  if (!state.assets) {
    m.reply.send(no_assets());
    co_return;
  }
  auto spawn_on = co_await boost::asio::this_coro::executor;
  // As with avatars, the handler returns at once and the upload answers when it is done, so a slow
  // network does not hold up message handling.
  boost::asio::co_spawn(spawn_on,
                        answer_upload(state.assets, std::move(m.file_path), std::move(m.team_id), std::move(m.reply)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::RefreshSource& m) {
  // The optional lets refresh_source take the reply away; what is left in it decides whether this
  // handler still has to answer.
  std::optional<Reply<void>> reply(std::move(m.reply));
  auto refreshed = co_await refresh_source(state, m.source_id, reply);
  // An image's reply went to its upload.
  if (reply) reply->send(std::move(refreshed));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::SyncResources& m) {
  // The answer goes out after the canvas steps but does not wait for the spawned pictures, file
  // removals or avatars.
  auto synced = co_await sync_resources(state, context, m);
  m.reply.send(std::move(synced));
}

}  // namespace handlers

}  // namespace graphics_engine
