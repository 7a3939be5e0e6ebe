/*
 * Carries graphics requests from callers to the engine and works through them between frames. The
 * GraphicsSender methods pair a message with a oneshot reply, and message_handler drains the
 * queue, passing each message to the handle overload for its type. Handlers change the canvas or
 * engine state and answer through the reply, which also carries errors. A virtual background takes
 * a longer road: its handler spawns a loader that decodes on a thread pool, then posts upload
 * steps back through PreparedWork, and the reply goes out from there.
 */
#include "graphics_engine/graphics_engine_state/messages.hpp"

#include "graphics_engine/graphics_engine_state/asset_messages.hpp"

#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"

#include "graphics_engine/assets/decode.hpp"
#include "graphics_engine/node_resources.hpp"
#include "graphics_engine/source_textures.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace graphics_engine {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;

ApplicationError closed_error() {
  return ApplicationError::graphics(ErrorCode::Error, "Failed to send graphics message, channel closed");
}
ApplicationError main_canvas_missing() { return ApplicationError::graphics(ErrorCode::NotFound, "Main canvas not found"); }
// A step whose hook the handler context lacks.
ApplicationError not_implemented(std::string_view what) {
  return ApplicationError::graphics(ErrorCode::NotImplemented, std::string(what) + " is not implemented");
}

// The two lists land in different places: the first goes straight into the canvas's source
// transitions, the second through set_kind_transition. If a node id occurs twice in the first
// list, the later entry wins, and source transitions of ids not listed stay as they were.
void apply_transitions(CanvasState& canvas, const std::vector<studio::NodeTransition>& node_transitions,
                       const std::vector<studio::NodeTransition>& kind_transitions) {
  for (const auto& t : node_transitions) canvas.transitions.sources.insert_or_assign(t.node_id, t.transition);
  for (const auto& t : kind_transitions) canvas_state::set_kind_transition(canvas, t.node_id, t.transition);
}

// The node's paths under every scene or comment above it.
std::vector<std::string> node_paths_upwards(const studio::SourceGraph& graph, const studio::Node& node) {
  std::vector<std::string> paths;
  // A node reached through two prefixes yields two paths, and set_node_effects creates resources
  // for both. With no prefix the result is empty and those loops do nothing.
  for (const auto& prefix : node_resources::path_prefixes(graph, node)) {
    paths.push_back(studio::graph::child_path(prefix, node.id));
  }
  return paths;
}

}  // namespace

template <typename T>
ReplyReceiver<T> GraphicsSender::send(GraphicsMessage message, ReplyReceiver<T> receiver) {
  // A closed channel hands the message back instead of taking it, so a non-empty result means
  // nobody will handle it.
  if (auto back = sender_.send(std::move(message))) {
    { auto closed = std::move(receiver); }
    auto [tx, rx] = platform::runtime::oneshot<Result<T>>();
    tx.send(closed_error());
    // rx is a structured binding, which a return statement does not move by itself.
    return std::move(rx);
  }
  return receiver;
}

// The wrappers below follow the same pattern: tx travels inside the message and rx goes back to
// the caller. Success here means that the size was recorded as pending, not that the surface
// already has it.
ReplyReceiver<void> GraphicsSender::resize(std::uint32_t width, std::uint32_t height) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::ResizeSurface{width, height, std::move(tx)}}, std::move(rx));
}
ReplyReceiver<void> GraphicsSender::update_nodes(std::vector<studio::NodeTransition> transitions) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::UpdateNodes{std::move(transitions), std::move(tx)}}, std::move(rx));
}
ReplyReceiver<void> GraphicsSender::set_node_effects(std::string node_id, std::vector<studio::GraphicsEffect> effects,
                                                     std::vector<studio::GraphicsEffect> previous_effects) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::SetNodeEffects{std::move(node_id), std::move(effects), std::move(previous_effects),
                                             std::move(tx)}},
                    std::move(rx));
}
ReplyReceiver<void> GraphicsSender::refresh_node_uniform(std::string node_id) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::RefreshNodeUniform{std::move(node_id), std::move(tx)}}, std::move(rx));
}
ReplyReceiver<void> GraphicsSender::set_virtual_background(std::string source_id, std::string image_path) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::SetVirtualBackground{std::move(source_id), std::move(image_path), std::move(tx)}},
                    std::move(rx));
}
ReplyReceiver<void> GraphicsSender::refresh_source(std::string source_id) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::RefreshSource{std::move(source_id), std::move(tx)}}, std::move(rx));
}
ReplyReceiver<void> GraphicsSender::update_output_config(std::uint32_t width, std::uint32_t height) {
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  return send<void>({message::UpdateOutputConfig{width, height, std::move(tx)}}, std::move(rx));
}
// The template's body lives in this .cpp, so code elsewhere that sends a message with a string
// reply links only because of this instantiation. Another reply type used from outside needs its
// own line.
template ReplyReceiver<std::string> GraphicsSender::send<std::string>(GraphicsMessage, ReplyReceiver<std::string>);

// The queue is unbounded, so senders are not held back while a frame is being drawn; messages wait
// until message_handler next drains them.
std::pair<GraphicsSender, std::shared_ptr<MessageReceiver>> graphics_channel() {
  auto [tx, rx] = platform::runtime::unbounded_channel<GraphicsMessage>();
  return {GraphicsSender(std::move(tx)), std::make_shared<MessageReceiver>(std::move(rx))};
}

namespace {

// Stops at the first bad id without undoing earlier ones. With ids a, b, c and b missing from the
// graph, a has its transition set, c is untouched and the reply is b's error.
boost::asio::awaitable<Result<void>> play_node_transitions(GraphicsEngineState& state,
                                                           const std::vector<std::string>& ids) {
  CanvasState* main = main_canvas(state);
  if (!main || !main->studio) co_return main_canvas_missing();
  auto studio_guard = co_await main->studio->read();
  for (const auto& id : ids) {
    auto node = studio_guard->graph.node_or_err(id);
    if (!node) co_return ApplicationError(node.error());
    if (!(*node)->graphics) {
      co_return ApplicationError(GraphError::make(ErrorCode::InvalidType, "Node is not a graphics node", id));
    }
    const auto& g = *(*node)->graphics;
    // The active flag is read when the message is handled, not when it was sent, so the node's new
    // state must be in the graph by then for the matching transition to play.
    canvas_state::set_kind_transition(*main, id, (*node)->active ? g.show_transition : g.hide_transition);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> set_node_effects(GraphicsEngineState& state, const MessageHandlerContext& context,
                                                      const message::SetNodeEffects& m) {
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  std::pair<std::uint32_t, std::uint32_t> size;
  {
    // The inner scope releases the size lock before the studio lock is awaited. Only the current
    // size counts: with 1280x720 current and 1920x1080 pending, the effect resources are made for
    // 1280x720.
    auto output = co_await state.output_size->read();
    size = output->current;
  }
  CanvasState* main = main_canvas(state);
  if (!main) co_return main_canvas_missing();
  // A canvas without pre-render resources or a studio has nothing to update, which counts as
  // success, while a missing canvas is an error.
  if (!main->pre_render || !main->studio) co_return Result<void>{};
  auto studio_guard = co_await main->studio->read();
  auto node = studio_guard->graph.node_or_err(m.node_id);
  if (!node) co_return ApplicationError(node.error());
  const auto paths = node_paths_upwards(studio_guard->graph, **node);
  PreRenderResources& pre = *main->pre_render;
  // Layouts given in the context take precedence over the ones the GPU resources hold; blur
  // layouts are chosen separately.
  const BindGroupLayouts& layouts = context.layouts ? *context.layouts : (*gpu)->layouts;
  const BindGroupLayouts& blur_layouts = context.blur_layouts ? *context.blur_layouts : (*gpu)->layouts;
  // Uniforms are made per effect and path, the remaining resources once per path. Two effects on a
  // node with three paths make six create_blur_uniform calls and three create_effects_resources
  // calls.
  if (!m.effects.empty()) {
    for (const auto& effect : m.effects) {
      const float radius = std::get<studio::BlurEffect>(effect).radius;
      for (const auto& path : paths) canvas_state::create_blur_uniform(pre, path, radius, (*gpu)->device, blur_layouts);
    }
    for (const auto& path : paths) {
      canvas_state::create_effects_resources(pre, path, m.node_id, size.first, size.second, (*gpu)->device, layouts);
    }
  } else {
    // Blur uniforms are erased path by path, and only when the message says the node had effects
    // before. The other resources are removed by node id in either case.
    if (!m.previous_effects.empty())
      for (const auto& path : paths) pre.blur_uniforms.erase(path);
    canvas_state::remove_effects_resources(pre, m.node_id);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> refresh_node_uniform(GraphicsEngineState& state, const std::string& node_id) {
  CanvasState* main = main_canvas(state);
  if (!main || !main->studio) co_return main_canvas_missing();
  // The guard must live until node_uniform has returned, because both node and source point into
  // the graph it protects.
  auto studio_guard = co_await main->studio->read();
  auto node = studio_guard->graph.node_or_err(node_id);
  if (!node) co_return ApplicationError(node.error());
  auto source = studio_guard->graph.source_or_err((*node)->source_id);
  if (!source) co_return ApplicationError(source.error());
  co_return canvas_state::node_uniform(*main, node_id, **source);
}

boost::asio::awaitable<Result<std::string>> create_managed_window(GraphicsEngineState& state,
                                                                  const MessageHandlerContext& context,
                                                                  const message::CreateManagedWindow& m) {
  // The write lock is held while the window opens, so two requests for the same label cannot both
  // open one: the second waits and then finds the first's window.
  auto windows = co_await state.managed_windows->write();
  // A known label is answered before the GPU or the hook is looked at. The rest of the new config
  // and the theme are ignored.
  if (auto it = windows->find(m.config.label); it != windows->end()) co_return it->second->label;
  auto gpu = GpuResources::get(state);
  if (!gpu) co_return std::move(gpu).error();
  if (!context.create_managed_window) co_return not_implemented("CreateManagedWindow");
  auto opening = context.create_managed_window(m.config, m.theme, **gpu);
  auto window = co_await std::move(opening);
  if (!window) co_return std::move(window).error();
  // Copied out first, since the next statement moves the window into the map.
  std::string label = window->label;
  (*windows)[m.config.label] = std::make_shared<const shared_lib::windowing::ManagedWindow>(std::move(*window));
  co_return label;
}

// The image of a source's virtual background, read and decoded off the GL thread.
Result<assets::LoadedImage> load_background_image(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (file) bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // istreambuf_iterator reads the buffer directly and leaves the stream's flags alone, so what
  // lands here is a file that could not be opened. An empty file passes with zero bytes and is
  // left to the decoder.
  if (!file && !file.eof()) {
    return ApplicationError::graphics(ErrorCode::Error, "Failed to read image file: " + std::string(std::strerror(errno)));
  }
  auto decoded = assets::decode_image(bytes);
  if (!decoded) {
    return ApplicationError::graphics(ErrorCode::Error,
                                      "Failed to load image from memory: " + decoded.error().inner().message);
  }
  return assets::to_rgba8(*decoded);
}

// The generation is begun and checked under this key, so both sides must build it here. Source
// "cam1" gives "virtual background cam1", and images for different sources do not replace each
// other.
std::string background_key(const std::string& source_id) { return "virtual background " + source_id; }

// The apply side of a background image: uploaded a band per message step, then stored.
struct BackgroundUpload {
  std::string source_id;
  // Set by the message handler before loading starts; apply_background compares it to tell whether
  // this image is still the latest for its source.
  std::uint64_t generation = 0;
  gpu::Device device;
  gpu::Queue queue;
  boost::asio::thread_pool* pool = nullptr;  // reads, decodes, and frees the pixels once uploaded
  // Empty until prepare_background has created the texture. apply_background dereferences it, so
  // the job may be posted only after that.
  std::optional<source_textures::BandedUpload> upload;
  Reply<void> reply;
};

// Returns false while bands remain and true once the job is over; each path that returns true has
// sent the reply. The generation is checked again on every step, so a newer image can end an
// upload halfway.
boost::asio::awaitable<bool> apply_background(std::shared_ptr<BackgroundUpload> job, GraphicsEngineState& state) {
  // A later image for the source replaces this one: it answers nothing more than success.
  if (!state.prepared->current(background_key(job->source_id), job->generation)) {
    job->reply.send(Result<void>{});
    co_return true;
  }
  auto gpu = GpuResources::get(state);
  if (!gpu) {
    job->reply.send(std::move(gpu).error());
    co_return true;
  }
  if (!job->upload->step(source_textures::kUploadBandBytes)) co_return false;
  // The empty lambda exists only to own the pixels: they are freed when the pool destroys it,
  // which keeps the release of a large buffer out of the message step.
  boost::asio::post(*job->pool, [pixels = job->upload->take_pixels()] {});
  // The canvas is looked up afresh, because it or its virtual background may have gone during the
  // load. The texture is then not stored, and the reply is still success.
  CanvasState* main = main_canvas(state);
  if (main && main->virtual_background) {
    main->virtual_background->background_textures.insert_or_assign(job->source_id, job->upload->texture());
  }
  job->reply.send(Result<void>{});
  co_return true;
}

// Reads and decodes on `pool`, then hands the picture to the message step.
boost::asio::awaitable<void> prepare_background(std::weak_ptr<PreparedWork> queue,
                                                std::shared_ptr<BackgroundUpload> job, std::string path) {
  // The path is copied into the lambda, which runs on a pool thread. The weak queue pointer lets
  // the engine state be destroyed while this coroutine waits.
  auto loading =
      platform::runtime::run_blocking(*job->pool, [path] { return std::optional(load_background_image(path)); });
  auto loaded = co_await std::move(loading);
  auto work = queue.lock();
  if (!work) co_return;  // the engine state is gone: the reply reports a closed channel
  // The outer optional is always filled, so this tests the Result inside it; `**loaded` below is
  // the image itself.
  if (!*loaded) {
    job->reply.send(std::move(*loaded).error());
    co_return;
  }
  // The texture is made here, not in a message step: a large one takes a while to allocate.
  auto started = source_textures::BandedUpload::start(
      "VB Background texture " + job->source_id, std::move(**loaded),
      gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment, job->device, job->queue);
  if (!started) {
    job->reply.send(std::move(started).error());
    co_return;
  }
  job->upload.emplace(std::move(*started));
  // The lambda's copy of the pointer keeps the job alive between steps. The engine state is passed
  // in by the step that runs it, so the loader holds no reference to it.
  work->post([job](GraphicsEngineState& state) { return apply_background(job, state); });
}

}  // namespace

namespace handlers {

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&, message::ResizeSurface& m) {
  {
    auto surface = co_await state.surface_size->write();
    // Only the latest request survives: 800x600 followed by 1024x768 leaves 1024x768 pending. The
    // lock is released before the reply goes out.
    surface->pending = std::pair{m.width, m.height};
  }
  m.reply.send(Result<void>{});
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::UpdateOutputConfig& m) {
  {
    auto output = co_await state.output_size->write();
    output->pending = std::pair{m.width, m.height};
  }
  m.reply.send(Result<void>{});
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::PlayNodeTransitions& m) {
  auto played = co_await play_node_transitions(state, m.node_ids);
  m.reply.send(std::move(played));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&, message::UpdateNodes& m) {
  CanvasState* main = main_canvas(state);
  if (!main) {
    m.reply.send(main_canvas_missing());
    co_return;
  }
  // The message's single list holds kind transitions, so the source transitions stay untouched.
  apply_transitions(*main, {}, m.transitions);
  m.reply.send(Result<void>{});
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&, message::SelectScene& m) {
  CanvasState* main = main_canvas(state);
  if (!main) {
    m.reply.send(main_canvas_missing());
    co_return;
  }
  // The leaving scene and the transitions are set without a suspension in between, so no other
  // coroutine on this thread sees one without the other.
  main->leaving_source_id = m.previous_scene_id;
  apply_transitions(*main, m.node_transitions, m.kind_transitions);
  m.reply.send(Result<void>{});
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::SetNodeEffects& m) {
  auto effects_set = co_await set_node_effects(state, context, m);
  m.reply.send(std::move(effects_set));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::RefreshNodeUniform& m) {
  auto refreshed = co_await refresh_node_uniform(state, m.node_id);
  m.reply.send(std::move(refreshed));
}

boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext& context,
                                    message::CreateManagedWindow& m) {
  auto window_made = co_await create_managed_window(state, context, m);
  m.reply.send(std::move(window_made));
}

// The file is read and decoded off the frame; the reply goes once the texture is stored.
boost::asio::awaitable<void> handle(GraphicsEngineState& state, const MessageHandlerContext&,
                                    message::SetVirtualBackground& m) {
  CanvasState* main = main_canvas(state);
  if (!main) {
    m.reply.send(main_canvas_missing());
    co_return;
  }
  // With no virtual background on the canvas there is nowhere to store a texture, so the file is
  // not even opened and the reply is success.
  if (!main->virtual_background) {
    m.reply.send(Result<void>{});
    co_return;
  }
  auto gpu = GpuResources::get(state);
  if (!gpu) {
    m.reply.send(std::move(gpu).error());
    co_return;
  }
  auto job = std::make_shared<BackgroundUpload>();
  job->source_id = m.source_id;
  // Starting a new generation makes any load still under way for this source out of date.
  job->generation = state.prepared->begin(background_key(m.source_id));
  // From here on the job owns the reply, so m.reply must not be used again in this handler.
  job->reply = std::move(m.reply);
  job->device = (*gpu)->device;
  job->queue = (*gpu)->queue;
  job->pool = &state.prepared->pool(state.assets ? state.assets->blocking_pool : nullptr);
  auto executor = co_await boost::asio::this_coro::executor;
  // The loader runs on this handler's executor and only the blocking read and decode leave it.
  // Nothing waits for it, so its outcome reaches the caller through the job's reply alone. The
  // path is copied because the message is gone once the handler returns.
  boost::asio::co_spawn(executor, prepare_background(state.prepared, std::move(job), m.image_path),
                        boost::asio::detached);
}

}  // namespace handlers

boost::asio::awaitable<void> message_handler(GraphicsEngineState& state, const MessageHandlerContext& context) {
  // What was prepared off the frame since the last step goes in first.
  if (state.prepared) co_await PreparedWork::run(state.prepared, state);
  if (!state.message_receiver) co_return;
  for (;;) {
    // Taking messages without waiting means that an empty queue ends the step and lets the frame
    // go on. Messages are handled one at a time in the order received.
    auto received = state.message_receiver->try_receive();
    if (!received) co_return;
    // Handlers take the message by reference and may suspend, so it has to stay in this local
    // until the handling has been awaited.
    GraphicsMessage message = std::move(*received);
    // Whatever the message is, the next frame is drawn: no handler has to remember it.
    state.frame_changes.mark();
    // A new message type needs a handle overload declared above this point, since the qualified
    // name rules out argument-dependent lookup.
    auto handling = std::visit([&state, &context](auto& m) { return handlers::handle(state, context, m); },
                               message.value);
    co_await std::move(handling);
  }
}

}  // namespace graphics_engine
