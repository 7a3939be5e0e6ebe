#include "graphics_engine/graphics_engine_state/asset_messages.hpp"

#include "graphics_engine/assets/download.hpp"
#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/assets/sync.hpp"
#include "graphics_engine/assets/upload.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/node_resources.hpp"
#include "graphics_engine/source_resources.hpp"
#include "graphics_engine/source_textures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <filesystem>

namespace graphics_engine {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using textbrush::PrepareError;

ApplicationError main_canvas_missing() { return ApplicationError::graphics(ErrorCode::NotFound, "Main canvas not found"); }
ApplicationError no_assets() { return ApplicationError::graphics(ErrorCode::Error, "Assets not initialized"); }
ApplicationError invalid_font_size() { return ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size"); }

ApplicationError prepare_error(PrepareError e) {
  if (e == PrepareError::InvalidFontSize) return invalid_font_size();
  return ApplicationError::graphics(ErrorCode::Error, std::string(textbrush::to_string(e)));
}

boost::asio::awaitable<Result<std::vector<textbrush::fonts::FontFamily>>> system_fonts(GraphicsEngineState& state,
                                                                                        std::string language) {
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  std::vector<textbrush::fonts::FontFamily> families = textbrush::fonts::list_families(**guard, language);
  co_return families;  // the guard is dropped before the answer goes out
}

boost::asio::awaitable<Result<std::optional<studio::FontQuery>>> resolve_font_query(GraphicsEngineState& state,
                                                                                    studio::FontQuery query) {
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  std::optional<studio::FontQuery> resolved = textbrush::fonts::query(**guard, std::move(query));
  co_return resolved;
}

boost::asio::awaitable<Result<TextMeasurement>> update_text_source(GraphicsEngineState& state,
                                                                   const message::UpdateTextSource& m) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  if (!std::isfinite(m.font_size) || m.font_size <= 0) co_return invalid_font_size();
  const std::uint32_t max_side = (*gpu)->device.limits().max_texture_dimension_2d;
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  auto built = textbrush::brush::calculate_unbounded_text_size(**guard, m.id, m.text, m.font_size, m.color, m.font,
                                                               max_side);
  if (!built) co_return prepare_error(built.error());
  co_return TextMeasurement{built->id, built->width, built->height, m.font_size};
}

boost::asio::awaitable<Result<TextMeasurement>> update_display_name(GraphicsEngineState& state,
                                                                    const message::UpdateDisplayName& m) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  const std::uint32_t max_side = (*gpu)->device.limits().max_texture_dimension_2d;
  auto guard_task = source_textures::get_font_system(state.font_system);
  source_textures::FontSystemGuard guard = co_await std::move(guard_task);
  auto fitted = textbrush::brush::calculate_adaptive_text_size(**guard, m.id, m.text, m.color, m.font, m.width,
                                                               m.height, max_side);
  if (!fitted) co_return prepare_error(fitted.error());
  const auto& [font_size, output] = *fitted;
  co_return TextMeasurement{output.id, output.width, output.height, font_size};
}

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
  reply.send(std::move(uploaded));
}

boost::asio::awaitable<Result<void>> refresh_source(GraphicsEngineState& state, const std::string& source_id) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  CanvasState* main = main_canvas(state);
  if (!main || !main->studio) co_return main_canvas_missing();
  std::optional<studio::Source> source;
  {
    auto studio_guard = co_await main->studio->read();
    auto found = studio_guard->graph.source_or_err(source_id);
    if (!found) co_return ApplicationError(found.error());
    source = **found;
  }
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

// Whether the image at `url` is in the cache already (and so renders without the network).
boost::asio::awaitable<bool> image_cached(const assets::AssetContextPtr& assets, std::string url) {
  if (!assets || !assets->blocking_pool) co_return true;
  auto path_task = assets::asset_path(*assets->blocking_pool, std::move(url), assets->assets_dir,
                                      assets::AssetKind::Image);
  auto path = co_await std::move(path_task);
  if (!path) co_return true;  // rendering reports the cache's error
  std::error_code ec;
  co_return std::filesystem::exists(*path, ec);
}

struct PendingImage {
  std::string source_id;
  std::string url;
};

// The network side of a change set, off the frame: images still to download (each asks for its
// texture once its file is there), removed images, then the changed clients' avatars.
boost::asio::awaitable<void> sync_assets_in_background(assets::AssetContextPtr assets,
                                                       std::vector<PendingImage> pending_images,
                                                       assets::ImageRemovals removals,
                                                       std::vector<studio::Client> changed_clients,
                                                       std::function<void(std::string)> refresh) {
  for (auto& image : pending_images) {
    auto download_task = assets::download_image(assets, image.url);
    auto downloaded = co_await std::move(download_task);
    if (downloaded && refresh) refresh(image.source_id);
  }
  if (!removals.removed_sources.empty()) {
    auto removal_task = assets::remove_images(assets, std::move(removals));
    co_await std::move(removal_task);
  }
  if (!changed_clients.empty()) {
    auto avatar_task = assets::preload_avatars(assets, std::move(changed_clients));
    co_await std::move(avatar_task);
  }
}

const BindGroupLayouts& node_layouts(const MessageHandlerContext& context, const GpuResources& gpu) {
  return context.layouts ? *context.layouts : gpu.layouts;
}
// The blur pipelines' own layouts when the engine has them.
const BindGroupLayouts& blur_layouts(const MessageHandlerContext& context, const GpuResources& gpu) {
  if (context.blur_layouts) return *context.blur_layouts;
  return gpu.blur_layouts.uniform ? gpu.blur_layouts : gpu.layouts;
}

template <typename T>
std::vector<T> list_of(const std::shared_ptr<const std::vector<T>>& list) {
  return list ? *list : std::vector<T>{};
}

boost::asio::awaitable<Result<void>> sync_resources(GraphicsEngineState& state, const MessageHandlerContext& context,
                                                    const message::SyncResources& m) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  CanvasState* main = main_canvas(state);
  if (!main) co_return main_canvas_missing();
  const std::vector<studio::Source> removed = list_of(m.removed_sources);

  std::unordered_set<std::string> urls_in_use;
  if (main->studio) {
    auto studio_guard = co_await main->studio->read();
    urls_in_use = assets::image_urls_in_use(studio_guard->graph);
  }

  // An image not in the cache yet would hold the frame on its download: it gets its texture
  // through a refresh once the file is there.
  std::vector<studio::Source> render_now;
  std::vector<PendingImage> pending_images;
  for (const auto& source : list_of(m.changed_sources)) {
    const auto* image = source.get_if<studio::ImageSource>();
    if (image && state.assets) {
      auto cached_task = image_cached(state.assets, image->url);
      if (!co_await std::move(cached_task)) {
        pending_images.push_back({image->id, image->url});
        continue;
      }
    }
    render_now.push_back(source);
  }

  gpu_pipeline::texture::VideoTextureContext overlay_video{(*gpu)->device, (*gpu)->queue, 0, (*gpu)->texture_layout};
  auto overlay_task = source_resources::sync_lower_third(*main, std::move(overlay_video), (*gpu)->layouts);
  auto overlay = co_await std::move(overlay_task);
  if (!overlay) co_return overlay;

  auto sync_task = source_resources::sync_changed_sources(
      *main, std::move(render_now), source_textures::make_context(**gpu, state.assets, state.font_system));
  auto synced = co_await std::move(sync_task);
  if (!synced) co_return synced;
  // The files and the network, off the frame: a later step that fails does not hold them back.
  if (state.assets) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor,
                          sync_assets_in_background(state.assets, std::move(pending_images),
                                                    assets::ImageRemovals{removed, std::move(urls_in_use), m.local},
                                                    list_of(m.changed_clients), context.refresh_source),
                          boost::asio::detached);
  }

  const std::vector<studio::Node> changed_nodes = list_of(m.changed_nodes);
  const std::vector<studio::Node> removed_nodes = list_of(m.removed_nodes);
  std::pair<std::uint32_t, std::uint32_t> output_size;
  {
    auto output = co_await state.output_size->read();
    output_size = output->current;
  }
  const node_resources::NodeResourceContext node_context{(*gpu)->device, node_layouts(context, **gpu),
                                                         blur_layouts(context, **gpu), output_size};
  auto nodes_task = node_resources::sync_changed_nodes(*main, changed_nodes, node_context);
  auto nodes_synced = co_await std::move(nodes_task);
  if (!nodes_synced) co_return nodes_synced;

  source_resources::remove_sources(*main, removed);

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

  for (const auto& t : m.node_transitions) main->transitions.sources.insert_or_assign(t.node_id, t.transition);
  for (const auto& t : m.kind_transitions) canvas_state::set_kind_transition(*main, t.node_id, t.transition);

  // Rebuilding a preview may replace canvases: `main` is not used past this point.
  const std::vector<studio::Source> changed_sources = list_of(m.changed_sources);  // outlives the task
  auto previews_task = node_resources::sync_preview_canvases(state, removed, removed_nodes, changed_nodes,
                                                             changed_sources);
  auto previews_synced = co_await std::move(previews_task);
  if (!previews_synced) co_return previews_synced;

  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<bool> handle_asset_message(GraphicsEngineState& state, const MessageHandlerContext& context,
                                                  GraphicsMessage& message) {
  auto& value = message.value;
  if (auto* fonts = std::get_if<message::GetSystemFonts>(&value)) {
    auto listed = co_await system_fonts(state, fonts->language);
    fonts->reply.send(std::move(listed));
  } else if (auto* resolve = std::get_if<message::ResolveFontQuery>(&value)) {
    auto resolved = co_await resolve_font_query(state, resolve->query);
    resolve->reply.send(std::move(resolved));
  } else if (auto* text = std::get_if<message::UpdateTextSource>(&value)) {
    auto measured = co_await update_text_source(state, *text);
    text->reply.send(std::move(measured));
  } else if (auto* name = std::get_if<message::UpdateDisplayName>(&value)) {
    auto fitted = co_await update_display_name(state, *name);
    name->reply.send(std::move(fitted));
  } else if (auto* avatar = std::get_if<message::CreateAudioAvatar>(&value)) {
    if (!state.assets) {
      avatar->reply.send(no_assets());
    } else {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor,
                            answer_audio_avatar(state.assets, std::move(avatar->image_url), std::move(avatar->reply)),
                            boost::asio::detached);
    }
  } else if (auto* upload = std::get_if<message::AddImageSource>(&value)) {
    if (!state.assets) {
      upload->reply.send(no_assets());
    } else {
      auto spawn_on = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(spawn_on,
                            answer_upload(state.assets, std::move(upload->file_path), std::move(upload->team_id),
                                          std::move(upload->reply)),
                            boost::asio::detached);
    }
  } else if (auto* refresh = std::get_if<message::RefreshSource>(&value)) {
    auto refreshed = co_await refresh_source(state, refresh->source_id);
    refresh->reply.send(std::move(refreshed));
  } else if (auto* sync = std::get_if<message::SyncResources>(&value)) {
    auto synced = co_await sync_resources(state, context, *sync);
    sync->reply.send(std::move(synced));
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace graphics_engine
