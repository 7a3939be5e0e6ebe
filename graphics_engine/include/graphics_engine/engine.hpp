// The compositor's records that the per-frame preparation reads and fills, and the engine
// itself as a tickable of the "graphics" loop.
//
// Locks, always taken in this order: event receiver, GraphicsEngineState (the loop's state
// handle), a PendingSize (released at once), output buffers, PipelineState, studio document.
// Thread-safety: every record is reached through its asynchronous lock; GPU handles may be used
// from any thread (calls are posted to the render thread).
#pragma once

#include "graphics_engine/assets/context.hpp"
#include "graphics_engine/frame_timings.hpp"
#include "graphics_engine/gpu_pipeline/types.hpp"
#include "graphics_engine/graphics_engine_state/prepared_work.hpp"
#include "graphics_engine/graphics_engine_state/render_walk.hpp"
#include "graphics_engine/inference.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/windowing/window.hpp"
#include "textbrush/brush.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace graphics_engine {

namespace gpu_pipeline {
struct NodePipelines;  // pipelines.hpp
}  // namespace gpu_pipeline

namespace gpu = platform::gpu;
using gpu_pipeline::BindGroupLayouts;
using gpu_pipeline::NodeUniforms;
using gpu_pipeline::ProjectionRecord;
using gpu_pipeline::SourceTexture;
using shared_lib::media_types::CanvasKey;
using shared_lib::media_types::VideoTextureKey;

inline constexpr std::string_view kMainCanvas = "main-canvas";

struct EngineStateParts;
struct StartUpConfig;
struct StartedEngine;
namespace window {
struct WindowDescription;
}

struct CanvasKeyLess {
  bool operator()(const CanvasKey& a, const CanvasKey& b) const {
    return std::tie(a.canvas_id, a.source_id, a.node_id) < std::tie(b.canvas_id, b.source_id, b.node_id);
  }
};
// `CanvasKey { canvas_id: "main-canvas", source_id: None, node_id: Some("n") }`.
std::string debug_text(const CanvasKey& key);

using StudioHandle = std::shared_ptr<platform::runtime::RwLock<shared_lib::studio::StudioState>>;

// The senders a component holds towards the media layer: the MediaStream command channel and
// the internal media event broadcast.
struct MediaEventsHandle {
  std::optional<shared_lib::media_stream::events::media_state_events::Sender> media_stream;
  std::shared_ptr<const shared_lib::media_stream::events::internal_events::MediaStreamEmitter> internal;
};

// A size set by message handling and taken by the next pre-tick.
struct PendingSize {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pending;
  std::pair<std::uint32_t, std::uint32_t> current{0, 0};
  // The pending size, which becomes `current`; none when nothing is pending.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> take();
};
using SharedPendingSize = std::shared_ptr<platform::runtime::RwLock<PendingSize>>;

// A texture a pass renders into and a later draw samples.
struct TextureRecord {
  std::string label;
  gpu::Texture texture;
  gpu::TextureView view;
  gpu::Sampler sampler;
  gpu::BindGroup bind_group;
};

// A node uniform block with its buffer and bind group (group 1 of the node pipeline).
struct UniformEntry {
  NodeUniforms block;
  gpu::Buffer buffer;
  gpu::BindGroup bind_group;
};

// The offscreen pair of a node path with effects: the newest image is in number 1 − index.
struct EffectsTexture {
  std::string label;                    // "effects_texture_" + node path
  std::array<TextureRecord, 2> textures;  // ping ("_ping"), pong ("_pong")
  std::uint32_t index = 0;
};

// The blur shader's radius block of one node path.
struct BlurUniform {
  gpu::Buffer buffer;  // 4 bytes
  float radius = 0;
  gpu::BindGroup bind_group;
};

struct PreRenderResources {
  std::map<std::string, TextureRecord> scene_textures;     // by scene source id
  std::map<std::string, UniformEntry> scene_uniforms;      // by node id
  std::map<std::string, EffectsTexture> effects_textures;  // by node path
  std::map<std::string, UniformEntry> effects_uniforms;    // by node path
  std::map<std::string, std::set<std::string>> effects_paths;  // node id → its effects paths
  std::map<std::string, BlurUniform> blur_uniforms;        // by node path
  gpu::Buffer vertex_buffer;                               // "pre_rendered_vertex_buffer"
  gpu::Buffer index_buffer;                                // "pre_rendered_index_buffer"
  gpu::TextureView depth_texture;                          // "pre_render_depth_texture"
  gpu::TextureFormat format = gpu::TextureFormat::bgra8unorm;
};

struct VirtualBackgroundResources {
  std::map<std::string, gpu::Sampler> samplers;
  std::map<std::string, gpu::Texture> bilateral_textures;
  std::map<std::string, gpu::Texture> bilateral_x_textures;  // the refinement's intermediate, made by the pass
  std::map<std::string, gpu::Texture> blur_x_textures;
  std::map<std::string, gpu::Texture> blur_y_textures;
  std::map<std::string, SourceTexture> output_textures;
  std::map<std::string, gpu::Texture> background_textures;
  std::shared_ptr<ShaderResources> shader_resources;
  // Each source's forward pass under way (after shader_resources: its tensors go back first).
  std::map<std::string, std::unique_ptr<ForwardInFlight>> forward_runs;
  // The segmentation network's masks, once the network is built.
  std::shared_ptr<SourceMasks> source_masks;

  // Releases everything kept for one source: its work textures, sampler, output texture and
  // mask. Called when the source goes, so a removed camera leaves no GPU memory behind.
  void remove_source(const std::string& source_id);
};

// Transitions in progress on one canvas.
struct TransitionState {
  // One transition per node or source id (the leaving scene's among them).
  std::map<std::string, shared_lib::studio::Transition> sources;
  // Per node and kind of animation; the render walk applies them.
  KindTransitions nodes;
};

// A rectangle as the page measures it (and, once placed, in window pixels).
struct DomRect {
  double x = 0, y = 0, width = 0, height = 0, top = 0, right = 0, bottom = 0, left = 0;
  bool operator==(const DomRect&) const = default;
  static DomRect unit() { return DomRect{0, 0, 1, 1, 0, 0, 0, 0}; }
};

struct Size2D {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size2D&) const = default;
};

// Where a canvas is shown in the window: `current` glides from `start` to `target`.
struct CanvasPlacement {
  DomRect start = DomRect::unit();
  DomRect current = DomRect::unit();
  DomRect target = DomRect::unit();
  std::chrono::nanoseconds duration = std::chrono::milliseconds(50);
  std::chrono::nanoseconds elapsed{0};

  // A new target (nothing when it equals the old one); immediate: the glide is 1 ms short of done.
  void set_target(const DomRect& rect, bool immediate);
  // Moves `current` by the elapsed fraction of the glide.
  void advance(std::chrono::nanoseconds dt);
};
using SharedPlacement = std::shared_ptr<platform::runtime::RwLock<CanvasPlacement>>;

// The last coordinates the page reported for a canvas.
struct CanvasGeometry {
  DomRect canvas_box = DomRect::unit();
  std::array<float, 4> uv_rect{0, 0, 1, 1};  // left, top, right, bottom
  Size2D viewport{800, 600};
  std::chrono::steady_clock::time_point updated_at = std::chrono::steady_clock::now();
};

enum class DisplayState : std::uint8_t { DeviceError = 0, Muted = 1, WaitingForTexture = 2, Ready = 3 };

struct InspectorPreview {
  std::string node_id;
  DomRect rect;  // window pixels
};
using SharedInspectorPreview = std::shared_ptr<platform::runtime::RwLock<std::optional<InspectorPreview>>>;

struct CanvasState {
  StudioHandle studio;
  MediaEventsHandle media_events;
  std::map<std::string, SourceTexture> resources;  // by source id
  std::map<std::string, UniformEntry> node_uniforms;  // by node path
  std::map<std::string, std::set<std::string>> node_paths;  // node id → paths with a uniform
  TransitionState transitions;
  CanvasKey key;
  SharedPlacement placement = std::make_shared<platform::runtime::RwLock<CanvasPlacement>>();
  CanvasGeometry geometry;
  DisplayState display_state = DisplayState::Ready;
  SharedInspectorPreview inspector_preview =
      std::make_shared<platform::runtime::RwLock<std::optional<InspectorPreview>>>();
  std::optional<UniformEntry> inspector_uniform;
  std::optional<std::string> leaving_source_id;
  std::optional<std::string> root_source_id;
  std::optional<VirtualBackgroundResources> virtual_background;
  std::optional<PreRenderResources> pre_render;
  // Sources drawn without a texture whose absence was reported: once each, while they stay.
  std::set<std::string> missing_textures;
  // The studio document's write count when it was last looked at for a frame (see FrameChanges),
  // and when the nested scenes were last drawn from it.
  std::uint64_t studio_writes_seen = 0;
  std::uint64_t studio_writes_pre_rendered = 0;
  // The node pipelines its sources are drawn with, each with the cheapest that gives its
  // pixels (set by the frame); none: every draw with the pass's pipeline.
  std::shared_ptr<const gpu_pipeline::NodePipelines> node_pipelines;
};

// The compositor's GPU objects, present once the GPU has started.
struct GpuResources {
  gpu::Device device;
  gpu::Queue queue;
  gpu::Adapter adapter;
  gpu::BindGroupLayout texture_layout;
  BindGroupLayouts layouts;
  std::shared_ptr<gpu::Instance> instance;
  BindGroupLayouts blur_layouts;

  // The resources, or Graphics "GPU resources not initialized".
  static Result<const GpuResources*> get(const struct GraphicsEngineState& state);
  // The device's largest 2D texture side, or the same error.
  static Result<std::uint32_t> max_texture_dimension_2d(const struct GraphicsEngineState& state);
};

// The programme output's texture, its quad and uniform.
struct OutputBuffers {
  UniformEntry uniform;                  // "output_buffer_uniform"
  gpu::Buffer vertex_buffer;             // "output_buffer_vertex_buffer"
  gpu::Buffer index_buffer;              // "output_buffer_index_buffer"
  MediaEventsHandle media_events;
  TextureRecord texture;                 // "output_buffer_texture"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using SharedOutputBuffers = std::shared_ptr<platform::runtime::RwLock<OutputBuffers>>;

// Whether what the next frame shows may differ from the last frame drawn. Each step of a frame
// that can change it marks it: the message step (every message handled, every apply of work
// prepared off the frame), the input handler (every event, a placement gliding, an upsert being
// retried), the pre-tick (a source's new frame uploaded, a texture asked for again, a resize, a
// transition moving, a camera effect run, a studio document written by anyone since the last
// look) and the tick itself (the same look at the documents, a leaving scene, a window frame that
// was not handed over; other targets, pipeline or clear colour than the last frame's draw too).
// It starts marked, so the first frame is drawn; the tick that draws takes the mark, and a tick
// that finds none draws nothing: the programme texture and the window keep the last picture.
// Whatever changes the engine state by another path marks it too (when in doubt: marking draws
// one frame more, which is always correct).
struct FrameChanges {
  bool changed = true;
  void mark() { changed = true; }
  void mark_if(bool cause) { changed = changed || cause; }
  // The mark, cleared.
  bool take() { return std::exchange(changed, false); }
};

// Seconds and frames since the last frame report.
struct FrameStats {
  float seconds = 0;
  std::uint32_t frames = 0;
};

struct GraphicsMessage;
using MessageReceiver = platform::runtime::MpscReceiver<GraphicsMessage>;

struct GraphicsEngineState {
  // With GPU parts: the shared handles, the inference resources when the device can store
  // bgra8unorm, and the main canvas with the pre-render resources (see start_up.hpp).
  static GraphicsEngineState create(EngineStateParts parts);

  std::string name = "main";
  // Emits "frame_info" to the pages.
  std::shared_ptr<shared_lib::studio::EventSink> app;
  std::shared_ptr<platform::runtime::RwLock<FrameStats>> frame_stats =
      std::make_shared<platform::runtime::RwLock<FrameStats>>();
  // Managed output windows by label.
  using ManagedWindows = std::map<std::string, std::shared_ptr<const shared_lib::windowing::ManagedWindow>>;
  std::shared_ptr<platform::runtime::RwLock<ManagedWindows>> managed_windows =
      std::make_shared<platform::runtime::RwLock<ManagedWindows>>();
  // The asset context (cache, token, service host); none in tests that need no assets.
  assets::AssetContextPtr assets;
  // The text renderer's one brush, built by its first user (see source_textures.hpp).
  std::shared_ptr<platform::runtime::RwLock<std::optional<textbrush::Brush>>> font_system =
      std::make_shared<platform::runtime::RwLock<std::optional<textbrush::Brush>>>();
  std::shared_ptr<MessageReceiver> message_receiver;
  std::map<CanvasKey, CanvasState, CanvasKeyLess> canvases;
  SharedPendingSize output_size = std::make_shared<platform::runtime::RwLock<PendingSize>>();
  SharedPendingSize surface_size = std::make_shared<platform::runtime::RwLock<PendingSize>>();
  std::optional<GpuResources> gpu;
  SharedOutputBuffers output_buffers = std::make_shared<platform::runtime::RwLock<OutputBuffers>>();
  // Built only when the device offers bgra8unorm-storage; the main canvas's virtual background
  // record holds the same one.
  std::shared_ptr<ShaderResources> shader_resources;
  // Pictures decoded off the frame, waiting for the message step to upload them.
  std::shared_ptr<PreparedWork> prepared = std::make_shared<PreparedWork>();
  // Whether the next tick draws (see FrameChanges).
  FrameChanges frame_changes;
};

struct PipelineState {
  gpu::Surface surface;  // none off screen
  gpu::SurfaceConfiguration surface_config;
  gpu::TextureView output_depth_texture;
  gpu::TextureView surface_depth_texture;
  std::optional<gpu::RenderPipeline> render_pipeline;
  std::shared_ptr<const gpu_pipeline::NodePipelines> node_pipelines;  // render_pipeline and its variants
  std::optional<gpu::RenderPipeline> blur_pipeline_horizontal;
  std::optional<gpu::RenderPipeline> blur_pipeline_vertical;
  std::shared_ptr<const SegmentationNetwork> segmentation_network;
  // The window pass's target: a texture of the surface's size, read back into the window.
  std::optional<TextureRecord> window_target;
  std::array<double, 4> clear_color{0, 0, 0, 0};
};

using EngineStateHandle = shared_lib::application_loop::StateHandle<GraphicsEngineState>;

// Per-frame failures repeat every frame: a key that failed is left alone for a second, so its
// error is made (and logged) at most once a second.
class ErrorGate {
 public:
  explicit ErrorGate(std::shared_ptr<platform::runtime::Clock> clock) : clock_(std::move(clock)) {}
  // False while the key is resting after a failure.
  bool open(const std::string& key);
  void failed(const std::string& key);

 private:
  std::shared_ptr<platform::runtime::Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, platform::runtime::Clock::time_point> resting_until_;
};

// The compositor core's effects pre-pass of one scene's nodes, recorded on the encoder.
using RenderIntoTextures = std::function<void(const std::string& scene_id, const shared_lib::studio::StudioState&,
                                              CanvasState&, gpu::CommandEncoder&)>;

// One picture of the window pass: tightly packed B, G, R, A bytes, row 0 first.
struct PresentedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};
using FrameSink = std::function<void(PresentedFrame)>;

// The compositor as a tickable: registration builds the pipelines; the pre-tick prepares each
// frame (see pre_tick.hpp); the core's tick draws it.
class GraphicsEngine final : public shared_lib::application_loop::Tickable<GraphicsEngineState>,
                             public std::enable_shared_from_this<GraphicsEngine> {
 public:
  struct Options {
    // The engine's name ("main" for the programme's); its tickable is "gpu_pipeline_" + name.
    std::string name = "graphics_engine";
    gpu::Device device;
    gpu::Queue queue;
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    gpu::TextureFormat surface_format = gpu::TextureFormat::bgra8unorm;
    std::optional<shared_lib::media_stream::events::internal_events::Subscription> receiver;
    InferenceHooks inference;
    // Hands the frames the media bridges received since the last frame to their textures;
    // whether it wrote any (a new frame is drawn then).
    std::function<bool(const gpu::Queue&)> upload_pending;
    // How long the media layer's answer to a video texture request is awaited, off the frame.
    std::chrono::nanoseconds video_texture_timeout = shared_lib::errors::events::kEngineReplyDeadline;
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
    RenderIntoTextures render_into_textures;
    // Where presented window frames go (the shell's surface, or a test's sink); none: the window
    // pass is not read back.
    FrameSink frame_sink;
    // After each frame: hands rendered textures to the media pipelines that read them.
    std::function<void(const gpu::Device&)> read_back_pending;
  };

  explicit GraphicsEngine(Options options);

  // Opens the GPU (adapter, device with the offered optional features, its render thread as the
  // GL thread), builds the tickable and the engine state with the main canvas, and announces the
  // programme texture to the media layer (see start_up.hpp). Failures are fatal for the caller.
  static boost::asio::awaitable<Result<StartedEngine>> create(StartUpConfig config);

  // Makes the main window (see window.hpp) and returns its label; every failure logs, prints its
  // message to stderr and ends the process with status 1.
  static std::string create_main_window(platform::shell::Shell& shell,
                                        const std::optional<window::WindowDescription>& description);

  Hook pre_tick(shared_lib::application_loop::Duration dt, EngineStateHandle state) override;
  // Frame report, programme, window pass, submit and present (see frame.hpp); a frame in which
  // nothing changed only reads the programme back for the media pipelines.
  Hook tick(shared_lib::application_loop::Duration dt, EngineStateHandle state) override;
  Hook post_tick(shared_lib::application_loop::Duration, EngineStateHandle) override;
  Hook on_tick_start(EngineStateHandle) override;
  Hook on_tick_stop(EngineStateHandle) override;
  Hook on_register(EngineStateHandle state, shared_lib::application_loop::RuntimeHandle runtime) override;
  std::string id() const override { return "gpu_pipeline_" + name; }

  std::string name;  // the engine's name, as its loop and its state are named
  gpu::Device device;
  gpu::Queue queue;
  BindGroupLayouts layouts;
  BindGroupLayouts blur_layouts;
  ProjectionRecord projection;
  std::shared_ptr<platform::runtime::RwLock<PipelineState>> pipeline_state;
  std::shared_ptr<platform::runtime::RwLock<std::optional<shared_lib::media_stream::events::internal_events::Subscription>>> receiver;
  std::shared_ptr<platform::runtime::RwLock<std::optional<shared_lib::application_loop::RuntimeHandle>>> runtime_handle;
  InferenceHooks inference;
  std::function<bool(const gpu::Queue&)> upload_pending;
  std::chrono::nanoseconds video_texture_timeout;
  std::shared_ptr<platform::runtime::Clock> clock;
  RenderIntoTextures render_into_textures;
  std::shared_ptr<ErrorGate> error_gate;
  ProjectionRecord fixed_projection;  // 270 x 200: preview canvases
  FrameSink frame_sink;
  std::function<void(const gpu::Device&)> read_back_pending;
  struct Readback;
  std::shared_ptr<Readback> readback;  // the window pass's 2-deep readback ring
  // What the last frame drawn was drawn with: a tick with other targets, pipeline or clear
  // colour draws, whatever FrameChanges says.
  struct DrawnWith {
    gpu::RenderPipeline pipeline;
    gpu::Texture output, window;
    gpu::TextureView output_depth, surface_depth;
    std::array<double, 4> clear{};
    bool operator==(const DrawnWith&) const = default;
  };
  std::optional<DrawnWith> drawn_with;
  // Start of the previous tick: the frame report counts the time between ticks, since the
  // loop's dt is only the time it waited.
  std::optional<platform::runtime::Clock::time_point> last_tick;
  // The time of each stage of the frames so far (the loop's step adds the message step).
  std::shared_ptr<FrameTimings> timings = std::make_shared<FrameTimings>();
};

}  // namespace graphics_engine
