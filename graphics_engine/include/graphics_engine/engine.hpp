// The compositor's records that the per-frame preparation reads and fills, and the engine
// itself as a tickable of the "graphics" loop.
//
// Locks, always taken in this order: event receiver, GraphicsEngineState (the loop's state
// handle), a PendingSize (released at once), output buffers, PipelineState, studio document.
// Thread-safety: every record is reached through its asynchronous lock; GPU handles may be used
// from any thread (calls are posted to the render thread).
#pragma once

#include "graphics_engine/gpu_pipeline/types.hpp"
#include "graphics_engine/inference.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace graphics_engine {

namespace gpu = platform::gpu;
using gpu_pipeline::BindGroupLayouts;
using gpu_pipeline::NodeUniforms;
using gpu_pipeline::ProjectionRecord;
using gpu_pipeline::SourceTexture;
using shared_lib::media_stream::events::internal_events::CanvasKey;
using shared_lib::media_stream::events::internal_events::VideoTextureKey;

inline constexpr std::string_view kMainCanvas = "main-canvas";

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

struct PreRenderResources {
  std::map<std::string, TextureRecord> scene_textures;     // by scene source id
  std::map<std::string, UniformEntry> scene_uniforms;      // by node id
  std::map<std::string, TextureRecord> effects_textures;   // by node id
  std::map<std::string, UniformEntry> effects_uniforms;    // by node id
  gpu::Buffer vertex_buffer;                               // "pre_rendered_vertex_buffer"
  gpu::Buffer index_buffer;                                // "pre_rendered_index_buffer"
  gpu::TextureView depth_texture;                          // "pre_render_depth_texture"
  gpu::TextureFormat format = gpu::TextureFormat::bgra8unorm;
};

struct VirtualBackgroundResources {
  std::map<std::string, gpu::Sampler> samplers;
  std::map<std::string, gpu::Texture> bilateral_textures;
  std::map<std::string, gpu::Texture> blur_x_textures;
  std::map<std::string, gpu::Texture> blur_y_textures;
  std::map<std::string, SourceTexture> output_textures;
  std::map<std::string, gpu::Texture> background_textures;
  std::shared_ptr<ShaderResources> shader_resources;
};

// Transitions in progress on one canvas.
struct TransitionState {
  std::map<std::string, shared_lib::studio::Transition> sources;            // by source id
  std::map<std::string, std::vector<shared_lib::studio::Transition>> nodes;  // by node id
};

struct CanvasState {
  StudioHandle studio;
  MediaEventsHandle media_events;
  std::map<std::string, SourceTexture> resources;  // by source id
  std::map<std::string, UniformEntry> node_uniforms;  // by node path
  TransitionState transitions;
  std::optional<std::string> root_source_id;
  std::optional<VirtualBackgroundResources> virtual_background;
  std::optional<PreRenderResources> pre_render;
};

// The compositor's GPU objects, present once the GPU has started.
struct GpuResources {
  gpu::Device device;
  gpu::Queue queue;
  gpu::Adapter adapter;
  gpu::BindGroupLayout texture_layout;
  BindGroupLayouts layouts;

  // The resources, or Graphics "GPU resources not initialized".
  static Result<const GpuResources*> get(const struct GraphicsEngineState& state);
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

struct GraphicsEngineState {
  std::map<CanvasKey, CanvasState, CanvasKeyLess> canvases;
  SharedPendingSize output_size = std::make_shared<platform::runtime::RwLock<PendingSize>>();
  SharedPendingSize surface_size = std::make_shared<platform::runtime::RwLock<PendingSize>>();
  std::optional<GpuResources> gpu;
  SharedOutputBuffers output_buffers = std::make_shared<platform::runtime::RwLock<OutputBuffers>>();
  // Built only when the device offers bgra8unorm-storage; the main canvas's virtual background
  // record holds the same one.
  std::shared_ptr<ShaderResources> shader_resources;
};

struct PipelineState {
  gpu::Surface surface;  // none off screen
  gpu::SurfaceConfiguration surface_config;
  gpu::TextureView output_depth_texture;
  gpu::TextureView surface_depth_texture;
  std::optional<gpu::RenderPipeline> render_pipeline;
  std::optional<gpu::RenderPipeline> blur_pipeline_horizontal;
  std::optional<gpu::RenderPipeline> blur_pipeline_vertical;
  std::shared_ptr<const SegmentationNetwork> segmentation_network;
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

// The compositor as a tickable: registration builds the pipelines; the pre-tick prepares each
// frame (see pre_tick.hpp); the core's tick draws it.
class GraphicsEngine final : public shared_lib::application_loop::Tickable<GraphicsEngineState>,
                             public std::enable_shared_from_this<GraphicsEngine> {
 public:
  struct Options {
    std::string name = "graphics_engine";
    gpu::Device device;
    gpu::Queue queue;
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    gpu::TextureFormat surface_format = gpu::TextureFormat::bgra8unorm;
    std::optional<shared_lib::media_stream::events::internal_events::Subscription> receiver;
    InferenceHooks inference;
    // Hands the frames the media bridges received since the last frame to their textures.
    std::function<void(const gpu::Queue&)> upload_pending;
    std::chrono::nanoseconds video_texture_timeout = std::chrono::seconds(2);
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
    RenderIntoTextures render_into_textures;
  };

  explicit GraphicsEngine(Options options);

  Hook pre_tick(shared_lib::application_loop::Duration dt, EngineStateHandle state) override;
  Hook post_tick(shared_lib::application_loop::Duration, EngineStateHandle) override;
  Hook on_tick_start(EngineStateHandle) override;
  Hook on_tick_stop(EngineStateHandle) override;
  Hook on_register(EngineStateHandle state, shared_lib::application_loop::RuntimeHandle runtime) override;
  std::string id() const override { return name; }

  std::string name;
  gpu::Device device;
  gpu::Queue queue;
  BindGroupLayouts layouts;
  BindGroupLayouts blur_layouts;
  ProjectionRecord projection;
  std::shared_ptr<platform::runtime::RwLock<PipelineState>> pipeline_state;
  std::shared_ptr<platform::runtime::RwLock<std::optional<shared_lib::media_stream::events::internal_events::Subscription>>> receiver;
  std::shared_ptr<platform::runtime::RwLock<std::optional<shared_lib::application_loop::RuntimeHandle>>> runtime_handle;
  InferenceHooks inference;
  std::function<void(const gpu::Queue&)> upload_pending;
  std::chrono::nanoseconds video_texture_timeout;
  std::shared_ptr<platform::runtime::Clock> clock;
  RenderIntoTextures render_into_textures;
  std::shared_ptr<ErrorGate> error_gate;
};

}  // namespace graphics_engine
