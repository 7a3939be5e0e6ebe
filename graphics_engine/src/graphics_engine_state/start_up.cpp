/*
 * Builds a running compositor from its configuration. GraphicsEngine::create checks the window and
 * obtains adapter and device on the caller's executor, then hands over to build_on_gl_thread,
 * which makes the GPU objects and the state that shares their handles. The StartedEngine that
 * comes back keeps engine, state, executor and message context together, and make_engine_loop
 * turns it into a loop whose step handles messages on the GL executor. The message context points
 * into the engine, so whoever copies the context must also hold the engine.
 */
#include "graphics_engine/graphics_engine_state/start_up.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gpu_interop/readback.hpp"
#include "shared_lib/gpu_interop/upload.hpp"
#include "shared_lib/media_stream/track_key.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>

namespace graphics_engine {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
namespace internal_events = shared_lib::media_stream::events::internal_events;

spdlog::logger& logger() { return platform::log::get("graphics_engine::graphics_engine_state"); }

// Wishes and not requirements. bgra8unorm_storage is the one that matters later: without it the
// state gets no shader resources and the main canvas no virtual background.
constexpr gpu::Feature kOptionalFeatures =
    gpu::Feature::timestamp_query | gpu::Feature::shader_f16 | gpu::Feature::bgra8unorm_storage;

// Quad and depth texture share one size, which the caller takes from the output and not from the
// window.
PreRenderResources make_pre_render_resources(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                             gpu::TextureFormat format) {
  PreRenderResources pre;
  const auto vertices = gpu_pipeline::quad_vertices(static_cast<float>(width), static_cast<float>(height));
  pre.vertex_buffer = device.create_buffer_init(
      {"pre_rendered_vertex_buffer", gpu_pipeline::bytes_of(vertices), gpu::BufferUsage::vertex});
  const auto indices = canvas_state::quad_indices(4);
  pre.index_buffer = device.create_buffer_init(
      {"pre_rendered_index_buffer", std::as_bytes(std::span(indices)), gpu::BufferUsage::index});
  pre.depth_texture = canvas_state::create_depth_texture("pre_render_depth_texture", device, width, height);
  pre.format = format;
  return pre;
}

// Everything of start-up that makes GPU objects; runs on the GL thread.
boost::asio::awaitable<std::optional<Result<StartedEngine>>> build_on_gl_thread(StartUpConfig config, std::string name,
                                                                 gpu::Adapter adapter, gpu::Device device,
                                                                 gpu::Feature features, GlExecutor executor) {
  // Parameters are taken by value because the body runs later, on another thread. The optional
  // around the result gives co_spawn an empty value to pass along if the body throws.
  const auto [surface_width, surface_height] = config.surface_size;
  const auto [output_width, output_height] = config.output_size;
  // From the features asked for: the layer's device reports all of its adapter's.
  const bool supports_bgra8_storage = any(features, gpu::Feature::bgra8unorm_storage);

  GraphicsEngine::Options options;
  options.name = name;
  options.device = device;
  options.queue = device.queue();
  options.output_width = output_width;
  options.output_height = output_height;
  options.surface_format = gpu::TextureFormat::bgra8unorm;
  // The engine subscribes before the programme texture is announced further down on the same
  // channel. Without an internal channel there is neither a receiver nor an announcement.
  if (config.media.internal) options.receiver = config.media.internal->subscribe();
  options.inference = std::move(config.inference);
  // A hook supplied in the configuration wins; the shared implementation fills in when it is
  // empty. The same goes for reading back.
  options.upload_pending = config.upload_pending ? std::move(config.upload_pending)
                                                 : std::function<bool(const gpu::Queue&)>(shared_lib::gpu_interop::upload_pending);
  options.read_back_pending = config.read_back_pending
                                  ? std::move(config.read_back_pending)
                                  : std::function<void(const gpu::Device&)>(shared_lib::gpu_interop::read_back_pending);
  options.clock = config.clock;
  options.frame_sink = std::move(config.frame_sink);
  // Must exist before the output buffers and the state, since both are built from its layouts.
  auto engine = std::make_shared<GraphicsEngine>(std::move(options));

  // The programme texture, announced once as the recorder's video input.
  OutputBuffers output =
      canvas_state::create_output_buffers(device, output_width, output_height, engine->layouts, config.media);
  if (config.media.internal) {
    // Sent while output is still here, since it is moved into the state parts below. The receiver
    // gets shared handles of its own to the texture, device and queue.
    const auto key = shared_lib::media_stream::static_track_key();
    internal_events::send(*config.media.internal,
                          internal_events::CreateTextureStream{key, key.stream_id.value_or(""), false,
                                                               std::make_shared<gpu::Texture>(output.texture.texture),
                                                               std::make_shared<gpu::Device>(device),
                                                               std::make_shared<gpu::Queue>(device.queue())});
  }
  {
    // Nobody else holds the fresh lock.
    auto pipeline = engine->pipeline_state->try_write();
    (*pipeline)->surface_config.usage = gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src;
    (*pipeline)->surface_config.width = std::max(surface_width, 1u);
    (*pipeline)->surface_config.height = std::max(surface_height, 1u);
    (*pipeline)->output_depth_texture =
        canvas_state::create_depth_texture("output_depth_texture", device, output_width, output_height);
    (*pipeline)->surface_depth_texture =
        canvas_state::create_depth_texture("surface_depth_texture", device, surface_width, surface_height);
  }

  EngineStateParts parts;
  parts.name = name;
  parts.app = config.events;
  // An event sink given directly takes precedence over the shell. With neither of them the state
  // has no sink.
  if (!parts.app && config.app) parts.app = std::make_shared<ShellEventSink>(*config.app);
  parts.surface_size = config.surface_size;
  parts.output_size = config.output_size;
  parts.studio = std::move(config.studio);
  parts.media = config.media;
  parts.output = std::move(output);
  // The raw engine pointer is read only while GraphicsEngineState::create copies the handles out
  // of it, and the engine outlives that call.
  parts.gpu = GpuSource{engine.get(), adapter, config.instance, supports_bgra8_storage};
  parts.pre_render = make_pre_render_resources(device, output_width, output_height, gpu::TextureFormat::bgra8unorm);
  parts.assets = std::move(config.assets);
  parts.message_receiver = std::move(config.message_receiver);
  auto state = std::make_shared<platform::runtime::RwLock<GraphicsEngineState>>(
      GraphicsEngineState::create(std::move(parts)));

  MessageHandlerContext handler;
  // Callbacks are set only when their backing exists: without a shell there is no window opener,
  // and without a sender no refresh.
  if (config.app) handler.create_managed_window = managed_window_opener(*config.app);
  if (config.message_sender) {
    // The reply is not awaited: the media layer writes a refresh that fails.
    handler.refresh_source = [sender = *config.message_sender](std::string source_id) mutable {
      (void)sender.refresh_source(std::move(source_id));
    };
  }
  // Plain pointers into the engine. They stay valid because StartedEngine carries the shared
  // engine beside the context, and engine_step() captures both.
  handler.layouts = &engine->layouts;
  handler.blur_layouts = &engine->blur_layouts;
  logger().info("Compositor {} started on {} (bgra8unorm storage: {})", name, adapter.get_info().name,
                supports_bgra8_storage);
  // The expected failures are all returned by GraphicsEngine::create before this coroutine starts,
  // so it has only a success to report.
  co_return Result<StartedEngine>(StartedEngine{engine, state, executor, handler, "InputHandler_" + name});
}

// The scope object lives in the coroutine frame, so the time measured includes the waits inside
// message_handler. Context and timings are references and must last until the step has finished.
boost::asio::awaitable<void> timed_message_step(GraphicsEngineState& state, const MessageHandlerContext& context,
                                                FrameTimings& timings) {
  FrameTimings::Scope timed(timings, FrameStage::message_step);
  co_await message_handler(state, context);
}

}  // namespace

Result<void> ShellEventSink::emit(std::string_view event, std::string payload_json) {
  auto sent = shell_->emit(event, std::move(payload_json));
  // The shell's message is prefixed with the event name, so the error shows which event was lost.
  if (!sent) return ApplicationError::graphics(ErrorCode::Error, "Failed to emit " + std::string(event) + ": " + sent.error().message());
  return Result<void>{};
}

// A state created without a GPU passes on the error from get() instead of a made-up limit.
Result<std::uint32_t> GpuResources::max_texture_dimension_2d(const GraphicsEngineState& state) {
  auto gpu = get(state);
  if (!gpu) return std::move(gpu).error();
  return (*gpu)->device.limits().max_texture_dimension_2d;
}

// Also works without a GPU: the state then has its names, sizes and main canvas, but no GPU
// handles. Locks are taken with try_write and used unchecked, which holds only because the state
// is still local to this function.
GraphicsEngineState GraphicsEngineState::create(EngineStateParts parts) {
  GraphicsEngineState state;
  state.name = std::move(parts.name);
  state.app = std::move(parts.app);
  state.assets = std::move(parts.assets);
  state.message_receiver = std::move(parts.message_receiver);
  // Nobody else holds the fresh locks.
  (*state.surface_size->try_write())->current = parts.surface_size;
  (*state.output_size->try_write())->current = parts.output_size;

  CanvasState main;
  main.key = CanvasKey{std::string(kMainCanvas), std::nullopt, std::nullopt};
  main.studio = std::move(parts.studio);
  main.media_events = parts.media;
  // Both the GPU part and its engine pointer must be present. The handles are copied from the
  // engine, so state and engine work with the same device, queue and layouts.
  if (parts.gpu && parts.gpu->tickable) {
    const GraphicsEngine& source = *parts.gpu->tickable;
    state.gpu = GpuResources{source.device,          source.queue,          parts.gpu->adapter,
                             source.layouts.texture, source.layouts,        parts.gpu->instance,
                             source.blur_layouts};
    if (parts.output) **state.output_buffers->try_write() = std::move(*parts.output);
    if (parts.gpu->supports_bgra8_storage) {
      // Created once and given to both the state and the virtual background of the main canvas.
      auto resources = create_shader_resources(source.device);
      state.shader_resources = resources;
      main.virtual_background = VirtualBackgroundResources{};
      main.virtual_background->shader_resources = resources;
    }
    main.pre_render = std::move(parts.pre_render);
  }
  // Without a GPU the output buffers and pre-render resources given are released here.
  state.canvases.emplace(main.key, std::move(main));
  return state;
}

boost::asio::awaitable<Result<StartedEngine>> GraphicsEngine::create(StartUpConfig config) {
  // Copied out first because config is moved into the build step below, which still needs the
  // name.
  const std::string name = config.window_config.label;
  // Without a shell there is no window to look for and the check is skipped. With one, an unknown
  // label ends start-up before any GPU work.
  if (config.app) {
    const auto labels = config.app->window_labels();
    if (std::find(labels.begin(), labels.end(), name) == labels.end()) {
      co_return ApplicationError::graphics(ErrorCode::NotFound, "Window not found: " + name);
    }
  }
  // An instance passed in is reused. A new one is stored back into config, from where it reaches
  // the state and later the managed windows.
  if (!config.instance) {
    config.instance = std::make_shared<gpu::Instance>(gpu::InstanceDescriptor{.realtime_workers = config.realtime});
  }
  auto adapter = config.instance->request_adapter();
  if (!adapter) {
    co_return ApplicationError::graphics(ErrorCode::Error,
                                         "Failed to find an appropriate adapter: no EGL display with OpenGL 4.5 core");
  }
  // Exactly the optional features the adapter offers: none is required.
  const gpu::Feature features = static_cast<gpu::Feature>(static_cast<std::uint32_t>(adapter->features()) &
                                                         static_cast<std::uint32_t>(kOptionalFeatures) &
                                                         static_cast<std::uint32_t>(config.allowed_features));
  gpu::Device device = adapter->request_device({"", features, gpu::RenderThread::dedicated, config.realtime});
  // Checked before the executor is built on this device; a failure here leaves nothing started on
  // the GL thread.
  if (!device.is_valid()) {
    co_return ApplicationError::graphics(ErrorCode::Error, "Failed to create device: no OpenGL 4.5 core context");
  }
  // The GL executor needs an execution context for Asio's services and is given the one this task
  // already runs in.
  auto& services = boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context);
  GlExecutor executor(device, services);
  // The rest runs on the GL thread; this task resumes on its own executor afterwards.
  auto building = build_on_gl_thread(std::move(config), name, *adapter, device, features, executor);
  // Suspends this task while the GL thread builds. An exception thrown there comes out of this
  // co_await, so the optional is filled whenever the next line is reached.
  auto started = co_await boost::asio::co_spawn(executor, std::move(building), boost::asio::use_awaitable);
  co_return std::move(*started);
}

// Everything is captured by copy, so the StartedEngine passed in need not outlive the returned
// step.
EngineLoop::Step engine_step(const StartedEngine& started) {
  // `engine` keeps the layouts the context points into. The step outlives every task it starts
  // (the loop holds it), so a task may refer to what it holds.
  return [context = started.handler_context, engine = started.engine](GraphicsEngineState& state) {
    return timed_message_step(state, context, *engine->timings);
  };
}

std::unique_ptr<EngineLoop> make_engine_loop(const StartedEngine& started, std::optional<double> frames_per_second) {
  // Defaults to 30 frames per second, about 33.3 ms each. A rate that frame_period refuses falls
  // back to the same value, so the loop still starts.
  const double rate = frames_per_second.value_or(30.0);
  auto period = shared_lib::application_loop::frame_period(rate);
  if (!period) period = shared_lib::application_loop::frame_period(30.0);
  std::string name;
  {
    // Does not wait for the lock: if the state is in use at this moment, the loop is simply named
    // "main".
    auto state = started.state->try_read();
    name = state ? (*state)->name : "main";
  }
  shared_lib::application_loop::LoopOptions options;
  // Puts the loop on the GL executor, where the state's GPU objects were made.
  options.executor = boost::asio::any_io_executor(started.executor);
  options.pacing_thread = true;
  return std::make_unique<EngineLoop>(name, *period, started.state, engine_step(started), std::move(options));
}

// The shell is kept as a pointer and must outlive the returned function and its copies.
CreateManagedWindowFn managed_window_opener(platform::shell::Shell& shell) {
  platform::shell::Shell* app = &shell;
  // This lambda is itself a coroutine: app lives in the function object, and config and gpu are
  // references. All three must stay alive until the awaited call has started its work.
  return [app](const ManagedWindowConfig& config, ThemeMode theme,
               const GpuResources& gpu) -> boost::asio::awaitable<Result<shared_lib::windowing::ManagedWindow>> {
    // Modes other than Light and Dark become System.
    const platform::shell::Theme shell_theme = theme == ThemeMode::Light  ? platform::shell::Theme::Light
                                               : theme == ThemeMode::Dark ? platform::shell::Theme::Dark
                                                                          : platform::shell::Theme::System;
    // The handles and the configuration are copied here, since the job on the blocking pool must
    // not depend on the caller's references.
    shared_lib::windowing::GpuContext context{gpu.device, gpu.instance, gpu.adapter};
    ManagedWindowConfig copy = config;
    // Optional: the blocking pool's result type must have an empty value.
    auto opening = app->runtime().run_blocking([app, copy, shell_theme, context] {
      return std::optional(shared_lib::windowing::window::create_managed_window(
          *app, shared_lib::windowing::ShellWindow{app, "main"}, copy, shell_theme, context));
    });
    auto window = co_await std::move(opening);
    // Only the optional is unwrapped; the Result inside, with a possible error from opening the
    // window, goes to the caller.
    co_return std::move(*window);
  };
}

// Does not return. _Exit runs no destructors and no exit handlers, so the log has to be flushed
// first or buffered lines, this error among them, could be lost. The process ends with status 1.
void exit_on_start_up_failure(const ApplicationError& error) {
  shared_lib::errors::log_error(logger(), spdlog::level::critical, "failed start-up", "Compositor start-up failed",
                                error);
  logger().flush();
  std::_Exit(1);
}

}  // namespace graphics_engine
