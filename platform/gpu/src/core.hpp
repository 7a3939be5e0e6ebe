#pragma once

// Private state behind the handles. GL names and every field marked "render thread" are
// touched on the render thread only; the rest is fixed at creation and readable anywhere.

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/log.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::gpu::detail {

struct InstanceState {
  EGLDisplay display = EGL_NO_DISPLAY;
  void* x11_display = nullptr;
  bool emulate_f16 = false;
  bool no_config_context = false;
  bool valid = false;
  Feature features = Feature::none;
  Limits limits;
  AdapterInfo info;
  ~InstanceState();
};

struct Counters {
  std::atomic<int64_t> buffers{0}, textures{0}, samplers{0}, programs{0}, vertex_arrays{0},
      framebuffers{0}, queries{0}, fences{0}, surfaces{0};
};

struct BufferState;

struct PendingMap {
  std::shared_ptr<BufferState> buffer;
  GLsync fence = nullptr;
  uint64_t offset = 0, size = 0;
  std::function<void(MapAsyncStatus)> callback;
};

struct PendingDone {
  GLsync fence = nullptr;
  std::function<void()> callback;
};

struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  std::shared_ptr<InstanceState> instance;
  std::string label;
  RenderThread mode = RenderThread::dedicated;
  Feature features = Feature::none;
  Limits limits;
  AdapterInfo info;
  std::atomic<bool> valid{false};
  Counters counters;

  // Posting.
  std::thread thread;
  std::atomic<std::thread::id> render_thread_id;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  std::atomic<bool> stopped{false};

  // Render thread.
  EGLContext context = EGL_NO_CONTEXT;
  bool draining = false;
  ErrorCallback error_callback;
  std::vector<PendingMap> pending_maps;
  std::vector<PendingDone> pending_done;
  std::vector<std::function<void()>> releases;  // frees of objects dropped on the render thread
  struct LogRate {
    std::chrono::steady_clock::time_point last{};
    uint64_t suppressed = 0;
  };
  std::unordered_map<std::string, LogRate> log_rate;
  GLuint empty_vertex_array = 0;
  GLuint scratch_framebuffer = 0;

  bool on_render_thread() const { return std::this_thread::get_id() == render_thread_id.load(); }

  // Runs `task` on the render thread after everything posted before it.
  void run(std::function<void()> task);
  // Queues `task` even on the render thread (an executor's post).
  void push(std::function<void()> task);
  // The free of a dropped object's GL names. Dropped on the render thread (the last handle
  // was held by a post, a map callback or a replay), it runs as soon as the post being run
  // ends, before the next one: queued behind posts made meanwhile, it would run after a
  // `poll(true)` posted from another thread had already answered. Elsewhere it is posted.
  void release(std::function<void()> free);
  // Render thread: runs the frees of objects dropped on it so far.
  void run_releases();
  // Render thread: runs queued posts, completes finished maps.
  void drain();
  void process_fences(bool wait);
  // Render thread: one report to the callback; the log line is rate-limited per label.
  void report(ErrorType type, const std::string& label, const std::string& message);
  void log_limited(spdlog::level::level_enum level, const std::string& label, const std::string& message);

  bool init_context();  // render thread
  void destroy_context();
  void thread_main();
  void shutdown();
};

struct ObjectState {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::atomic<bool> valid{true};
  ObjectState(std::shared_ptr<DeviceCore> c, std::string l) : core(std::move(c)), label(std::move(l)) {}
  virtual ~ObjectState() = default;
  // What a submit checks of each object its commands use: the object that makes it unusable
  // (this, or a resource it binds), else null; and whether it is (or binds) a buffer that is
  // mapped or being mapped.
  virtual const ObjectState* unusable() const { return valid ? nullptr : this; }
  virtual bool in_use_by_map() const { return false; }
  void fail(ErrorType type, const std::string& message) {
    valid = false;
    core->report(type, label, message);
  }
};

struct BufferState : ObjectState {
  using ObjectState::ObjectState;
  uint64_t size = 0;
  BufferUsage usage = BufferUsage::none;
  GLuint name = 0;  // render thread
  std::atomic<bool> destroyed{false};
  std::atomic<MapState> map_state{MapState::unmapped};
  uint64_t mapped_offset = 0;  // written before map_state becomes mapped
  uint64_t mapped_size = 0;    // likewise
  // MAP_READ buffers stay mapped for their life (written once on the render thread, before any
  // map completes): a completed map hands out these bytes without a copy.
  const std::byte* persistent = nullptr;
  std::vector<std::byte> mapped;  // the copy, when persistent mapping failed
  // Render thread: the buffer as texels of each TexelFormat, made on first bind (0: none yet).
  GLuint texel_views[3] = {0, 0, 0};
  ~BufferState();
  const ObjectState* unusable() const override { return valid && !destroyed ? nullptr : this; }
  bool in_use_by_map() const override { return map_state != MapState::unmapped; }
};

inline uint32_t texel_bytes(TexelFormat format) { return format == TexelFormat::rg32uint ? 8 : 16; }
inline GLenum gl_texel_format(TexelFormat format) {
  switch (format) {
    case TexelFormat::rgba32float: return GL_RGBA32F;
    case TexelFormat::rg32uint: return GL_RG32UI;
    case TexelFormat::rgba32uint: return GL_RGBA32UI;
  }
  return GL_RGBA32F;
}

struct TextureState : ObjectState {
  using ObjectState::ObjectState;
  TextureDescriptor descriptor;
  GLuint name = 0;  // render thread
  std::atomic<bool> destroyed{false};
  ~TextureState();
  const ObjectState* unusable() const override { return valid && !destroyed ? nullptr : this; }
};

struct TextureViewState : ObjectState {
  using ObjectState::ObjectState;
  std::shared_ptr<TextureState> texture;
};

struct SamplerState : ObjectState {
  using ObjectState::ObjectState;
  SamplerDescriptor descriptor;
  GLuint name = 0;
  ~SamplerState();
};

struct BindGroupLayoutState : ObjectState {
  using ObjectState::ObjectState;
  std::vector<BindGroupLayoutEntry> entries;  // render thread once `from_program`
  bool from_program = false;                  // accepts samplers at any free binding
};

struct BindGroupState : ObjectState {
  using ObjectState::ObjectState;
  // The GL binds the group makes, in entry order: worked out once on the render thread when the
  // group is found valid, so a group switch reads them alone. They come first, beside their
  // count, where a switch finds them in one cache line or two. The names are those the
  // resources were made with; a destroyed resource makes every submit using the group invalid
  // first.
  struct GlBinding {
    enum class Kind : uint8_t { buffer, texels, texture, image };
    Kind kind = Kind::buffer;
    uint8_t binding = 0;
    TexelFormat format = TexelFormat::rgba32float;  // texels
    GLenum target = 0;                              // buffer: uniform or storage block
    GLuint name = 0;                                // buffer or texture
    GLuint sampler = 0;                             // texture
    BufferState* texels = nullptr;                  // texels: its views are made on first bind
    GLintptr offset = 0;
    GLsizeiptr size = 0;
  };
  uint32_t binding_count = 0;         // render thread
  std::array<GlBinding, 8> bindings;  // render thread; bindings are below 8 and distinct
  std::shared_ptr<BindGroupLayoutState> layout;
  std::vector<BindGroupEntry> entries;
  std::vector<std::shared_ptr<ObjectState>> resources;  // for validity at submit
  const ObjectState* unusable() const override {
    if (!valid) return this;
    for (const auto& resource : resources) {
      if (const ObjectState* culprit = resource ? resource->unusable() : nullptr) return culprit;
    }
    return nullptr;
  }
  bool in_use_by_map() const override {
    for (const auto& resource : resources) {
      if (resource && resource->in_use_by_map()) return true;
    }
    return false;
  }
};

struct PipelineLayoutState : ObjectState {
  using ObjectState::ObjectState;
  std::vector<std::shared_ptr<BindGroupLayoutState>> groups;
};

struct ShaderModuleState : ObjectState {
  using ObjectState::ObjectState;
  std::string code;
};

struct ProgramState : ObjectState {
  using ObjectState::ObjectState;
  GLuint program = 0;  // render thread
  std::shared_ptr<PipelineLayoutState> layout;  // explicit; else `auto_groups` from the program
  std::vector<std::shared_ptr<BindGroupLayoutState>> auto_groups;  // fixed size, filled on link
  ~ProgramState();
  std::shared_ptr<BindGroupLayoutState> group(uint32_t index);
};

struct RenderPipelineState : ProgramState {
  using ProgramState::ProgramState;
  RenderPipelineDescriptor descriptor;
  GLuint vertex_array = 0;
  ~RenderPipelineState();
};

struct ComputePipelineState : ProgramState {
  using ProgramState::ProgramState;
};

struct QuerySetState : ObjectState {
  using ObjectState::ObjectState;
  uint32_t count = 0;
  std::vector<GLuint> names;
  ~QuerySetState();
};

// What a command runs against while a command buffer is replayed.
struct Replay;
using Command = std::function<void(Replay&)>;

struct RecordingState {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::vector<Command> commands;
  std::vector<std::shared_ptr<ObjectState>> uses;
  std::vector<const BindGroupState*> groups;  // each group switch's group, in order (kept by uses)
  std::string error;  // first recording error
  bool in_pass = false;
  bool finished = false;
  // Keeps `object` for the command buffer's life and has the submit check it (a bind group with
  // the resources it binds). The same object again at once is kept once.
  void use(const std::shared_ptr<ObjectState>& object) {
    if (object && (uses.empty() || uses.back() != object)) uses.push_back(object);
  }
  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }
};

struct CommandBufferState {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::vector<Command> commands;
  std::vector<std::shared_ptr<ObjectState>> uses;
  std::vector<const BindGroupState*> groups;
  bool valid = true;
  std::atomic<bool> submitted{false};
};

struct SurfaceState {
  std::shared_ptr<InstanceState> instance;
  unsigned long window = 0;
  std::shared_ptr<DeviceCore> core;
  EGLSurface surface = EGL_NO_SURFACE;
  SurfaceConfiguration configuration;
  Texture current;
  GLuint framebuffer = 0;
  bool configured = false;
  bool lost = false;  // the window is gone: nothing more is drawn into it
  ~SurfaceState();
  void release();
};

// GL names and helpers shared by the sources.
struct FormatInfo {
  GLenum internal = 0, transfer_format = 0, transfer_type = 0;
};
FormatInfo format_info(TextureFormat format);
std::string cut_log(std::string text);
spdlog::logger& logger();

}  // namespace platform::gpu::detail
