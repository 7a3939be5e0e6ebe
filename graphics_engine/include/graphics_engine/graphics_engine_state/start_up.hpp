// GPU start-up: the device on its GL thread, the engine state with the main canvas, the
// programme texture announced to the media layer, and the compositor loop that runs the message
// handler and the tickable on that thread. Log target graphics_engine::graphics_engine_state.
// Thread-safety: GraphicsEngine::create is awaited once from any task of the shared runtime; it
// builds everything on the GL thread and resumes its caller on the caller's executor.
#pragma once

#include "graphics_engine/engine.hpp"
#include "graphics_engine/graphics_engine_state/gl_executor.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/application_loop/application_loop.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine {

// The "frame_info" path to the pages: the shell's emit.
class ShellEventSink final : public shared_lib::studio::EventSink {
 public:
  explicit ShellEventSink(platform::shell::Shell& shell) : shell_(&shell) {}
  Result<void> emit(std::string_view event, std::string payload_json) override;

 private:
  platform::shell::Shell* shell_;
};

// Where the shared GPU objects of a new engine state come from: the started tickable and what
// the device was made from.
struct GpuSource {
  const GraphicsEngine* tickable = nullptr;
  gpu::Adapter adapter;
  std::shared_ptr<gpu::Instance> instance;
  bool supports_bgra8_storage = false;
};

struct EngineStateParts {
  std::string name = "main";
  std::shared_ptr<shared_lib::studio::EventSink> app;
  std::pair<std::uint32_t, std::uint32_t> surface_size{1920, 1080};
  std::pair<std::uint32_t, std::uint32_t> output_size{1920, 1080};
  StudioHandle studio;
  MediaEventsHandle media;
  std::optional<OutputBuffers> output;  // released when there is no GPU source
  std::optional<GpuSource> gpu;         // none: a compositor without GPU
  std::optional<PreRenderResources> pre_render;
  assets::AssetContextPtr assets;
  std::shared_ptr<MessageReceiver> message_receiver;
};

// What the application's initialiser hands the compositor.
struct StartUpConfig {
  platform::shell::WindowConfig window_config;  // its label is the engine's name
  std::shared_ptr<gpu::Instance> instance;      // none: a surfaceless one
  std::pair<std::uint32_t, std::uint32_t> surface_size{1920, 1080};
  std::pair<std::uint32_t, std::uint32_t> output_size{1920, 1080};
  // The shell: its window `name` must exist; it opens managed windows and hears "frame_info".
  // None (tests): no window check, no managed windows.
  platform::shell::Shell* app = nullptr;
  std::shared_ptr<shared_lib::studio::EventSink> events;  // none: the shell's
  MediaEventsHandle media;
  StudioHandle studio;
  assets::AssetContextPtr assets;
  std::shared_ptr<MessageReceiver> message_receiver;
  // The sending half of that queue, behind the handler's refresh hook. None: no hook.
  std::optional<GraphicsSender> message_sender;
  InferenceHooks inference;
  // Window frames (the main window's surface, or a test's sink); none: not read back.
  FrameSink frame_sink;
  std::function<bool(const gpu::Queue&)> upload_pending;        // none: gpu_interop's
  std::function<void(const gpu::Device&)> read_back_pending;    // none: gpu_interop's
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
  // The GL thread, and the driver's workers when start-up makes the instance, ask for a real-time
  // policy where the process may (see platform/gpu's device and instance): under load, ordinary
  // threads wait behind busy cores and the frame rate falls. Benchmarks comparing work turn it off.
  bool realtime = true;
  // Device creation features are masked with these (tests drop features to see the fallbacks).
  gpu::Feature allowed_features = gpu::Feature::timestamp_query | gpu::Feature::shader_f16 |
                                  gpu::Feature::bgra8unorm_storage;
};

struct StartedEngine {
  std::shared_ptr<GraphicsEngine> engine;  // the tickable "gpu_pipeline_<name>"
  EngineStateHandle state;
  GlExecutor executor;
  MessageHandlerContext handler_context;
  std::string input_handler_id;  // "InputHandler_<name>"
};

using EngineLoop = shared_lib::application_loop::ApplicationLoop<GraphicsEngineState>;

// The compositor loop's per-tick step: the message handler, timed as the frames' message step.
EngineLoop::Step engine_step(const StartedEngine& started);

// The loop named after the engine, on its GL thread, paced by a thread of its own, whose
// per-tick step is `engine_step`. 30 frames per second when no rate is configured.
std::unique_ptr<EngineLoop> make_engine_loop(const StartedEngine& started, std::optional<double> frames_per_second);

// The managed-window seam wired to the desktop shell's managed windows; the call runs on the
// runtime's blocking pool (it waits for the shell's main thread).
CreateManagedWindowFn managed_window_opener(platform::shell::Shell& shell);

// Start-up failures are fatal: logs the error and ends the process with status 1.
[[noreturn]] void exit_on_start_up_failure(const shared_lib::errors::ApplicationError& error);

}  // namespace graphics_engine
